#include "framework/plugins/deep_link.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "framework/app.hpp"
#include "framework/plugins/desktop_entry.hpp"
#include "framework/plugins/process.hpp"
#include "platform/logger.hpp"
#include "platform/spawn.hpp"
#include "tanvo_config.hpp"

namespace fs = std::filesystem;

namespace framework::deep_link {
namespace {

fs::path data_home_of(const framework::App& app) {
  return app.paths().data.parent_path();
}

class Plugin final : public framework::Plugin {
 public:
  explicit Plugin(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  std::string_view name() const override { return "deep-link"; }

  Result<void> init(framework::App& app) override {
    if (auto link = link_from_args(app.args(), schemes_)) current_ = {*link};
    return ok_result();
  }

  void on_second_instance(framework::App& app, const std::vector<std::string>& argv,
                          const std::string&) override {
    auto link = link_from_args(argv, schemes_);
    if (!link) return;
    {
      std::lock_guard lk(mu_);
      current_ = {*link};
    }
    app.emit("deep-link://new-url", framework::Json::array({*link}));
  }

  void handle(framework::App&, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "get_current") {
      std::lock_guard lk(mu_);
      if (current_.empty()) return respond.resolve(nullptr);
      return respond.resolve(framework::Json(current_));
    }
    respond.reject(fmt::format("Command {} not found", call.command));
  }

  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  const std::vector<std::string> schemes_;
  std::mutex mu_;
  std::vector<std::string> current_;
};

}  // namespace

std::optional<std::string> scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(u));
  }
  // A URL carries no blanks or control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return scheme;
}

std::optional<std::string> link_from_args(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& schemes) {
  if (argv.size() != 2) return std::nullopt;
  auto scheme = scheme_of(argv[1]);
  if (!scheme) return std::nullopt;
  for (const auto& s : schemes) {
    if (*scheme == s) return argv[1];
  }
  return std::nullopt;
}

std::string handler_entry_name() {
  return std::string(config::executable_name) + "-handler.desktop";
}

Result<std::string> handler_entry_text(std::string_view display_name, const fs::path& exe,
                                       const std::vector<std::string>& schemes) {
  auto exec = TRY(desktop_entry::exec_line({exe.string()}, "%u"));
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={}\n",
      display_name, exec, mime);
}

Result<void> register_schemes(const fs::path& data_home, std::string_view display_name, const fs::path& exe,
                              const std::vector<std::string>& schemes, const std::string& xdg_mime) {
  auto text = TRY(handler_entry_text(display_name, exe, schemes));
  TRY(desktop_entry::write_file(data_home / "applications" / handler_entry_name(), text));
  for (const auto& s : schemes) {
    spawn::Options o;
    o.argv = {xdg_mime, "default", handler_entry_name(), "x-scheme-handler/" + s};
    o.search_path = xdg_mime.find('/') == std::string::npos;
    auto out = TRY(spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::seconds(30)}));
    if (!out.status.success()) {
      std::string detail = out.err.empty() ? out.status.describe() : out.err;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
      return err("{} default {}: {}", xdg_mime, s, detail);
    }
  }
  return ok_result();
}

namespace {

// What a registration needs, taken from the App on the caller's thread so the
// registration thread never touches the App itself.
struct Registration {
  fs::path data_home;
  std::string product_name;
  fs::path exe;
  std::vector<std::string> schemes;
};

Result<Registration> registration_of(framework::App& app) {
  auto* plugin = app.plugin_as<Plugin>("deep-link");
  if (!plugin) return err("the deep-link plugin is not registered");
  auto exe = desktop_entry::launch_target(process::recorded_executable(),
                                          app.bundle_type() == framework::bundle_type::BundleType::appimage,
                                          std::getenv("APPIMAGE"));
  return Registration{data_home_of(app), app.context().product_name, exe, plugin->schemes()};
}

Result<void> run_registration(const Result<Registration>& reg) {
  if (!reg) return Err{reg.error()};
  return register_schemes(reg->data_home, reg->product_name, reg->exe, reg->schemes);
}

}  // namespace

Result<void> register_all(framework::App& app) {
  return run_registration(registration_of(app));
}

void register_in_background(framework::App& app) {
  std::thread([reg = registration_of(app)] {
    auto r = run_registration(reg);
    if (!r) logger::warn("launcher_lib", "tanvo:// links not registered: {}", r.error());
  }).detach();
}

std::unique_ptr<framework::Plugin> make(std::vector<std::string> schemes) {
  return std::make_unique<Plugin>(std::move(schemes));
}

}  // namespace framework::deep_link

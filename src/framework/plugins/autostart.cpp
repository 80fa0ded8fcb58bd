#include "framework/plugins/autostart.hpp"

#include <cstdlib>

#include "framework/app.hpp"
#include "framework/plugins/desktop_entry.hpp"
#include "framework/plugins/process.hpp"
#include "tanvo_config.hpp"

namespace fs = std::filesystem;

namespace framework::autostart {
namespace {

class Plugin final : public framework::Plugin {
 public:
  explicit Plugin(Settings s) : settings_(std::move(s)) {}
  std::string_view name() const override { return "autostart"; }

  Result<void> init(framework::App& app) override {
    entry_ = entry_path(app.paths().config.parent_path(), config::executable_name);
    exe_ = desktop_entry::launch_target(process::recorded_executable(),
                                        app.bundle_type() == framework::bundle_type::BundleType::appimage,
                                        std::getenv("APPIMAGE"));
    return ok_result();
  }

  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "is_enabled") return respond.resolve(is_enabled(entry_));
    if (cmd == "enable") {
      auto text = entry_text(app.context().product_name, exe_, settings_.args);
      auto r = text ? enable(entry_, *text) : Result<void>(Err{text.error()});
      return r ? respond.resolve(nullptr) : respond.reject(std::move(r).context("autostart").error());
    }
    if (cmd == "disable") {
      auto r = disable(entry_);
      return r ? respond.resolve(nullptr) : respond.reject(std::move(r).context("autostart").error());
    }
    respond.reject(fmt::format("Command {} not found", call.command));
  }

 private:
  Settings settings_;
  fs::path entry_;
  fs::path exe_;
};

}  // namespace

fs::path entry_path(const fs::path& config_home, std::string_view name) {
  return config_home / "autostart" / (std::string(name) + ".desktop");
}

Result<std::string> entry_text(std::string_view display_name, const fs::path& exe,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto exec = TRY(desktop_entry::exec_line(argv));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={} startup script\n"
      "Exec={}\n"
      "StartupNotify=false\n"
      "Terminal=false\n",
      display_name, display_name, exec);
}

Result<void> enable(const fs::path& entry, std::string_view text) {
  return desktop_entry::write_file(entry, text);
}

Result<void> disable(const fs::path& entry) {
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec) return err("remove {}: {}", entry.string(), ec.message());
  return ok_result();
}

bool is_enabled(const fs::path& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry, ec);
}

std::unique_ptr<framework::Plugin> make(Settings settings) {
  return std::make_unique<Plugin>(std::move(settings));
}

}  // namespace framework::autostart

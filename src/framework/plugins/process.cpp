#include "framework/plugins/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/plugins/desktop_entry.hpp"
#include "platform/errno_text.hpp"
#include "platform/logger.hpp"

namespace fs = std::filesystem;

namespace framework::process {
namespace {

struct Pending {
  std::string target;
  std::vector<std::string> argv;
};
Pending* g_pending = nullptr;

// Runs after the event loop has ended and every plugin was torn
// down, so the single-instance name is free: the new image takes it itself
// instead of handing its command line to us and ending.
void exec_pending() {
  if (!g_pending) return;
  std::vector<char*> argv;
  for (auto& a : g_pending->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(g_pending->target.c_str(), argv.data());
  std::fprintf(stderr, "restart: execv %s: %s\n", g_pending->target.c_str(), errno_text(errno).c_str());
  std::_Exit(1);
}

// The page's promise of an exit or restart is never answered: the process ends.
// Holding the responder keeps it from being rejected as dropped meanwhile.
void hold(framework::Responder r) {
  static auto* held = new std::vector<framework::Responder>();
  held->push_back(std::move(r));
}

class Plugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "process"; }

  Result<void> init(framework::App&) override {
    (void)recorded_executable();
    return ok_result();
  }

  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "exit") {
      auto given = framework::Args(call.args, cmd).optional_integer("code");
      if (!given) return respond.reject(std::move(given).error());
      int code = static_cast<int>(given->value_or(0));
      logger::info("framework::process", "exit with status {} asked by the page", code);
      hold(std::move(respond));
      app.exit(code);
      return;
    }
    if (cmd == "restart") {
      static std::once_flag once;
      std::call_once(once, [&] {
        auto target = restart_target(app.bundle_type() == framework::bundle_type::BundleType::appimage,
                                     std::getenv("APPIMAGE"));
        g_pending = new Pending{target.string(), app.args()};
        if (g_pending->argv.empty()) g_pending->argv.push_back(target.string());
        g_pending->argv[0] = target.string();
        std::atexit(exec_pending);
      });
      logger::info("framework::process", "restart asked by the page");
      hold(std::move(respond));
      app.exit(0);
      return;
    }
    respond.reject(fmt::format("Command {} not found", call.command));
  }
};

}  // namespace

const fs::path& recorded_executable() {
  static const fs::path exe = [] {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return exe;
}

fs::path restart_target(bool appimage, const char* appimage_env) {
  return desktop_entry::launch_target(recorded_executable(), appimage, appimage_env);
}

void run_pending_restart() {
  exec_pending();
}

std::unique_ptr<framework::Plugin> make() {
  return std::make_unique<Plugin>();
}

}  // namespace framework::process

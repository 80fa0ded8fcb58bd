// Entry of tanvo-launcher: the gate form first, before any environment change,
// GTK start or thread; then the application.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins/process.hpp"
#include "lib.hpp"
#include "netguard_linux_client.hpp"
#include "tanvo_config.hpp"

namespace launcher {

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = netguard_linux_client::run_gate(args)) return *status;

  // Writes to a closed pipe or socket become errors, not a dead launcher.
  // Children get the default back from the spawner.
  std::signal(SIGPIPE, SIG_IGN);

  framework::Options options;
  options.devtools = !config::release_build;
  if constexpr (!config::release_build) {
    args = launcher_lib::take_automation_flag(std::move(args), options);
    // scripts/run sets this while the frontend's development server runs; the
    // address is the one frontend/vite.config.ts serves on.
    if (const char* dev = std::getenv("TANVO_DEV_SERVER"); dev && std::string_view(dev) == "1")
      options.dev_server = "http://127.0.0.1:1420/";
  }
  int status = launcher_lib::run(std::move(args), std::move(options), launcher_lib::invoke_handler);
  // The plugins are torn down and their files written by now. Task threads of
  // the runtime may still run; ending here keeps static destructors from
  // racing them, so the status asked for is the one the process ends with.
  std::fflush(nullptr);
  process::run_pending_restart();
  std::_Exit(status);
}

}  // namespace launcher

int main(int argc, char** argv) {
  return launcher::main(argc, argv);
}

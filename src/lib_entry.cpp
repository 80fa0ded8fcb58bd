// The application library's exported entry, which tanvo-launcher looks up
// once its gate check is past. In a file of its own so that only that library
// carries it; the tests and the fixture launcher call launcher_lib::run.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.hpp"
#include "framework/plugins/process.hpp"
#include "lib.hpp"
#include "tanvo_config.hpp"

extern "C" int tanvo_launcher_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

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
  int status = launcher_lib::run(std::move(args), std::move(options), command_table::invoke_handler);
  // The plugins are torn down and their files written by now. Task threads of
  // the runtime may still run; ending here keeps static destructors from
  // racing them, so the status asked for is the one the process ends with.
  std::fflush(nullptr);
  framework::process::run_pending_restart();
  std::_Exit(status);
}

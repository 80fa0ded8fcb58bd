// Entry of tanvo-launcher: the gate form first, before any environment change,
// GTK start or thread; then the application.
#include <csignal>
#include <string>
#include <vector>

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
    // Development builds only: WebKitWebDriver drives window "main".
    std::vector<std::string> kept;
    for (auto& a : args) {
      if (a == "--automation" && !kept.empty()) {
        options.automation = true;
      } else {
        kept.push_back(a);
      }
    }
    args = std::move(kept);
  }
  return launcher_lib::run(std::move(args), std::move(options), launcher_lib::invoke_handler);
}

}  // namespace launcher

int main(int argc, char** argv) { return launcher::main(argc, argv); }

// Entry of tanvo-netguard: the compiled-in paths and limits, then the command line.
#include <string>
#include <vector>

#include "package_update.hpp"
#include "service/cli.hpp"
#include "tanvo_config.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  service_config::Config config;
  config.socket_path = "/run/tanvo-netguard.sock";
  config.unit_dir = "/etc/systemd/system";
  config.cgroup_controllers = "/sys/fs/cgroup/cgroup.controllers";
  config.cgroup_root = "/sys/fs/cgroup/tanvo-netguard";
  config.program_dirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  config.update_dir = "/var/lib/tanvo-netguard/update";
  config.update_pubkey = std::string(config::update_pubkey);
  // The whole request line has this long: a held connection costs another user nothing more.
  config.request_deadline = 2s;
  config.idle_limit = 300s;
  config.idle_poll = 5s;
  config.max_line = 16 * 1024 * 1024;
  config.state_file = "/run/tanvo-netguard/confinements.json";
  // An update request ends a good while before the launcher stops waiting for
  // its answer, so no installer starts after the launcher has given up.
  config.update_deadline = package_update::install_update_wait - 20s;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::run(args, config);
}

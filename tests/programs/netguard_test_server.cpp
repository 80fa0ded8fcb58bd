// Service mode of tanvo-netguard with a test's own paths and short limits,
// so the idle exit and the deadline can be watched within seconds:
//
//   netguard_test_server DIR IDLE_SECS POLL_SECS DEADLINE_SECS [CGROUP_ROOT]
//
// The socket is DIR/guard.sock; nothing outside DIR is touched. With
// CGROUP_ROOT (a folder of its own right inside a real cgroup2 mount) the
// server confines for real there, its state in DIR/state.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/config.hpp"
#include "service/server.hpp"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: netguard_test_server DIR IDLE POLL DEADLINE [CGROUP_ROOT]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  service_config::Config c;
  c.socket_path = dir / "guard.sock";
  c.unit_dir = dir / "units";
  c.cgroup_controllers = dir / "no-cgroup-v2";
  c.cgroup_root = dir / "cgroup";
  c.program_dirs = {dir / "bin"};
  c.update_dir = dir / "update";
  c.update_pubkey = "";
  c.idle_limit = std::chrono::seconds(std::atoi(argv[2]));
  c.idle_poll = std::chrono::seconds(std::atoi(argv[3]));
  c.request_deadline = std::chrono::seconds(std::atoi(argv[4]));
  c.max_line = 16 * 1024 * 1024;
  if (argc == 6) {
    c.cgroup_root = argv[5];
    c.cgroup_controllers = c.cgroup_root.parent_path() / "cgroup.controllers";
    c.state_file = dir / "state" / "confinements.json";
  }
  auto r = server::start(c);
  if (!r) {
    std::fprintf(stderr, "tanvo-netguard: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

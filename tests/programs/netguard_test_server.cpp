// Service mode of tanvo-netguard with a test's own paths and short limits,
// so the idle exit and the deadline can be watched within seconds:
//
//   netguard_test_server DIR IDLE_SECS POLL_SECS DEADLINE_SECS
//
// The socket is DIR/guard.sock; nothing outside DIR is touched.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/config.hpp"
#include "service/server.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: netguard_test_server DIR IDLE POLL DEADLINE\n");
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
  auto r = server::start(c);
  if (!r) {
    std::fprintf(stderr, "tanvo-netguard: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

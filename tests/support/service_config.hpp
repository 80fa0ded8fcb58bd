// A service configuration whose every path lies in a test's own folder, so the
// in-process service tests touch nothing of the machine.
#pragma once

#include <chrono>
#include <filesystem>

#include "service/config.hpp"

namespace test_support {

// cgroup v2 is missing (its marker file does not exist) unless a test creates it.
inline service_config::Config service_config_in(const std::filesystem::path& dir) {
  using namespace std::chrono_literals;
  service_config::Config c;
  c.socket_path = dir / "guard.sock";
  c.unit_dir = dir / "units";
  c.cgroup_controllers = dir / "no-cgroup" / "cgroup.controllers";
  c.cgroup_root = dir / "cgroup" / "tanvo-netguard";
  c.program_dirs = {dir / "bin"};
  c.update_dir = dir / "update";
  c.update_pubkey = "";
  c.request_deadline = 2s;
  c.idle_limit = 300s;
  c.idle_poll = 5s;
  c.max_line = 16 * 1024 * 1024;
  return c;
}

}  // namespace test_support

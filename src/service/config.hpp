// Every fixed path and limit of tanvo-netguard in one record. Only the
// executable's main fills it, from its compiled-in constants; tests build
// their own so nothing of the machine is touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace service_config {

struct Config {
  std::filesystem::path socket_path;                // the guard socket
  std::filesystem::path unit_dir;                   // folder of the two unit files
  std::filesystem::path cgroup_controllers;         // its presence means cgroup v2
  std::filesystem::path cgroup_root;                // the service's cgroup folder
  std::vector<std::filesystem::path> program_dirs;  // searched by command_exists, in order
  std::filesystem::path update_dir;                 // root-only folder of the update copy
  std::string update_pubkey;                        // base64 of the minisign public key file
  std::chrono::seconds request_deadline;            // whole time one request may take to arrive
  std::chrono::seconds idle_limit;                  // idle time after which service mode ends
  std::chrono::seconds idle_poll;                   // how often the watchdog looks
  std::size_t max_line = 0;                         // most bytes read from one connection
  std::filesystem::path state_file;                 // the confinements across restarts (root-only folder)
  std::chrono::milliseconds upkeep_period{500};     // how often confinements are checked and repaired
  std::size_t per_user_connections = 8;             // connections served at once for one user
  std::size_t all_connections = 256;                // connections served at once in all
  // How long an update request may take from its connection to the start of
  // the installer; past it nothing is started (the caller stops waiting soon after).
  std::chrono::seconds update_deadline{100};
};

}  // namespace service_config

// The kernel objects of tool confinement: one cgroup (v2) folder per confined
// tool and one nftables table "inet tanvo_netguard", in which every confined
// tool has a chain app_<id> and the sets v4_<id> and v6_<id>, reached from the
// shared output chain by a jump rule that matches the tool's cgroup.
//
// Every change is one `nft -f -` run, so one atomic nftables transaction: other
// programs never see a half-applied rule set. The id is always the 16-character
// lower-case hex app id, so no name in a script needs quoting, and addresses
// enter a script only as parsed addresses, never as text from a request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netguard_dns.hpp"
#include "platform/result.hpp"

namespace cgroup_nft {

using netguard_dns::IpAddr;

// The operating-system steps of confinement that keep no state. The service uses
// `linux_system()`; unit tests pass a recording fake.
class System {
 public:
  virtual ~System() = default;
  // One `nft -f -` run with the script on standard input. "nft: {stderr}" on failure.
  virtual Result<void> run_nft_script(const std::string& script) = 0;
  // Standard output of `nft list table inet tanvo_netguard`; none when it fails.
  virtual std::optional<std::string> list_guard_table() = 0;
  // Text of /etc/resolv.conf; none when unreadable.
  virtual std::optional<std::string> read_resolver_file() = 0;
  // Text of /proc/<pid>/status; none when unreadable.
  virtual std::optional<std::string> read_process_status(std::uint32_t pid) = 0;
  // Text of /proc/<pid>/cgroup; none when unreadable.
  virtual std::optional<std::string> read_process_cgroup(std::uint32_t pid) = 0;
  // Owner of the path after following symbolic links; none when unreadable.
  virtual std::optional<std::uint32_t> folder_owner(const std::filesystem::path& path) = 0;

  // cgroup file system.
  // Creates the folder with missing parents (an existing one is fine); the OS error text on failure.
  virtual Result<void> make_dirs(const std::filesystem::path& dir) = 0;
  // Writes text to an existing kernel file (never creates one); the OS error text on failure.
  virtual Result<void> write_existing(const std::filesystem::path& file, const std::string& text) = 0;
  virtual std::optional<std::string> read_text(const std::filesystem::path& file) = 0;
  // Inode number of a folder (a cgroup's id); none when it is no folder.
  virtual std::optional<std::uint64_t> dir_inode(const std::filesystem::path& dir) = 0;
  virtual void remove_dir(const std::filesystem::path& dir) = 0;

  // A process pinned by a pidfd, so that a reused pid is noticed.
  // The pin (a descriptor, >= 0), or minus the OS error number (-ESRCH: no such process).
  virtual int pin_process(std::uint32_t pid) = 0;
  // True while the pinned process has not exited.
  virtual bool pinned_alive(int pin) = 0;
  virtual void unpin(int pin) = 0;
};

// The production system: nft from the search path, /proc, /etc/resolv.conf, pidfds.
System& linux_system();

inline constexpr const char* kTable = "inet tanvo_netguard";
inline constexpr const char* kCgroupFolder = "tanvo-netguard";

// --- cgroup folders (root: the service's cgroup folder) ---------------------
// Creates root/id. "cgroup: {error}".
Result<void> create_app_cgroup(System& sys, const std::filesystem::path& root, const std::string& id);
// Moves the process: writes the pid to root/id/cgroup.procs. "cgroup: {error}".
Result<void> add_to_app_cgroup(System& sys, const std::filesystem::path& root, const std::string& id,
                               std::uint32_t pid);
// True when root/id/cgroup.procs lists a process; false when it cannot be read.
bool app_cgroup_busy(System& sys, const std::filesystem::path& root, const std::string& id);
// True when root/id is a folder.
bool app_cgroup_exists(System& sys, const std::filesystem::path& root, const std::string& id);
// Removes root/id; every error is ignored (the kernel refuses while processes are in it).
void remove_app_cgroup(System& sys, const std::filesystem::path& root, const std::string& id);

// --- nftables -------------------------------------------------------------------
// Ids of the chains app_<id> in a table listing.
std::vector<std::string> app_chains_in(const std::string& listing);
// Ids of the chains app_<id> the table holds now; empty when it cannot be listed.
std::vector<std::string> list_app_chains(System& sys);
// The ids that get a jump rule: the chains of `listing` plus `add`, sorted,
// without `exclude`, and only those whose cgroup folder exists.
std::vector<std::string> confined_app_ids(System& sys, const std::filesystem::path& root,
                                          const std::optional<std::string>& listing,
                                          const std::optional<std::string>& add,
                                          const std::optional<std::string>& exclude);
// Name servers of /etc/resolv.conf without loopback ones (loopback has its own rule).
std::vector<IpAddr> read_name_servers(System& sys);

// Inputs of the apply script of one tool.
struct ApplyInputs {
  std::string id;
  std::vector<IpAddr> allowed_v4, allowed_v6;
  std::vector<IpAddr> servers_v4, servers_v6;
  std::vector<std::string> jump_ids;
};
// The script that creates or refreshes a tool's objects and rebuilds the jump rules.
std::string apply_script(const ApplyInputs& in);
// The script that drops a tool's chain and sets and keeps the jump rules of `jump_ids`.
std::string remove_script(const std::string& id, const std::vector<std::string>& jump_ids);

// What the service remembers of a successful apply: the script, the table as the
// kernel listed it right after, and the cgroup folder's inode then. A later apply
// with the same script skips nft only while the kernel still shows exactly that.
struct AppliedRules {
  std::string script;
  std::optional<std::string> listing;
  std::optional<std::uint64_t> cgroup_inode;
};
using AppliedMap = std::map<std::string, AppliedRules>;

// Runs the remove script, then removes the cgroup folder and the entry of id.
// On failure ("nft: ...") nothing is removed.
Result<void> remove_app_rules(System& sys, const std::filesystem::path& root, AppliedMap& applied,
                              const std::string& id);

}  // namespace cgroup_nft

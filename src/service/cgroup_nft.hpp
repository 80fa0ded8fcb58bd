// The kernel objects of tool confinement: one cgroup (v2) folder per confined
// tool and one nftables table "inet tanvo_netguard". The shared output chain
// holds one rule, a lookup of the socket's cgroup in the verdict map "tools";
// each confined tool is one element of that map (its cgroup -> jump app_<id>),
// its own chain app_<id> and the sets v4_<id> and v6_<id>.
//
// A tool is added and removed on its own: no script ever names another tool,
// and nothing is decided from a listing of the table's rules (printing a
// cgroup match walks the whole cgroup tree, which any user can make slow);
// only the start-up cleanup lists its chain names. The per-packet
// cost of traffic outside every tool is one map lookup, whatever the number of
// tools. Every change is one script, so one atomic transaction. The id
// is always the 16-character lower-case hex app id, so no name needs quoting,
// and addresses enter a script only as parsed addresses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Runs the script as one nftables transaction (see nft_runner). "nft: {error output}" on failure.
  virtual Result<void> run_nft_script(const std::string& script) = 0;
  // The names of the chains of the guard's table, from a listing of chains,
  // never of rules (printing a rule's cgroup match walks the cgroup tree).
  // Empty without the table; "nft: {error}" when the listing fails.
  virtual Result<std::vector<std::string>> table_chain_names() = 0;
  // The nftables ruleset generation (one netlink request, no listing); none when unreadable.
  virtual std::optional<std::uint32_t> ruleset_generation() = 0;
  // Text of /proc/<pid>/status; none when unreadable.
  virtual std::optional<std::string> read_process_status(std::uint32_t pid) = 0;
  // Text of /proc/<pid>/cgroup; none when unreadable.
  virtual std::optional<std::string> read_process_cgroup(std::uint32_t pid) = 0;
  // Text of /proc/<pid>/stat; none when unreadable.
  virtual std::optional<std::string> read_process_stat(std::uint32_t pid) = 0;
  // The lookups of a path a request names are all made with the caller's
  // rights (`caller_uid`'s file-system identity), never root's, so they tell
  // the caller nothing about places the caller cannot search.
  //
  // The folder, resolved without opening anything for reading: its canonical
  // path and owner. Fails with the OS error text ("Not a directory" for a
  // device, FIFO or file).
  struct Folder {
    std::filesystem::path canonical;
    std::uint32_t owner = 0;
  };
  virtual Result<Folder> open_folder(const std::filesystem::path& path, std::uint32_t caller_uid) = 0;
  // True when the path names something (links followed, nothing opened or
  // automounted); also true when the lookup could not be made at all.
  virtual bool path_exists(const std::filesystem::path& path, std::uint32_t caller_uid) = 0;
  // The canonical path of an existing path; the OS error text on failure.
  virtual Result<std::filesystem::path> canonical(const std::filesystem::path& path,
                                                  std::uint32_t caller_uid) = 0;

  // cgroup file system.
  // Creates the folder with missing parents (an existing one is fine); the OS error text on failure.
  virtual Result<void> make_dirs(const std::filesystem::path& dir) = 0;
  // Writes text to an existing kernel file (never creates one); the OS error text on failure.
  virtual Result<void> write_existing(const std::filesystem::path& file, const std::string& text) = 0;
  virtual std::optional<std::string> read_text(const std::filesystem::path& file) = 0;
  // Inode number of a folder (a cgroup's id); none when it is no folder.
  virtual std::optional<std::uint64_t> dir_inode(const std::filesystem::path& dir) = 0;
  // Names of the folders directly inside `dir`; empty when it cannot be listed.
  virtual std::vector<std::string> folder_names(const std::filesystem::path& dir) = 0;
  virtual void remove_dir(const std::filesystem::path& dir) = 0;

  // A process pinned for the length of a request: a pidfd (a reused pid is
  // noticed) and a ptrace seize by a thread of the service that holds the
  // process stopped, so it can neither exec nor be reaped by its real parent:
  // its number cannot pass to another process before `unpin`. Returns the pin
  // (>= 0) or minus an OS error number: -ESRCH no such process (or it ended),
  // -EPERM traced by someone else, -EBUSY it runs more than one thread,
  // -ENOEXEC it started another program while being held, -ETIMEDOUT it
  // could not be held within the time limit (or `owner` has too many such
  // seizes still stuck).
  virtual int pin_process(std::uint32_t pid, std::uint32_t owner) = 0;
  // True while the pinned process has not exited (held stopped, it does nothing else).
  virtual bool pinned_alive(int pin) = 0;
  virtual void unpin(int pin) = 0;
};

// The production system: the rules helper beside the executable (or nft from
// the search path), /proc, pidfds, ptrace.
System& linux_system();
// The same with the rules helper at `helper`; empty: every script is one
// `nft -f -` run. For the benchmark's peer and the runner's tests.
std::unique_ptr<System> linux_system_with(const std::filesystem::path& helper);
// Nothing when the production system can change nftables rules; otherwise why
// not (nft_runner::Runner::unavailable). Starts the rules helper.
std::optional<std::string> nftables_unavailable();

inline constexpr const char* kTable = "inet tanvo_netguard";
inline constexpr const char* kCgroupFolder = "tanvo-netguard";

// True for a 16-character lower-case hex app id.
bool is_app_id(std::string_view text);

// --- cgroup folders (root: the service's cgroup folder) ---------------------
// Creates root/id. "cgroup: {error}".
Result<void> create_app_cgroup(System& sys, const std::filesystem::path& root, const std::string& id);
// Moves the pinned process: writes the pid to root/id/cgroup.procs. "cgroup: {error}".
Result<void> add_to_app_cgroup(System& sys, const std::filesystem::path& root, const std::string& id,
                               std::uint32_t pid);
// True when root/id/cgroup.procs lists a process; false when it cannot be read.
bool app_cgroup_busy(System& sys, const std::filesystem::path& root, const std::string& id);
// True when root/id is a folder.
bool app_cgroup_exists(System& sys, const std::filesystem::path& root, const std::string& id);
// Removes root/id; every error is ignored (the kernel refuses while processes are in it).
void remove_app_cgroup(System& sys, const std::filesystem::path& root, const std::string& id);
// The app ids among the folders in root.
std::vector<std::string> app_cgroup_ids(System& sys, const std::filesystem::path& root);

// --- nftables -------------------------------------------------------------------
// The app ids of the tools whose chains ("app_" + id) are in the table.
Result<std::vector<std::string>> chained_app_ids(System& sys);

// Everything one tool's rules are made of.
struct ToolRules {
  std::string id;
  std::string folder = kCgroupFolder;  // the service's cgroup folder, which holds the tool's
  std::vector<IpAddr> allowed_v4, allowed_v6;
  std::optional<std::uint16_t> proxy_port;  // the tool's own proxy on 127.0.0.1
  std::optional<std::uint16_t> dns_port;    // its port of the service's name forwarder
  bool operator==(const ToolRules&) const = default;
};
// The table, the output chain with its one map rule, and the map; kept as they are.
std::string base_script();
// Creates or refreshes one tool: its sets, its chain and its map element.
std::string apply_script(const ToolRules& in);
// Drops one tool: its map element, chain and sets; succeeds when it had none.
// The element needs the tool's cgroup folder (nft resolves its path); once the
// folder is gone, `with_element` false drops the chain and sets alone.
std::string remove_script(const std::string& id, bool with_element = true,
                          const std::string& folder = kCgroupFolder);
// Puts every given tool back after an outside change: the map is refilled
// with exactly these tools, each tool's objects as `apply_script` makes them.
std::string rebuild_script(const std::vector<ToolRules>& tools);

}  // namespace cgroup_nft

// The privileged side of tool confinement: ping, apply (confine or refresh) and
// remove requests of the guard socket.
//
// apply proves that the caller owns the tool folder and the process to confine,
// opens the tool's signed record against the built-in key, decides from the
// signed network policy whether the tool is confined at all, resolves its hosts
// and installs its cgroup and nftables rules before the process is moved in, so
// the tool's first connection is already filtered. Every failure becomes an error
// answer; nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netguard.hpp"
#include "netguard_dns.hpp"
#include "platform/result.hpp"
#include "service/cgroup_nft.hpp"
#include "service/dns_forwarder.hpp"
#include "trusted.hpp"

namespace guard_state {

// Apply's one answer for a folder the caller cannot look up, that is no
// folder (a file, FIFO or device) or that another user owns.
inline constexpr std::string_view kNotCallersFolder = "tool folder is not a folder owned by the caller";
// Remove's one answer for a tools folder the caller's lookup does not find.
inline constexpr std::string_view kToolsFolderNotFound = "tools folder: not found";
// Most confinements one user may hold at a time.
inline constexpr std::size_t kMaxPerUser = 64;
// How long a confinement may hold no process before the service removes it.
inline constexpr std::chrono::seconds kEmptyGrace{20};

// The process that serves a tool's proxy: its pid and its start time (clock
// ticks after boot, from /proc/<pid>/stat), which a reused pid does not share.
struct ProxyOwner {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const ProxyOwner&) const = default;
};

// One confined tool as the service put it into the kernel.
struct Confinement {
  std::uint32_t uid = 0;  // the user whose tool it is
  cgroup_nft::ToolRules rules;
  std::vector<std::string> hosts;  // the names its manifest declares, which the forwarder answers
  // Whose proxy `rules.proxy_port` is: once that process is gone, the port is no longer the tool's.
  std::optional<ProxyOwner> proxy_owner;
  std::optional<std::uint64_t> cgroup_inode;
  std::chrono::steady_clock::time_point last_busy{};
};

// The service's request state, used only under `lock`.
struct GuardState {
  std::filesystem::path cgroup_root;  // /sys/fs/cgroup/tanvo-netguard in the service
  std::vector<std::string> keys;      // trusted manifest keys (hex)
  std::unique_ptr<netguard_dns::Resolver> resolver;
  std::unique_ptr<dns_forwarder::Forwarder> forwarder;  // answers the tools' name queries with `resolver`
  std::mutex lock;
  std::map<std::string, Confinement> confined;  // app id -> its confinement
  // The ruleset generation right after the service's own last change; none
  // when an outside change may have come in between (the next upkeep then
  // puts every confinement's rules back).
  std::optional<std::uint32_t> generation;
  // Where the confinements are kept across restarts of the service; empty: nowhere.
  std::filesystem::path state_file;

  // Keys from trusted::trusted_keys(); the confinements of `state_file` when it can be read.
  GuardState(std::filesystem::path cgroup_root, std::unique_ptr<netguard_dns::Resolver> resolver,
             std::filesystem::path state_file = {});
};

// Executes one request for the peer (socket credentials); never fails itself:
// every failure is an Error answer with its message.
netguard::GuardResponse apply_request(GuardState& state, cgroup_nft::System& system,
                                      const netguard::GuardRequest& request, std::uint32_t peer_uid,
                                      std::int32_t peer_pid);

// Run once when the service starts, before the upkeep: removes the
// confinements of its state that hold no process, then the chains of its
// table and the folders of its cgroup root that its state does not list (from
// a listing of chain names and of folders, never of rules), unless a process
// is still in such a folder.
void clean_up_at_start(GuardState& state, cgroup_nft::System& sys);

// The periodic upkeep, run every half second by the service: removes
// confinements that have held no process for `kEmptyGrace` (or whose cgroup is
// gone), withdraws the proxy port of a tool whose proxy's process has ended
// and, after any outside change of the ruleset, puts every confinement's
// rules back from the service's own state. Returns true while any confinement
// holds a process (the service must not exit then).
bool maintain(GuardState& state, cgroup_nft::System& system, std::chrono::steady_clock::time_point now);

// True when a /proc/<pid>/cgroup text places the process inside the folder
// `confinement_root` names (directly or below), or outside what this cgroup
// namespace can see.
bool inside_confinement(std::string_view cgroup_text, const std::string& confinement_root);
// True only when the text places the process inside that folder (directly or below).
bool sits_in_confinement(std::string_view cgroup_text, const std::string& confinement_root);

// The start time (field 22) of a /proc/<pid>/stat text; none when unreadable.
std::optional<std::uint64_t> process_start_in(std::string_view stat_text);

// SignedRecord::open with `keys`, then check_install against the folder; the first
// failure's text unchanged.
Result<trusted::SignedManifest> verify_tool_record(const trusted::SignedRecord& record,
                                                   const std::vector<std::string>& keys,
                                                   const std::filesystem::path& folder);

// The normalised install folder of a (deleted) tool for remove: canonical tools
// root (looked up with the caller's rights) joined with tool, version and
// "install". Errors: "not a Tanvo install folder" (relative, "..", wrong
// shape), kToolsFolderNotFound whatever the lookup's error.
Result<std::filesystem::path> check_tool_folder(cgroup_nft::System& system, const std::filesystem::path& path,
                                                std::uint32_t caller_uid);

struct ProcessIds {
  std::uint32_t uid = 0;   // real user id
  std::uint32_t ppid = 0;  // parent process id
  bool one_user = true;    // the effective, saved and file-system uids are the real one
  bool operator==(const ProcessIds&) const = default;
};
// Uids and parent pid from the text of /proc/<pid>/status; none when either is
// missing or not a number.
std::optional<ProcessIds> process_ids_in(std::string_view status_text);
std::optional<ProcessIds> read_process_ids(cgroup_nft::System& system, std::uint32_t pid);

// Addresses of all host patterns, one resolution thread per pattern, sorted and
// without duplicates.
std::vector<netguard_dns::IpAddr> resolve_allowed_hosts(netguard_dns::Resolver& resolver,
                                                        const std::vector<std::string>& hosts);

}  // namespace guard_state

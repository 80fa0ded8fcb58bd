#include "service/guard_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/sha256.hpp"
#include "platform/utf8.hpp"

namespace guard_state {
namespace {

namespace fs = std::filesystem;
using netguard::GuardResponse;
using netguard_dns::IpAddr;

constexpr const char* kKernelModuleMissing =
    "this Linux kernel cannot tell apps apart in nftables (kernel module nft_socket is missing)";

GuardResponse error(std::string message) {
  return netguard::Error{std::move(message)};
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// First blank-separated field after `prefix` on the first line that has one.
std::optional<std::string> first_field(std::string_view text, std::string_view prefix) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!std::string_view(line).starts_with(prefix)) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string field;
    if (fields >> field) return field;
  }
  return std::nullopt;
}

// A pidfd held for the length of a request, so a pid that is reused meanwhile
// is noticed instead of confining (or moving) some other process.
class PinnedProcess {
 public:
  PinnedProcess(cgroup_nft::System& sys, int fd) : sys_(sys), fd_(fd) {}
  ~PinnedProcess() {
    if (fd_ >= 0) sys_.unpin(fd_);
  }
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  bool alive() const { return sys_.pinned_alive(fd_); }

 private:
  cgroup_nft::System& sys_;
  int fd_;
};

// The pinned process is still alive and still the caller's direct child under the caller's uid.
bool still_callers_child(cgroup_nft::System& sys, const PinnedProcess& pin, std::uint32_t pid,
                         std::uint32_t peer_uid, std::int32_t peer_pid) {
  auto ids = read_process_ids(sys, pid);
  // Alive after the read means the status read was about the pinned process.
  if (!ids || !pin.alive()) return false;
  return ids->uid == peer_uid && peer_pid > 0 && ids->ppid == static_cast<std::uint32_t>(peer_pid);
}

// The process's cgroup path below the cgroup mount ("0::/path"), if it has one.
std::optional<std::string> unified_cgroup_of(cgroup_nft::System& sys, std::uint32_t pid) {
  auto text = sys.read_process_cgroup(pid);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line))
    // A path outside our cgroup namespace ("/../x") is nowhere we could move a process back to.
    if (line.starts_with("0::/"))
      return line.find("/..") == std::string::npos ? std::optional(line.substr(3)) : std::nullopt;
  return std::nullopt;
}

GuardResponse apply(GuardState& state, cgroup_nft::System& sys, const netguard::Apply& req,
                    std::uint32_t peer_uid, std::int32_t peer_pid) {
  // A NUL would cut the path short at the system call; no folder has one in its name.
  if (req.tool_dir.find('\0') != std::string::npos) return error("not a Tanvo install folder");
  std::error_code ec;
  fs::path folder = fs::canonical(fs::path(req.tool_dir), ec);
  if (ec) return error(fmt::format("tool folder: {}", ec.message()));
  if (!trusted::install_dir_parts(folder)) return error("not a Tanvo install folder");
  auto owner = sys.folder_owner(folder);
  if (!owner || *owner != peer_uid) return error("tool folder does not belong to the caller");

  auto manifest = verify_tool_record(trusted::SignedRecord{req.manifest, req.sig}, state.keys, folder);
  if (!manifest) return error(manifest.error());
  const std::string id = guard_app_id(folder);

  const auto& policy = manifest->network;
  if (!policy || !policy->enforce || policy->mode == "user_chosen") {
    auto removed = cgroup_nft::remove_app_rules(sys, state.cgroup_root, state.applied, id);
    if (!removed) return error(removed.error());
    return netguard::Skipped{};
  }

  const std::string not_child =
      req.pid ? fmt::format("process {} is not a child of the caller", *req.pid) : "";
  std::optional<PinnedProcess> pin;
  std::optional<std::string> original_cgroup;
  if (req.pid) {
    int fd = sys.pin_process(*req.pid);
    if (fd == -ESRCH || fd == -EINVAL) return error(not_child);  // EINVAL: a thread id, not a process
    if (fd < 0) return error(fmt::format("cgroup: pidfd_open: {}", std::strerror(-fd)));
    pin.emplace(sys, fd);
    if (!still_callers_child(sys, *pin, *req.pid, peer_uid, peer_pid)) return error(not_child);
    original_cgroup = unified_cgroup_of(sys, *req.pid);
  }

  std::vector<IpAddr> allowed;
  if (policy->mode == "declared") allowed = resolve_allowed_hosts(*state.resolver, policy->hosts);

  auto created = cgroup_nft::create_app_cgroup(sys, state.cgroup_root, id);
  if (!created) return error(created.error());
  auto cgroup_inode = sys.dir_inode(state.cgroup_root / id);

  auto listing = sys.list_guard_table();
  cgroup_nft::ApplyInputs in;
  in.id = id;
  in.jump_ids = cgroup_nft::confined_app_ids(sys, state.cgroup_root, listing, id, std::nullopt);
  for (const auto& a : allowed) (a.v6 ? in.allowed_v6 : in.allowed_v4).push_back(a);
  for (const auto& a : cgroup_nft::read_name_servers(sys))
    (a.v6 ? in.servers_v6 : in.servers_v4).push_back(a);
  std::string script = cgroup_nft::apply_script(in);

  // The same script as last time may be skipped only while the kernel still holds
  // what that run left: after an outside flush, another tool's change or a
  // re-created cgroup folder (which nft resolved to its old id) it runs again.
  auto last = state.applied.find(id);
  bool in_kernel = last != state.applied.end() && last->second.script == script && listing &&
                   last->second.listing == listing && cgroup_inode &&
                   last->second.cgroup_inode == cgroup_inode;
  if (!in_kernel) {
    auto ran = sys.run_nft_script(script);
    if (!ran) {
      const std::string& text = ran.error();
      if (text.find("cgroupv2") != std::string::npos &&
          text.find("No such file or directory") != std::string::npos) {
        // nft says the same when a cgroup folder vanished before it ran.
        for (const auto& j : in.jump_ids)
          if (!cgroup_nft::app_cgroup_exists(sys, state.cgroup_root, j))
            return error(fmt::format("cgroup: folder {} does not exist", (state.cgroup_root / j).string()));
        return error(kKernelModuleMissing);
      }
      return error(text);
    }
    state.applied[id] = cgroup_nft::AppliedRules{script, sys.list_guard_table(), cgroup_inode};
  }

  if (req.pid) {
    auto added = cgroup_nft::add_to_app_cgroup(sys, state.cgroup_root, id, *req.pid);
    if (!added) return error(added.error());
    // cgroup.procs takes a number: if the pinned process ended and its pid was
    // reused before the write, another process was moved. Put it back and refuse.
    if (!still_callers_child(sys, *pin, *req.pid, peer_uid, peer_pid)) {
      if (original_cgroup) {
        fs::path mount = state.cgroup_root.parent_path();
        fs::path back = mount / fs::path(*original_cgroup).relative_path() / "cgroup.procs";
        (void)sys.write_existing(back, std::to_string(*req.pid));
      }
      return error(not_child);
    }
  }
  return netguard::Applied{req.pid ? 1u : 0u};
}

GuardResponse remove(GuardState& state, cgroup_nft::System& sys, const netguard::Remove& req) {
  if (req.tool_dir.find('\0') != std::string::npos) return error("not a Tanvo install folder");
  struct stat st {};
  if (::stat(req.tool_dir.c_str(), &st) == 0)
    return error("the app is still installed; delete its folder first");
  auto folder = check_tool_folder(req.tool_dir);
  if (!folder) return error(folder.error());
  const std::string id = guard_app_id(*folder);
  if (cgroup_nft::app_cgroup_busy(sys, state.cgroup_root, id)) return error("the app is still running");
  auto removed = cgroup_nft::remove_app_rules(sys, state.cgroup_root, state.applied, id);
  if (!removed) return error(removed.error());
  return netguard::Removed{};
}

}  // namespace

GuardState::GuardState(std::filesystem::path root, std::unique_ptr<netguard_dns::Resolver> r)
    : cgroup_root(std::move(root)), keys(trusted::trusted_keys()), resolver(std::move(r)) {}

netguard::GuardResponse apply_request(GuardState& state, cgroup_nft::System& system,
                                      const netguard::GuardRequest& request, std::uint32_t peer_uid,
                                      std::int32_t peer_pid) {
  if (std::holds_alternative<netguard::Ping>(request))
    return netguard::Pong{std::string(netguard::service_version), {}};
  if (const auto* a = std::get_if<netguard::Apply>(&request))
    return apply(state, system, *a, peer_uid, peer_pid);
  return remove(state, system, std::get<netguard::Remove>(request));
}

std::string guard_app_id(const std::filesystem::path& folder) {
  return sha256::hash_bytes(utf8::lossy(folder.native())).substr(0, 16);
}

Result<trusted::SignedManifest> verify_tool_record(const trusted::SignedRecord& record,
                                                   const std::vector<std::string>& keys,
                                                   const std::filesystem::path& folder) {
  auto manifest = TRY(record.open(keys));
  TRY(manifest.check_install(folder));
  return manifest;
}

Result<std::filesystem::path> check_tool_folder(const std::filesystem::path& path) {
  if (!path.is_absolute()) return err("not a Tanvo install folder");
  for (const auto& part : path)
    if (part == "..") return err("not a Tanvo install folder");
  auto parts = trusted::install_dir_parts(path);
  if (!parts) return err("not a Tanvo install folder");
  std::error_code ec;
  auto root = fs::canonical(parts->root, ec);
  if (ec) return err("tools folder: {}", ec.message());
  return root / parts->tool / parts->version / "install";
}

std::optional<ProcessIds> process_ids_in(std::string_view status_text) {
  auto uid = first_field(status_text, "Uid:");
  auto ppid = first_field(status_text, "PPid:");
  if (!uid || !ppid) return std::nullopt;
  auto u = parse_u32(*uid);
  auto p = parse_u32(*ppid);
  if (!u || !p) return std::nullopt;
  return ProcessIds{*u, *p};
}

std::optional<ProcessIds> read_process_ids(cgroup_nft::System& system, std::uint32_t pid) {
  auto text = system.read_process_status(pid);
  if (!text) return std::nullopt;
  return process_ids_in(*text);
}

std::vector<IpAddr> resolve_allowed_hosts(netguard_dns::Resolver& resolver,
                                          const std::vector<std::string>& hosts) {
  std::vector<std::vector<IpAddr>> results(hosts.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto work = [&resolver, &hosts, &results, i] {
      try {
        results[i] = netguard_dns::resolve_hosts(resolver, hosts[i]);
      } catch (...) {
        results[i].clear();
      }
    };
    try {
      threads.emplace_back(work);
    } catch (...) {
      work();  // no thread to be had: resolve here, only slower
    }
  }
  for (auto& t : threads) t.join();
  std::vector<IpAddr> all;
  for (auto& r : results) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace guard_state

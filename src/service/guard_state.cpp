#include "service/guard_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"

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

// The blank-separated fields after `prefix` on the first line that has any.
std::vector<std::string> fields_after(std::string_view text, std::string_view prefix) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!std::string_view(line).starts_with(prefix)) continue;
    std::istringstream in(line.substr(prefix.size()));
    std::vector<std::string> out;
    for (std::string field; in >> field;) out.push_back(field);
    if (!out.empty()) return out;
  }
  return {};
}

// First blank-separated field after `prefix` on the first line that has one.
std::optional<std::string> first_field(std::string_view text, std::string_view prefix) {
  auto fields = fields_after(text, prefix);
  if (fields.empty()) return std::nullopt;
  return fields.front();
}

// A process pinned for the length of a request (pidfd and ptrace seize, see
// cgroup_nft::System::pin_process): while pinned it is held stopped and its
// number cannot pass to another process, so a write of that number moves this
// process or none.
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

// The process runs as the caller and only as the caller: a setuid program
// started by the caller has another effective (or saved) uid and is not the
// caller's to confine.
bool callers_own(const ProcessIds& ids, std::uint32_t peer_uid, std::int32_t peer_pid) {
  return ids.uid == peer_uid && ids.one_user && peer_pid > 0 &&
         ids.ppid == static_cast<std::uint32_t>(peer_pid);
}

// The pinned process is alive and the caller's direct child under the caller's uid.
bool callers_child(cgroup_nft::System& sys, const PinnedProcess& pin, std::uint32_t pid,
                   std::uint32_t peer_uid, std::int32_t peer_pid) {
  auto ids = read_process_ids(sys, pid);
  // Alive after the read means the status read was about the pinned process.
  if (!ids || !pin.alive()) return false;
  return callers_own(*ids, peer_uid, peer_pid);
}

std::string root_name(const GuardState& state) {
  return state.cgroup_root.filename().string();
}

std::size_t count_for(const GuardState& state, std::uint32_t uid) {
  std::size_t n = 0;
  for (const auto& [id, c] : state.confined) n += c.uid == uid ? 1 : 0;
  return n;
}

// Runs one of the service's own transactions and keeps the ruleset generation
// it leads to, so the upkeep can tell an outside change from this one.
Result<void> run_tracked(GuardState& state, cgroup_nft::System& sys, const std::string& script) {
  auto before = sys.ruleset_generation();
  bool known = state.generation == before || state.confined.empty();  // nothing of ours to miss
  auto ran = sys.run_nft_script(script);
  auto after = sys.ruleset_generation();
  if (ran && before && after && known && *after == *before + 1)
    state.generation = after;
  else
    state.generation.reset();  // whatever happened, the next upkeep looks again
  return ran;
}

nlohmann::ordered_json addresses_json(const std::vector<IpAddr>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& a : list) out.push_back(netguard_dns::to_string(a));
  return out;
}

std::vector<IpAddr> addresses_of(const nlohmann::ordered_json& j) {
  std::vector<IpAddr> out;
  if (!j.is_array()) return out;
  for (const auto& e : j)
    if (e.is_string())
      if (auto a = netguard_dns::parse_ip(e.get<std::string>())) out.push_back(*a);
  return out;
}

// The confinements, written whole beside the file and renamed over it: after a
// restart of the service they are what it puts back and later removes. With
// `intent`, a confinement about to be made is written with them.
void save(const GuardState& state, const Confinement* intent = nullptr) {
  if (state.state_file.empty()) return;
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  auto all = state.confined;
  if (intent) all[intent->rules.id] = *intent;
  for (const auto& [id, c] : all) {
    nlohmann::ordered_json t;
    t["id"] = id;
    t["uid"] = c.uid;
    t["v4"] = addresses_json(c.rules.allowed_v4);
    t["v6"] = addresses_json(c.rules.allowed_v6);
    t["hosts"] = c.hosts;
    t["proxy_port"] = c.rules.proxy_port ? nlohmann::ordered_json(*c.rules.proxy_port) : nullptr;
    if (c.proxy_owner) t["proxy_owner"] = {c.proxy_owner->pid, c.proxy_owner->start};
    tools.push_back(std::move(t));
  }
  nlohmann::ordered_json doc;
  doc["tools"] = std::move(tools);
  std::string text = doc.dump() + "\n";
  std::error_code ec;
  fs::create_directories(state.state_file.parent_path(), ec);
  ::chmod(state.state_file.parent_path().c_str(), 0700);
  (void)file_io::write_replace(state.state_file, text);
}

void load(GuardState& state) {
  if (state.state_file.empty()) return;
  auto text = file_io::read_optional(state.state_file);
  if (!text) return;
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("tools") || !doc["tools"].is_array()) return;
  for (const auto& t : doc["tools"]) {
    if (!t.is_object() || !t.contains("id") || !t["id"].is_string() || !t.contains("uid") ||
        !t["uid"].is_number_unsigned())
      continue;
    std::string id = t["id"].get<std::string>();
    if (!cgroup_nft::is_app_id(id)) continue;
    Confinement c;
    c.uid = t["uid"].get<std::uint32_t>();
    c.rules.id = id;
    c.rules.folder = root_name(state);
    c.rules.allowed_v4 = addresses_of(t.value("v4", nlohmann::ordered_json()));
    c.rules.allowed_v6 = addresses_of(t.value("v6", nlohmann::ordered_json()));
    if (auto hosts = t.value("hosts", nlohmann::ordered_json()); hosts.is_array())
      for (const auto& h : hosts)
        if (h.is_string()) c.hosts.push_back(h.get<std::string>());
    auto owner = t.value("proxy_owner", nlohmann::ordered_json());
    // A proxy port is kept only with the process that serves it.
    if (t.contains("proxy_port") && t["proxy_port"].is_number_unsigned() &&
        t["proxy_port"].get<unsigned>() <= 65535 && owner.is_array() && owner.size() == 2 &&
        owner[0].is_number_unsigned() && owner[1].is_number_unsigned() &&
        owner[0].get<std::uint64_t>() <= UINT32_MAX) {
      c.rules.proxy_port = t["proxy_port"].get<std::uint16_t>();
      c.proxy_owner = ProxyOwner{owner[0].get<std::uint32_t>(), owner[1].get<std::uint64_t>()};
    }
    // The forwarder's ports died with the service process that had them: a new one.
    if (state.forwarder) {
      auto port = state.forwarder->serve(id, c.hosts);
      if (port) c.rules.dns_port = *port;
    }
    c.last_busy = std::chrono::steady_clock::now();
    state.confined[id] = std::move(c);
  }
}

// Drops one tool's objects and cgroup folder and forgets it.
Result<void> drop(GuardState& state, cgroup_nft::System& sys, const std::string& id) {
  if (cgroup_nft::app_cgroup_exists(sys, state.cgroup_root, id)) {
    TRY(run_tracked(state, sys, cgroup_nft::remove_script(id, true, root_name(state))));
  } else if (state.confined.count(id)) {
    // Without its folder no map element can name it any more; chain and sets go.
    TRY(run_tracked(state, sys, cgroup_nft::remove_script(id, /*with_element=*/false, root_name(state))));
  }
  cgroup_nft::remove_app_cgroup(sys, state.cgroup_root, id);
  if (state.forwarder) state.forwarder->stop(id);
  state.confined.erase(id);
  save(state);
  return ok_result();
}

// Refuses a caller that itself runs inside a confinement.
std::optional<std::string> caller_refused(GuardState& state, cgroup_nft::System& sys, std::int32_t peer_pid) {
  constexpr const char* refused = "requests from inside a confined app are refused";
  if (peer_pid <= 0) return refused;
  auto text = sys.read_process_cgroup(static_cast<std::uint32_t>(peer_pid));
  if (!text || inside_confinement(*text, root_name(state))) return refused;
  return std::nullopt;
}

// The install folder a request names, as the caller sees it. A NUL would cut
// the path short at the system call; no folder has one in its name. Looked up
// as the caller, and one answer whatever the reason, so that a request tells
// nothing about what lies where the caller cannot look.
Result<fs::path> callers_install_folder(cgroup_nft::System& sys, const std::string& tool_dir,
                                        std::uint32_t peer_uid) {
  if (tool_dir.find('\0') != std::string::npos) return err("not a Tanvo install folder");
  auto opened = sys.open_folder(fs::path(tool_dir), peer_uid);
  if (!opened || opened->owner != peer_uid) return err(std::string(kNotCallersFolder));
  if (!trusted::install_dir_parts(opened->canonical)) return err("not a Tanvo install folder");
  return std::move(opened->canonical);
}

// A tool the guard does not confine: a confinement of the caller's left from
// an earlier policy goes.
Result<GuardResponse> release_unconfined(GuardState& state, cgroup_nft::System& sys, const std::string& id,
                                         std::uint32_t peer_uid, std::int32_t peer_pid) {
  std::lock_guard held(state.lock);
  if (auto refused = caller_refused(state, sys, peer_pid)) return err(*refused);
  auto it = state.confined.find(id);
  if (it != state.confined.end() && it->second.uid != peer_uid)
    return err("the confinement belongs to another user");
  if (it != state.confined.end() || cgroup_nft::app_cgroup_exists(sys, state.cgroup_root, id))
    TRY(drop(state, sys, id));
  return GuardResponse(netguard::Skipped{});
}

std::string not_child(std::uint32_t pid) {
  return fmt::format("process {} is not a child of the caller", pid);
}

// The process a request asks to confine, pinned for the rest of the request.
struct ProcessToMove {
  std::optional<PinnedProcess> pin;
  bool already_there = false;  // in this tool's confinement already
};

// Pins the process the request names once it is known to be the caller's own
// child, and refuses one confined elsewhere.
Result<void> pin_callers_child(GuardState& state, cgroup_nft::System& sys, std::uint32_t pid,
                               const std::string& id, std::uint32_t peer_uid, std::int32_t peer_pid,
                               ProcessToMove& process) {
  // A first look without the pin, so that no process but the caller's own
  // child is ever held; the look after pinning is the one that counts.
  auto first = read_process_ids(sys, pid);
  if (!first || !callers_own(*first, peer_uid, peer_pid)) return err(not_child(pid));
  int fd = sys.pin_process(pid, peer_uid);
  if (fd == -ESRCH || fd == -EINVAL) return err(not_child(pid));  // EINVAL: a thread id, not a process
  if (fd == -EPERM) return err("process {} is traced by another program", pid);
  // A gate is one thread waiting for its go; threads could exec and hand the number on.
  if (fd == -EBUSY) return err("process {} runs more than one thread", pid);
  if (fd == -ENOEXEC) return err("process {} started another program while it was checked", pid);
  if (fd == -ETIMEDOUT) return err("process {} could not be held in time", pid);
  if (fd < 0) return err("cgroup: pidfd_open: {}", errno_text(-fd));
  process.pin.emplace(sys, fd);
  if (!callers_child(sys, *process.pin, pid, peer_uid, peer_pid)) return err(not_child(pid));
  auto where = sys.read_process_cgroup(pid);
  if (!where || !process.pin->alive()) return err(not_child(pid));
  if (inside_confinement(*where, root_name(state))) {
    // Only the process's own confinement keeps it; no process ever changes confinement.
    if (where->find("0::/" + root_name(state) + "/" + id + "\n") == std::string::npos)
      return err("process {} is already confined", pid);
    process.already_there = true;
  }
  return ok_result();
}

// The checks that count, made under the lock: the caller is not confined, the
// pinned process is still its child, and the confinement is the caller's or
// may be made. Returns the confinement there is already, if any.
Result<const Confinement*> admit_under_lock(GuardState& state, cgroup_nft::System& sys,
                                            const netguard::Apply& req, const ProcessToMove& process,
                                            const std::string& id, std::uint32_t peer_uid,
                                            std::int32_t peer_pid) {
  if (auto refused = caller_refused(state, sys, peer_pid)) return err(*refused);
  // Still the caller's child after the caller's cgroup was read: so the
  // caller had not ended, and the read was about the caller itself.
  if (process.pin && !callers_child(sys, *process.pin, *req.pid, peer_uid, peer_pid))
    return err(not_child(*req.pid));
  auto existing = state.confined.find(id);
  if (existing != state.confined.end() && existing->second.uid != peer_uid)
    return err("the confinement belongs to another user");
  if (existing != state.confined.end()) return &existing->second;
  if (!req.pid) return err("a confinement is made only for a running process (the request has no pid)");
  if (count_for(state, peer_uid) >= kMaxPerUser)
    return err("too many confined apps for this user (at most {})", kMaxPerUser);
  return static_cast<const Confinement*>(nullptr);
}

// The tool's rules: its allowed addresses, the proxy port, its forwarder port.
cgroup_nft::ToolRules rules_for(const std::string& folder, const std::string& id,
                                const std::vector<IpAddr>& allowed, std::optional<std::uint16_t> proxy_port,
                                std::optional<std::uint16_t> dns_port) {
  cgroup_nft::ToolRules rules;
  rules.id = id;
  rules.folder = folder;
  for (const auto& a : allowed) (a.v6 ? rules.allowed_v6 : rules.allowed_v4).push_back(a);
  rules.proxy_port = proxy_port;
  rules.dns_port = dns_port;
  return rules;
}

// The caller that names a proxy port, by pid and start time; none when it cannot be read.
std::optional<ProxyOwner> proxy_owner_of(cgroup_nft::System& sys, std::int32_t peer_pid) {
  if (peer_pid <= 0) return std::nullopt;
  auto stat = sys.read_process_stat(static_cast<std::uint32_t>(peer_pid));
  auto start = stat ? process_start_in(*stat) : std::nullopt;
  if (!start) return std::nullopt;
  return ProxyOwner{static_cast<std::uint32_t>(peer_pid), *start};
}

// Unchanged rules need no transaction while nothing outside has touched the
// ruleset since the service's own last change, and the cgroup is the same one.
bool rules_in_kernel(GuardState& state, cgroup_nft::System& sys, const Confinement* existing,
                     const cgroup_nft::ToolRules& rules, const std::optional<std::uint64_t>& cgroup_inode) {
  return existing && existing->rules == rules && existing->cgroup_inode == cgroup_inode && state.generation &&
         sys.ruleset_generation() == state.generation;
}

// Loads the tool's rules into the kernel. Nothing is left of a confinement
// that never came to be.
Result<void> load_rules(GuardState& state, cgroup_nft::System& sys, const cgroup_nft::ToolRules& rules,
                        bool is_new) {
  auto ran = run_tracked(state, sys, cgroup_nft::apply_script(rules));
  if (ran) return ok_result();
  std::string text = ran.error();
  if (text.find("cgroupv2") != std::string::npos &&
      text.find("No such file or directory") != std::string::npos) {
    // nft says the same when the cgroup folder vanished before it ran.
    text = cgroup_nft::app_cgroup_exists(sys, state.cgroup_root, rules.id)
               ? std::string(kKernelModuleMissing)
               : fmt::format("cgroup: folder {} does not exist", (state.cgroup_root / rules.id).string());
  }
  if (is_new) cgroup_nft::remove_app_cgroup(sys, state.cgroup_root, rules.id);
  return err(std::move(text));
}

// Keeps the confinement in the service's state and its file.
void keep_confinement(GuardState& state, std::uint32_t peer_uid, cgroup_nft::ToolRules rules,
                      std::optional<std::uint64_t> cgroup_inode, std::vector<std::string> hosts,
                      std::optional<ProxyOwner> proxy_owner) {
  Confinement& c = state.confined[rules.id];
  c.uid = peer_uid;
  c.rules = std::move(rules);
  c.hosts = std::move(hosts);
  c.proxy_owner = proxy_owner;
  c.cgroup_inode = cgroup_inode;
  c.last_busy = std::chrono::steady_clock::now();
  save(state);
}

// Puts a confinement about to be made on record, in the state file only: the
// service's own view (and the transactions it counts) change once it stands.
void record_intent(GuardState& state, std::uint32_t peer_uid, const cgroup_nft::ToolRules& rules) {
  Confinement c;
  c.uid = peer_uid;
  c.rules = rules;
  save(state, &c);
}

// Moves the pinned process into the tool's cgroup. The pinned process keeps
// its number until the pin ends, so this write moves it (or, had it ended
// meanwhile, nothing): never another process.
Result<void> move_into_confinement(GuardState& state, cgroup_nft::System& sys, const std::string& id,
                                   std::uint32_t pid, const PinnedProcess& pin) {
  TRY(cgroup_nft::add_to_app_cgroup(sys, state.cgroup_root, id, pid));
  if (!pin.alive()) return err(not_child(pid));
  return ok_result();
}

// Confines the tool the request names (or refreshes its rules), or releases
// it when its signed policy asks for no confinement.
Result<GuardResponse> confine_or_release(GuardState& state, cgroup_nft::System& sys,
                                         const netguard::Apply& req, std::uint32_t peer_uid,
                                         std::int32_t peer_pid) {
  const fs::path folder = TRY(callers_install_folder(sys, req.tool_dir, peer_uid));
  auto manifest = TRY(verify_tool_record(trusted::SignedRecord{req.manifest, req.sig}, state.keys, folder));
  const std::string id = netguard::app_id(folder);
  const auto& policy = manifest.network;
  if (!policy || !policy->confines()) return release_unconfined(state, sys, id, peer_uid, peer_pid);

  ProcessToMove process;
  if (req.pid) TRY(pin_callers_child(state, sys, *req.pid, id, peer_uid, peer_pid, process));
  // Resolved before the lock: another user's request does not wait for this one's name servers.
  std::vector<IpAddr> allowed;
  if (policy->declared()) allowed = resolve_allowed_hosts(*state.resolver, policy->hosts);

  std::lock_guard held(state.lock);
  const Confinement* existing = TRY(admit_under_lock(state, sys, req, process, id, peer_uid, peer_pid));
  // Without its forwarder port the tool's name queries go nowhere: no rule lets port 53 out.
  std::optional<std::uint16_t> dns_port;
  if (state.forwarder) dns_port = TRY(state.forwarder->serve(id, policy->hosts));
  // A proxy port whose serving process cannot be told is not opened.
  auto owner = req.proxy_port ? proxy_owner_of(sys, peer_pid) : std::nullopt;
  auto rules = rules_for(root_name(state), id, allowed, owner ? req.proxy_port : std::nullopt, dns_port);
  const bool is_new = !existing;
  // A new confinement is on record before any of it reaches the kernel: a
  // service killed on the way finds it at its next start and takes it away.
  if (is_new) record_intent(state, peer_uid, rules);
  auto made = [&]() -> Result<std::optional<std::uint64_t>> {
    TRY(cgroup_nft::create_app_cgroup(sys, state.cgroup_root, id));
    auto cgroup_inode = sys.dir_inode(state.cgroup_root / id);
    if (!rules_in_kernel(state, sys, existing, rules, cgroup_inode))
      TRY(load_rules(state, sys, rules, is_new));
    return cgroup_inode;
  }();
  if (!made) {
    if (is_new) {
      save(state);  // the record goes again
      if (state.forwarder) state.forwarder->stop(id);
    }
    return err(made.error());
  }
  keep_confinement(state, peer_uid, std::move(rules), *made, policy->hosts, owner);
  if (req.pid && !process.already_there) TRY(move_into_confinement(state, sys, id, *req.pid, *process.pin));
  return GuardResponse(netguard::Applied{req.pid ? 1u : 0u});
}

GuardResponse apply(GuardState& state, cgroup_nft::System& sys, const netguard::Apply& req,
                    std::uint32_t peer_uid, std::int32_t peer_pid) {
  auto answer = confine_or_release(state, sys, req, peer_uid, peer_pid);
  if (!answer) return error(std::move(answer).error());
  return std::move(answer).value();
}

GuardResponse remove(GuardState& state, cgroup_nft::System& sys, const netguard::Remove& req,
                     std::uint32_t peer_uid, std::int32_t peer_pid) {
  if (req.tool_dir.find('\0') != std::string::npos) return error("not a Tanvo install folder");
  if (sys.path_exists(req.tool_dir, peer_uid))
    return error("the app is still installed; delete its folder first");
  auto folder = check_tool_folder(sys, req.tool_dir, peer_uid);
  if (!folder) return error(folder.error());
  const std::string id = netguard::app_id(*folder);
  std::lock_guard held(state.lock);
  if (auto refused = caller_refused(state, sys, peer_pid)) return error(*refused);
  auto it = state.confined.find(id);
  if (it != state.confined.end() && it->second.uid != peer_uid)
    return error("the confinement belongs to another user");
  if (cgroup_nft::app_cgroup_busy(sys, state.cgroup_root, id)) return error("the app is still running");
  // A tool the service does not hold costs no transaction: nothing of another tool is touched either way.
  if (it == state.confined.end() && !cgroup_nft::app_cgroup_exists(sys, state.cgroup_root, id))
    return netguard::Removed{};
  auto removed = drop(state, sys, id);
  if (!removed) return error(removed.error());
  return netguard::Removed{};
}

// A tool's proxy ends with the launcher that served it (a quit while the tool
// runs, a crash): its port goes from the tool's rules, so that whoever takes
// the port next does not get the tool's connections.
void withdraw_ended_proxies(GuardState& state, cgroup_nft::System& sys) {
  bool changed = false;
  for (auto& [id, c] : state.confined) {
    if (!c.rules.proxy_port || !c.proxy_owner) continue;
    auto stat = sys.read_process_stat(c.proxy_owner->pid);
    if (stat && process_start_in(*stat) == c.proxy_owner->start) continue;
    c.rules.proxy_port.reset();
    c.proxy_owner.reset();
    (void)run_tracked(state, sys, cgroup_nft::apply_script(c.rules));
    changed = true;
  }
  if (changed) save(state);
}

}  // namespace

GuardState::GuardState(std::filesystem::path root, std::unique_ptr<netguard_dns::Resolver> r,
                       std::filesystem::path file)
    : cgroup_root(std::move(root)),
      keys(trusted::trusted_keys()),
      resolver(std::move(r)),
      forwarder(std::make_unique<dns_forwarder::Forwarder>(*resolver)),
      state_file(std::move(file)) {
  load(*this);
}

namespace {

// The process's cgroup v2 path from a /proc/<pid>/cgroup text; none without a unified hierarchy line.
std::optional<std::string> unified_path(std::string_view cgroup_text) {
  std::istringstream lines{std::string(cgroup_text)};
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with("0::")) return line.substr(3);
  return std::nullopt;
}

bool path_in(const std::string& path, const std::string& confinement_root) {
  const std::string root = "/" + confinement_root;
  return path == root || path.starts_with(root + "/");
}

}  // namespace

bool inside_confinement(std::string_view cgroup_text, const std::string& confinement_root) {
  auto path = unified_path(cgroup_text);
  if (!path) return false;  // in no cgroup v2 confinement
  // A path outside this namespace's view cannot be judged: counted as confined.
  if (!path->starts_with("/") || path->find("/..") != std::string::npos) return true;
  return path_in(*path, confinement_root);
}

bool sits_in_confinement(std::string_view cgroup_text, const std::string& confinement_root) {
  auto path = unified_path(cgroup_text);
  return path && path->starts_with("/") && path->find("/..") == std::string::npos &&
         path_in(*path, confinement_root);
}

std::optional<std::uint64_t> process_start_in(std::string_view stat_text) {
  // The command name in parentheses may hold anything, spaces and ")" included: fields follow the last ")".
  auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat_text.substr(close + 1))};
  std::string field;
  for (int n = 3; fields >> field; ++n) {
    if (n < 22) continue;
    if (field.empty() || field.size() > 20 || field.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(field);
  }
  return std::nullopt;
}

void clean_up_at_start(GuardState& state, cgroup_nft::System& sys) {
  std::lock_guard held(state.lock);
  // No request outlives the service, so a confinement that holds no process
  // now is one whose tool has ended, or one whose request died with the
  // service that was making it.
  std::vector<std::string> empty;
  for (const auto& [id, c] : state.confined)
    if (!cgroup_nft::app_cgroup_busy(sys, state.cgroup_root, id)) empty.push_back(id);
  for (const auto& id : empty) (void)drop(state, sys, id);

  // What the service's own objects hold that its state does not list. A folder
  // that still holds processes is left as it is: its rules, if any, keep them
  // confined, and nothing here knows better ones.
  auto unlisted = [&](const std::string& id) {
    return !state.confined.count(id) && !cgroup_nft::app_cgroup_busy(sys, state.cgroup_root, id);
  };
  std::set<std::string> orphans;
  if (auto chained = cgroup_nft::chained_app_ids(sys))
    for (const auto& id : *chained)
      if (unlisted(id)) orphans.insert(id);
  for (const auto& id : cgroup_nft::app_cgroup_ids(sys, state.cgroup_root))
    if (unlisted(id)) orphans.insert(id);
  for (const auto& id : orphans) {
    bool folder = cgroup_nft::app_cgroup_exists(sys, state.cgroup_root, id);
    if (run_tracked(state, sys, cgroup_nft::remove_script(id, folder, root_name(state))))
      cgroup_nft::remove_app_cgroup(sys, state.cgroup_root, id);
  }
}

bool maintain(GuardState& state, cgroup_nft::System& sys, std::chrono::steady_clock::time_point now) {
  std::lock_guard held(state.lock);
  bool busy = false;
  std::vector<std::string> empty;
  for (auto& [id, c] : state.confined) {
    if (cgroup_nft::app_cgroup_busy(sys, state.cgroup_root, id)) {
      c.last_busy = now;
      busy = true;
    } else if (!cgroup_nft::app_cgroup_exists(sys, state.cgroup_root, id) ||
               now - c.last_busy >= kEmptyGrace) {
      empty.push_back(id);
    }
  }
  for (const auto& id : empty) (void)drop(state, sys, id);
  if (state.confined.empty()) return busy;
  withdraw_ended_proxies(state, sys);

  auto current = sys.ruleset_generation();
  bool same_cgroups = true;
  for (auto& [id, c] : state.confined) {
    auto inode = sys.dir_inode(state.cgroup_root / id);
    if (inode != c.cgroup_inode) same_cgroups = false;
    c.cgroup_inode = inode;
  }
  if (current && state.generation == current && same_cgroups) return busy;
  // Something else changed the ruleset (a flush, a firewall reload, an edit of
  // this table): every tool's rules go back from the service's own state.
  std::vector<cgroup_nft::ToolRules> all;
  for (const auto& [id, c] : state.confined) all.push_back(c.rules);
  state.generation = current;
  (void)run_tracked(state, sys, cgroup_nft::rebuild_script(all));
  return busy;
}

netguard::GuardResponse apply_request(GuardState& state, cgroup_nft::System& system,
                                      const netguard::GuardRequest& request, std::uint32_t peer_uid,
                                      std::int32_t peer_pid) {
  if (std::holds_alternative<netguard::Ping>(request))
    return netguard::Pong{std::string(netguard::service_version), {}};
  if (const auto* a = std::get_if<netguard::Apply>(&request))
    return apply(state, system, *a, peer_uid, peer_pid);
  return remove(state, system, std::get<netguard::Remove>(request), peer_uid, peer_pid);
}

Result<trusted::SignedManifest> verify_tool_record(const trusted::SignedRecord& record,
                                                   const std::vector<std::string>& keys,
                                                   const std::filesystem::path& folder) {
  auto manifest = TRY(record.open(keys));
  TRY(manifest.check_install(folder));
  return manifest;
}

Result<std::filesystem::path> check_tool_folder(cgroup_nft::System& system, const std::filesystem::path& path,
                                                std::uint32_t caller_uid) {
  if (!path.is_absolute()) return err("not a Tanvo install folder");
  for (const auto& part : path)
    if (part == "..") return err("not a Tanvo install folder");
  auto parts = trusted::install_dir_parts(path);
  if (!parts) return err("not a Tanvo install folder");
  // One answer whatever the lookup stumbled on (missing, not searchable, a
  // link the caller may not follow), so remove tells nothing about places the
  // caller cannot look.
  auto root = system.canonical(parts->root, caller_uid);
  if (!root) return err("{}", kToolsFolderNotFound);
  return *root / parts->tool / parts->version / "install";
}

std::optional<ProcessIds> process_ids_in(std::string_view status_text) {
  auto uids = fields_after(status_text, "Uid:");
  auto ppid = first_field(status_text, "PPid:");
  if (uids.empty() || !ppid) return std::nullopt;
  auto p = parse_u32(*ppid);
  if (!p) return std::nullopt;
  ProcessIds ids{0, *p};
  for (std::size_t i = 0; i < uids.size(); ++i) {
    auto u = parse_u32(uids[i]);
    if (!u) return std::nullopt;
    if (i == 0) ids.uid = *u;
    ids.one_user = ids.one_user && *u == ids.uid;
  }
  return ids;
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

#include "service/cgroup_nft.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "service/caller_fs.hpp"
#include "service/nft_runner.hpp"

namespace cgroup_nft {
namespace {

namespace fs = std::filesystem;

std::string join_addresses(const std::vector<IpAddr>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += netguard_dns::to_string(list[i]);
  }
  return out;
}

// `folder` is the service's cgroup folder (kCgroupFolder; tests use one of
// their own), a plain name of the first level; `chain` the chain's kind ("app", "dns").
std::string element(const std::string& folder, const std::string& id, std::string_view chain) {
  return fmt::format("\"{}/{}\" : jump {}_{}", folder, id, chain, id);
}

std::string key(const std::string& folder, const std::string& id) {
  return fmt::format("\"{}/{}\"", folder, id);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void base_lines(std::vector<std::string>& l) {
  const std::string t = kTable;
  l.push_back(fmt::format("add table {}", t));
  l.push_back(
      fmt::format("add chain {} output {{ type filter hook output priority 0 ; policy accept ; }}", t));
  l.push_back(fmt::format("add map {} tools {{ type cgroupsv2 : verdict ; }}", t));
  // The output chain holds exactly this one rule; rewriting it in every
  // transaction keeps it single without reading what is there.
  l.push_back(fmt::format("flush chain {} output", t));
  l.push_back(fmt::format("add rule {} output socket cgroupv2 level 2 vmap @tools", t));
  // Before filtering, a tool's name-server traffic is sent to its own port
  // of the service's forwarder, whatever server it was meant for.
  l.push_back(fmt::format("add chain {} dns {{ type nat hook output priority -100 ; policy accept ; }}", t));
  l.push_back(fmt::format("add map {} dns_tools {{ type cgroupsv2 : verdict ; }}", t));
  l.push_back(fmt::format("flush chain {} dns", t));
  l.push_back(fmt::format("add rule {} dns socket cgroupv2 level 2 vmap @dns_tools", t));
}

// The tool's sets and chains, without its map elements.
void tool_lines(std::vector<std::string>& l, const ToolRules& in) {
  const std::string t = kTable;
  const std::string c = fmt::format("{} app_{}", t, in.id);
  const std::string d = fmt::format("{} dns_{}", t, in.id);
  l.push_back(fmt::format("add set {} v4_{} {{ type ipv4_addr ; }}", t, in.id));
  l.push_back(fmt::format("add set {} v6_{} {{ type ipv6_addr ; }}", t, in.id));
  l.push_back(fmt::format("flush set {} v4_{}", t, in.id));
  l.push_back(fmt::format("flush set {} v6_{}", t, in.id));
  if (!in.allowed_v4.empty())
    l.push_back(fmt::format("add element {} v4_{} {{ {} }}", t, in.id, join_addresses(in.allowed_v4)));
  if (!in.allowed_v6.empty())
    l.push_back(fmt::format("add element {} v6_{} {{ {} }}", t, in.id, join_addresses(in.allowed_v6)));
  l.push_back(fmt::format("add chain {}", d));
  l.push_back(fmt::format("flush chain {}", d));
  if (in.dns_port)
    l.push_back(fmt::format("add rule {} meta l4proto udp th dport 53 redirect to :{}", d, *in.dns_port));
  l.push_back(fmt::format("add chain {}", c));
  l.push_back(fmt::format("flush chain {}", c));
  // The machine itself is no way out: only the tool's own proxy, which
  // listens on 127.0.0.1 alone, and its port of the name forwarder, where
  // port 53 was sent.
  if (in.proxy_port)
    l.push_back(fmt::format("add rule {} ip daddr 127.0.0.1 tcp dport {} accept", c, *in.proxy_port));
  if (in.dns_port) {
    l.push_back(fmt::format("add rule {} ip daddr 127.0.0.1 udp dport {} accept", c, *in.dns_port));
    l.push_back(fmt::format("add rule {} ip6 daddr ::1 udp dport {} accept", c, *in.dns_port));
  }
  // Loopback and every address of the machine's own, also where a declared name points there.
  l.push_back(fmt::format("add rule {} fib daddr type local reject", c));
  l.push_back(fmt::format("add rule {} ip daddr @v4_{} accept", c, in.id));
  l.push_back(fmt::format("add rule {} ip6 daddr @v6_{} accept", c, in.id));
  l.push_back(fmt::format("add rule {} reject", c));
}

// The tool's two map elements, cgroup to its chains.
void element_lines(std::vector<std::string>& l, const std::string& folder, const std::string& id) {
  l.push_back(fmt::format("add element {} tools {{ {} }}", kTable, element(folder, id, "app")));
  l.push_back(fmt::format("add element {} dns_tools {{ {} }}", kTable, element(folder, id, "dns")));
}

// The rules helper beside the running executable; none when that cannot be found.
fs::path helper_beside_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path() / nft_runner::kHelperName;
}

// Asks the kernel for the ruleset generation (one request, no listing) and
// takes the answer to request `seq`.
std::optional<std::uint32_t> read_generation(int raw, std::uint32_t seq) {
  struct {
    nlmsghdr nh;
    nfgenmsg g;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = seq;
  req.g.nfgen_family = AF_UNSPEC;
  req.g.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(raw, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(raw, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nfgenmsg))) return std::nullopt;
  auto* nh = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(nh, static_cast<unsigned>(n)) || nh->nlmsg_seq != seq ||
      (nh->nlmsg_type & 0xff) != NFT_MSG_NEWGEN)
    return std::nullopt;
  std::size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  while (off + sizeof(nlattr) <= nh->nlmsg_len) {
    auto* a = reinterpret_cast<nlattr*>(buf + off);
    if (a->nla_len < sizeof(nlattr) || off + a->nla_len > nh->nlmsg_len) break;
    if ((a->nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && a->nla_len >= NLA_HDRLEN + 4) {
      std::uint32_t v;
      std::memcpy(&v, buf + off + NLA_HDRLEN, 4);
      return ntohl(v);
    }
    off += NLA_ALIGN(a->nla_len);
  }
  return std::nullopt;
}

class LinuxSystem final : public System {
 public:
  explicit LinuxSystem(fs::path helper) : runner_(std::move(helper)) {}
  Result<void> run_nft_script(const std::string& script) override { return runner_.run(script); }
  std::optional<std::string> nftables_unavailable() { return runner_.unavailable(); }

  Result<std::vector<std::string>> table_chain_names() override {
    // One nft run, not the rules helper: this listing is read once as the
    // service starts, and the helper hands back only a script's errors.
    spawn::Options o;
    o.argv = {"nft", "-j", "list", "chains", "inet"};
    o.search_path = true;
    auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::seconds(10)});
    if (!r) return err("nft: {}", r.error());
    if (!r->status.success()) return err("nft: {}", utf8::trim_ascii(utf8::lossy(r->err)));
    auto doc = nlohmann::json::parse(r->out, nullptr, false);
    if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array())
      return err("nft: unreadable chain listing");
    std::vector<std::string> names;
    const std::string table = std::string(kTable).substr(std::string_view("inet ").size());
    for (const auto& entry : doc["nftables"]) {
      if (!entry.is_object() || !entry.contains("chain")) continue;
      const auto& c = entry["chain"];
      if (c.is_object() && c.value("family", "") == "inet" && c.value("table", "") == table &&
          c.contains("name") && c["name"].is_string())
        names.push_back(c["name"].get<std::string>());
    }
    return names;
  }

  std::optional<std::uint32_t> ruleset_generation() override {
    // One socket for the life of the service: releasing a netfilter netlink
    // socket waits for the kernel's clean-up of the last transaction, which
    // costs milliseconds right after a change.
    std::lock_guard lock(generation_mutex_);
    if (!generation_socket_.valid()) {
      generation_socket_ = UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
      if (!generation_socket_.valid()) return std::nullopt;
      timeval tv{1, 0};
      ::setsockopt(generation_socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    auto generation = read_generation(generation_socket_.get(), ++generation_seq_);
    if (!generation) generation_socket_.reset();  // a late answer must not be taken for the next one's
    return generation;
  }

  std::optional<std::string> read_process_status(std::uint32_t pid) override {
    return file_io::read_optional(fmt::format("/proc/{}/status", pid));
  }
  std::optional<std::string> read_process_cgroup(std::uint32_t pid) override {
    return file_io::read_optional(fmt::format("/proc/{}/cgroup", pid));
  }
  std::optional<std::string> read_process_stat(std::uint32_t pid) override {
    return file_io::read_optional(fmt::format("/proc/{}/stat", pid));
  }
  Result<Folder> open_folder(const fs::path& path, std::uint32_t caller_uid) override {
    // O_PATH opens nothing for reading and, without O_DIRECTORY, mounts no
    // automount point: a device or FIFO named here is looked at, never opened.
    int fd = -1, error = 0;
    auto taken = caller_fs::run_as(caller_uid, [&] {
      fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
      error = errno;
    });
    if (!taken) return err(taken.error());
    if (fd < 0) return err(errno_text(error));
    UniqueFd held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return err(errno_text(ENOTDIR));
    std::error_code ec;
    fs::path canonical = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) return err(ec.message());
    return Folder{canonical, st.st_uid};
  }
  bool path_exists(const fs::path& path, std::uint32_t caller_uid) override {
    bool found = true;  // a lookup that cannot be made counts as found: nothing is removed then
    (void)caller_fs::run_as(caller_uid, [&] {
      struct stat st {};
      found = ::fstatat(AT_FDCWD, path.c_str(), &st, AT_NO_AUTOMOUNT) == 0;
    });
    return found;
  }
  Result<fs::path> canonical(const fs::path& path, std::uint32_t caller_uid) override {
    fs::path out;
    std::error_code ec;
    auto taken = caller_fs::run_as(caller_uid, [&] { out = fs::canonical(path, ec); });
    if (!taken) return err(taken.error());
    if (ec) return err(ec.message());
    return out;
  }

  Result<void> make_dirs(const fs::path& dir) override {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(ec.message());
    if (!fs::is_directory(dir, ec)) return err("{}: {}", dir.string(), errno_text(ENOTDIR));
    return ok_result();
  }
  Result<void> write_existing(const fs::path& file, const std::string& text) override {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return err(errno_text(errno));
    ssize_t n;
    do n = ::write(fd.get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    int e = errno;
    fd.reset();
    if (n < 0) return err(errno_text(e));
    if (static_cast<std::size_t>(n) != text.size()) return err("short write");
    return ok_result();
  }
  std::optional<std::string> read_text(const fs::path& file) override { return file_io::read_optional(file); }
  std::optional<std::uint64_t> dir_inode(const fs::path& dir) override {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_ino;
  }
  void remove_dir(const fs::path& dir) override { ::rmdir(dir.c_str()); }
  std::vector<std::string> folder_names(const fs::path& dir) override {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
        out.push_back(it->path().filename().string());
    }
    return out;
  }
  int pin_process(std::uint32_t pid, std::uint32_t owner) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return -ESRCH;
    {
      std::lock_guard lock(mutex_);
      // Seizes that never came back (a target stuck in an exec) each keep a
      // thread; a user gets only a few of those at a time.
      if (stuck_[owner] >= kStuckPerUser) return -ETIMEDOUT;
    }
    long raw = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (raw < 0) return -errno;  // pidfds are close-on-exec from birth
    UniqueFd pidfd(static_cast<int>(raw));
    UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_fd.valid()) return -errno;
    // The tracer is a thread of its own: ptrace ties a tracee to the thread,
    // and that thread's end detaches it again (a zombie is then handed to its
    // real parent), whatever happened in between.
    auto tracer = std::make_shared<Tracer>();
    tracer->stop = std::move(stop_fd);
    auto result = tracer->held.get_future();
    try {
      tracer->thread = std::thread([tracer, pid] { hold(*tracer, static_cast<pid_t>(pid)); });
    } catch (...) {
      return -EAGAIN;
    }
    if (result.wait_for(kPinLimit + std::chrono::milliseconds(500)) != std::future_status::ready &&
        abandon(*tracer, owner)) {
      return -ETIMEDOUT;
    }
    int e = result.get();
    const int pin = pidfd.release();  // the caller's from here; unpin closes it
    std::lock_guard lock(mutex_);
    tracers_[pin] = std::move(tracer);
    if (e != 0) {
      unpin_locked(pin);
      return -e;
    }
    return pin;
  }
  bool pinned_alive(int pin) override {
    // A pidfd becomes readable once its process has exited.
    pollfd p{pin, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0;
  }
  void unpin(int pin) override {
    std::lock_guard lock(mutex_);
    unpin_locked(pin);
  }

 private:
  // How long seizing and stopping a process may take.
  static constexpr std::chrono::milliseconds kPinLimit{2000};
  static constexpr int kStuckPerUser = 4;

  struct Tracer {
    UniqueFd stop;
    std::thread thread;
    std::promise<int> held;  // 0, or the error number of the failed hold
    std::atomic<bool> abandoned{false};
    std::mutex end_mutex;
    bool ended = false;            // the thread is past its hold
    std::function<void()> on_end;  // set once abandoned
  };

  // Leaves a tracer stuck in its seize to end by itself, counted against
  // `owner` until it does. False when it has just got past the seize after all.
  bool abandon(Tracer& t, std::uint32_t owner) {
    {
      std::lock_guard lock(mutex_);
      ++stuck_[owner];
    }
    {
      std::lock_guard lock(t.end_mutex);
      if (!t.ended) {
        t.on_end = [this, owner] {
          std::lock_guard l(mutex_);
          if (--stuck_[owner] == 0) stuck_.erase(owner);
        };
        t.abandoned.store(true);
        t.thread.detach();
        std::uint64_t one = 1;
        (void)!::write(t.stop.get(), &one, sizeof one);
        return true;
      }
    }
    std::lock_guard lock(mutex_);
    if (--stuck_[owner] == 0) stuck_.erase(owner);
    return false;
  }

  // What the next wait event of a tracee is, without taking an exit from it:
  // a reaped tracee would pass to its real parent, whose wait frees its number.
  enum class Event { none, stopped, exited };
  static Event peek(pid_t pid, siginfo_t& info) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | __WALL | WNOHANG | WNOWAIT) != 0)
      return Event::exited;  // ECHILD: no longer ours
    if (info.si_pid == 0) return Event::none;
    if (info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED) {
      siginfo_t taken{};
      ::waitid(P_PID, static_cast<id_t>(pid), &taken, WSTOPPED | __WALL | WNOHANG);  // stops only
      return Event::stopped;
    }
    return Event::exited;
  }

  // Counts the threads of a process.
  static std::size_t thread_count(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }

  // The tracer thread: seizes the process and stops it, so that until the pin
  // ends it can neither exec (a setuid program, or a thread's exec that would
  // hand its number to an untraced thread) nor be reaped by its parent. Only a
  // process of one thread is held: once it is stopped, no thread but the
  // traced one can ever run in it. An exec seen on the way is refused.
  static void hold(Tracer& t, pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kPinLimit;
    int error = 0;
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXEC)) != 0) {
      error = errno;
    } else if (!t.abandoned.load()) {
      error = stop_tracee(pid, deadline);
      if (error == 0 && thread_count(pid) != 1) error = EBUSY;
    }
    {
      std::lock_guard lock(t.end_mutex);
      t.ended = true;  // from here the pin's owner waits for this thread, unless it abandoned it already
      t.held.set_value(error);
    }
    // Until unpin (or at once once abandoned: the stop was written then).
    std::uint64_t v;
    while (::read(t.stop.get(), &v, sizeof v) < 0 && errno == EINTR) {
    }
    // A stopped tracee goes on where it was; an exited one is handed to its parent.
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    std::function<void()> end;
    {
      std::lock_guard lock(t.end_mutex);
      end = t.on_end;
    }
    if (end) end();
  }

  // Interrupts the tracee and waits until it stands in that stop. Signals that
  // arrive meanwhile are delivered as they would have been.
  static int stop_tracee(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return errno;
    for (;;) {
      siginfo_t info{};
      switch (peek(pid, info)) {
        case Event::exited:
          return ESRCH;
        case Event::none:
          if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
          ::usleep(500);
          continue;
        case Event::stopped:
          break;
      }
      const int event = info.si_status >> 8;
      if (event == PTRACE_EVENT_STOP) return 0;
      if (event == PTRACE_EVENT_EXEC) return ENOEXEC;  // it changed its program while being held
      // A signal on its way: let it through, the interrupt still stands.
      const int sig = event == 0 ? (info.si_status & 0x7f) : 0;
      if (::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig))) != 0)
        return ESRCH;
    }
  }

  void unpin_locked(int pin) {
    auto it = tracers_.find(pin);
    if (it != tracers_.end()) {
      std::uint64_t one = 1;
      (void)!::write(it->second->stop.get(), &one, sizeof one);
      if (it->second->thread.joinable()) it->second->thread.join();
      tracers_.erase(it);
    }
    // A pin crosses the System interface as a plain number; this is its one close.
    ::close(pin);
  }
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Tracer>> tracers_;
  std::map<std::uint32_t, int> stuck_;  // abandoned seizes per user
  nft_runner::Runner runner_;
  std::mutex generation_mutex_;
  UniqueFd generation_socket_;
  std::uint32_t generation_seq_ = 0;
};

LinuxSystem& the_linux_system() {
  static LinuxSystem sys{helper_beside_executable()};
  return sys;
}

}  // namespace

System& linux_system() {
  return the_linux_system();
}

std::unique_ptr<System> linux_system_with(const fs::path& helper) {
  return std::make_unique<LinuxSystem>(helper);
}

std::optional<std::string> nftables_unavailable() {
  return the_linux_system().nftables_unavailable();
}

bool is_app_id(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string> app_cgroup_ids(System& sys, const fs::path& root) {
  std::vector<std::string> out;
  for (auto& name : sys.folder_names(root))
    if (is_app_id(name)) out.push_back(std::move(name));
  return out;
}

Result<std::vector<std::string>> chained_app_ids(System& sys) {
  std::vector<std::string> out;
  for (const auto& name : TRY(sys.table_chain_names()))
    if (name.starts_with("app_") && is_app_id(std::string_view(name).substr(4)))
      out.push_back(name.substr(4));
  return out;
}

Result<void> create_app_cgroup(System& sys, const fs::path& root, const std::string& id) {
  return sys.make_dirs(root / id).context("cgroup");
}

Result<void> add_to_app_cgroup(System& sys, const fs::path& root, const std::string& id, std::uint32_t pid) {
  return sys.write_existing(root / id / "cgroup.procs", std::to_string(pid)).context("cgroup");
}

bool app_cgroup_busy(System& sys, const fs::path& root, const std::string& id) {
  auto text = sys.read_text(root / id / "cgroup.procs");
  return text && !utf8::trim_ascii(*text).empty();
}

bool app_cgroup_exists(System& sys, const fs::path& root, const std::string& id) {
  return sys.dir_inode(root / id).has_value();
}

void remove_app_cgroup(System& sys, const fs::path& root, const std::string& id) {
  sys.remove_dir(root / id);
}

std::string base_script() {
  std::vector<std::string> l;
  base_lines(l);
  return joined(l);
}

std::string apply_script(const ToolRules& in) {
  std::vector<std::string> l;
  base_lines(l);
  tool_lines(l, in);
  // "add" keeps an element that is there with the same verdict.
  element_lines(l, in.folder, in.id);
  return joined(l);
}

std::string remove_script(const std::string& id, bool with_element, const std::string& folder) {
  const std::string t = kTable;
  std::vector<std::string> l;
  base_lines(l);
  // Each delete follows an add of the same object, so a tool without objects is fine too.
  l.push_back(fmt::format("add chain {} app_{}", t, id));
  l.push_back(fmt::format("add chain {} dns_{}", t, id));
  if (with_element) {
    element_lines(l, folder, id);
    l.push_back(fmt::format("delete element {} tools {{ {} }}", t, key(folder, id)));
    l.push_back(fmt::format("delete element {} dns_tools {{ {} }}", t, key(folder, id)));
  }
  l.push_back(fmt::format("delete chain {} app_{}", t, id));
  l.push_back(fmt::format("delete chain {} dns_{}", t, id));
  l.push_back(fmt::format("add set {} v4_{} {{ type ipv4_addr ; }}", t, id));
  l.push_back(fmt::format("delete set {} v4_{}", t, id));
  l.push_back(fmt::format("add set {} v6_{} {{ type ipv6_addr ; }}", t, id));
  l.push_back(fmt::format("delete set {} v6_{}", t, id));
  return joined(l);
}

std::string rebuild_script(const std::vector<ToolRules>& tools) {
  std::vector<std::string> l;
  base_lines(l);
  l.push_back(fmt::format("flush map {} tools", kTable));
  l.push_back(fmt::format("flush map {} dns_tools", kTable));
  for (const auto& tool : tools) tool_lines(l, tool);
  for (const auto& tool : tools) element_lines(l, tool.folder, tool.id);
  return joined(l);
}

}  // namespace cgroup_nft

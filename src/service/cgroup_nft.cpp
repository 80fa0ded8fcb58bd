#include "service/cgroup_nft.hpp"

#include "platform/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

namespace cgroup_nft {
namespace {

namespace fs = std::filesystem;

std::string os_error(int e) {
  return std::strerror(e);
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string join_addresses(const std::vector<IpAddr>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += netguard_dns::to_string(list[i]);
  }
  return out;
}

std::string jump_rule(const std::string& a) {
  return fmt::format("add rule {} output socket cgroupv2 level 2 \"{}/{}\" jump app_{}", kTable,
                     kCgroupFolder, a, a);
}


class LinuxSystem final : public System {
 public:
  Result<void> run_nft_script(const std::string& script) override {
    spawn::Options o;
    o.argv = {"nft", "-f", "-"};
    o.search_path = true;
    o.in = spawn::Stdio::pipe;
    o.out = spawn::Stdio::null;
    o.err = spawn::Stdio::pipe;
    auto started = spawn::start(o);
    if (!started) return err("nft: {}", started.error());
    spawn::Child child = std::move(started).value();
    int in = child.take_stdin();
    if (in < 0) return err("nft: no stdin");
    int errfd = child.take_stderr();
    // nft may end before it has read everything; that must not kill the
    // service with SIGPIPE, so the signal is held back during the write.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    // Writing all of the script before reading stderr is safe: nft reads the
    // whole script before it reports anything.
    std::size_t done = 0;
    int write_error = 0;
    while (done < script.size()) {
      ssize_t n = ::write(in, script.data() + done, script.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(in);
    if (write_error == EPIPE) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);  // drop the SIGPIPE this write raised
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    std::string errtext;
    if (errfd >= 0) {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(errfd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        errtext.append(buf, static_cast<std::size_t>(n));
      }
      ::close(errfd);
    }
    auto status = child.wait();
    if (!status) return err("nft: {}", status.error());
    if (write_error && !status->success()) return err("nft: {}", os_error(write_error));
    if (!status->success()) return err("nft: {}", trim_ascii(utf8::lossy(errtext)));
    if (write_error) return err("nft: {}", os_error(write_error));
    return ok_result();
  }

  std::optional<std::string> list_guard_table() override {
    spawn::Options o;
    o.argv = {"nft", "list", "table", "inet", "tanvo_netguard"};
    o.search_path = true;
    auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::seconds(30)});
    if (!r || !r->status.success()) return std::nullopt;
    return utf8::lossy(r->out);
  }

  std::optional<std::string> read_resolver_file() override { return file_io::read_optional("/etc/resolv.conf"); }
  std::optional<std::string> read_process_status(std::uint32_t pid) override {
    return file_io::read_optional(fmt::format("/proc/{}/status", pid));
  }
  std::optional<std::string> read_process_cgroup(std::uint32_t pid) override {
    return file_io::read_optional(fmt::format("/proc/{}/cgroup", pid));
  }
  std::optional<std::uint32_t> folder_owner(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
  }

  Result<void> make_dirs(const fs::path& dir) override {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(ec.message());
    if (!fs::is_directory(dir, ec)) return err("{}: {}", dir.string(), os_error(ENOTDIR));
    return ok_result();
  }
  Result<void> write_existing(const fs::path& file, const std::string& text) override {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return err(os_error(errno));
    ssize_t n;
    do n = ::write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    int e = errno;
    ::close(fd);
    if (n < 0) return err(os_error(e));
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

  int pin_process(std::uint32_t pid) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return -ESRCH;
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return -errno;
    return static_cast<int>(fd);  // pidfds are close-on-exec from birth
  }
  bool pinned_alive(int pin) override {
    // A pidfd becomes readable once its process has exited.
    pollfd p{pin, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0;
  }
  void unpin(int pin) override { ::close(pin); }
};

}  // namespace

System& linux_system() {
  static LinuxSystem sys;
  return sys;
}

Result<void> create_app_cgroup(System& sys, const fs::path& root, const std::string& id) {
  return sys.make_dirs(root / id).context("cgroup");
}

Result<void> add_to_app_cgroup(System& sys, const fs::path& root, const std::string& id, std::uint32_t pid) {
  return sys.write_existing(root / id / "cgroup.procs", std::to_string(pid)).context("cgroup");
}

bool app_cgroup_busy(System& sys, const fs::path& root, const std::string& id) {
  auto text = sys.read_text(root / id / "cgroup.procs");
  return text && !trim_ascii(*text).empty();
}

bool app_cgroup_exists(System& sys, const fs::path& root, const std::string& id) {
  return sys.dir_inode(root / id).has_value();
}

void remove_app_cgroup(System& sys, const fs::path& root, const std::string& id) {
  sys.remove_dir(root / id);
}

std::vector<std::string> app_chains_in(const std::string& listing) {
  std::vector<std::string> ids;
  std::istringstream lines(listing);
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string_view line = trim_ascii(raw);
    if (line.starts_with("chain app_") && line.ends_with(" {") && line.size() >= 12)
      ids.emplace_back(line.substr(10, line.size() - 12));
  }
  return ids;
}

std::vector<std::string> list_app_chains(System& sys) {
  auto listing = sys.list_guard_table();
  return listing ? app_chains_in(*listing) : std::vector<std::string>{};
}

std::vector<std::string> confined_app_ids(System& sys, const fs::path& root,
                                          const std::optional<std::string>& listing,
                                          const std::optional<std::string>& add,
                                          const std::optional<std::string>& exclude) {
  std::vector<std::string> ids = listing ? app_chains_in(*listing) : std::vector<std::string>{};
  if (add) ids.push_back(*add);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (exclude) std::erase(ids, *exclude);
  std::erase_if(ids, [&](const std::string& id) { return !app_cgroup_exists(sys, root, id); });
  return ids;
}

std::vector<IpAddr> read_name_servers(System& sys) {
  auto text = sys.read_resolver_file();
  if (!text) return {};
  auto servers = netguard_dns::nameservers_in(*text);
  std::erase_if(servers, [](const IpAddr& a) {
    if (!a.v6) return a.bytes[0] == 127;
    return a == *netguard_dns::parse_ip("::1");
  });
  return servers;
}

std::string apply_script(const ApplyInputs& in) {
  const std::string t = kTable;
  const std::string c = fmt::format("{} app_{}", t, in.id);
  std::vector<std::string> l;
  l.push_back(fmt::format("add table {}", t));
  l.push_back(
      fmt::format("add chain {} output {{ type filter hook output priority 0 ; policy accept ; }}", t));
  l.push_back(fmt::format("add set {} v4_{} {{ type ipv4_addr ; }}", t, in.id));
  l.push_back(fmt::format("add set {} v6_{} {{ type ipv6_addr ; }}", t, in.id));
  l.push_back(fmt::format("flush set {} v4_{}", t, in.id));
  l.push_back(fmt::format("flush set {} v6_{}", t, in.id));
  if (!in.allowed_v4.empty())
    l.push_back(fmt::format("add element {} v4_{} {{ {} }}", t, in.id, join_addresses(in.allowed_v4)));
  if (!in.allowed_v6.empty())
    l.push_back(fmt::format("add element {} v6_{} {{ {} }}", t, in.id, join_addresses(in.allowed_v6)));
  l.push_back(fmt::format("add chain {}", c));
  l.push_back(fmt::format("flush chain {}", c));
  l.push_back(fmt::format("add rule {} ip daddr 127.0.0.0/8 accept", c));
  l.push_back(fmt::format("add rule {} ip6 daddr ::1 accept", c));
  if (!in.servers_v4.empty())
    l.push_back(fmt::format("add rule {} ip daddr {{ {} }} meta l4proto {{ tcp, udp }} th dport 53 accept", c,
                            join_addresses(in.servers_v4)));
  if (!in.servers_v6.empty())
    l.push_back(fmt::format("add rule {} ip6 daddr {{ {} }} meta l4proto {{ tcp, udp }} th dport 53 accept",
                            c, join_addresses(in.servers_v6)));
  l.push_back(fmt::format("add rule {} ip daddr @v4_{} accept", c, in.id));
  l.push_back(fmt::format("add rule {} ip6 daddr @v6_{} accept", c, in.id));
  l.push_back(fmt::format("add rule {} reject", c));
  l.push_back(fmt::format("flush chain {} output", t));
  for (const auto& a : in.jump_ids) l.push_back(jump_rule(a));
  std::string out;
  for (const auto& line : l) out += line + "\n";
  return out;
}

std::string remove_script(const std::string& id, const std::vector<std::string>& jump_ids) {
  const std::string t = kTable;
  std::vector<std::string> l;
  l.push_back(fmt::format("add table {}", t));
  l.push_back(
      fmt::format("add chain {} output {{ type filter hook output priority 0 ; policy accept ; }}", t));
  l.push_back(fmt::format("flush chain {} output", t));
  for (const auto& a : jump_ids) l.push_back(jump_rule(a));
  l.push_back(fmt::format("add chain {} app_{}", t, id));
  l.push_back(fmt::format("delete chain {} app_{}", t, id));
  l.push_back(fmt::format("add set {} v4_{} {{ type ipv4_addr ; }}", t, id));
  l.push_back(fmt::format("delete set {} v4_{}", t, id));
  l.push_back(fmt::format("add set {} v6_{} {{ type ipv6_addr ; }}", t, id));
  l.push_back(fmt::format("delete set {} v6_{}", t, id));
  std::string out;
  for (const auto& line : l) out += line + "\n";
  return out;
}

Result<void> remove_app_rules(System& sys, const fs::path& root, AppliedMap& applied, const std::string& id) {
  auto listing = sys.list_guard_table();
  auto others = confined_app_ids(sys, root, listing, std::nullopt, id);
  TRY(sys.run_nft_script(remove_script(id, others)));
  remove_app_cgroup(sys, root, id);
  applied.erase(id);
  return ok_result();
}

}  // namespace cgroup_nft

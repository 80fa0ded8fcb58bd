// Confinement against the real kernel: cgroup v2 and nftables inside
// namespaces this test makes. The test process enters a private mount and
// cgroup namespace with cgroup2 mounted on /sys/fs/cgroup and its own
// /etc/resolv.conf, then a network namespace "client" joined by a veth pair to
// a namespace "server", which holds the hosts allowed.test and other.test and a
// DNS server. Confined probes run as the test's own children, as a gate runs
// as the launcher's child. The cgroups lie under a root of the test's own
// (test_support::CgroupRunRoot), gone at the end of each test; everything
// else goes away with the test process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "netguard_linux_client.hpp"
#include "platform/spawn.hpp"
#include "proxy.hpp"
#include "service/cgroup_nft.hpp"
#include "service/guard_state.hpp"
#include "service/units.hpp"
#include "support/cgroup_root.hpp"
#include "support/netns.hpp"
#include "support/signed_tool.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

// Accepts and closes TCP connections on a set of sockets until stopped, and counts them.
class TcpListeners {
 public:
  // Connections accepted so far on `address`:`port`.
  int accepted(const std::string& address, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    return counts_[address + "|" + std::to_string(port)];
  }
  bool add(const std::string& address, std::uint16_t port) {
    sockaddr_storage sa{};
    socklen_t len;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    } else {
      return false;
    }
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 64) != 0)
      return false;
    fds_.push_back(fd);
    names_[fd] = address + "|" + std::to_string(port);
    return true;
  }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), 100) <= 0) continue;
        for (auto& e : p)
          if (e.revents & POLLIN) {
            int c = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
              ::close(c);
              std::lock_guard lock(mutex_);
              ++counts_[names_[e.fd]];
            }
          }
      }
    });
  }
  ~TcpListeners() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::map<int, std::string> names_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A running confine_probe child with pipes to its standard input and output.
class Probe {
 public:
  // `through_gate`: started as the launcher starts a tool, behind the real gate
  // program, which turns into the probe at the go byte (same process, same cgroup).
  explicit Probe(std::vector<std::string> args, bool through_gate = false) {
    spawn::Options o;
    if (through_gate)
      o.argv = {(test_support::binary_dir() / "gate_program").string(), "--netguard-exec", "--"};
    o.argv.push_back((test_support::binary_dir() / "confine_probe").string());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = spawn::Stdio::pipe;
    o.out = spawn::Stdio::pipe;
    auto c = spawn::start(o);
    if (c.ok()) child_ = std::move(c).value();
  }
  ~Probe() {
    if (child_.pid() > 0 && !done_) {
      ::kill(child_.pid(), SIGKILL);
      (void)child_.wait();
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  // The gate's go byte; the pipe stays open for --hold.
  void go() { (void)!::write(child_.stdin_fd(), "1", 1); }
  // One line of output (without its line feed).
  std::string line() {
    std::string s;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  // Closes standard input, reads the rest of the output, waits for the end.
  std::map<std::string, std::string> finish() {
    child_.close_stdin();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child_.stdout_fd(), buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    (void)child_.wait();
    done_ = true;
    std::map<std::string, std::string> results;  // probe -> "ok" / "fail ..."
    std::istringstream lines(out);
    std::string l;
    while (std::getline(lines, l)) {
      auto sp = l.find(' ');
      if (sp != std::string::npos) results[l.substr(0, sp)] = l.substr(sp + 1);
    }
    return results;
  }

 private:
  spawn::Child child_;
  bool done_ = false;
};

std::string nft_list() {
  spawn::Options o;
  o.argv = {"nft", "list", "table", "inet", "tanvo_netguard"};
  o.search_path = true;
  auto r = spawn::run_capture(o);
  return r.ok() ? r->out : "";
}

// An ordinary user's launcher (uid 65534, a process of its own) and the one
// child it started: either a gate of two threads, whose second thread execs
// /bin/sleep once told to, or a setuid-root program it ran (real uid 65534,
// effective and saved uid 0).
class UserLauncher {
 public:
  enum class Child { threaded_gate, setuid_program };
  static constexpr uid_t kUid = 65534;

  explicit UserLauncher(Child kind) {
    int from[2], exec_pipe[2];
    if (::pipe(from) != 0 || ::pipe(exec_pipe) != 0) return;
    launcher_ = ::fork();
    if (launcher_ == 0) {
      ::close(from[0]);
      ::close(exec_pipe[1]);
      pid_t child = -1;
      if (kind == Child::setuid_program) {
        child = ::fork();
        if (child == 0) {
          if (::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, 0, 0) != 0) ::_exit(1);
          for (;;) ::pause();
        }
      }
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0 ||
          ::setresuid(kUid, kUid, kUid) != 0)
        ::_exit(1);
      if (kind == Child::threaded_gate) {
        child = ::fork();
        if (child == 0) {
          std::thread([fd = exec_pipe[0]] {
            char b;
            if (::read(fd, &b, 1) == 1) ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
          }).detach();
          for (;;) ::pause();
        }
      }
      (void)!::write(from[1], &child, sizeof child);
      for (;;) ::pause();  // until the test ends it; its child stays its child
    }
    ::close(from[1]);
    ::close(exec_pipe[0]);
    exec_ = exec_pipe[1];
    if (launcher_ < 0 || ::read(from[0], &child_, sizeof child_) != static_cast<ssize_t>(sizeof child_))
      child_ = -1;
    ::close(from[0]);
  }
  ~UserLauncher() {
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (launcher_ > 0) {
      ::kill(launcher_, SIGKILL);
      ::waitpid(launcher_, nullptr, 0);
    }
    if (exec_ >= 0) ::close(exec_);
  }
  pid_t launcher() const { return launcher_; }
  pid_t child() const { return child_; }
  // The gate's second thread execs.
  void exec_in_thread() { (void)!::write(exec_, "x", 1); }

 private:
  pid_t launcher_ = -1;
  pid_t child_ = -1;
  int exec_ = -1;
};

// The service's own server code (the test server) in a child process,
// confining for real under the test's cgroup root, so that what it cleans up
// at start is never another test's.
class Server {
 public:
  Server(const fs::path& dir, const fs::path& cgroup_root, std::vector<std::string> env = {},
         const fs::path& program = test_support::binary_dir() / "netguard_test_server") {
    spawn::Options o;
    o.argv = {program.string(), dir.string(), "300", "5", "2", cgroup_root.string()};
    if (!env.empty()) o.env = std::move(env);
    o.in = spawn::Stdio::null;
    auto c = spawn::start(o);
    if (c.ok()) child_ = std::move(c).value();
    socket_ = (dir / "guard.sock").string();
    for (int i = 0; i < 200 && child_.pid() > 0; ++i) {
      if (netguard_linux_client::ready_at(socket_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Server() { kill(); }
  // What a crash or an administrator's kill -9 does.
  void kill() {
    if (child_.pid() > 0 && !killed_) {
      ::kill(child_.pid(), SIGKILL);
      (void)child_.wait();
      killed_ = true;
    }
  }
  const std::string& socket() const { return socket_; }

 private:
  spawn::Child child_;
  std::string socket_;
  bool killed_ = false;
};

// Waits until `done` holds, at most `limit`; true when it did.
template <typename F>
bool within(std::chrono::milliseconds limit, F done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool nft_ok(std::vector<std::string> args) {
  args.insert(args.begin(), "nft");
  return test_support::run_ok(args);
}

class ConfineE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = test_support::nft_unavailable_reason();
    if (!skip_.empty()) return;
    // Private mounts and cgroup namespace: cgroup2 on /sys/fs/cgroup and our
    // resolver file are seen by this process and its children only.
    if (::unshare(CLONE_NEWNS | CLONE_NEWCGROUP) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
      setup_error_ = std::string("namespaces: ") + std::strerror(errno);
      return;
    }
    // nft matches the cgroup at level 2 of the whole hierarchy, so this
    // process's cgroup namespace must begin at the hierarchy's root.
    std::string self = test_support::read_file("/proc/self/cgroup");
    if (self.find("0::/\n") == std::string::npos) {
      setup_error_ = "the test must run in the root cgroup, not " + self;
      return;
    }
    files_ = new test_support::TempDir();
    test_support::write_file(files_->path() / "resolv.conf",
                             "nameserver 11.200.1.53\nnameserver 127.0.0.53\n");
    test_support::write_file(files_->path() / "empty.conf", "");
    if (::mount((files_->path() / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
        0) {
      setup_error_ = std::string("resolv.conf: ") + std::strerror(errno);
      return;
    }
    if (fs::exists("/run/systemd/resolve/resolv.conf"))
      ::mount((files_->path() / "empty.conf").c_str(), "/run/systemd/resolve/resolv.conf", nullptr, MS_BIND,
              nullptr);

    const std::string tag = std::to_string(getpid());
    client_ = new test_support::NetNs("tnv-cc-" + tag);
    server_ns_ = new test_support::NetNs("tnv-cs-" + tag);
    bool net = client_->ok() && server_ns_->ok() &&
               client_->ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
                            server_ns_->name()}) &&
               client_->ip({"addr", "add", "11.200.1.1/24", "dev", "veth0"}) &&
               client_->ip({"addr", "add", "2a20:200:1::1/64", "dev", "veth0", "nodad"}) &&
               client_->ip({"link", "set", "veth0", "up"});
    // 10.77.0.5 and 169.254.169.254 stand for a host of the user's network and a
    // cloud's metadata service: hosts in the server namespace too, routed there.
    for (const char* a :
         {"11.200.1.2/24", "11.200.1.3/24", "11.200.1.53/24", "10.77.0.5/32", "169.254.169.254/32"})
      net = net && server_ns_->ip({"addr", "add", a, "dev", "veth1"});
    for (const char* a : {"2a20:200:1::2/64", "2a20:200:1::3/64"})
      net = net && server_ns_->ip({"addr", "add", a, "dev", "veth1", "nodad"});
    net = net && server_ns_->ip({"link", "set", "veth1", "up"}) &&
          client_->ip({"route", "add", "10.77.0.5/32", "via", "11.200.1.2"}) &&
          client_->ip({"route", "add", "169.254.169.254/32", "via", "11.200.1.2"});
    if (!net) {
      setup_error_ = "could not build the network namespaces";
      return;
    }
    {
      test_support::InNetNs in(server_ns_->name());
      // "slow.test" is never answered: a resolution that keeps a request waiting.
      // "rebind.test" answers a private and the metadata address, "self.test" the
      // client machine's own address; "exfil.test" stands for any undeclared name.
      auto zone = test_support::dns_zone({{"allowed.test", {"11.200.1.2", "2a20:200:1::2"}},
                                          {"other.test", {"11.200.1.3", "2a20:200:1::3"}},
                                          {"rebind.test", {"10.77.0.5", "169.254.169.254"}},
                                          {"self.test", {"11.200.1.1", "2a20:200:1::1"}},
                                          {"exfil.test", {"11.200.1.3"}}});
      dns_ = new test_support::DnsServer("11.200.1.53", [zone](const std::vector<std::uint8_t>& q) {
        if (test_support::dns_question(q).first == "slow.test") return std::vector<test_support::DnsReply>{};
        return zone(q);
      });
      listeners_ = new TcpListeners();
      bool ok = in.ok() && dns_->ok();
      for (const char* a : {"11.200.1.2", "11.200.1.3", "11.200.1.53", "2a20:200:1::2", "2a20:200:1::3",
                            "10.77.0.5", "169.254.169.254"})
        ok = ok && listeners_->add(a, 8080);
      if (!ok) {
        setup_error_ = "could not start the servers";
        return;
      }
      listeners_->start();
    }
    // From here on this thread, nft and every probe live in the client namespace.
    int fd = ::open(("/run/netns/" + client_->name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      setup_error_ = "could not enter the client namespace";
      return;
    }
    ::close(fd);
    // 8082 stands for the tool's own proxy, 8081 for anything else on
    // loopback (another tool's proxy, a user's SOCKS proxy), 127.0.0.53 for
    // the system's local stub resolver.
    local_ = new TcpListeners();
    // The machine's own public addresses, where services bound to every address listen.
    if (!local_->add("127.0.0.1", 8081) || !local_->add("::1", 8081) || !local_->add("127.0.0.1", 8082) ||
        !local_->add("::1", 8082) || !local_->add("11.200.1.1", 8080) ||
        !local_->add("2a20:200:1::1", 8080)) {
      setup_error_ = "could not listen on loopback";
      return;
    }
    local_->start();
    stub_ = new test_support::DnsServer(
        "127.0.0.53",
        test_support::dns_zone({{"allowed.test", {"11.200.1.2"}}, {"exfil.test", {"11.200.1.3"}}}));
    if (!stub_->ok()) {
      setup_error_ = "could not start the loopback resolver";
      return;
    }
  }

  static void TearDownTestSuite() {
    delete stub_;
    delete local_;
    delete listeners_;
    delete dns_;
    delete client_;
    delete server_ns_;
    delete files_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    folder_ =
        fs::canonical(test_support::make_install_folder(tools_.path() / "tools", "probe-tool", "2.0.0"));
    id_ = netguard::app_id(folder_);
    // The guard's root for this test alone, in place of the service's, which a
    // real service on this machine may use; it goes with all below it at the end.
    root_.emplace("/sys/fs/cgroup");
    ASSERT_TRUE(root_->ok()) << root_->error();
    state_ = std::make_unique<guard_state::GuardState>(cgroups(), std::make_unique<netguard_dns::Resolver>());
  }

  const fs::path& cgroups() const { return root_->path(); }

  netguard::GuardResponse apply(const std::optional<test_support::TestPolicy>& policy,
                                std::optional<std::uint32_t> pid, std::optional<std::uint16_t> proxy = 8082) {
    return apply_tool(folder_, "probe-tool", "2.0.0", policy, pid, proxy);
  }
  netguard::GuardResponse apply_tool(const fs::path& folder, const std::string& tool,
                                     const std::string& version,
                                     const std::optional<test_support::TestPolicy>& policy,
                                     std::optional<std::uint32_t> pid,
                                     std::optional<std::uint16_t> proxy = 8082) {
    auto rec = test_support::signed_record(test_support::manifest_json(tool, version, policy));
    return guard_state::apply_request(*state_, cgroup_nft::linux_system(),
                                      netguard::Apply{folder.string(), rec.manifest, rec.sig, pid, proxy},
                                      static_cast<std::uint32_t>(getuid()), getpid());
  }
  netguard::GuardResponse remove() {
    return guard_state::apply_request(*state_, cgroup_nft::linux_system(), netguard::Remove{folder_.string()},
                                      static_cast<std::uint32_t>(getuid()), getpid());
  }
  static std::string text(const netguard::GuardResponse& r) { return netguard::debug(r); }

  // A tool folder of the user UserLauncher::kUid, which that user can reach.
  struct UserFolder {
    fs::path path;
    std::string id;
  };
  UserFolder user_folder(const std::string& tool) {
    fs::permissions(tools_.path(), fs::perms(0755));
    fs::path folder = test_support::make_install_folder(tools_.path() / "user", tool, "1.0.0");
    for (fs::path p = folder; p != tools_.path(); p = p.parent_path())
      EXPECT_EQ(::chown(p.c_str(), UserLauncher::kUid, UserLauncher::kUid), 0);
    folder = fs::canonical(folder);
    return {folder, netguard::app_id(folder)};
  }
  netguard::GuardResponse apply_as_user(const UserFolder& folder, const std::string& tool,
                                        const test_support::TestPolicy& policy, std::uint32_t pid,
                                        pid_t launcher) {
    auto rec = test_support::signed_record(test_support::manifest_json(tool, "1.0.0", policy));
    return guard_state::apply_request(*state_, cgroup_nft::linux_system(),
                                      netguard::Apply{folder.path.string(), rec.manifest, rec.sig, pid, 8082},
                                      UserLauncher::kUid, launcher);
  }

  const std::vector<std::string> probes_ = {
      "tcp:11.200.1.2:8080",          "tcp:[2a20:200:1::2]:8080",
      "tcp:127.0.0.1:8081",           "tcp:[::1]:8081",
      "dns:11.200.1.53:allowed.test", "tcp:11.200.1.3:8080",
      "tcp:[2a20:200:1::3]:8080",     "tcp:11.200.1.53:8080",
      "tcp:127.0.0.1:8082",           "tcp:[::1]:8082",
      "dns:127.0.0.53:allowed.test",  "dns:11.200.1.53:exfil.test",
      "dns:127.0.0.53:exfil.test",    "tcp:11.200.1.1:8080",
      "tcp:[2a20:200:1::1]:8080",     "tcp:10.77.0.5:8080",
      "tcp:169.254.169.254:8080",
  };
  const std::map<std::string, bool> confined_reach_ = {
      {"tcp:11.200.1.2:8080", true},
      {"tcp:[2a20:200:1::2]:8080", true},
      {"tcp:127.0.0.1:8082", true},  // its own proxy, which listens on 127.0.0.1 only
      {"tcp:[::1]:8082", false},
      {"dns:127.0.0.53:allowed.test", true},  // by way of the forwarder
      {"dns:11.200.1.53:exfil.test", false},  // undeclared names are refused on the machine
      {"dns:127.0.0.53:exfil.test", false},
      {"tcp:11.200.1.1:8080", false},  // the machine's own addresses, although self.test names them
      {"tcp:[2a20:200:1::1]:8080", false},
      {"tcp:10.77.0.5:8080", false},  // what rebind.test answers
      {"tcp:169.254.169.254:8080", false},
      {"tcp:127.0.0.1:8081", false},  // any other loopback port: another tool's proxy
      {"tcp:[::1]:8081", false},
      {"dns:11.200.1.53:allowed.test", true},
      {"tcp:11.200.1.3:8080", false},
      {"tcp:[2a20:200:1::3]:8080", false},
      {"tcp:11.200.1.53:8080", false},  // the name server on port 53 only
  };
  const test_support::TestPolicy declared_{"declared", {"allowed.test", "self.test", "rebind.test"}, true};

  void expect_confined(const std::map<std::string, std::string>& got, const std::string& who) {
    for (const auto& [probe, reach] : confined_reach_) {
      auto it = got.find(probe);
      ASSERT_NE(it, got.end()) << who << ": no result for " << probe;
      if (reach)
        EXPECT_EQ(it->second, "ok") << who << " should reach " << probe;
      else
        EXPECT_NE(it->second, "ok") << who << " should be refused at " << probe;
    }
  }

  static inline std::string skip_, setup_error_;
  static inline test_support::TempDir* files_ = nullptr;
  static inline test_support::NetNs *client_ = nullptr, *server_ns_ = nullptr;
  static inline test_support::DnsServer* dns_ = nullptr;
  static inline TcpListeners *listeners_ = nullptr, *local_ = nullptr;
  static inline test_support::DnsServer* stub_ = nullptr;

  test_support::TempDir tools_;
  fs::path folder_;
  std::string id_;
  std::optional<test_support::CgroupRunRoot> root_;
  std::unique_ptr<guard_state::GuardState> state_;
};

TEST_F(ConfineE2eTest, GateChildReachesOnlyDeclaredHostsAndItsChildrenToo) {
  std::vector<std::string> forked_args = {"--fork"};
  forked_args.insert(forked_args.end(), probes_.begin(), probes_.end());
  Probe gate(probes_, true), forked(forked_args, true), sibling(probes_);
  ASSERT_GT(gate.pid(), 0u);

  auto r = apply(declared_, gate.pid());
  ASSERT_EQ(text(r), text(netguard::Applied{1}));
  ASSERT_EQ(text(apply(declared_, forked.pid())), text(netguard::Applied{1}));
  EXPECT_EQ(test_support::read_file(cgroups() / id_ / "cgroup.procs").find(std::to_string(gate.pid())) !=
                std::string::npos,
            true);
  gate.go();
  forked.go();
  expect_confined(gate.finish(), "gate child");
  expect_confined(forked.finish(), "process started by the confined tool");

  auto free_results = sibling.finish();
  for (const auto& p : probes_) EXPECT_EQ(free_results[p], "ok") << "sibling not moved: " << p;

  std::string listing = nft_list();
  EXPECT_NE(listing.find("chain app_" + id_ + " {"), std::string::npos) << listing;
  EXPECT_NE(listing.find("11.200.1.2"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("11.200.1.3"), std::string::npos) << listing;

  // a refresh moves nothing and keeps the rules
  EXPECT_EQ(text(apply(declared_, std::nullopt)), text(netguard::Applied{0}));
  EXPECT_EQ(nft_list(), listing);
}

TEST_F(ConfineE2eTest, GrandchildIsRefused) {
  Probe parent({"--grandchild", "--hold"});
  std::string line = parent.line();
  ASSERT_TRUE(line.starts_with("child ")) << line;
  std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(line.substr(6)));
  EXPECT_EQ(text(apply(declared_, grandchild)),
            text(netguard::Error{fmt::format("process {} is not a child of the caller", grandchild)}));
  EXPECT_EQ(text(apply(declared_, static_cast<std::uint32_t>(getpid()))),
            text(netguard::Error{fmt::format("process {} is not a child of the caller", getpid())}))
      << "the caller itself";
  parent.finish();
  EXPECT_EQ(test_support::read_file(cgroups() / id_ / "cgroup.procs"), "") << "nothing was moved";
}

TEST_F(ConfineE2eTest, ApplyAfterAnOutsideFlushStillConfines) {
  const auto& args = probes_;
  {
    Probe first(args, true);
    ASSERT_EQ(text(apply(declared_, first.pid())), text(netguard::Applied{1}));
    first.go();
    expect_confined(first.finish(), "first gate");
  }
  ASSERT_TRUE(test_support::run_ok({"nft", "flush", "ruleset"}));
  Probe second(args, true);
  ASSERT_EQ(text(apply(declared_, second.pid())), text(netguard::Applied{1}));
  second.go();
  expect_confined(second.finish(), "gate after the flush");

  // the cgroup folder re-created outside: nft's rule names the old cgroup
  ASSERT_EQ(::rmdir((cgroups() / id_).c_str()), 0);
  ASSERT_EQ(::mkdir((cgroups() / id_).c_str(), 0755), 0);
  Probe third(args, true);
  ASSERT_EQ(text(apply(declared_, third.pid())), text(netguard::Applied{1}));
  third.go();
  expect_confined(third.finish(), "gate after the folder was re-created");
}

TEST_F(ConfineE2eTest, RemoveRefusesWhileInstalledOrRunningThenRemovesEverything) {
  Probe tool({"--wait", "--hold", "tcp:11.200.1.2:8080"});
  ASSERT_EQ(text(apply(declared_, tool.pid())), text(netguard::Applied{1}));
  tool.go();
  EXPECT_EQ(text(remove()), text(netguard::Error{"the app is still installed; delete its folder first"}));
  fs::remove_all(folder_);
  EXPECT_EQ(text(remove()), text(netguard::Error{"the app is still running"}));
  EXPECT_EQ(tool.finish()["tcp:11.200.1.2:8080"], "ok");
  EXPECT_EQ(text(remove()), text(netguard::Removed{}));
  std::string listing = nft_list();
  EXPECT_EQ(listing.find(id_), std::string::npos) << listing;
  EXPECT_NE(listing.find("chain output"), std::string::npos) << "the table and its output chain stay";
  EXPECT_FALSE(fs::exists(cgroups() / id_));
}

TEST_F(ConfineE2eTest, TwoToolsEachKeepTheirOwnHosts) {
  // a second tool, reached through a symbolic link to its folder
  auto other =
      fs::canonical(test_support::make_install_folder(tools_.path() / "tools", "other-tool", "1.0.0"));
  fs::create_symlink(other, tools_.path() / "link");
  const std::string other_id = netguard::app_id(other);
  auto apply_other = [&](std::uint32_t pid) {
    auto rec = test_support::signed_record(test_support::manifest_json(
        "other-tool", "1.0.0", test_support::TestPolicy{"declared", {"*.other.test"}, true}));
    return guard_state::apply_request(
        *state_, cgroup_nft::linux_system(),
        netguard::Apply{(tools_.path() / "link").string(), rec.manifest, rec.sig, pid},
        static_cast<std::uint32_t>(getuid()), getpid());
  };
  const std::vector<std::string> probes = {"tcp:11.200.1.2:8080", "tcp:11.200.1.3:8080"};
  Probe a(probes, true), b(probes, true);
  ASSERT_EQ(text(apply(declared_, a.pid())), text(netguard::Applied{1}));
  ASSERT_EQ(text(apply_other(b.pid())), text(netguard::Applied{1}));
  a.go();
  b.go();
  auto ra = a.finish(), rb = b.finish();
  EXPECT_EQ(ra["tcp:11.200.1.2:8080"], "ok");
  EXPECT_NE(ra["tcp:11.200.1.3:8080"], "ok");
  EXPECT_NE(rb["tcp:11.200.1.2:8080"], "ok");
  EXPECT_EQ(rb["tcp:11.200.1.3:8080"], "ok");

  std::string listing = nft_list();
  EXPECT_NE(listing.find("chain app_" + id_ + " {"), std::string::npos) << listing;
  EXPECT_NE(listing.find("chain app_" + other_id + " {"), std::string::npos) << listing;
  EXPECT_NE(listing.find("socket cgroupv2 level 2 vmap @tools"), std::string::npos) << listing;

  // removing this tool leaves exactly the other's jump rule, chain and sets
  fs::remove_all(folder_);
  ASSERT_EQ(text(remove()), text(netguard::Removed{}));
  listing = nft_list();
  EXPECT_EQ(listing.find(id_), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"" + cgroups().filename().string() + "/" + other_id + "\" : jump app_" + other_id),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("set v4_" + other_id), std::string::npos) << listing;
  Probe c(probes, true);
  ASSERT_EQ(text(apply_other(c.pid())), text(netguard::Applied{1}));
  c.go();
  auto rc = c.finish();
  EXPECT_NE(rc["tcp:11.200.1.2:8080"], "ok");
  EXPECT_EQ(rc["tcp:11.200.1.3:8080"], "ok");
}

TEST_F(ConfineE2eTest, NftRunIsOneTransactionAndReportsNftsWords) {
  auto& sys = cgroup_nft::linux_system();
  auto r = sys.run_nft_script(
      "add table inet tanvo_atomic_check\nadd chain inet tanvo_atomic_check c\nthis is no rule\n");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("nft: ")) << r.error();
  EXPECT_NE(r.error().find("syntax error"), std::string::npos) << r.error();
  EXPECT_FALSE(r.error().ends_with("\n"));
  EXPECT_FALSE(test_support::run_ok({"nft", "list", "table", "inet", "tanvo_atomic_check"}))
      << "nothing of a failed script is applied";
  ASSERT_TRUE(
      sys.run_nft_script("add table inet tanvo_atomic_check\ndelete table inet tanvo_atomic_check\n").ok());
}

TEST_F(ConfineE2eTest, EnforceFalseIsSkippedAndLeavesNoRules) {
  Probe tool({"--wait", "tcp:11.200.1.3:8080"});
  EXPECT_EQ(text(apply(test_support::TestPolicy{"declared", {"allowed.test"}, false}, tool.pid())),
            text(netguard::Skipped{}));
  tool.go();
  EXPECT_EQ(tool.finish()["tcp:11.200.1.3:8080"], "ok");
  EXPECT_EQ(nft_list().find("app_" + id_), std::string::npos);
  EXPECT_FALSE(fs::exists(cgroups() / id_));
}

// The attacks of an ordinary user against everyone else's confinement: many
// confinements, thousands of empty cgroups (which make every listing of the
// table slow) and a listing that fails, then a remove of a folder that never
// existed and a further apply. The other tool stays confined throughout.
TEST_F(ConfineE2eTest, OtherToolStaysConfinedThroughManyConfinementsEmptyCgroupsAndAFailingListing) {
  Probe victim(probes_, true);
  ASSERT_EQ(text(apply(declared_, victim.pid())), text(netguard::Applied{1}));

  // every listing of the table now takes long and then fails
  test_support::TempDir bin;
  test_support::write_file(
      bin.path() / "nft",
      "#!/bin/sh\ncase \"$1\" in list) sleep 20; exit 1;; esac\nexec /usr/sbin/nft \"$@\"\n");
  fs::permissions(bin.path() / "nft", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  struct RestorePath {
    std::string p;
    ~RestorePath() { ::setenv("PATH", p.c_str(), 1); }
  } restore{old_path};

  const fs::path empty_root = cgroups() / "empty";
  ASSERT_EQ(::mkdir(empty_root.c_str(), 0755), 0);
  for (int i = 0; i < 2000; ++i) ::mkdir((empty_root / std::to_string(i)).c_str(), 0755);

  struct Held {
    fs::path folder;
    std::unique_ptr<Probe> probe;
  };
  std::vector<Held> held;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i + 2 < guard_state::kMaxPerUser; ++i) {
    Held h;
    std::string tool = fmt::format("many-{}", i);
    h.folder = fs::canonical(test_support::make_install_folder(tools_.path() / "tools", tool, "1.0.0"));
    h.probe = std::make_unique<Probe>(std::vector<std::string>{"--wait", "--hold"});
    ASSERT_EQ(
        text(apply_tool(h.folder, tool, "1.0.0", test_support::TestPolicy{"", {}, true}, h.probe->pid())),
        text(netguard::Applied{1}))
        << i;
    held.push_back(std::move(h));
  }
  auto many = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(many, std::chrono::seconds(60)) << "no request waited for a listing";

  auto r0 = std::chrono::steady_clock::now();
  EXPECT_EQ(
      text(guard_state::apply_request(*state_, cgroup_nft::linux_system(),
                                      netguard::Remove{(tools_.path() / "tools/none/1.0/install").string()},
                                      static_cast<std::uint32_t>(getuid()), getpid())),
      text(netguard::Removed{}));
  EXPECT_LT(std::chrono::steady_clock::now() - r0, std::chrono::seconds(5));

  auto late = fs::canonical(test_support::make_install_folder(tools_.path() / "tools", "late-tool", "1.0.0"));
  Probe late_probe({"--wait", "--hold"});
  ASSERT_EQ(
      text(apply_tool(late, "late-tool", "1.0.0", test_support::TestPolicy{"", {}, true}, late_probe.pid())),
      text(netguard::Applied{1}));

  // the user's cap is reached (the victim, the 62 and the late one): one more is refused, nothing made
  auto extra =
      fs::canonical(test_support::make_install_folder(tools_.path() / "tools", "extra-tool", "1.0.0"));
  Probe extra_probe({"--wait", "--hold"});
  EXPECT_EQ(text(apply_tool(extra, "extra-tool", "1.0.0", test_support::TestPolicy{"", {}, true},
                            extra_probe.pid())),
            text(netguard::Error{"too many confined apps for this user (at most 64)"}));
  EXPECT_FALSE(fs::exists(cgroups() / netguard::app_id(extra)));

  // a request sent from inside a confinement is refused, whatever it asks
  auto rec = test_support::signed_record(
      test_support::manifest_json("late-tool", "1.0.0", test_support::TestPolicy{"", {}, true}));
  EXPECT_EQ(text(guard_state::apply_request(
                *state_, cgroup_nft::linux_system(),
                netguard::Apply{late.string(), rec.manifest, rec.sig, std::nullopt, 8081},
                static_cast<std::uint32_t>(getuid()), static_cast<std::int32_t>(late_probe.pid()))),
            text(netguard::Error{"requests from inside a confined app are refused"}));
  EXPECT_EQ(text(guard_state::apply_request(
                *state_, cgroup_nft::linux_system(),
                netguard::Remove{(tools_.path() / "tools/none/1.0/install").string()},
                static_cast<std::uint32_t>(getuid()), static_cast<std::int32_t>(late_probe.pid()))),
            text(netguard::Error{"requests from inside a confined app are refused"}));

  // the hop: a process inside one confinement cannot be moved into another
  EXPECT_EQ(text(apply(declared_, late_probe.pid())),
            text(netguard::Error{fmt::format("process {} is already confined", late_probe.pid())}));
  EXPECT_NE(test_support::read_file(cgroups() / netguard::app_id(late) / "cgroup.procs")
                .find(std::to_string(late_probe.pid())),
            std::string::npos)
      << "the process stays where it was";
  EXPECT_EQ(test_support::read_file(cgroups() / id_ / "cgroup.procs"), std::to_string(victim.pid()) + "\n");

  victim.go();
  expect_confined(victim.finish(), "the other user's tool");
}

// The process to move ends while the request waits for a name server that
// never answers: its number stays taken (its parent cannot reap it) until the
// request is over, so nothing else can take the number and be moved.
TEST_F(ConfineE2eTest, APidCannotChangeHandsBetweenCheckAndMove) {
  // A launcher of its own (not this process, which plays the service): it
  // starts the gate, and once told the gate was killed, tries to reap it
  // until told the request is over. It reports how often it reaped early.
  int to_l[2], from_l[2];
  ASSERT_EQ(::pipe(to_l), 0);
  ASSERT_EQ(::pipe(from_l), 0);
  pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    pid_t g = ::fork();
    if (g == 0) {
      ::pause();
      ::_exit(0);
    }
    (void)!::write(from_l[1], &g, sizeof g);
    char b;
    (void)!::read(to_l[0], &b, 1);  // killed
    ::fcntl(to_l[0], F_SETFL, O_NONBLOCK);
    int early = 0;
    for (;;) {
      if (::read(to_l[0], &b, 1) == 1) break;  // request over
      int st;
      if (::waitpid(g, &st, WNOHANG) == g) ++early;
      ::usleep(20000);
    }
    int late = 0;
    for (int i = 0; i < 200 && !late; ++i) {
      int st;
      if (::waitpid(g, &st, WNOHANG) == g)
        late = 1;
      else
        ::usleep(20000);
    }
    int out[2] = {early, late};
    (void)!::write(from_l[1], out, sizeof out);
    ::_exit(0);
  }
  pid_t gate = 0;
  ASSERT_EQ(::read(from_l[0], &gate, sizeof gate), static_cast<ssize_t>(sizeof gate));
  const auto pid = static_cast<std::uint32_t>(gate);

  std::atomic<bool> done{false};
  netguard::GuardResponse answer;
  std::thread request([&] {
    auto rec = test_support::signed_record(test_support::manifest_json(
        "probe-tool", "2.0.0", test_support::TestPolicy{"declared", {"slow.test"}, true}));
    answer = guard_state::apply_request(*state_, cgroup_nft::linux_system(),
                                        netguard::Apply{folder_.string(), rec.manifest, rec.sig, pid, 8082},
                                        static_cast<std::uint32_t>(getuid()), launcher);
    done = true;
  });
  // Kill the gate only once the service holds it stopped, however slow the
  // machine is: a kill between the seize and the stop fails the pin at once,
  // which hands the number back before the request has ended.
  auto held = [gate] {
    return test_support::read_file(fmt::format("/proc/{}/status", gate)).find("\nState:\tt (tracing stop)") !=
           std::string::npos;
  };
  for (int i = 0; i < 1000 && !held() && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(held()) << "the service never took hold of the gate";
  EXPECT_FALSE(done) << "the resolution should still be waiting";
  ASSERT_EQ(::kill(gate, SIGKILL), 0);
  (void)!::write(to_l[1], "k", 1);
  request.join();
  (void)!::write(to_l[1], "d", 1);
  int got[2] = {-1, -1};
  ASSERT_EQ(::read(from_l[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  int st;
  ::waitpid(launcher, &st, 0);
  for (int fd : {to_l[0], to_l[1], from_l[0], from_l[1]}) ::close(fd);
  EXPECT_EQ(got[0], 0) << "the number was free for another process while the request ran";
  EXPECT_EQ(got[1], 1) << "afterwards the parent gets its child back";
  EXPECT_EQ(text(answer), text(netguard::Error{fmt::format("process {} is not a child of the caller", pid)}));
  EXPECT_EQ(test_support::read_file(cgroups() / id_ / "cgroup.procs"), "") << "nothing was moved";
}

// An ordinary user's gate runs a second thread; while the service holds the
// apply (waiting for a name server), that thread execs another program, which
// takes over the gate's number untraced. The request is refused and nothing
// is moved into the confinement.
TEST_F(ConfineE2eTest, AThreadsExecDuringAHeldApplyIsRefusedAndMovesNothing) {
  auto own = user_folder("user-tool");
  UserLauncher user(UserLauncher::Child::threaded_gate);
  ASSERT_GT(user.child(), 0);
  const auto gate = static_cast<std::uint32_t>(user.child());
  std::atomic<bool> done{false};
  netguard::GuardResponse answer;
  std::thread request([&] {
    answer = apply_as_user(own, "user-tool", test_support::TestPolicy{"declared", {"slow.test"}, true}, gate,
                           user.launcher());
    done = true;
  });
  auto traced = [&] {
    std::string status = test_support::read_file(fmt::format("/proc/{}/status", gate));
    auto at = status.find("TracerPid:");
    return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
  };
  within(std::chrono::seconds(10), [&] { return traced() || done.load(); });
  user.exec_in_thread();
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
    return test_support::read_file(fmt::format("/proc/{}/comm", gate)) == "sleep\n";
  })) << "the thread never ran its exec";
  request.join();
  EXPECT_EQ(text(answer), text(netguard::Error{fmt::format("process {} runs more than one thread", gate)}));
  EXPECT_EQ(test_support::read_file(cgroups() / own.id / "cgroup.procs"), "") << "nothing was moved";
  EXPECT_EQ(test_support::read_file(fmt::format("/proc/{}/cgroup", gate)).find(cgroups().filename().string()),
            std::string::npos);
}

// An ordinary user's setuid-root program is the user's child by its real uid,
// but not the user's to confine.
TEST_F(ConfineE2eTest, ASetuidProgramOfTheCallerIsRefused) {
  auto own = user_folder("user-tool");
  UserLauncher user(UserLauncher::Child::setuid_program);
  ASSERT_GT(user.child(), 0);
  const auto program = static_cast<std::uint32_t>(user.child());
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
    return test_support::read_file(fmt::format("/proc/{}/status", program)).find("Uid:\t65534\t0\t0") !=
           std::string::npos;
  }));
  EXPECT_EQ(text(apply_as_user(own, "user-tool", declared_, program, user.launcher())),
            text(netguard::Error{fmt::format("process {} is not a child of the caller", program)}));
  EXPECT_EQ(test_support::read_file(cgroups() / own.id / "cgroup.procs"), "") << "nothing was moved";
}

// The service is killed while a tool is confined and the whole ruleset is
// flushed; systemd restarts the service as its unit says, and the restarted
// service puts the tool's rules back within 2 s, before any client connects.
TEST_F(ConfineE2eTest, AKilledServiceIsRestartedAndRepairsWithinTwoSecondsWithoutAClient) {
  test_support::TempDir dir;
  auto server = std::make_unique<Server>(dir.path(), cgroups());
  Probe tool(probes_, true);
  auto rec = test_support::signed_record(test_support::manifest_json("probe-tool", "2.0.0", declared_));
  auto applied = netguard_linux_client::request_at(
      server->socket(), netguard::Apply{folder_.string(), rec.manifest, rec.sig, tool.pid(), 8082}, 60);
  ASSERT_TRUE(applied.ok()) << applied.error();
  ASSERT_EQ(text(*applied), text(netguard::Applied{1}));

  server->kill();
  ASSERT_TRUE(nft_ok({"flush", "ruleset"}));
  // What systemd does for a unit that ends with a failure.
  const bool restarted =
      units::service_unit("/usr/bin/tanvo-netguard").find("\nRestart=on-failure\n") != std::string::npos;
  std::unique_ptr<Server> again;
  if (restarted) again = std::make_unique<Server>(dir.path(), cgroups());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(within(std::chrono::milliseconds(2000), [&] {
    return nft_ok({"list", "chain", "inet", "tanvo_netguard", "app_" + id_});
  })) << "the rules were not back within 2 s";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  tool.go();
  expect_confined(tool.finish(), "the tool after the restart");
}

// The service is killed while nft loads a new tool's rules (a wrapper of nft
// holds the run open once the rules are in). After the restart nothing of that
// tool is left; neither are the chain and folder an older service left without
// a record, while a folder that still holds a process keeps its rules.
TEST_F(ConfineE2eTest, AServiceKilledDuringTheNftRunLeavesNoOrphanAfterItsRestart) {
  test_support::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path hold = dir.path() / "hold";
  test_support::write_file(bin / "nft",
                           "#!/bin/sh\n"
                           "if [ \"$1\" = -f ] && [ -e '" +
                               hold.string() +
                               "' ]; then\n"
                               "  script=$(cat)\n"
                               "  printf '%s\\n' \"$script\" | /usr/sbin/nft -f - || exit 1\n"
                               "  echo $$ > '" +
                               hold.string() +
                               ".held'\n"
                               "  exec sleep 1000\n"
                               "fi\n"
                               "exec /usr/sbin/nft \"$@\"\n");
  fs::permissions(bin / "nft", fs::perms::owner_all);
  std::vector<std::string> env = {"PATH=" + bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"};
  const test_support::TestPolicy plain{"", {}, true};
  // A copy of the service without its rules helper beside it makes its
  // changes with the nft on PATH, which can hold one after it took effect.
  const fs::path lone = bin / "netguard_test_server";
  fs::copy_file(test_support::binary_dir() / "netguard_test_server", lone);
  fs::permissions(lone, fs::perms::owner_all);

  {
    Server server(dir.path(), cgroups(), env, lone);
    Probe tool({"--wait", "--hold"});
    test_support::write_file(hold, "");
    auto rec = test_support::signed_record(test_support::manifest_json("probe-tool", "2.0.0", plain));
    std::thread request([&] {
      (void)netguard_linux_client::request_at(
          server.socket(), netguard::Apply{folder_.string(), rec.manifest, rec.sig, tool.pid(), 8082}, 60);
    });
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return fs::exists(hold.string() + ".held"); }));
    ASSERT_TRUE(nft_ok({"list", "chain", "inet", "tanvo_netguard", "app_" + id_})) << "the rules are in";
    server.kill();
    ::kill(std::stoi(test_support::read_file(hold.string() + ".held")), SIGKILL);
    request.join();
  }
  ASSERT_TRUE(fs::exists(cgroups() / id_));
  // Left by an older service as well: a chain and folder it kept no record of, and one whose folder holds a
  // process.
  const std::string stray = "0123456789abcdef", busy = "fedcba9876543210";
  Probe busy_tool({"--wait", "--hold"});
  for (const auto& id : {stray, busy}) {
    ASSERT_EQ(::mkdir((cgroups() / id).c_str(), 0755), 0);
    cgroup_nft::ToolRules rules;
    rules.id = id;
    rules.folder = cgroups().filename().string();
    ASSERT_TRUE(cgroup_nft::linux_system().run_nft_script(cgroup_nft::apply_script(rules)).ok());
  }
  test_support::write_file(cgroups() / busy / "cgroup.procs", std::to_string(busy_tool.pid()));

  Server restarted(dir.path(), cgroups());
  auto gone = [&](const std::string& id) {
    return !fs::exists(cgroups() / id) && !nft_ok({"list", "chain", "inet", "tanvo_netguard", "app_" + id});
  };
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return gone(id_) && gone(stray); }))
      << "left: " << (gone(id_) ? "" : id_ + " ") << (gone(stray) ? "" : stray);
  EXPECT_TRUE(fs::exists(cgroups() / busy));
  EXPECT_TRUE(nft_ok({"list", "chain", "inet", "tanvo_netguard", "app_" + busy}));
}

// After an outside flush (a firewall reload), the service's upkeep puts every
// tool's rules back within 2 s, for a "declared" tool and for one of another mode.
TEST_F(ConfineE2eTest, OutsideFlushIsRepairedWithinTwoSeconds) {
  auto other =
      fs::canonical(test_support::make_install_folder(tools_.path() / "tools", "plain-tool", "1.0.0"));
  Probe declared_tool(probes_, true), plain_tool(probes_, true);
  ASSERT_EQ(text(apply(declared_, declared_tool.pid())), text(netguard::Applied{1}));
  ASSERT_EQ(text(apply_tool(other, "plain-tool", "1.0.0",
                            test_support::TestPolicy{"", {"allowed.test"}, true}, plain_tool.pid())),
            text(netguard::Applied{1}));
  std::atomic<bool> stop{false};
  std::thread upkeep([&] {
    while (!stop) {
      guard_state::maintain(*state_, cgroup_nft::linux_system(), std::chrono::steady_clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  struct Stop {
    std::atomic<bool>& s;
    std::thread& t;
    ~Stop() {
      s = true;
      t.join();
    }
  } stopper{stop, upkeep};
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(test_support::run_ok({"nft", "flush", "ruleset"}));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  declared_tool.go();
  plain_tool.go();
  expect_confined(declared_tool.finish(), "declared tool after the flush");
  auto plain = plain_tool.finish();
  for (const auto& [probe, reach] : confined_reach_) {
    bool expect = reach && (probe.find("127.0.0") != std::string::npos ||
                            probe.find("::1") != std::string::npos || probe.starts_with("dns:"));
    EXPECT_EQ(plain[probe] == "ok", expect) << "plain tool after the flush: " << probe << " " << plain[probe];
  }
}

// The attacks of a malicious tool through its own proxy (which runs unconfined
// in the launcher): loopback services, another tool's proxy that enforces
// nothing, a declared name answering a private, the metadata or the machine's
// own address, and a query for an undeclared name. Nothing of it reaches
// anything; the declared host is still reached, directly and through the proxy.
TEST_F(ConfineE2eTest, NoWayOutThroughTheProxyTheNameServersOrTheMachine) {
  auto own =
      async::block_on(proxy::start(trusted::NetworkPolicy{"declared", declared_.hosts, true}, "probe-tool"));
  ASSERT_TRUE(own.ok()) << own.error();
  auto open = async::block_on(proxy::start(trusted::NetworkPolicy{"declared", {}, false}, "other-tool"));
  ASSERT_TRUE(open.ok()) << open.error();
  const std::string p = std::to_string(own->port);
  const std::map<std::string, bool> reach = {
      {"connect:" + p + ":allowed.test:8080", true},
      {"connect:" + p + ":127.0.0.1:8081", false},
      {"connect:" + p + ":localhost:8081", false},
      {"connect:" + p + ":[::1]:8081", false},
      {"connect:" + p + ":127.0.0.1:" + std::to_string(open->port), false},
      {"connect:" + p + ":rebind.test:8080", false},
      {"connect:" + p + ":10.77.0.5:8080", false},
      {"connect:" + p + ":169.254.169.254:8080", false},
      {"connect:" + p + ":self.test:8080", false},
      {"connect:" + p + ":11.200.1.1:8080", false},
      {"tcp:127.0.0.1:" + std::to_string(open->port), false},
      {"tcp:127.0.0.1:" + p, true},
      {"dns:11.200.1.53:allowed.test", true},
      {"dns:11.200.1.53:exfil.test", false},
  };
  std::vector<std::string> args;
  for (const auto& [probe, ok] : reach) args.push_back(probe);
  Probe tool(args, true);
  ASSERT_EQ(text(apply(declared_, tool.pid(), own->port)), text(netguard::Applied{1}));
  struct stat st {};
  ASSERT_EQ(::stat((cgroups() / id_).c_str(), &st), 0);
  own->serve_only_cgroup(st.st_ino);  // as the launch does once the tool is confined
  auto allowed_reached = [] {
    return listeners_->accepted("11.200.1.2", 8080) + listeners_->accepted("2a20:200:1::2", 8080);
  };
  const int allowed_before = allowed_reached();
  std::map<std::string, int> reached_before;
  for (auto [set, address, port] :
       {std::tuple{local_, "127.0.0.1", 8081}, std::tuple{local_, "::1", 8081},
        std::tuple{local_, "11.200.1.1", 8080}, std::tuple{listeners_, "10.77.0.5", 8080},
        std::tuple{listeners_, "169.254.169.254", 8080}})
    reached_before[std::string(address) + ":" + std::to_string(port)] = set->accepted(address, port);
  auto exfil_queries = [] {
    int n = 0;
    for (auto* server : {dns_, stub_})
      for (const auto& q : server->queries()) n += test_support::dns_question(q).first == "exfil.test";
    return n;
  };
  const int exfil_before = exfil_queries();
  tool.go();
  auto got = tool.finish();
  for (const auto& [probe, ok] : reach) {
    if (ok)
      EXPECT_EQ(got[probe], "ok") << probe;
    else
      EXPECT_NE(got[probe], "ok") << probe;
  }
  EXPECT_EQ(got["connect:" + p + ":127.0.0.1:8081"], "fail HTTP/1.1 403 Forbidden")
      << "refused, not merely unreachable";
  EXPECT_EQ(got["connect:" + p + ":rebind.test:8080"], "fail HTTP/1.1 403 Forbidden");
  EXPECT_EQ(got["connect:" + p + ":self.test:8080"], "fail HTTP/1.1 403 Forbidden");
  EXPECT_EQ(got["dns:11.200.1.53:exfil.test"], "fail rcode 5");

  // Each listener thread has taken every connection made before a last one of
  // ours, made from outside the confinement, once it has counted that one.
  for (auto [set, address] : {std::pair{local_, "127.0.0.1"}, std::pair{listeners_, "11.200.1.3"}}) {
    const std::uint16_t port = set == local_ ? 8082 : 8080;
    const int before = set->accepted(address, port);
    Probe outside({"tcp:" + std::string(address) + ":" + std::to_string(port)});
    ASSERT_EQ(outside.finish().begin()->second, "ok");
    for (int i = 0; i < 500 && set->accepted(address, port) == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto [set, address, port] :
       {std::tuple{local_, "127.0.0.1", 8081}, std::tuple{local_, "::1", 8081},
        std::tuple{local_, "11.200.1.1", 8080}, std::tuple{listeners_, "10.77.0.5", 8080},
        std::tuple{listeners_, "169.254.169.254", 8080}})
    EXPECT_EQ(set->accepted(address, port), reached_before[std::string(address) + ":" + std::to_string(port)])
        << "reached " << address << ":" << port;
  EXPECT_GT(allowed_reached(), allowed_before) << "the declared host is reached";
  EXPECT_TRUE(open->attempts->snapshot().empty()) << "the other tool's proxy saw nothing";
  EXPECT_EQ(exfil_queries(), exfil_before) << "an undeclared name left the machine";
}

// The tool's proxy port is open only while the launcher that serves it runs:
// when it ends (a quit while the tool runs), the port goes from the tool's
// rules, so whoever listens there next gets nothing of the tool.
TEST_F(ConfineE2eTest, ProxyPortIsWithdrawnWhenTheLauncherEnds) {
  spawn::Options o;
  o.argv = {(test_support::binary_dir() / "confine_probe").string(), "--orphan", "tcp:127.0.0.1:8082",
            "tcp:11.200.1.2:8080"};
  o.in = spawn::Stdio::pipe;
  o.out = spawn::Stdio::pipe;
  auto started = spawn::start(o);
  ASSERT_TRUE(started.ok()) << started.error();
  spawn::Child launcher = std::move(started).value();
  std::string line;
  char c;
  while (::read(launcher.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_TRUE(line.starts_with("child ")) << line;
  const auto tool = static_cast<pid_t>(std::stoi(line.substr(6)));
  struct KillTool {
    pid_t pid;
    ~KillTool() { ::kill(pid, SIGKILL); }
  } kill_tool{tool};

  auto rec = test_support::signed_record(test_support::manifest_json("probe-tool", "2.0.0", declared_));
  ASSERT_EQ(text(guard_state::apply_request(*state_, cgroup_nft::linux_system(),
                                            netguard::Apply{folder_.string(), rec.manifest, rec.sig,
                                                            static_cast<std::uint32_t>(tool), 8082},
                                            static_cast<std::uint32_t>(getuid()), launcher.pid())),
            text(netguard::Applied{1}));
  ::kill(launcher.pid(), SIGKILL);
  (void)launcher.wait();
  guard_state::maintain(*state_, cgroup_nft::linux_system(), std::chrono::steady_clock::now());

  ASSERT_EQ(::kill(tool, SIGUSR1), 0);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(launcher.stdout_fd(), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out.find("tcp:127.0.0.1:8082 ok"), std::string::npos) << out;
  EXPECT_NE(out.find("tcp:11.200.1.2:8080 ok"), std::string::npos) << "still confined as before: " << out;
}

}  // namespace

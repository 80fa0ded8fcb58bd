// Cost of confinement as the number of confined tools grows, with 0, 50 and
// 200 other confinements in the kernel: the time of one rule change (a tool's
// apply script), of a confined start in the guard (an apply request that
// confines a live process) and of its remove, each through the rules helper
// the service keeps (one nftables context) and through one `nft -f -` run per
// change (the peer: how the service changed rules before), taken alternating
// in one run; and the per-packet cost of loopback UDP of a process outside
// every tool, as a ratio to 0. Prints medians.
//
//   netguard_bench [--packets N] [--requests N]     (defaults: 200000, 15)
//
// Runs as root in namespaces of its own (mount, network, cgroup) with cgroup2
// mounted on /sys/fs/cgroup there; the machine's firewall is not touched. Its
// cgroups lie under a root of the run's own (test_support::CgroupRunRoot),
// removed at the end, on a failure too. The rules helper is run from a copy on
// a tmpfs mounted on /mnt there, so its folder chain is root's alone wherever
// the build lies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/cgroup_nft.hpp"
#include "service/guard_state.hpp"
#include "service/nft_runner.hpp"
#include "support/cgroup_root.hpp"
#include "support/netns.hpp"
#include "support/signed_tool.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Thrown on a failure, so the run's cgroups go on the way out.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Loopback UDP packets per second of this (unconfined) process.
double udp_rate(long packets) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  int big = 1 << 24;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  char byte = 'x', buf[16];
  auto t0 = Clock::now();
  for (long i = 0; i < packets; ++i) {
    ::sendto(tx, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::recv(rx, buf, sizeof buf, MSG_DONTWAIT);  // keep the queue short
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(rx);
  ::close(tx);
  return static_cast<double>(packets) / secs;
}

// A child that sleeps until killed: a live process for a confinement.
pid_t sleeper() {
  pid_t p = ::fork();
  if (p == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed run leaves no process in its cgroups
    ::pause();
    ::_exit(0);
  }
  return p;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

cgroup_nft::ToolRules rules_of(const fs::path& root, unsigned n) {
  cgroup_nft::ToolRules r;
  r.id = fmt::format("{:016x}", n);
  r.folder = root.filename().string();
  r.allowed_v4 = {*netguard_dns::parse_ip(fmt::format("10.9.{}.{}", n % 200, n % 250 + 1))};
  r.proxy_port = static_cast<std::uint16_t>(20000 + n % 20000);
  return r;
}

// Puts confinements `from` to `to` into the kernel beside whatever is there,
// as the service would for other users' tools (each with its cgroup, chain,
// sets and map element).
void add_others(cgroup_nft::System& sys, const fs::path& root, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto r = rules_of(root, 0xb0000000u + static_cast<unsigned>(i));
    if (!cgroup_nft::create_app_cgroup(sys, root, r.id)) die("cgroup");
    auto ran = sys.run_nft_script(cgroup_nft::apply_script(r));
    if (!ran) die(ran.error());
  }
}

// One way of running the service's scripts, and its figures in ms at one count.
struct Path {
  const char* name;
  cgroup_nft::System* sys;
  std::vector<double> change, start, remove;
};

// A rule change alone: a new tool's apply script, then (untimed) its removal.
void rule_change(Path& p, const fs::path& root, unsigned n) {
  auto r = rules_of(root, n);
  if (!cgroup_nft::create_app_cgroup(*p.sys, root, r.id)) die("cgroup");
  auto t0 = Clock::now();
  auto ran = p.sys->run_nft_script(cgroup_nft::apply_script(r));
  p.change.push_back(ms_since(t0));
  if (!ran) die(ran.error());
  if (!p.sys->run_nft_script(cgroup_nft::remove_script(r.id, true, r.folder))) die("remove script");
  cgroup_nft::remove_app_cgroup(*p.sys, root, r.id);
}

// A confined start as the launcher asks for it (a new confinement of a live
// child), then the remove once the tool has ended and its folder is gone.
void confined_start(Path& p, guard_state::GuardState& state, const fs::path& tools, const std::string& tool) {
  fs::path folder = fs::canonical(test_support::make_install_folder(tools, tool, "1.0.0"));
  auto rec = test_support::signed_record(
      test_support::manifest_json(tool, "1.0.0", test_support::TestPolicy{"", {}, true}));
  pid_t child = sleeper();
  auto t0 = Clock::now();
  auto r = guard_state::apply_request(
      state, *p.sys,
      netguard::Apply{folder.string(), rec.manifest, rec.sig, static_cast<std::uint32_t>(child), 40000}, 0,
      getpid());
  p.start.push_back(ms_since(t0));
  if (!std::holds_alternative<netguard::Applied>(r)) die("apply: " + netguard::debug(r));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(folder);
  for (int k = 0; k < 200 && cgroup_nft::app_cgroup_busy(*p.sys, state.cgroup_root, netguard::app_id(folder));
       ++k)
    ::usleep(5000);
  t0 = Clock::now();
  auto gone = guard_state::apply_request(state, *p.sys, netguard::Remove{folder.string()}, 0, getpid());
  p.remove.push_back(ms_since(t0));
  if (!std::holds_alternative<netguard::Removed>(gone)) die("remove: " + netguard::debug(gone));
}

int run(int argc, char** argv) {
  long packets = 200000;
  int requests = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--packets") packets = std::atol(argv[i + 1]);
    if (a == "--requests") requests = std::atoi(argv[i + 1]);
  }
  if (geteuid() != 0) {
    std::printf("netguard_bench: needs root (namespaces, nftables); skipped\n");
    return 0;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWCGROUP) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0 ||
      ::mount("tnv-bench", "/mnt", "tmpfs", 0, "mode=0755") != 0)
    die("namespaces");
  test_support::CgroupRunRoot root("/sys/fs/cgroup");
  if (!root.ok()) throw std::runtime_error(root.error());
  if (!test_support::run_ok({"ip", "link", "set", "lo", "up"})) die("lo");
  test_support::TempDir tools;

  const fs::path copy = fs::path("/mnt") / nft_runner::kHelperName;
  std::error_code ec;
  fs::copy_file(test_support::binary_dir() / nft_runner::kHelperName, copy, ec);
  {
    nft_runner::Runner probe(copy);
    if (auto why = probe.unavailable()) die(*why);
    if (ec || !probe.uses_helper()) die("the rules helper cannot be run");
  }
  auto with_helper = cgroup_nft::linux_system_with(copy);
  cgroup_nft::System& helper = *with_helper;
  auto per_run = cgroup_nft::linux_system_with({});
  guard_state::GuardState state(root.path(), std::make_unique<netguard_dns::Resolver>());

  std::printf("medians of %d, in ms; helper: the kept rules helper, nft: one nft run per change\n", requests);
  std::printf("%-13s %22s %22s %22s %16s %6s\n", "confinements", "rule change helper/nft",
              "confined start h/nft", "remove helper/nft", "udp packets/s", "ratio");
  const int counts[] = {0, 50, 200};
  double base_rate = 0;
  int have = 0;
  unsigned next = 0xc0000000u;
  for (int n : counts) {
    add_others(helper, root.path(), have, n);
    have = n;
    Path paths[2] = {{"helper", &helper, {}, {}, {}}, {"nft", per_run.get(), {}, {}, {}}};
    for (int i = 0; i < requests; ++i) {
      // Alternating, and each path first every other round, so load on the
      // machine falls on both alike.
      for (int k = 0; k < 2; ++k) {
        Path& p = paths[(i + k) % 2];
        rule_change(p, root.path(), next++);
        confined_start(p, state, tools.path() / "tools", fmt::format("bench-{}-{}-{}", n, i, p.name));
      }
    }
    udp_rate(packets / 10);  // warm up
    double rate = udp_rate(packets);
    if (n == 0) base_rate = rate;
    auto pair = [](const std::vector<double>& a, const std::vector<double>& b) {
      return fmt::format("{:.2f} / {:.2f}", median(a), median(b));
    };
    std::printf("%-13d %22s %22s %22s %16.0f %6.2f\n", n, pair(paths[0].change, paths[1].change).c_str(),
                pair(paths[0].start, paths[1].start).c_str(), pair(paths[0].remove, paths[1].remove).c_str(),
                rate, rate / base_rate);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netguard_bench: %s\n", e.what());
    return 1;
  }
}

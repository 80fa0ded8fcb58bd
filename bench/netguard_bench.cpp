// Cost of confinement as the number of confined tools grows: the time of one
// apply request (a new confinement of a live process, then its remove) and the
// per-packet cost of loopback UDP of a process outside every tool, with 0, 50
// and 200 other confinements in the kernel. Prints each as a ratio to 0.
//
//   netguard_bench [--packets N] [--requests N]     (defaults: 200000, 5)
//
// Runs as root in namespaces of its own (mount, network, cgroup) with cgroup2
// mounted on /sys/fs/cgroup there; the machine's firewall is not touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "service/cgroup_nft.hpp"
#include "service/guard_state.hpp"
#include "support/netns.hpp"
#include "support/signed_tool.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kRoot = "/sys/fs/cgroup/tanvo-netguard";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "netguard_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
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
    ::pause();
    ::_exit(0);
  }
  return p;
}

struct Figures {
  double request_ms = 0;
  double packets_per_s = 0;
};

// Puts `count` confinements into the kernel beside whatever is there, as the
// service would for other users' tools (each with its cgroup, chain, sets
// and map element).
void add_others(int from, int count) {
  auto& sys = cgroup_nft::linux_system();
  for (int i = from; i < from + count; ++i) {
    cgroup_nft::ToolRules r;
    r.id = fmt::format("{:016x}", 0xb0000000u + static_cast<unsigned>(i));
    r.allowed_v4 = {*netguard_dns::parse_ip(fmt::format("10.9.{}.{}", i / 250, i % 250 + 1))};
    r.proxy_port = static_cast<std::uint16_t>(20000 + i);
    if (!cgroup_nft::create_app_cgroup(sys, kRoot, r.id)) die("cgroup");
    auto ran = sys.run_nft_script(cgroup_nft::apply_script(r));
    if (!ran) die(ran.error());
  }
}

Figures measure(const fs::path& tools, int requests, long packets, int round) {
  Figures f;
  auto& sys = cgroup_nft::linux_system();
  guard_state::GuardState state(kRoot, std::make_unique<netguard_dns::Resolver>());
  double total_ms = 0;
  for (int i = 0; i < requests; ++i) {
    std::string tool = fmt::format("bench-{}-{}", round, i);
    fs::path folder = fs::canonical(test_support::make_install_folder(tools, tool, "1.0.0"));
    auto rec = test_support::signed_record(
        test_support::manifest_json(tool, "1.0.0", test_support::TestPolicy{"", {}, true}));
    pid_t child = sleeper();
    auto t0 = Clock::now();
    auto r = guard_state::apply_request(
        state, sys,
        netguard::Apply{folder.string(), rec.manifest, rec.sig, static_cast<std::uint32_t>(child), 40000}, 0,
        getpid());
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!std::holds_alternative<netguard::Applied>(r)) die("apply: " + netguard::debug(r));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    fs::remove_all(folder);
    for (int k = 0; k < 200 && cgroup_nft::app_cgroup_busy(sys, kRoot, netguard::app_id(folder)); ++k)
      ::usleep(5000);
    t0 = Clock::now();
    auto gone = guard_state::apply_request(state, sys, netguard::Remove{folder.string()}, 0, getpid());
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!std::holds_alternative<netguard::Removed>(gone)) die("remove: " + netguard::debug(gone));
  }
  f.request_ms = total_ms / (2.0 * requests);
  udp_rate(packets / 10);  // warm up
  f.packets_per_s = udp_rate(packets);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  long packets = 200000;
  int requests = 5;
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
      ::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0)
    die("namespaces");
  if (!test_support::run_ok({"ip", "link", "set", "lo", "up"})) die("lo");
  test_support::TempDir tools;

  const int counts[] = {0, 50, 200};
  Figures base;
  int have = 0;
  std::printf("%-14s %14s %10s %16s %10s\n", "confinements", "request ms", "ratio", "udp packets/s", "ratio");
  for (int n : counts) {
    add_others(have, n - have);
    have = n;
    Figures f = measure(tools.path() / "tools", requests, packets, n);
    if (n == 0) base = f;
    std::printf("%-14d %14.2f %10.2f %16.0f %10.2f\n", n, f.request_ms, f.request_ms / base.request_ms,
                f.packets_per_s, f.packets_per_s / base.packets_per_s);
  }
  for (int i = 0; i < have; ++i) {
    std::string id = fmt::format("{:016x}", 0xb0000000u + static_cast<unsigned>(i));
    (void)cgroup_nft::linux_system().run_nft_script(cgroup_nft::remove_script(id));
    cgroup_nft::remove_app_cgroup(cgroup_nft::linux_system(), kRoot, id);
  }
  return 0;
}

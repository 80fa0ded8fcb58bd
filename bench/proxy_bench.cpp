// Measures the local filtering proxy in one run against two peers on the same
// work: a direct loopback connection (no relay at all) and a minimal relay (the
// least a relay must do: read the head, connect, relay through 8 KiB buffers;
// one thread, blocking calls, one connection at a time, no policy and no time
// limits). Bulk throughput goes through a CONNECT tunnel, once alone and as
// four tunnels at once (the relay serves one at a time, so it sits that one
// out); set-up latency opens a new connection per HTTP request. The peers
// alternate round by round so that none gets a quieter machine; each figure is
// the median of the rounds, each ratio the median of the ratios within a
// round. Beside the latency it prints what the relay side spends per request:
// its thread switches (the voluntary context switches of the whole process
// less those of the client and upstream threads, which are the same for every
// peer) and its CPU time, counted the same way.
//
//   proxy_bench [--bytes N] [--requests N] [--rounds N]     (defaults: 1 GiB, 2000, 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "proxy_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int listen_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A connection to 127.0.0.1:port; `nodelay` for a client that waits for each answer
// (the relays leave their upstream connection as the system makes it).
int dial(uint16_t port, bool nodelay = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  if (nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void must_send(int fd, const std::string& s) {
  if (!send_all(fd, s.data(), s.size())) die("send");
}

// Reads until `marker` has arrived (the marker ends every answer here); empty when the peer went first.
std::string read_until(int fd, const std::string& marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string must_read_until(int fd, const std::string& marker) {
  auto got = read_until(fd, marker);
  if (got.empty()) die("recv");
  return got;
}

// Voluntary context switches of the thread `tid` of this process, from its status file.
long thread_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return 0;
}

long process_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// CPU time in microseconds (user and system) of the whole process, and of one thread's clock.
double cpu_us(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return 1e6 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e3;
}

pid_t this_tid() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Upstream for the throughput run: counts what each connection sends and,
// at its end, answers "done\n".
void sink_server(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c] {
      std::vector<char> buf(1 << 18);
      for (;;) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
      }
      send_all(c, "done\n", 5);
      ::close(c);
    }).detach();
  }
}

std::atomic<pid_t> http_tid{0};
clockid_t http_clock;  // the upstream thread's CPU clock

// Upstream for the latency run: one small HTTP answer per connection, served
// on the accepting thread (the client sends one request at a time), so no
// thread start is timed.
void http_server(int lfd) {
  http_tid = this_tid();
  static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    read_until(c, "\r\n\r\n");
    send_all(c, kAnswer.data(), kAnswer.size());
    ::close(c);
  }
}

// The minimal relay: one thread serving one connection at a time with
// blocking calls. It reads the head, connects to the 127.0.0.1 port the
// request names, sends the 200 line (CONNECT) or the head in origin form
// (GET http://...), then copies both ways through 8 KiB buffers until both
// ends have finished, shutting down the other side's sending half at each end.
void relay_connection(int client) {
  std::string head = read_until(client, "\r\n\r\n");
  if (head.empty()) return;
  auto end = head.find("\r\n\r\n") + 4;
  std::string rest = head.substr(end);
  head.resize(end);
  const bool tunnel = head.rfind("CONNECT ", 0) == 0;
  auto host = head.find("127.0.0.1:");
  if (host == std::string::npos) return;
  int upstream = dial(static_cast<uint16_t>(std::atoi(head.c_str() + host + 10)), false);
  if (tunnel) {
    must_send(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
  } else {
    auto path = head.find('/', host);
    must_send(upstream, "GET " + head.substr(path));
  }
  if (!rest.empty()) must_send(upstream, rest);
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[8192];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const int other = i == 0 ? upstream : client;
      // Drain what is there before polling again, as any relay that keeps up must.
      for (;;) {
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          if (!send_all(other, buf, static_cast<size_t>(n))) open = 0;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ::shutdown(other, SHUT_WR);
        fds[i].fd = -1;
        --open;
        break;
      }
    }
  }
  ::close(upstream);
}

void relay_server(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    relay_connection(c);
    ::close(c);
  }
}

double transfer(uint16_t port, uint16_t upstream, bool tunnel, uint64_t bytes) {
  std::vector<char> buf(1 << 18, 'x');
  auto t0 = Clock::now();
  int fd = dial(port);
  if (tunnel) {
    must_send(fd, "CONNECT 127.0.0.1:" + std::to_string(upstream) + " HTTP/1.1\r\n\r\n");
    must_read_until(fd, "\r\n\r\n");
  }
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!send_all(fd, buf.data(), n)) die("send");
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  must_read_until(fd, "done\n");
  ::close(fd);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(bytes) / secs / 1e6;  // MB/s
}

// `n` transfers of bytes / n each at once; their aggregate in MB/s.
double parallel_transfer(uint16_t port, uint16_t upstream, bool tunnel, uint64_t bytes, int n) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([=] { transfer(port, upstream, tunnel, bytes / n); });
  for (auto& t : ts) t.join();
  return static_cast<double>(bytes / n * n) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
}

// The request a client sends to `port`: in absolute form through a relay, in origin form to the upstream
// itself.
std::string http_request(bool proxied, uint16_t upstream) {
  return proxied
             ? "GET http://127.0.0.1:" + std::to_string(upstream) + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
             : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// One request on a new connection, from connect to the end of the answer, in microseconds.
double one_request(uint16_t port, const std::string& req) {
  auto t0 = Clock::now();
  int fd = dial(port);
  must_send(fd, req);
  must_read_until(fd, "\r\n\r\nok");
  ::close(fd);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// What the relay side spends per request over `requests` requests in a row.
struct Spent {
  double switches = 0;
  double cpu_us = 0;
};

Spent spent(uint16_t port, const std::string& req, int requests) {
  const pid_t self = this_tid();
  long p0 = process_switches(), c0 = thread_switches(self), s0 = thread_switches(http_tid);
  double pc0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID), cc0 = cpu_us(CLOCK_THREAD_CPUTIME_ID),
         sc0 = cpu_us(http_clock);
  for (int i = 0; i < requests; ++i) one_request(port, req);
  long relay_side =
      (process_switches() - p0) - (thread_switches(self) - c0) - (thread_switches(http_tid) - s0);
  Spent out;
  out.switches = static_cast<double>(relay_side) / requests;
  out.cpu_us = ((cpu_us(CLOCK_PROCESS_CPUTIME_ID) - pc0) - (cpu_us(CLOCK_THREAD_CPUTIME_ID) - cc0) -
                (cpu_us(http_clock) - sc0)) /
               requests;
  return out;
}

double pct(const std::vector<double>& v, double p) {
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Peer {
  const char* name;
  uint16_t port;
  bool relays;  // false: the upstream itself
  // Per round:
  std::vector<double> mbps{};
  std::vector<double> parallel{};  // several tunnels at once (not for the relay, one connection at a time)
  std::vector<double> p50{};
  std::vector<double> all_us{};  // every request, for p99
  Spent spent{};
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  int requests = 2000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes")
      bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--requests")
      requests = std::atoi(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: proxy_bench [--bytes N] [--requests N] [--rounds N]\n");
      return 2;
    }
  }
  if (argc % 2 == 0 || bytes == 0 || requests <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: proxy_bench [--bytes N] [--requests N] [--rounds N], each positive\n");
    return 2;
  }

  uint16_t sink_port, http_port, relay_port;
  int sink = listen_loopback(&sink_port);
  int http = listen_loopback(&http_port);
  int relay = listen_loopback(&relay_port);
  std::thread(sink_server, sink).detach();
  std::thread http_thread(http_server, http);
  pthread_getcpuclockid(http_thread.native_handle(), &http_clock);
  http_thread.detach();
  std::thread(relay_server, relay).detach();
  while (http_tid == 0) std::this_thread::yield();

  trusted::NetworkPolicy policy;
  policy.enforce = true;
  policy.mode = "declared";
  // A confined tool's proxy reaches a loopback peer only where the manifest names that address itself;
  // so every request takes the confined path with its address checks.
  policy.hosts = {"127.0.0.1"};
  auto handle = async::block_on(proxy::start(policy, "bench"));
  if (!handle.ok()) {
    std::fprintf(stderr, "proxy_bench: %s\n", handle.error().c_str());
    return 1;
  }

  Peer peers[] = {{"direct", 0, false}, {"relay", relay_port, true}, {"proxy", handle->port, true}};
  auto upstream_of = [](const Peer& p, uint16_t up) { return p.relays ? p.port : up; };

  auto request_of = [http_port](const Peer& p) { return http_request(p.relays, http_port); };
  // Warm up every path once, then alternate so that no peer gets a quieter machine.
  for (auto& p : peers) {
    transfer(upstream_of(p, sink_port), sink_port, p.relays, std::min<uint64_t>(bytes, 16 << 20));
    spent(upstream_of(p, http_port), request_of(p), std::min(requests, 100));
  }
  for (int r = 0; r < rounds; ++r)
    for (auto& p : peers) p.mbps.push_back(transfer(upstream_of(p, sink_port), sink_port, p.relays, bytes));
  // Several tunnels of one tool at once: they must not queue behind each other on one thread.
  constexpr int kParallel = 4;
  for (int r = 0; r < rounds; ++r)
    for (auto* p : {&peers[0], &peers[2]})
      p->parallel.push_back(
          parallel_transfer(upstream_of(*p, sink_port), sink_port, p->relays, bytes, kParallel));
  // Set-up latency alternates request by request (the order turning), so that
  // every peer meets the same load.
  constexpr std::size_t kPeers = std::size(peers);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> us[kPeers];
    for (int i = 0; i < requests; ++i)
      for (std::size_t k = 0; k < kPeers; ++k) {
        auto& p = peers[(static_cast<std::size_t>(i) + k) % kPeers];
        us[&p - peers].push_back(one_request(upstream_of(p, http_port), request_of(p)));
      }
    for (std::size_t k = 0; k < kPeers; ++k) {
      std::sort(us[k].begin(), us[k].end());
      peers[k].p50.push_back(pct(us[k], 0.5));
      peers[k].all_us.insert(peers[k].all_us.end(), us[k].begin(), us[k].end());
    }
  }
  for (auto& p : peers) p.spent = spent(upstream_of(p, http_port), request_of(p), requests);

  const Peer &direct = peers[0], &rel = peers[1], &prox = peers[2];
  // Ratios are taken within each round (the peers ran side by side), then their median.
  auto paired = [rounds](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (int i = 0; i < rounds; ++i) r.push_back(a[static_cast<size_t>(i)] / b[static_cast<size_t>(i)]);
    return median(r);
  };
  std::printf(
      "throughput bytes=%llu rounds=%d direct=%.0f MB/s relay=%.0f MB/s tunnel=%.0f MB/s "
      "tunnel/relay=%.2f (tunnel >= 1250 MB/s)\n",
      static_cast<unsigned long long>(bytes), rounds, median(direct.mbps), median(rel.mbps),
      median(prox.mbps), paired(prox.mbps, rel.mbps));
  std::printf("throughput tunnels=%d at once direct=%.0f MB/s tunnel=%.0f MB/s ratio=%.2f\n", kParallel,
              median(direct.parallel), median(prox.parallel), paired(prox.parallel, direct.parallel));
  for (auto* p : {&direct, &rel, &prox}) {
    auto all = p->all_us;
    std::sort(all.begin(), all.end());
    std::printf(
        "setup %-6s requests=%dx%d p50=%.0f us p99=%.0f us switches/request=%.1f cpu/request=%.0f us\n",
        p->name, rounds, requests, median(p->p50), pct(all, 0.99), p->spent.switches,
        std::max(0.0, p->spent.cpu_us));
  }
  std::printf("setup ratio p50 proxy/relay=%.2f (goal <= 1.30) proxy-direct=%+.0f us proxy p50 %s 500 us\n",
              paired(prox.p50, rel.p50), median(prox.p50) - median(direct.p50),
              median(prox.p50) < 500 ? "<" : ">=");
  std::fflush(stdout);
  std::_Exit(0);  // the server threads still block in accept
}

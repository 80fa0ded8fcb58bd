// Measures the local filtering proxy against a direct loopback connection in
// one run: bulk throughput through a CONNECT tunnel, and connection set-up
// latency with a new connection per HTTP request. Prints the ratios.
//
//   proxy_bench [--bytes N] [--requests N]     (defaults: 1 GiB, 2000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) die("send");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads until `marker` has arrived (the marker ends every answer here).
std::string read_until(int fd, const std::string& marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("recv");
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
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

// Upstream for the latency run: one small HTTP answer per connection, served
// on the accepting thread (the client sends one request at a time), so no
// thread start is timed.
void http_server(int lfd) {
  static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    read_until(c, "\r\n\r\n");
    send_all(c, kAnswer.data(), kAnswer.size());
    ::close(c);
  }
}

double transfer(uint16_t port, uint16_t upstream, bool tunnel, uint64_t bytes) {
  std::vector<char> buf(1 << 18, 'x');
  auto t0 = Clock::now();
  int fd = dial(port);
  if (tunnel) {
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(upstream) + " HTTP/1.1\r\n\r\n";
    send_all(fd, head.data(), head.size());
    read_until(fd, "\r\n\r\n");
  }
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    send_all(fd, buf.data(), n);
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  read_until(fd, "done\n");
  ::close(fd);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(bytes) / secs / 1e6;  // MB/s
}

std::vector<double> latencies(uint16_t port, uint16_t upstream, bool proxied, int requests) {
  std::string req =
      proxied ? "GET http://127.0.0.1:" + std::to_string(upstream) + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
              : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::vector<double> out;
  out.reserve(static_cast<size_t>(requests));
  for (int i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    int fd = dial(port);
    send_all(fd, req.data(), req.size());
    read_until(fd, "\r\n\r\nok");
    ::close(fd);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double pct(const std::vector<double>& v, double p) {
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  int requests = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes")
      bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--requests")
      requests = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: proxy_bench [--bytes N] [--requests N]\n");
      return 2;
    }
  }
  if (bytes == 0 || requests <= 0) {
    std::fprintf(stderr, "proxy_bench: --bytes and --requests must be positive\n");
    return 2;
  }

  uint16_t sink_port, http_port;
  int sink = listen_loopback(&sink_port);
  int http = listen_loopback(&http_port);
  std::thread(sink_server, sink).detach();
  std::thread(http_server, http).detach();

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
  uint16_t pport = handle->port;

  // Warm up both paths once, then alternate so that neither gets a quieter machine.
  transfer(sink_port, sink_port, false, std::min<uint64_t>(bytes, 16 << 20));
  transfer(pport, sink_port, true, std::min<uint64_t>(bytes, 16 << 20));
  double direct = 0, tunnel = 0;
  for (int round = 0; round < 2; ++round) {
    direct = std::max(direct, transfer(sink_port, sink_port, false, bytes));
    tunnel = std::max(tunnel, transfer(pport, sink_port, true, bytes));
  }
  std::printf("throughput bytes=%llu direct=%.0f MB/s tunnel=%.0f MB/s ratio=%.2f (goal >= 0.80)\n",
              static_cast<unsigned long long>(bytes), direct, tunnel, tunnel / direct);

  latencies(http_port, http_port, false, std::min(requests, 100));
  latencies(pport, http_port, true, std::min(requests, 100));
  auto d = latencies(http_port, http_port, false, requests);
  auto p = latencies(pport, http_port, true, requests);
  std::printf(
      "setup latency requests=%d direct p50=%.0f us p99=%.0f us proxied p50=%.0f us p99=%.0f us "
      "ratio p50=%.2f\n",
      requests, pct(d, 0.5), pct(d, 0.99), pct(p, 0.5), pct(p, 0.99), pct(p, 0.5) / pct(d, 0.5));
  std::fflush(stdout);
  std::_Exit(0);  // the server threads still block in accept
}

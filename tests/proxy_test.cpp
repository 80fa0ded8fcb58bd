#include "proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/logger.hpp"
#include "platform/spawn.hpp"
#include "support/cgroup_root.hpp"
#include "support/fd_limit.hpp"
#include "support/netns.hpp"
#include "support/temp_home.hpp"

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// Plain blocking sockets for clients and upstream servers, independent of the
// runtime under test. Every socket has a 10 s time limit so no test can hang.

void set_timeouts(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket to 127.0.0.1:port, or -1 with errno set.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_timeouts(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A listener on 127.0.0.1 with a port the system chooses, put in `port`;
// -1 when binding or listening fails.
int listen_loopback(int backlog, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until EOF (or error / time limit).
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads exactly n bytes (fewer on EOF or error).
std::string read_n(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// An upstream server on 127.0.0.1 that echoes every connection's bytes back
// and, once the peer ends its stream, closes. It keeps what each connection sent.
class EchoServer {
 public:
  // `address` in host order: loopback unless a test's namespace has another.
  explicit EchoServer(uint32_t address = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stopping_) return;
          // Out of descriptors for a moment (a test provokes that on purpose): try again.
          std::this_thread::sleep_for(10ms);
          continue;
        }
        set_timeouts(c);
        accepted_++;
        workers_.emplace_back([this, c] {
          std::string got;
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (!send_all(c, std::string_view(buf, static_cast<size_t>(n)))) break;
          }
          ::close(c);
          std::lock_guard l(m_);
          received_.push_back(std::move(got));
        });
      }
    });
  }
  ~EchoServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // What the finished connections sent, in the order they ended.
  std::vector<std::string> received() {
    std::lock_guard l(m_);
    return received_;
  }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::vector<std::string> received_;
};

template <typename Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

// This process's sockets on the proxy's port: its listener and the connections it has accepted.
std::vector<int> proxy_side_sockets(uint16_t port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int n = std::stoi(e.path().filename().string());
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(n, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) == port) out.push_back(n);
  }
  return out;
}

trusted::NetworkPolicy policy(bool enforce, std::vector<std::string> hosts, std::string mode = "declared") {
  trusted::NetworkPolicy p;
  p.enforce = enforce;
  p.hosts = std::move(hosts);
  p.mode = std::move(mode);
  return p;
}

proxy::ProxyHandle start_proxy(trusted::NetworkPolicy p, std::string slug = "demo-tool",
                               proxy::Limits limits = {}) {
  auto h = async::block_on(proxy::start(std::move(p), std::move(slug), limits));
  if (!h.ok()) throw std::runtime_error(h.error());
  return std::move(h).value();
}

std::string answer(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, body.size(), body);
}

// A confined tool's proxy reaches a loopback upstream only where its manifest names the address itself.
const std::vector<std::string> kLoopbackNamed = {"127.0.0.1", "localhost"};

const std::string kBadRequest = answer("400 Bad Request", "Tanvo network proxy: unsupported request");
const std::string kBadGateway = answer("502 Bad Gateway", "Tanvo network proxy: host not reachable");
std::string forbidden(std::string_view host) {
  return answer(
      "403 Forbidden",
      fmt::format("Tanvo blocked a connection to {} - this host is not on the app's network allowlist.",
                  host));
}
const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Sends `request`, ends the sending side, returns everything the proxy answered.
std::string roundtrip(uint16_t port, std::string_view request) {
  int fd = dial(port);
  if (fd < 0) return "dial failed";
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

// Log records of the proxy, captured for the tests that check them.
struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;  // "LEVEL message"
};
LogCapture& captured() {
  static auto* c = new LogCapture;  // outlives every sink that refers to it
  return *c;
}
struct ScopedLogCapture {
  ScopedLogCapture() {
    {
      std::lock_guard l(captured().m);
      captured().lines.clear();
    }
    logger::add_sink(
        [](logger::Level level, std::string_view target, std::string_view message, std::string_view) {
          if (target != "launcher_lib::proxy") return;
          std::lock_guard l(captured().m);
          captured().lines.push_back(
              fmt::format("{} {}", level == logger::Level::warn ? "WARN" : "INFO", message));
        });
  }
  ~ScopedLogCapture() {
    logger::clear_sinks();
    logger::add_stdout_sink();
  }
  std::vector<std::string> lines() {
    std::lock_guard l(captured().m);
    return captured().lines;
  }
};

// ---------------------------------------------------------------------------
// Parsing

struct ParseCase {
  std::string name;
  std::string head;
  bool ok;
  std::string host;
  uint16_t port;
  bool connect;
  std::string out_head;
};

TEST(ProxyParse, RequestTable) {
  const std::vector<ParseCase> cases = {
      {"connect with headers", "CONNECT Example.COM:443 HTTP/1.1\r\nHost: example.com:443\r\nX: y\r\n\r\n",
       true, "example.com", 443, true, ""},
      {"connect lower-case method, no port, 1.0", "connect example.com HTTP/1.0\r\n\r\n", true, "example.com",
       443, true, ""},
      {"connect ipv6", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, "::1", 8443, true, ""},
      {"get with proxy headers",
       "GET http://Example.com:8080/a/b?c=d HTTP/1.1\r\nHost: Example.com:8080\r\nProxy-Connection: "
       "keep-alive\r\n"
       "PROXY-AUTHORIZATION: Basic eDp5\r\n\r\n",
       true, "example.com", 8080, false, "GET /a/b?c=d HTTP/1.1\r\nHost: Example.com:8080\r\n\r\n"},
      {"host only gets /", "GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", true,
       "example.com", 80, false, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"query right after host", "GET http://example.com?x=1 HTTP/1.1\r\n\r\n", true, "example.com", 80,
       false, "GET /?x=1 HTTP/1.1\r\n\r\n"},
      {"scheme in capitals", "POST HTTP://example.com/p HTTP/1.1\r\n\r\n", true, "example.com", 80, false,
       "POST /p HTTP/1.1\r\n\r\n"},
      {"space before colon kept", "GET http://h/ HTTP/1.1\r\nProxy-Connection : close\r\n\r\n", true, "h", 80,
       false, "GET / HTTP/1.1\r\nProxy-Connection : close\r\n\r\n"},
      {"extra empty lines reduced", "GET http://h/ HTTP/1.1\r\n\r\n\r\n\r\n", true, "h", 80, false,
       "GET / HTTP/1.1\r\n\r\n"},
      {"replacement character kept",
       "GET http://h/ HTTP/1.1\r\nX: a\xEF\xBF\xBD"
       "b\r\n\r\n",
       true, "h", 80, false,
       "GET / HTTP/1.1\r\nX: a\xEF\xBF\xBD"
       "b\r\n\r\n"},
      {"parts after the version ignored", "GET http://h/x HTTP/1.1 extra\r\n\r\n", true, "h", 80, false,
       "GET /x HTTP/1.1\r\n\r\n"},
      {"at sign belongs to the authority", "GET http://u@h:81/ HTTP/1.1\r\n\r\n", true, "u@h", 81, false,
       "GET / HTTP/1.1\r\n\r\n"},
      {"empty head", "", false, "", 0, false, ""},
      {"origin form", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, "", 0, false, ""},
      {"https scheme", "GET https://h/ HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"bare host target", "GET h HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"two parts", "GET http://h/\r\n\r\n", false, "", 0, false, ""},
      {"version lower case", "GET http://h/ http/1.1\r\n\r\n", false, "", 0, false, ""},
      {"double space", "GET  http://h/ HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"bare LF lines", "GET http://h/ HTTP/1.1\nHost: h\n\n", false, "", 0, false, ""},
      {"connect bad port", "CONNECT h:99999 HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"connect empty host", "CONNECT :443 HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"get empty host", "GET http:///x HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto r = proxy::parse_request(c.head);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->host, c.host) << c.name;
    EXPECT_EQ(r->port, c.port) << c.name;
    EXPECT_EQ(r->connect, c.connect) << c.name;
    EXPECT_EQ(r->head, c.out_head) << c.name;
  }
}

TEST(ProxyParse, SplitHostPortTable) {
  struct Case {
    std::string in;
    std::optional<std::pair<std::string, uint16_t>> out;
  };
  using P = std::pair<std::string, uint16_t>;
  const std::vector<Case> cases = {
      {"Mixed.Example:8080", P{"mixed.example", 8080}},
      {"host", P{"host", 7}},
      {"[::1]:8443", P{"::1", 8443}},
      {"[::1]", P{"::1", 7}},
      {"[::1]x", P{"::1", 7}},
      {"::1", P{":", 1}},
      {"h:+80", P{"h", 80}},
      {"h:0", P{"h", 0}},
      {"h:65535", P{"h", 65535}},
      {"h:00080", P{"h", 80}},
      {"h:", std::nullopt},
      {"h:+", std::nullopt},
      {"h:-", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:++1", std::nullopt},
      {"h:99999", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:8a", std::nullopt},
      {":80", std::nullopt},
      {"[]", std::nullopt},
      {"[]:80", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::split_host_port(c.in, 7), c.out) << c.in;
}

// ---------------------------------------------------------------------------
// Host policy

TEST(ProxyPolicy, NormalizeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Example.COM.", "example.com"},
      {"  host..  ", "host"},
      {"\xC2\xA0\xE3\x80\x80Host\xE2\x80\x83", "host"},  // NBSP, ideographic space, em space
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},        // non-ASCII letters unchanged
      {"...", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(proxy::normalize(in), out) << in;
}

TEST(ProxyPolicy, LocalHostTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"app.localhost", true},
      {".localhost", true},
      {"::1", true},
      {"[::1]", true},
      {"[[::1]]", true},
      {"127.0.0.1", true},
      {"127.999.0.1", true},
      {"127.0.0.001", true},
      {"127.1", false},
      {"127.0.0.1.5", false},
      {"0.0.0.0", false},
      {"::ffff:127.0.0.1", false},
      {"127.0.0.1234", false},
      {"127.0.0.", false},
      {"127.a.0.1", false},
      {"mylocalhost", false},
      {"localhost.com", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& [in, local] : cases) EXPECT_EQ(proxy::is_local_host(in), local) << in;
}

TEST(ProxyPolicy, HostAllowedTable) {
  struct Case {
    std::string host;
    std::vector<std::string> patterns;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"localhost", {}, true},
      {"LOCALHOST.", {}, true},
      {"app.localhost", {}, true},
      {"::1", {}, true},
      {"[::1]", {}, true},
      {"127.0.0.1", {}, true},
      {"example.com", {}, false},
      {"", {"*"}, false},
      {" . ", {""}, false},
      {"api.example.com", {"API.Example.COM."}, true},
      {"api.example.com", {"other.com", "api.example.com"}, true},
      {"cdn.example.com", {"*.example.com"}, true},
      {"a.b.example.com", {"*.example.com"}, true},
      {"example.com", {"*.example.com"}, false},
      {"badexample.com", {"*.example.com"}, false},
      {".example.com", {"*.example.com"}, false},
      {"x.example.com", {"*"}, false},
      {"*", {"*"}, true},
      {"*example.com", {"*example.com"}, true},
      {"x.example.com", {"*example.com"}, false},
      {"Example.Com.", {"example.com"}, true},
      {"example.org", {"example.com"}, false},
      {"::ffff:127.0.0.1", {}, false},
      {"::ffff:127.0.0.1", {"::ffff:127.0.0.1"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::host_allowed(c.host, c.patterns), c.allowed) << c.host;
}

TEST(ProxyEnv, EightPairsInOrder) {
  std::string u = "http://127.0.0.1:8080";
  std::vector<std::pair<std::string, std::string>> want = {
      {"HTTP_PROXY", u},
      {"HTTPS_PROXY", u},
      {"http_proxy", u},
      {"https_proxy", u},
      {"NO_PROXY", "localhost,127.0.0.1,::1"},
      {"no_proxy", "localhost,127.0.0.1,::1"},
      {"JAVA_TOOL_OPTIONS",
       "-Dhttp.proxyHost=127.0.0.1 -Dhttp.proxyPort=8080 -Dhttps.proxyHost=127.0.0.1 -Dhttps.proxyPort=8080 "
       "-Dhttp.nonProxyHosts=localhost|127.0.0.1"},
      {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--proxy-server=http://127.0.0.1:8080"},
  };
  EXPECT_EQ(proxy::proxy_env(8080), want);
  EXPECT_EQ(proxy::proxy_env(7)[0].second, "http://127.0.0.1:7");
}

TEST(ProxyEnv, ElectronDetection) {
  namespace fs = std::filesystem;
  test_support::TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool electron;
  };
  const std::vector<Case> cases = {
      {"asar file", [](const fs::path& d) { std::ofstream(d / "resources" / "app.asar") << "x"; }, true},
      {"app folder", [](const fs::path& d) { fs::create_directory(d / "resources" / "app"); }, true},
      {"asar is a folder", [](const fs::path& d) { fs::create_directory(d / "resources" / "app.asar"); },
       false},
      {"app is a file", [](const fs::path& d) { std::ofstream(d / "resources" / "app") << "x"; }, false},
      {"asar link to file",
       [](const fs::path& d) {
         std::ofstream(d / "real.asar") << "x";
         fs::create_symlink(d / "real.asar", d / "resources" / "app.asar");
       },
       true},
      {"dangling asar link",
       [](const fs::path& d) { fs::create_symlink(d / "none", d / "resources" / "app.asar"); }, false},
      {"nothing", [](const fs::path&) {}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path d = tmp.path() / std::to_string(i++);
    fs::create_directories(d / "resources");
    c.make(d);
    EXPECT_EQ(proxy::is_electron_app(d / "tool"), c.electron) << c.name;
  }
  EXPECT_FALSE(proxy::is_electron_app("tool"));
}

// ---------------------------------------------------------------------------
// Through a real proxy

TEST(ProxyServe, AllowedHttpRequestCarriesBytesBothWays) {
  EchoServer up;
  auto h = start_proxy(policy(true, kLoopbackNamed));
  std::string req = fmt::format(
      "GET http://127.0.0.1:{0}/path?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic eDp5\r\nContent-Length: 4\r\n\r\nBODY",
      up.port());
  std::string want_upstream =
      fmt::format("GET /path?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 4\r\n\r\nBODY", up.port());
  // The echo server answers what it got, so the client sees what went upstream.
  EXPECT_EQ(roundtrip(h.port, req), want_upstream);
  ASSERT_TRUE(wait_until([&] { return up.received().size() == 1; }));
  EXPECT_EQ(up.received()[0], want_upstream);
  auto a = h.attempts->snapshot();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].host, "127.0.0.1");
  EXPECT_EQ(a[0].port, up.port());
  EXPECT_FALSE(a[0].blocked);
}

TEST(ProxyServe, ConnectTunnelCarriesBytesBothWays) {
  EchoServer up;
  auto h = start_proxy(policy(true, kLoopbackNamed));
  int fd = dial(h.port);
  ASSERT_GE(fd, 0);
  // Bytes sent right behind the CONNECT head go upstream after the 200 line.
  ASSERT_TRUE(send_all(fd, fmt::format("CONNECT localhost:{} HTTP/1.1\r\nHost: x\r\n\r\nEARLY", up.port())));
  EXPECT_EQ(read_n(fd, kEstablished.size()), kEstablished);
  EXPECT_EQ(read_n(fd, 5), "EARLY");
  // A larger stream both ways, checked byte for byte.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  std::thread writer([&] {
    send_all(fd, big);
    ::shutdown(fd, SHUT_WR);
  });
  std::string back = read_all(fd);
  writer.join();
  ::close(fd);
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
  ASSERT_TRUE(wait_until([&] { return up.received().size() == 1; }));
  EXPECT_TRUE(up.received()[0] == "EARLY" + big);
  auto a = h.attempts->snapshot();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].host, "localhost");
  EXPECT_FALSE(a[0].blocked);
}

TEST(ProxyServe, BlockedHostGetsForbiddenAndIsRecorded) {
  ScopedLogCapture logs;
  EchoServer up;
  auto h = start_proxy(policy(true, {"*.allowed.example"}), "demo-tool");
  EXPECT_EQ(roundtrip(h.port, "CONNECT Blocked.Example:443 HTTP/1.1\r\n\r\n"), forbidden("blocked.example"));
  EXPECT_EQ(roundtrip(h.port, "GET http://blocked.example/x HTTP/1.1\r\nHost: blocked.example\r\n\r\n"),
            answer("403 Forbidden",
                   "Tanvo blocked a connection to blocked.example - this host is not on the app's network "
                   "allowlist."));
  EXPECT_EQ(roundtrip(h.port, "CONNECT blocked.example:8443 HTTP/1.1\r\n\r\n"), forbidden("blocked.example"));
  // For a confined tool a local host is no exception: refused unless its manifest names it.
  EXPECT_EQ(roundtrip(h.port, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nhi", up.port())),
            forbidden("127.0.0.1"));
  // A listed IP literal that is not local connects normally.
  auto h2 = start_proxy(policy(true, {"::ffff:127.0.0.1"}), "demo-tool");
  EXPECT_EQ(roundtrip(h2.port, fmt::format("CONNECT [::ffff:127.0.0.1]:{} HTTP/1.1\r\n\r\nyo", up.port())),
            kEstablished + "yo");

  auto a = h.attempts->snapshot();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].host, "blocked.example");
  EXPECT_EQ(a[0].port, 443);
  EXPECT_TRUE(a[0].blocked);
  EXPECT_EQ(a[1].port, 80);
  EXPECT_TRUE(a[1].blocked);
  EXPECT_EQ(a[2].port, 8443);
  EXPECT_TRUE(a[2].blocked);
  EXPECT_EQ(a[3].host, "127.0.0.1");
  EXPECT_TRUE(a[3].blocked);
  EXPECT_EQ(up.accepted(), 1);  // only the request for the listed address reached upstream

  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARN proxy blocked tool=demo-tool host=blocked.example:443",
                              "WARN proxy blocked tool=demo-tool host=blocked.example:80",
                              "WARN proxy blocked tool=demo-tool host=blocked.example:8443",
                              fmt::format("WARN proxy blocked tool=demo-tool host=127.0.0.1:{}", up.port()),
                          }));
}

// A client of the tool's own that sends no complete head in time is dropped,
// and a proxy serves at most its cap of connections at once: one more is
// closed at once, and served again once a slot is free.
TEST(ProxyServe, HeadDeadlineAndConnectionCap) {
  EchoServer up;
  auto h = start_proxy(policy(true, kLoopbackNamed), "demo-tool",
                       proxy::Limits{std::chrono::milliseconds(300), 2});
  int idle = dial(h.port);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(send_all(idle, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n"));  // never ends its head
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(idle), "");
  auto held_for = std::chrono::steady_clock::now() - started;
  EXPECT_GE(held_for, 250ms);
  EXPECT_LT(held_for, 5s);
  ::close(idle);

  auto h2 =
      start_proxy(policy(true, kLoopbackNamed), "demo-tool", proxy::Limits{std::chrono::seconds(30), 2});
  int a = dial(h2.port), b = dial(h2.port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(wait_until([&] { return roundtrip(h2.port, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n").empty(); }))
      << "a third connection is closed at once";
  ::close(a);
  EXPECT_TRUE(wait_until([&] {
    return roundtrip(h2.port, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nok", up.port())) ==
           kEstablished + "ok";
  })) << "served again once a slot is free";
  ::close(b);
}

TEST(ProxyServe, RepeatedRefusalLogsAgainAtInfo) {
  ScopedLogCapture logs;
  auto h = start_proxy(policy(true, {}), "t1");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(roundtrip(h.port, "CONNECT far.example:443 HTTP/1.1\r\n\r\n"), forbidden("far.example"));
  auto a = h.attempts->snapshot();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].blocked && a[1].blocked);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"WARN proxy blocked tool=t1 host=far.example:443",
                                      "INFO proxy blocked again tool=t1 host=far.example:443"}));
}

TEST(ProxyServe, WithoutEnforcementNothingIsBlockedButAllIsRecorded) {
  struct Case {
    std::string name;
    trusted::NetworkPolicy p;
  };
  const std::vector<Case> cases = {
      {"enforce off", policy(false, {})},
      {"enforce off, other mode", policy(false, {"x.example"}, "declared")},
      {"user chosen", policy(true, {}, "user_chosen")},
  };
  for (const auto& c : cases) {
    ScopedLogCapture logs;
    EchoServer up;
    auto h = start_proxy(c.p, "free");
    // Not local, not listed, yet reachable on loopback: it must go through.
    EXPECT_EQ(roundtrip(h.port, fmt::format("CONNECT [::ffff:127.0.0.1]:{} HTTP/1.1\r\n\r\nping", up.port())),
              kEstablished + "ping")
        << c.name;
    // Not resolvable: recorded, not blocked, answered 502.
    EXPECT_EQ(roundtrip(h.port, "CONNECT no..such:443 HTTP/1.1\r\n\r\n"), kBadGateway) << c.name;
    auto a = h.attempts->snapshot();
    ASSERT_EQ(a.size(), 2u) << c.name;
    EXPECT_FALSE(a[0].blocked || a[1].blocked) << c.name;
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  fmt::format("INFO proxy undeclared tool=free host=::ffff:127.0.0.1:{}", up.port()),
                  "INFO proxy undeclared tool=free host=no..such:443"}))
        << c.name;
  }
}

TEST(ProxyServe, BadRequestsAndEarlyCloses) {
  auto h = start_proxy(policy(true, kLoopbackNamed));
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"origin form", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
      {"https url", "GET https://x/ HTTP/1.1\r\n\r\n", kBadRequest},
      {"bad port", "CONNECT x:70000 HTTP/1.1\r\n\r\n", kBadRequest},
      {"too long without end", std::string(16385, 'a'), kBadRequest},
      {"closed at once", "", ""},
      {"closed mid-head", "CONNECT x:1 HTTP/1.1\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(h.port, c.request), c.answer) << c.name;
  // A port that was just free: nobody listens there.
  uint16_t dead;
  {
    EchoServer tmp;
    dead = tmp.port();
  }
  EXPECT_EQ(roundtrip(h.port, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", dead)), kBadGateway);
  // Only the request that reached the decision left a record.
  auto a = h.attempts->snapshot();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].port, dead);
}

TEST(ProxyServe, UpstreamThatNeverAnswersGetsBadGatewayAfterTheTimeLimit) {
  // A listener whose accept queue is full drops further connection attempts
  // unanswered, like a host that drops packets.
  uint16_t port = 0;
  int lfd = listen_loopback(0, port);
  ASSERT_GE(lfd, 0);
  int filler = dial(port);
  ASSERT_GE(filler, 0);

  auto h = start_proxy(policy(true, kLoopbackNamed));
  int fd = dial(h.port);
  ASSERT_GE(fd, 0);
  timeval tv{25, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto t0 = std::chrono::steady_clock::now();
  send_all(fd, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", port));
  EXPECT_EQ(read_all(fd), kBadGateway);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 14500ms);
  EXPECT_LE(took, 20s);
  ::close(fd);
  ::close(filler);
  ::close(lfd);
  auto at = h.attempts->snapshot();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_FALSE(at[0].blocked);
}

TEST(ProxyServe, HeadSplitAcrossReadsAndLongHeadWithinLimit) {
  EchoServer up;
  auto h = start_proxy(policy(true, kLoopbackNamed));
  {
    // The terminator split between two writes (and so two reads).
    int fd = dial(h.port);
    ASSERT_GE(fd, 0);
    send_all(fd, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r", up.port()));
    std::this_thread::sleep_for(100ms);
    send_all(fd, "\nafter");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), kEstablished + "after");
    ::close(fd);
  }
  {
    // 16384 bytes without an end are still read on; the end arrives within the next read.
    std::string req = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nX: ", up.port());
    req += std::string(16384 - req.size(), 'x');
    int fd = dial(h.port);
    ASSERT_GE(fd, 0);
    send_all(fd, req);
    std::this_thread::sleep_for(100ms);
    send_all(fd, "\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), kEstablished);
    ::close(fd);
  }
}

TEST(ProxyServe, KeptAliveConnectionIsAPlainTunnelAfterTheFirstRequest) {
  EchoServer up;
  auto h = start_proxy(policy(true, kLoopbackNamed));
  int fd = dial(h.port);
  ASSERT_GE(fd, 0);
  std::string first = fmt::format("GET http://127.0.0.1:{}/one HTTP/1.1\r\nHost: a\r\n\r\n", up.port());
  std::string second = "GET http://blocked.example/two HTTP/1.1\r\nProxy-Connection: x\r\n\r\n";
  send_all(fd, first);
  std::string want1 = "GET /one HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(read_n(fd, want1.size()), want1);
  send_all(fd, second);
  EXPECT_EQ(read_n(fd, second.size()), second);  // unchanged, same upstream
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  EXPECT_EQ(h.attempts->snapshot().size(), 1u);
  EXPECT_EQ(up.accepted(), 1);
}

TEST(ProxyServe, ResetByUpstreamEndsTheWholeTunnelAtOnce) {
  // An upstream that reads one byte and then resets its connection.
  uint16_t port = 0;
  int lfd = listen_loopback(4, port);
  ASSERT_GE(lfd, 0);
  std::thread server([lfd] {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    set_timeouts(c);
    char b;
    ::recv(c, &b, 1, 0);
    linger lg{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c);  // sends a reset
  });

  auto h = start_proxy(policy(true, kLoopbackNamed));
  int fd = dial(h.port);
  ASSERT_GE(fd, 0);
  send_all(fd, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nx", port));
  // The client keeps its sending side open: only the error can end the client's direction.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(fd), kEstablished);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ::close(fd);
  server.join();
  ::close(lfd);
}

TEST(ProxyServe, DroppingTheHandleStopsAcceptingWhileATunnelRunsOn) {
  EchoServer up;
  auto h = std::make_unique<proxy::ProxyHandle>(start_proxy(policy(true, kLoopbackNamed)));
  uint16_t port = h->port;
  auto attempts = h->attempts;
  int fd = dial(port);
  ASSERT_GE(fd, 0);
  send_all(fd, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", up.port()));
  EXPECT_EQ(read_n(fd, kEstablished.size()), kEstablished);
  // A second client already accepted but still without its head: one connected
  // but still in the listen queue would go with the listener.
  int waiting = dial(port);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(wait_until([&] { return proxy_side_sockets(port).size() == 3; }))
      << "the proxy never accepted the second client";

  h.reset();
  ASSERT_TRUE(wait_until([&] {
    int probe = dial(port);
    if (probe >= 0) {
      ::close(probe);
      return false;
    }
    return errno == ECONNREFUSED;
  }));
  // The open tunnel still carries bytes both ways.
  send_all(fd, "still here");
  EXPECT_EQ(read_n(fd, 10), "still here");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  // The connection accepted before the stop is still served.
  send_all(waiting, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nlate", up.port()));
  ::shutdown(waiting, SHUT_WR);
  EXPECT_EQ(read_all(waiting), kEstablished + "late");
  ::close(waiting);
  EXPECT_EQ(attempts->snapshot().size(), 2u);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(ProxyServe, FailingAcceptPausesInsteadOfSpinningAndRecovers) {
  EchoServer up;
  auto h = start_proxy(policy(true, kLoopbackNamed));
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  set_timeouts(client);

  // Run out of descriptors: a limit just above the highest open one, every lower slot filled.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(h.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // The connection waits in the accept queue while every accept fails.
  double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(600ms);
  double used = cpu_seconds() - cpu0;

  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(connected);
  EXPECT_LT(used, 0.2) << "accept loop spun";

  // Once descriptors are free again, the waiting connection is served.
  send_all(client, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nback", up.port()));
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(read_all(client), kEstablished + "back");
  ::close(client);
}

// Voluntary context switches so far of this process's thread `tid`, from its status file.
long thread_switches(long tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/status", tid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return 0;
}

// A request is served where its sockets' wake-ups are seen: the proxy hands
// no step of a connection from one thread to another. Counted as the
// process's thread switches less those of the client and the upstream
// threads: a proxy thread waits for the head, the upstream's connection and
// answer and the ends of both streams, a few times a request at most; a
// hand-over between threads at each step costs about twenty.
TEST(ProxyServe, ARequestCostsOnlyTheWaitsOfTheThreadThatServesIt) {
  uint16_t port = 0;
  int lfd = listen_loopback(64, port);
  ASSERT_GE(lfd, 0);
  // One small answer per connection, one connection at a time, on one thread.
  std::promise<long> upstream_tid;
  std::thread upstream([lfd, &upstream_tid] {
    upstream_tid.set_value(::syscall(SYS_gettid));
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      set_timeouts(c);
      std::string got;
      char buf[4096];
      ssize_t n;
      while (got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ::close(c);
    }
  });
  const long upstream_id = upstream_tid.get_future().get(), self = ::syscall(SYS_gettid);
  auto h = start_proxy(policy(true, kLoopbackNamed));
  const std::string req = fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", port);
  auto requests = [&](int count) {
    for (int i = 0; i < count; ++i) {
      int fd = dial(h.port);
      if (fd < 0 || !send_all(fd, req)) return false;
      std::string got;
      char buf[4096];
      ssize_t n;
      while (got.find("\r\n\r\nok") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (got.find("\r\n\r\nok") == std::string::npos) return false;
    }
    return true;
  };
  ASSERT_TRUE(requests(20));  // everything the proxy makes once is made
  constexpr int kRequests = 200;
  rusage p0{};
  getrusage(RUSAGE_SELF, &p0);
  const long c0 = thread_switches(self), u0 = thread_switches(upstream_id);
  ASSERT_TRUE(requests(kRequests));
  rusage p1{};
  getrusage(RUSAGE_SELF, &p1);
  const long proxy_side =
      (p1.ru_nvcsw - p0.ru_nvcsw) - (thread_switches(self) - c0) - (thread_switches(upstream_id) - u0);
  EXPECT_LT(static_cast<double>(proxy_side) / kRequests, 8.0) << proxy_side << " thread switches";
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  upstream.join();
}

TEST(ProxyServe, ProxySocketsAreCloseOnExec) {
  auto h = start_proxy(policy(true, kLoopbackNamed));
  int fd = dial(h.port);
  ASSERT_GE(fd, 0);
  // Every socket this process holds for the proxy (the listener and, once the
  // proxy has taken it, the accepted connection) is close-on-exec.
  ASSERT_TRUE(wait_until([&] { return proxy_side_sockets(h.port).size() == 2; }))
      << "the proxy never accepted the connection";
  for (int n : proxy_side_sockets(h.port)) EXPECT_TRUE(::fcntl(n, F_GETFD) & FD_CLOEXEC) << n;
  ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// Name resolution against a resolver this test controls: the checks below run
// again inside a private mount and network namespace whose /etc/hosts maps
// x.localhost to a non-loopback address of its own and whose /etc/resolv.conf
// names a DNS server on 127.0.0.1 that never answers "slow.test".

namespace {

constexpr uint32_t kElsewhere = 0x0AC80001;  // 10.200.0.1, an address of the namespace's loopback device

bool in_prepared_namespace() {
  const char* v = std::getenv("TANVO_PROXY_TEST_NAMESPACE");
  return v && std::string_view(v) == "1";
}

}  // namespace

TEST(ProxyNamespace, ResolutionChecksRunInAPrivateNamespace) {
  if (in_prepared_namespace()) GTEST_SKIP() << "this is the run inside";
  if (geteuid() != 0) GTEST_SKIP() << "private mount and network namespaces need root";
  test_support::TempDir dir;
  {
    std::ofstream(dir.path() / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
    std::ofstream(dir.path() / "hosts") << "127.0.0.1 localhost\n10.200.0.1 x.localhost\n";
  }
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::string script =
      "set -e; mount --make-rprivate /; mount --bind \"$1/resolv.conf\" /etc/resolv.conf; "
      "mount --bind \"$1/hosts\" /etc/hosts; ip link set lo up; ip addr add 10.200.0.1/32 dev lo; "
      "TANVO_PROXY_TEST_NAMESPACE=1 exec \"$2\" --gtest_filter='ProxyInNamespace.*' > \"$1/out.txt\" 2>&1";
  std::string error;
  bool ok = test_support::run_ok(
      {"unshare", "-m", "-n", "/bin/sh", "-c", script, "sh", dir.path().string(), self.string()}, &error);
  std::ifstream in(dir.path() / "out.txt");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(ok) << error << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests."), std::string::npos) << out;
}

// Lookups run side by side: a name whose server never answers does not hold up another.
TEST(ProxyInNamespace, OneSlowLookupDoesNotHoldUpOthers) {
  if (!in_prepared_namespace()) GTEST_SKIP() << "runs inside the namespace the test above makes";
  auto zone = test_support::dns_zone({{"fast.test", {"10.200.0.1"}}});
  test_support::DnsServer dns("127.0.0.1", [zone](const std::vector<uint8_t>& q) {
    if (test_support::dns_question(q).first == "slow.test") return std::vector<test_support::DnsReply>{};
    return zone(q);
  });
  ASSERT_TRUE(dns.ok());
  auto slow = std::async(std::launch::async, [] { return async::block_on(async::resolve("slow.test", 80)); });
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  auto fast = async::block_on(async::resolve("fast.test", 80));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(fast.ok()) << fast.error();
  ASSERT_FALSE(fast->empty());
  EXPECT_EQ(fast->front().address().to_string(), "10.200.0.1");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout)
      << "the slow lookup was meant to be still waiting";
  auto late = slow.get();
  EXPECT_FALSE(late.ok());
}

// Under an enforced policy a local-looking name is no exception: refused when
// not listed, and when listed refused still, for its address lies in a
// special-purpose range; without enforcement it is reached.
TEST(ProxyInNamespace, LocalLookingNameThatResolvesElsewhere) {
  if (!in_prepared_namespace()) GTEST_SKIP() << "runs inside the namespace the test above makes";
  struct Case {
    std::string name;
    trusted::NetworkPolicy policy;
    bool reached;
  } cases[] = {
      {"enforced, not listed", policy(true, {}), false},
      {"enforced and listed, at a private address", policy(true, {"x.localhost"}), false},
      {"not enforced", policy(false, {}), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer elsewhere(kElsewhere);
    auto h = start_proxy(c.policy);
    int fd = dial(h.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        send_all(fd, fmt::format("CONNECT x.localhost:{} HTTP/1.1\r\nHost: x\r\n\r\n", elsewhere.port())));
    if (c.reached) {
      EXPECT_EQ(read_n(fd, kEstablished.size()), kEstablished);
      EXPECT_TRUE(wait_until([&] { return elsewhere.accepted() == 1; }));
    } else {
      EXPECT_EQ(read_all(fd), forbidden("x.localhost"));
      EXPECT_EQ(elsewhere.accepted(), 0);
    }
    ::close(fd);
    auto a = h.attempts->snapshot();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].host, "x.localhost");
    EXPECT_EQ(a[0].blocked, !c.reached);
  }
}

// Another local user opens 1,500 idle connections to a tool's proxy, more
// than the descriptors a desktop session gives the launcher: each is closed at
// its acceptance, before anything of it is read, and the tool's own request
// is still answered within 2 s.
TEST(ProxyInNamespace, AnotherUsersIdleConnectionsAreClosedAtOnce) {
  if (!in_prepared_namespace()) GTEST_SKIP() << "runs inside the namespace the test above makes";
  test_support::SessionFdLimit session;
  ASSERT_TRUE(session.ok());
  EchoServer up;
  auto h = start_proxy(policy(true, kLoopbackNamed));
  constexpr int kIdle = 1500;
  static int held[kIdle];  // no allocation after the fork
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const uint16_t port = h.port;
  pid_t outsider = ::fork();
  ASSERT_GE(outsider, 0);
  if (outsider == 0) {
    rlimit many{4096, 4096};
    if (::setrlimit(RLIMIT_NOFILE, &many) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0)
      _exit(2);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kIdle; ++i) {
      held[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (held[i] < 0 || ::connect(held[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    }
    (void)!::write(ready[1], "1", 1);
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the outsider could not open its connections";
  ::close(ready[0]);
  auto started = std::chrono::steady_clock::now();
  std::string got = roundtrip(h.port, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nmine", up.port()));
  auto took = std::chrono::steady_clock::now() - started;
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
  EXPECT_EQ(got, kEstablished + "mine");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(h.attempts->snapshot().size(), 1u) << "nothing of the outsider's was read";
}

// ---------------------------------------------------------------------------
// Clients by cgroup, in namespaces the test makes: the test program runs itself
// again under `unshare -C -m -n`, so the proxy's runtime starts inside the new
// network namespace, and the cgroups it makes lie in a root of the run's own
// below its own cgroup (seen through a private cgroup2 mount), never elsewhere
// on the machine.

namespace {

// In a forked child of the inner run: joins the cgroup whose cgroup.procs is
// `procs`, sends an unparsable head to the proxy and writes its answer to `out`.
// Only system calls after the fork (the parent has threads).
void client_in_cgroup(const char* procs, uint16_t port, int out) {
  int c = ::open(procs, O_WRONLY | O_CLOEXEC);
  if (c < 0 || ::write(c, "0", 1) != 1) _exit(2);
  ::close(c);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(3);
  const char req[] = "hello\r\n\r\n";
  if (::write(fd, req, sizeof(req) - 1) != sizeof(req) - 1) _exit(4);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0)
    if (::write(out, buf, static_cast<size_t>(n)) != n) _exit(5);
  _exit(0);
}

std::string answer_from_cgroup(const std::filesystem::path& cgroup, uint16_t port) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  std::string procs = (cgroup / "cgroup.procs").string();
  pid_t pid = ::fork();
  if (pid == 0) client_in_cgroup(procs.c_str(), port, p[1]);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("client failed ({})", status);
  return out;
}

}  // namespace

TEST(ProxyCgroup, ServesOnlyClientsOfTheToolsConfinement) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  test_support::TempDir dir;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  spawn::Options o;
  o.argv = {"unshare",       "-C",      "-m", "-n",
            "--propagation", "private", self, "--gtest_filter=ProxyCgroupInner.InNamespaces"};
  o.search_path = true;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                   "PROXY_CGROUP_DIR=" + dir.path().string()};
  auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  EXPECT_EQ(r->status.code.value_or(-1), 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

// The inner half of the test above; skipped when run on its own.
TEST(ProxyCgroupInner, InNamespaces) {
  const char* dir = std::getenv("PROXY_CGROUP_DIR");
  if (!dir) GTEST_SKIP() << "run by ProxyCgroup.ServesOnlyClientsOfTheToolsConfinement";
  namespace fs = std::filesystem;
  ASSERT_TRUE(test_support::run_ok({"ip", "link", "set", "lo", "up"}));
  const fs::path mnt = fs::path(dir) / "cgroup";
  fs::create_directories(mnt);
  ASSERT_EQ(::mount("none", mnt.c_str(), "cgroup2", 0, nullptr), 0) << std::strerror(errno);
  test_support::CgroupRunRoot root(mnt);
  ASSERT_TRUE(root.ok()) << root.error();
  const fs::path tool = root.path() / "tool", other = root.path() / "other";
  fs::create_directory(tool);
  fs::create_directory(other);
  struct stat st {};
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);

  ScopedLogCapture logs;
  const std::string refused;  // closed before anything is read: no answer at all
  {
    auto h = start_proxy(policy(true, {"example.com"}));
    // Not confined: every local client is served, as the tool's processes reach any host directly anyway.
    EXPECT_EQ(answer_from_cgroup(other, h.port), kBadRequest);
    h.serve_only_cgroup(st.st_ino);
    struct Case {
      const char* what;
      fs::path cgroup;
      std::string answer;
    } cases[] = {
        {"the tool's confinement", tool, kBadRequest},
        {"another cgroup", other, refused},
        {"another cgroup again", other, refused},
        {"the tool's confinement again", tool, kBadRequest},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_from_cgroup(c.cgroup, h.port), c.answer) << c.what;
  }
  int refusals = 0;
  for (const auto& l : logs.lines())
    if (l == "WARN proxy refused a client that is not its app's tool=demo-tool") ++refusals;
  EXPECT_EQ(refusals, 1) << "logged once";
}

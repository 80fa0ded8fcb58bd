/*
 * Tests the sign-in listener, first its pure helpers for the request line, page, link and answer,
 * then the whole listener over real loopback sockets. A socket scenario starts a listener through
 * async::block_on, plays the browser with exchange, and reads what the hooks stored in a Seen. The
 * ports are shared state: a later scenario needs those that an earlier one gave back, which is why
 * the ends of listeners are polled for with wait_for.
 */
#include "oauth_loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The listener's ports are fixed. As root, each run of this program gets a
// network namespace of its own (made before any thread starts), so parallel
// runs from other build trees cannot hold the ports.
const bool own_network = [] {
  // unshare moves only the calling thread, and threads started later inherit its namespace; that
  // is why this runs during static initialization.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up =
      ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  close(fd);
  return up;
}();

// An empty query and nullopt differ: "GET /callback" is a callback without parameters, while
// nullopt means the request is no callback at all. The method is case-sensitive and the path must
// match exactly, but a missing HTTP version is accepted.
TEST(OauthLoopback, CallbackQueryTable) {
  struct Case {
    const char* line;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1", "code=abc&state=xyz"},
      {"GET /callback?error=access_denied HTTP/1.1", "error=access_denied"},
      {"GET /callback HTTP/1.1", ""},
      {"GET /callback?code=a", "code=a"},
      {"GET\t /callback?code=a HTTP/1.1", "code=a"},
      {"GET\u00a0/callback?x=1 HTTP/1.1", "x=1"},
      {"GET /favicon.ico HTTP/1.1", std::nullopt},
      {"POST /callback?code=a HTTP/1.1", std::nullopt},
      {"get /callback?code=a HTTP/1.1", std::nullopt},
      {"GET /callback/?code=a HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth_loopback::callback_query(c.line), c.query) << c.line;
}

// Only a parameter named exactly code counts as signed in: "code=" does even with an empty value,
// "codex=1" does not. The link carries the query on without decoding it, so %20 stays %20, and
// drops the "?" when the query is empty.
TEST(OauthLoopback, PagesAndLinks) {
  struct Case {
    const char* query;
    bool signed_in;
  };
  for (auto c :
       {Case{"code=", true}, Case{"state=1&code=2", true}, Case{"codex=1", false}, Case{"", false}}) {
    std::string page = oauth_loopback::callback_page(c.query);
    EXPECT_EQ(page.find("You are signed in") != std::string::npos, c.signed_in) << c.query;
    EXPECT_EQ(page.find("Please return to the Tanvo Launcher and try again.") != std::string::npos,
              !c.signed_in);
  }
  EXPECT_EQ(oauth_loopback::callback_link(""), "tanvo://auth/callback");
  EXPECT_EQ(oauth_loopback::callback_link("code=a%20b"), "tanvo://auth/callback?code=a%20b");
  EXPECT_EQ(oauth_loopback::http_answer("404 Not Found", ""),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
}

int connect_to(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` (nothing when empty) and reads the whole answer.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  // No HTTP answer can equal this marker, so callers compare with it to learn that the port no
  // longer accepts connections.
  if (fd < 0) return "<refused>";
  if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Ends when the peer closes or the read fails. It relies on the listener closing each connection
  // after its answer; a connection kept open would block here.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  close(fd);
  return out;
}

int bind_port(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // the listener's closed connections may still be in TIME_WAIT
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR does not let two sockets listen on one port, so this still fails while a listener
  // holds it. On success the caller owns the descriptor, and the port stays taken until it is
  // closed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Written by the hooks while the test thread reads it, hence the mutex and the atomic. The hooks
// hold a reference, so a Seen must outlive the calls of its listener.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> shown{0};
};

oauth_loopback::Hooks hooks_for(Seen& seen) {
  return {[&seen](std::string link) {
            std::lock_guard lock(seen.mu);
            seen.events.push_back(std::move(link));
          },
          [&seen] { ++seen.shown; }};
}

// Polls for about two seconds (200 times 10 ms). The condition is evaluated once more after it
// first holds, so it must stay true when repeated.
bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// The listener's ports are fixed, so every scenario that binds them runs in
// this one test, one after another.
TEST(OauthLoopback, ServesOnTheFixedPorts) {
  oauth_loopback::Options fast;
  fast.read_limit = 300ms;

  {
    SCOPED_TRACE("404s keep serving, the callback ends it");
    Seen seen;
    auto port = async::block_on(oauth_loopback::start_oauth_listener(hooks_for(seen), fast));
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(*port, 47823);
    EXPECT_EQ(exchange(*port, "GET /favicon.ico HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found\r\n", 0),
              0u);
    // A client that sends nothing is answered only when the 300 ms read limit runs out; 250 ms
    // leaves room for timer differences.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(*port, "").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << "silent client";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    {
      // A client that goes away before the answer must not end the process.
      int fd = connect_to(*port);
      std::string req = "GET /nothing HTTP/1.1\r\n\r\n";
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      close(fd);
    }
    std::string answer = exchange(*port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(answer.find("<h1 style=\"font-size:22px;margin:0 0 8px\">You are signed in</h1>"),
              std::string::npos);
    // The link is read only after shown reaches 1, which relies on the link hook running before
    // the show hook.
    ASSERT_TRUE(wait_for([&] { return seen.shown.load() == 1; }));
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.events, std::vector<std::string>{"tanvo://auth/callback?code=abc&state=xyz"});
    EXPECT_TRUE(wait_for([&] { return exchange(47823, "GET / HTTP/1.1\r\n\r\n") == "<refused>"; }));
  }
  {
    SCOPED_TRACE("taken ports move to the next; all taken fails");
    Seen seen;
    int a = bind_port(47823);
    ASSERT_GE(a, 0);
    auto port = async::block_on(oauth_loopback::start_oauth_listener(hooks_for(seen), fast));
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(*port, 47824);
    // With 47823 and 47825 held here, the restart can succeed only by getting 47824 back.
    int b = bind_port(47825);
    ASSERT_GE(b, 0);
    // The new call ends the listener on 47824 and waits for its port, so it always gets it back.
    auto again = async::block_on(oauth_loopback::start_oauth_listener(hooks_for(seen), fast));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, 47824);
    EXPECT_NE(exchange(47824, "GET /callback HTTP/1.1\r\n\r\n").find("Sign-in did not complete"),
              std::string::npos);
    // Both starts share this Seen, so a count of exactly 1 also shows that the replaced listener
    // did not report a callback.
    ASSERT_TRUE(wait_for([&] { return seen.shown.load() == 1; }));
    {
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.events, std::vector<std::string>{"tanvo://auth/callback"});
    }
    // The callback ended that listener; once its port is free, take it.
    int c = -1;
    // The c >= 0 test keeps the extra evaluation in wait_for from binding again, which would fail
    // against our own socket and overwrite c with -1.
    wait_for([&] { return c >= 0 || (c = bind_port(47824)) >= 0; });
    ASSERT_GE(c, 0);
    auto none = async::block_on(oauth_loopback::start_oauth_listener(hooks_for(seen), fast));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "all sign-in ports are in use");
    close(a);
    close(b);
    close(c);
  }
  {
    SCOPED_TRACE("a second start ends the first listener");
    Seen first, second;
    auto p1 = async::block_on(oauth_loopback::start_oauth_listener(hooks_for(first), fast));
    ASSERT_TRUE(p1.ok());
    auto p2 = async::block_on(oauth_loopback::start_oauth_listener(hooks_for(second), fast));
    ASSERT_TRUE(p2.ok());
    std::string answer = exchange(*p2, "GET /callback?code=z HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("You are signed in"), std::string::npos);
    ASSERT_TRUE(wait_for([&] { return second.shown.load() == 1; }));
    // With equal ports the first listener must already have let go of its port for the second to
    // bind it, so there is nothing more to poll.
    if (*p1 != *p2) EXPECT_TRUE(wait_for([&] { return exchange(*p1, "") == "<refused>"; }));
    EXPECT_EQ(first.shown.load(), 0);
  }
  {
    SCOPED_TRACE("the deadline ends a listener without an event");
    Seen seen;
    // Copies fast, so a silent poll that reaches the listener before its deadline still waits at
    // most for the short read limit.
    oauth_loopback::Options short_life = fast;
    short_life.deadline = 200ms;
    auto port = async::block_on(oauth_loopback::start_oauth_listener(hooks_for(seen), short_life));
    ASSERT_TRUE(port.ok());
    EXPECT_TRUE(wait_for([&] { return exchange(*port, "") == "<refused>"; }));
    EXPECT_EQ(seen.shown.load(), 0);
  }
}

}  // namespace

// The service's socket: listen numbers and socket activation, its own
// listener, and the connection handling over real sockets.
#include "service/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/utf8.hpp"
#include "service/dispatch.hpp"
#include "support/service_config.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(NetguardServer, ListenNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"1", 1u},   {"+1", 1u},         {"0", 0u},     {"4294967295", 4294967295u},
      {"007", 7u}, {"4294967296", {}}, {"-1", {}},    {"++1", {}},
      {"+", {}},   {"", {}},           {" 1", {}},    {"1 ", {}},
      {"1a", {}},  {"0x10", {}},       {nullptr, {}}, {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    EXPECT_EQ(server::parse_listen_number(c.text), c.value);
  }
}

TEST(NetguardServer, SocketActivation) {
  struct Case {
    const char* pid;
    const char* fds;
    bool activated;
  };
  const Case cases[] = {
      {"4242", "1", true},      {"+4242", "1", true},  {"4242", "+2", true},
      {"4243", "1", false},     {"4242", "0", false},  {nullptr, "1", false},
      {"4242", nullptr, false}, {"-4242", "1", false}, {"4242", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.pid ? c.pid : "-", c.fds ? c.fds : "-"));
    EXPECT_EQ(server::socket_activated(c.pid, c.fds, 4242), c.activated);
  }
}

TEST(NetguardServer, OwnSocketReplacesStaleFileWithMode0666) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  test_support::write_file(c.socket_path, "stale");
  mode_t old = umask(077);
  auto fd = server::open_listener(c, false);
  umask(old);
  ASSERT_TRUE(fd.ok()) << fd.error();
  struct stat st {};
  ASSERT_EQ(stat(c.socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_NE(fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  close(*fd);

  c.socket_path = dir.path() / "no-such-folder" / "guard.sock";
  auto bad = server::open_listener(c, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "socket: No such file or directory");
}

// A request line is checked and trimmed with these before it is decoded.
TEST(NetguardServer, TrimAndSplitUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim(" \t\n{\"op\":\"ping\"}\r\n"), "{\"op\":\"ping\"}");
  EXPECT_EQ(utf8::trim("\u00a0\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(utf8::trim("\u00e9"), "\u00e9");
  EXPECT_EQ(utf8::trim("   "), "");
  auto words = utf8::split_space("  tanvo-launcher\u00a01.2.3-1 extra\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "tanvo-launcher");
  EXPECT_EQ(words[1], "1.2.3-1");
  EXPECT_TRUE(utf8::is_valid("\u00e9\U0001F600"));
  EXPECT_FALSE(utf8::is_valid("\xc3"));
  EXPECT_FALSE(utf8::is_valid("\xc0\xaf"));
  EXPECT_FALSE(utf8::is_valid("\xed\xa0\x80"));
}

namespace {

struct Answered {
  std::string reply;
  std::optional<std::string> seen_line;
  server::Peer peer;
};

// Serves one connection in process: the client side sends `request` (in
// pieces `gap` apart when `gap` is set) and reads until the close.
Answered serve_one(const service_config::Config& config, const std::string& request,
                   std::optional<std::chrono::milliseconds> gap = std::nullopt) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Answered out;
  std::thread client([&] {
    for (size_t i = 0; i < request.size(); ++i) {
      if (gap) std::this_thread::sleep_for(*gap);
      size_t n = gap ? 1 : request.size();
      if (send(sv[1], request.data() + i, n, MSG_NOSIGNAL) < 0) break;
      i += n - 1;
    }
    shutdown(sv[1], SHUT_WR);
    char buf[4096];
    for (;;) {
      ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      out.reply.append(buf, static_cast<size_t>(n));
    }
  });
  server::handle_connection(sv[0], config, [&](std::string_view line, const server::Peer& peer) {
    out.seen_line = std::string(line);
    out.peer = peer;
    return std::optional<std::string>(dispatch::answer_line(
        line, peer, config, std::nullopt, [](const netguard::GuardRequest&, const server::Peer&) {
          return netguard::GuardResponse{netguard::Pong{"linux-4", {}}};
        }));
  });
  shutdown(sv[0], SHUT_RDWR);
  close(sv[0]);
  client.join();
  close(sv[1]);
  return out;
}

}  // namespace

TEST(NetguardServer, OneLineOneAnswer) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  auto a = serve_one(c, "{\"op\":\"ping\"}\n{\"op\":\"ping\"}\n");
  EXPECT_EQ(a.reply, "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}\n");
  EXPECT_EQ(a.seen_line, "{\"op\":\"ping\"}");
  EXPECT_EQ(a.peer.uid, getuid());
  EXPECT_EQ(a.peer.pid, getpid());

  // Invalid UTF-8 is dropped without an answer.
  a = serve_one(c, "{\"op\":\"ping\",\"x\":\"\xff\"}\n");
  EXPECT_EQ(a.reply, "");
  EXPECT_FALSE(a.seen_line);

  // The end of input before a line feed still makes a line.
  a = serve_one(c, " {\"op\":\"ping\"} ");
  EXPECT_EQ(a.seen_line, "{\"op\":\"ping\"}");
}

TEST(NetguardServer, OversizedLineIsCutAtTheLimit) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  c.max_line = 64;
  auto a = serve_one(c, "{\"op\":\"ping\",\"pad\":\"" + std::string(200, 'a') + "\"}\n");
  ASSERT_TRUE(a.seen_line);
  EXPECT_EQ(a.seen_line->size(), 64u);
  // The cut line is decoded as it is: a string that never ends.
  EXPECT_EQ(
      a.reply,
      "{\"status\":\"error\",\"message\":\"bad request: syntax error while parsing value - invalid string: "
      "missing closing quote; last read: '\\\"" +
          std::string(39, 'a') + "...' at line 1 column 64\"}\n");
}

TEST(NetguardServer, OneDeadlineForTheWholeLine) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  c.request_deadline = 1s;
  // A byte every 300 ms would never trip a per-read limit of 1 s.
  auto start = std::chrono::steady_clock::now();
  auto a = serve_one(c, "{\"op\":\"ping\"}\n", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.reply, "");
  EXPECT_FALSE(a.seen_line);
  EXPECT_LT(took, 4s);
  // A quick client within the same limit is served.
  a = serve_one(c, "{\"op\":\"ping\"}\n");
  EXPECT_EQ(a.reply, "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}\n");
}

TEST(NetguardServer, AClientThatDoesNotReadCannotHoldTheServer) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  c.request_deadline = 1s;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The error answer quotes this 4 MiB string back: far more than a socket buffer holds.
  std::string line = "\"" + std::string(4 << 20, 'a') + "\"\n";
  std::thread client([&] {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = send(sv[1], line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  auto start = std::chrono::steady_clock::now();
  bool answered = false;
  server::handle_connection(sv[0], c, [&](std::string_view l, const server::Peer& peer) {
    answered = true;
    return std::optional<std::string>(dispatch::answer_line(l, peer, c, std::nullopt, {}));
  });
  auto took = std::chrono::steady_clock::now() - start;
  client.join();
  close(sv[0]);
  close(sv[1]);
  EXPECT_TRUE(answered);
  EXPECT_LT(took, 4s);
}

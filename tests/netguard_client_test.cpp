// The guard client against a stand-in service on a test socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "netguard_linux_client.hpp"
#include "platform/logger.hpp"
#include "platform/spawn.hpp"
#include "support/fake_guard.hpp"
#include "support/temp_home.hpp"

namespace {

namespace client = netguard_linux_client;
using namespace netguard;
using test_support::FakeGuard;
using test_support::TempDir;
namespace fs = std::filesystem;

// Drives the guard client over real Unix sockets, mostly against FakeGuard, a scripted service
// with either a fixed answer or a handler. The first tests send single requests and check the line
// written, the decoded answer or the error text, and the limits on size and time. The later ones
// build on that exchange: the readiness check, the protect decision with its set-up step, removal
// and the update hand-off. They compare the result with the lines the service received, which
// shows what was sent and in what order. Sockets live in temporary folders, so a path that nobody
// serves stands for an absent service.
constexpr const char* pong = R"({"status":"pong","version":"linux-4","roots":[]})"
                             "\n";

// Gives the same path on every call for one folder, so a test can serve and connect by calling it
// twice. The path has to fit into sun_path, 108 bytes on Linux with its terminator, as some tests
// copy it there directly.
std::string sock(const TempDir& d) {
  return (d.path() / "guard.sock").string();
}

// The steady clock does not jump when the system time is set, so the bounds checked with it stay
// meaningful.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Request, WritesOneCompactLine) {
  TempDir dir;
  FakeGuard guard(sock(dir), FakeGuard::answer(R"({"status":"applied","programs":1})"));
  // The last argument is the time limit in seconds, generous here because the fake answers at
  // once.
  auto with_pid = client::request_at(guard.socket(), Apply{"/t/a/1/install", "bWFu", "ab", 77}, 5);
  ASSERT_TRUE(with_pid.ok()) << with_pid.error();
  EXPECT_EQ(*with_pid, GuardResponse(Applied{1}));
  // Without a pid the field is left out of the line altogether; it is not sent as null.
  auto without = client::request_at(guard.socket(), Apply{"/t/a/1/install", "bWFu", "ab", std::nullopt}, 5);
  ASSERT_TRUE(without.ok()) << without.error();
  auto lines = guard.requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"op":"apply","tool_dir":"/t/a/1/install","manifest":"bWFu","sig":"ab","pid":77})"
                      "\n");
  EXPECT_EQ(lines[1], R"({"op":"apply","tool_dir":"/t/a/1/install","manifest":"bWFu","sig":"ab"})"
                      "\n");
}

TEST(Request, Answers) {
  struct Case {
    std::string answer;
    // Set when the exchange must succeed. An error status from the service is still a decoded
    // answer, so it belongs here and not in the error text. Field order, unknown fields such as x,
    // and white space around the object, no-break and ideographic spaces included, make no
    // difference.
    std::optional<GuardResponse> want;
    // Columns count bytes from 1. In the pong without roots the closing brace is byte 37, where
    // the missing field is noticed; after a complete removed answer of 20 bytes, the second object
    // starts at byte 21.
    std::string error;
  } cases[] = {
      {pong, Pong{"linux-4", {}}, ""},
      {"  \n"
       R"({"roots":[],"x":{"y":[1]},"version":"linux-4","status":"pong"})"
       "\n\n",
       Pong{"linux-4", {}}, ""},
      {R"({"status":"removed"})", Removed{}, ""},
      {"\u00a0\u3000"
       R"({"status":"removed"})"
       "\u3000\n\u00a0",
       Removed{}, ""},
      {R"({"status":"error","message":"the app is still running"})", Error{"the app is still running"}, ""},
      {R"({"status":"pong","version":"linux-4"})", std::nullopt,
       "network guard: missing field `roots` at line 1 column 37"},
      {"", std::nullopt,
       "network guard: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at "
       "line 1 column 0"},
      {R"({"status":"removed"}{"status":"removed"})", std::nullopt,
       "network guard: trailing characters at line 1 column 21"},
      {R"({"status":"gone"})", std::nullopt,
       "network guard: unknown variant `gone`, expected one of `pong`, `applied`, `skipped`, `removed`, "
       "`firewall_off`, `error`"},
      {"{\"status\":\"error\",\"message\":\"\xff\"}", std::nullopt,
       "network guard: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Declared after the folder, so it is destroyed before the folder that holds its socket.
    FakeGuard guard(sock(dir), FakeGuard::answer(c.answer));
    auto r = client::request_at(guard.socket(), Ping{}, 5);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.answer << ": " << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.answer;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Request, ConnectFailures) {
  TempDir dir;
  // Nothing has been bound yet, so the path does not exist and connect ends with ENOENT.
  auto none = client::request_at(sock(dir), Ping{}, 3);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "network guard: No such file or directory");

  // A socket file that nobody listens on any more.
  std::string path = sock(dir);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, because only the bytes of the path are copied in and the terminating NUL has to
  // come from here.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Closing the socket does not remove the file that bind created. The next connect therefore
  // finds a path without a listener and is refused, unlike the missing path above.
  close(s);
  auto refused = client::request_at(path, Ping{}, 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "network guard: Connection refused");
}

TEST(Request, AnswerIsCutAt64KiB) {
  // Fits: 65,536 bytes exactly, white space included.
  std::string head = R"({"status":"error","message":")";
  std::string tail = R"("})";
  // Head and tail take 31 bytes, so the filler is 65,505 characters and the closing brace is the
  // last byte inside the limit.
  std::string fits = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 65536u);
  {
    TempDir dir;
    FakeGuard guard(sock(dir), FakeGuard::answer(fits));
    auto r = client::request_at(guard.socket(), Ping{}, 5);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<Error>(*r).message.size(), 65536 - head.size() - tail.size());
  }
  // One byte more: the cut answer no longer parses, and the client stops reading.
  {
    TempDir dir;
    // With 65,506 filler characters the closing brace is byte 65,537. It is cut off, and the
    // parser sees an object that never ends.
    std::string big = head + std::string(65537 - head.size() - tail.size(), 'x') + tail;
    FakeGuard guard(sock(dir), FakeGuard::answer(big));
    auto r = client::request_at(guard.socket(), Ping{}, 5);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(r.error().rfind("network guard: ", 0), 0u) << r.error();
  }
  // A service that sends far more and keeps going is not read to its end.
  {
    TempDir dir;
    // Sends up to 4 MiB of blanks, 64 times the limit. What the client keeps is white space only,
    // which is why the error is the same as for an empty answer.
    FakeGuard guard(sock(dir), [](int fd, const std::string&) {
      std::string chunk(65536, ' ');
      for (int i = 0; i < 64; ++i) test_support::write_all(fd, chunk);
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = client::request_at(guard.socket(), Ping{}, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "network guard: syntax error while parsing value - unexpected end of input; expected '[', "
              "'{', or a literal at line 1 column 0");
    // Below the limit of 5 seconds, so the client stopped because of the size and not because time
    // ran out.
    EXPECT_LT(seconds_since(t0), 4.0);
  }
}

TEST(Request, TimeLimitsHold) {
  // Each handler outlasts the limit of one second used below: two sleep for 2.5 s, and the last
  // one sends 20 blanks 200 ms apart, about 4 s in all.
  struct Case {
    const char* name;
    FakeGuard::Handler handler;
  } cases[] = {
      // Never answers and never closes.
      {"silent",
       [](int, const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }},
      // Answers completely but never closes: the client reads until close.
      {"no close",
       [](int fd, const std::string&) {
         test_support::write_all(fd, pong);
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
       }},
      // Trickles white space: each byte well inside the limit, the whole far beyond it.
      {"trickle",
       [](int fd, const std::string&) {
         // A limit that started anew with each byte would not expire here, since the gaps are only
         // 200 ms. The time has to be measured over the whole exchange.
         for (int i = 0; i < 20; ++i) {
           test_support::write_all(fd, " ");
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
         }
       }},
  };
  for (auto& c : cases) {
    TempDir dir;
    FakeGuard guard(sock(dir), c.handler);
    auto t0 = std::chrono::steady_clock::now();
    auto r = client::request_at(guard.socket(), Ping{}, 1);
    double took = seconds_since(t0);
    ASSERT_FALSE(r.ok()) << c.name;
    // This is the system's text for EAGAIN, which a socket read gives when its receive timeout
    // runs out. It is the same whether nothing came, the answer was complete, or blanks kept
    // arriving.
    EXPECT_EQ(r.error(), "network guard: Resource temporarily unavailable") << c.name;
    // The lower bound leaves a tenth of a second for timer slack; the upper one shows that the
    // trickle of about 4 s was not waited for.
    EXPECT_GE(took, 0.9) << c.name;
    EXPECT_LT(took, 3.0) << c.name;
  }
}

TEST(Request, PeerGoneDoesNotRaiseSigpipe) {
  // SIGPIPE left at its default would end this test process.
  auto old = signal(SIGPIPE, SIG_DFL);
  TempDir dir;
  std::string path = sock(dir);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening starts before the thread does, so connect succeeds even if accept runs later. One
  // place in the queue is enough for the single connection.
  ASSERT_EQ(listen(s, 1), 0);
  // Accepts and closes without reading a byte.
  std::thread closer([s] {
    int c = accept(s, nullptr, nullptr);
    if (c >= 0) close(c);
  });
  // A request far larger than the socket buffer, so the write is still going when the peer closes.
  auto r = client::request_at(path, Remove{std::string(8 << 20, 'd')}, 5);
  // The thread still uses the listening descriptor, so it has to end before that descriptor is
  // closed.
  closer.join();
  close(s);
  // Put back before the ASSERT below can leave the test, so later tests do not run with the
  // changed handling.
  signal(SIGPIPE, old);
  ASSERT_FALSE(r.ok());
  // Which error comes first depends on timing: writing to a closed peer gives EPIPE, while a peer
  // that closes with unread data can give ECONNRESET.
  EXPECT_TRUE(r.error() == "network guard: Broken pipe" ||
              r.error() == "network guard: Connection reset by peer")
      << r.error();
}

TEST(Request, ServerNotRootIsRefusedBeforeAnyByte) {
  // The server process has to start as root to be able to change to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  std::string path = sock(dir);
  // The dropped server must be able to reach nothing but its bound socket; the client connects as root.
  spawn::Options o;
  o.argv = {(test_support::binary_dir() / "guard_nonroot_server").string(), path};
  // Through this pipe the test follows the server: the first line says that it listens, the second
  // how many bytes it received.
  o.out = spawn::Stdio::pipe;
  auto server = spawn::start(o);
  ASSERT_TRUE(server.ok()) << server.error();
  // The stream takes over the descriptor, so the fclose below closes both.
  FILE* out = fdopen(server->take_stdout(), "r");
  char line[128] = {};
  // Blocks until the server listens. Connecting earlier could end with a missing socket file
  // instead of the refusal tested here.
  ASSERT_TRUE(fgets(line, sizeof line, out));
  ASSERT_STREQ(line, "listening\n");

  auto r = client::request_at(path, Ping{}, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "network guard: the socket is not served by root");
  // The readiness check turns the same refusal into a plain false.
  EXPECT_FALSE(client::ready_at(path));

  // The server's own count shows that the client refused before it wrote its request.
  ASSERT_TRUE(fgets(line, sizeof line, out));
  EXPECT_STREQ(line, "received 0\n");
  fclose(out);
  auto st = server->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

// Ready means a complete pong whose version is exactly linux-4. Another version, a missing roots
// field, another status or an empty answer gives false; what roots contains does not matter.
TEST(Ready, OnlyPongLinux3) {
  struct Case {
    std::string answer;
    bool ready;
  } cases[] = {
      {pong, true},
      {R"({"version":"linux-4","status":"pong","roots":["/x"]})", true},
      {R"({"status":"pong","version":"linux-2","roots":[]})", false},
      {R"({"status":"pong","version":"Linux-3","roots":[]})", false},
      {R"({"status":"pong","version":"linux-4"})", false},
      {R"({"status":"error","message":"linux-4"})", false},
      {R"({"status":"skipped"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeGuard guard(sock(dir), FakeGuard::answer(c.answer));
    EXPECT_EQ(client::ready_at(guard.socket()), c.ready) << c.answer;
    // One ping per call, also when the answer is not good enough: the client does not try again.
    EXPECT_EQ(guard.requests(), std::vector<std::string>{"{\"op\":\"ping\"}\n"});
  }
  TempDir none;
  EXPECT_FALSE(client::ready_at(sock(none)));
}

// --- protect ----------------------------------------------------------------

struct ProtectRig {
  // Stays the first member, because tool_dir is built from it and members are initialised in the
  // order they are declared.
  TempDir dir;
  // The path has to end in install: DecidedBeforeTheSocket shows that the version folder above and
  // a folder below are refused. The rig does not create this folder.
  fs::path tool_dir = dir.path() / "tools" / "my-tool" / "1.0.0" / "install";
  // Reached through env.asked and set once the set-up has been tried, so a second protect_with
  // call on the same rig does not prompt again.
  std::atomic<bool> asked{false};
  int set_up_calls = 0;
  client::ProtectEnv env;
  trusted::SignedRecord record{"bWFuaWZlc3Q=", "0a1b"};
  trusted::NetworkPolicy enforced{"declared", {"api.example.com"}, true};

  ProtectRig() {
    // Stands in for the system's cgroup v2 file. A case that removes it gets the answer that
    // cgroup v2 is not available.
    test_support::write_file(dir.path() / "cgroup.controllers", "cpu memory\n");
    env.socket = (dir.path() / "guard.sock").string();
    env.cgroup_controllers = dir.path() / "cgroup.controllers";
    // env holds a pointer to this member, and the set-up below captures the rig itself, so a rig
    // has to stay where it was constructed.
    env.asked = &asked;
    // Declines by default and counts its calls. Tests that need a set-up that succeeds replace
    // this function.
    env.set_up = [this]() -> Result<void> {
      ++set_up_calls;
      return err("declined");
    };
  }
};

// Protection is needed only when the policy's flag is true and its first field is not user_chosen.
// Only then do the folder and cgroup v2 matter, and a failure of either gives Unavailable with its
// reason.
TEST(Protect, DecidedBeforeTheSocket) {
  struct Case {
    trusted::NetworkPolicy policy;
    std::string tool_dir;  // relative to the rig's folder; "" keeps the rig's
    bool cgroup;
    Protection want;
  } cases[] = {
      {{"declared", {}, false}, "", true, protection::NotNeeded{}},
      {{"user_chosen", {}, true}, "", true, protection::NotNeeded{}},
      // Decided before the folder and the system are looked at.
      {{"user_chosen", {}, true}, "elsewhere", false, protection::NotNeeded{}},
      {{"", {}, false}, "elsewhere", false, protection::NotNeeded{}},
      {{"declared", {}, true},
       "tools/my-tool/1.0.0",
       true,
       protection::Unavailable{"app is not in a Tanvo tools folder"}},
      {{"declared", {}, true},
       "tools/my-tool/1.0.0/install/x",
       true,
       protection::Unavailable{"app is not in a Tanvo tools folder"}},
      {{"all", {}, true}, "", false, protection::Unavailable{"cgroup v2 is not available on this system"}},
  };
  for (const auto& c : cases) {
    ProtectRig rig;
    if (!c.cgroup) fs::remove(rig.env.cgroup_controllers);
    fs::path dir = c.tool_dir.empty() ? rig.tool_dir : rig.dir.path() / c.tool_dir;
    EXPECT_EQ(client::protect_with(rig.env, dir, rig.record, c.policy, 5), c.want) << debug(c.want);
    // No service runs in this test, so a call that got as far as the socket would go on to the
    // set-up. Zero calls shows that the decision came earlier.
    EXPECT_EQ(rig.set_up_calls, 0);
    EXPECT_FALSE(rig.asked);
  }
}

TEST(Protect, MapsTheAnswers) {
  // An applied answer is Active even with 0 programs. Answers that belong to other requests, such
  // as removed or pong, become Failed with their debug text, and so does an answer that does not
  // decode: the brace of the applied answer without programs is byte 20.
  struct Case {
    std::string answer;
    Protection want;
  } cases[] = {
      {R"({"status":"applied","programs":1})", protection::Active{1}},
      {R"({"status":"applied","programs":0})", protection::Active{0}},
      {R"({"status":"skipped"})", protection::NotNeeded{}},
      {R"({"status":"error","message":"tool folder does not belong to the caller"})",
       protection::Failed{"tool folder does not belong to the caller"}},
      {R"({"status":"removed"})", protection::Failed{"unexpected answer Removed"}},
      {R"({"status":"firewall_off"})", protection::Failed{"unexpected answer FirewallOff"}},
      {pong, protection::Failed{R"(unexpected answer Pong { version: "linux-4", roots: [] })"}},
      {R"({"status":"applied"})",
       protection::Failed{"network guard: missing field `programs` at line 1 column 20"}},
  };
  for (const auto& c : cases) {
    ProtectRig rig;
    // FakeGuard::service answers the ping with a good pong by itself; the case's text is the
    // answer to the apply that follows.
    FakeGuard guard(rig.env.socket, FakeGuard::service(c.answer));
    EXPECT_EQ(client::protect_with(rig.env, rig.tool_dir, rig.record, rig.enforced, 4242), c.want)
        << c.answer;
    auto lines = guard.requests();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"op\":\"ping\"}\n");
    // The manifest and signature of the record go out unchanged, as the strings the rig holds.
    EXPECT_EQ(lines[1], R"({"op":"apply","tool_dir":")" + rig.tool_dir.string() +
                            R"(","manifest":"bWFuaWZlc3Q=","sig":"0a1b","pid":4242})"
                            "\n");
    EXPECT_EQ(rig.set_up_calls, 0);
  }
}

TEST(Protect, RefreshSendsNoPid) {
  ProtectRig rig;
  FakeGuard guard(rig.env.socket, FakeGuard::service(R"({"status":"applied","programs":0})"));
  EXPECT_EQ(client::protect_with(rig.env, rig.tool_dir, rig.record, rig.enforced, std::nullopt),
            Protection(protection::Active{0}));
  // Index 0 is the ping, so the apply is at index 1.
  EXPECT_EQ(guard.requests().at(1).find("pid"), std::string::npos);
}

TEST(Protect, ApplyExchangeFailureIsFailed) {
  ProtectRig rig;
  // Ready, then gone: the apply cannot connect.
  std::optional<FakeGuard> guard;
  guard.emplace(rig.env.socket, FakeGuard::service(""));
  ASSERT_TRUE(client::ready_at(rig.env.socket));
  int calls = 0;
  // From here on env names a path that nobody serves. The readiness check fails, the set-up claims
  // success, and the apply then cannot connect. That gives Failed and not Unavailable, because the
  // set-up counted as done.
  rig.env.socket = (rig.dir.path() / "gone.sock").string();
  rig.env.set_up = [&]() -> Result<void> {
    ++calls;
    return ok_result();  // claims success, but nothing answers
  };
  EXPECT_EQ(client::protect_with(rig.env, rig.tool_dir, rig.record, rig.enforced, 1),
            Protection(protection::Failed{"network guard: No such file or directory"}));
  EXPECT_EQ(calls, 1);
}

TEST(Protect, SetUpAtMostOncePerRun) {
  ProtectRig rig;
  std::vector<std::string> logged;
  std::mutex mu;
  // The logger's sinks are shared by the whole process. They are replaced for this test, and
  // standard output is put back before the comparison. The new sink refers to the local list and
  // mutex, so it must be removed before those go out of scope.
  logger::clear_sinks();
  logger::add_sink(
      [&](logger::Level level, std::string_view target, std::string_view message, std::string_view) {
        std::lock_guard lock(mu);
        logged.push_back(fmt::format("{} {} {}", static_cast<int>(level), target, message));
      });
  // No service: the first protected launch tries the set-up, which is declined.
  EXPECT_EQ(client::protect_with(rig.env, rig.tool_dir, rig.record, rig.enforced, 1),
            Protection(protection::Unavailable{"declined"}));
  EXPECT_EQ(rig.set_up_calls, 1);
  EXPECT_TRUE(rig.asked);
  // The second one does not prompt again.
  EXPECT_EQ(client::protect_with(rig.env, rig.tool_dir, rig.record, rig.enforced, 2),
            Protection(protection::Unavailable{"network guard not set up"}));
  EXPECT_EQ(rig.set_up_calls, 1);
  logger::clear_sinks();
  logger::add_stdout_sink();
  // One line for two launches: the second one, which does not ask, logs nothing under this test's
  // sink.
  EXPECT_EQ(logged,
            std::vector<std::string>{"2 launcher_lib::netguard_linux_client netguard setup: declined"});
}

TEST(Protect, WrongVersionCountsAsNotReady) {
  ProtectRig rig;
  // A service does answer here, but with linux-2. It is treated like an absent one, so the set-up
  // runs and its refusal becomes the reason.
  FakeGuard old(rig.env.socket, FakeGuard::answer(R"({"status":"pong","version":"linux-2","roots":[]})"));
  EXPECT_EQ(client::protect_with(rig.env, rig.tool_dir, rig.record, rig.enforced, 1),
            Protection(protection::Unavailable{"declined"}));
  EXPECT_EQ(rig.set_up_calls, 1);
}

TEST(Protect, SuccessfulSetUpGoesStraightToApply) {
  ProtectRig rig;
  // Declared outside the set-up function so that the service started there is still running when
  // the apply connects.
  std::optional<FakeGuard> guard;
  rig.env.set_up = [&]() -> Result<void> {
    ++rig.set_up_calls;
    guard.emplace(rig.env.socket, FakeGuard::service(R"({"status":"applied","programs":1})"));
    return ok_result();
  };
  EXPECT_EQ(client::protect_with(rig.env, rig.tool_dir, rig.record, rig.enforced, 9),
            Protection(protection::Active{1}));
  EXPECT_EQ(rig.set_up_calls, 1);
  // No second readiness check: the first line the new service sees is the apply.
  auto lines = guard->requests();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(R"({"op":"apply")", 0), 0u) << lines[0];
}

TEST(Protect, ToolDirIsSentAsLossyText) {
  ProtectRig rig;
  fs::path odd = rig.dir.path() /
                 "t\xff"
                 "ools" /
                 "my-tool" / "1.0.0" / "install";
  FakeGuard guard(rig.env.socket, FakeGuard::service(R"({"status":"skipped"})"));
  EXPECT_EQ(client::protect_with(rig.env, odd, rig.record, rig.enforced, 1),
            Protection(protection::NotNeeded{}));
  // A Linux path may hold bytes that are not UTF-8, but the JSON line may not. The byte 0xff is
  // therefore sent as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_NE(guard.requests().at(1).find("t\xEF\xBF\xBDools"), std::string::npos);
}

// --- unprotect and install_update ----------------------------------------------

TEST(Unprotect, LogsTheOutcomeOnly) {
  struct Case {
    std::optional<std::string> answer;  // none: no service
    std::string line;
  } cases[] = {
      {R"({"status":"removed"})", "netguard remove /t/a/1/install: Removed"},
      {R"({"status":"error","message":"the app is still running"})",
       R"(netguard remove /t/a/1/install: Error { message: "the app is still running" })"},
      {std::nullopt, "netguard remove /t/a/1/install: network guard: No such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::optional<FakeGuard> guard;
    // FakeGuard::answer and not service, because the first line expected here is the remove itself
    // and not a ping.
    if (c.answer) guard.emplace(sock(dir), FakeGuard::answer(*c.answer));
    std::vector<std::string> logged;
    logger::clear_sinks();
    logger::add_sink(
        [&](logger::Level level, std::string_view target, std::string_view message, std::string_view) {
          // Other log lines are left out, so only what the client reports at this level is
          // compared.
          if (level == logger::Level::info && target == "launcher_lib::netguard_linux_client")
            logged.emplace_back(message);
        });
    // The call hands no result to the test; the log line is where success, an error answer and a
    // failed connection can be told apart.
    client::unprotect_at(sock(dir), "/t/a/1/install");
    logger::clear_sinks();
    logger::add_stdout_sink();
    EXPECT_EQ(logged, std::vector<std::string>{c.line});
    // No readiness check first.
    if (guard) {
      EXPECT_EQ(guard->requests(),
                std::vector<std::string>{"{\"op\":\"remove\",\"tool_dir\":\"/t/a/1/install\"}\n"});
    }
  }
}

// The hand-off pings first and sends the update only to a ready service. A started answer gives
// the new version as text; an error answer gives its message, and an answer that does not decode
// gives the decoder's text.
TEST(InstallUpdate, Table) {
  struct Case {
    std::optional<std::string> answer;  // none: no service at all
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"status":"started","version":"1.4.2"})", true, "1.4.2"},
      {R"({"status":"error","message":"an update is already running"})", false,
       "an update is already running"},
      {R"({"status":"started"})", false, "network guard: missing field `version` at line 1 column 20"},
      {std::nullopt, false, "network guard service is not available"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::optional<FakeGuard> guard;
    if (c.answer) guard.emplace(sock(dir), FakeGuard::service(*c.answer));
    auto r = client::install_update_at(sock(dir), "/c/update/tanvo-launcher-update.rpm", "c2ln",
                                       package_update::PackageKind::rpm);
    // This table only separates started from the rest; NotReadyNeverPrompts looks at the
    // unreachable outcome by name.
    const bool ok = r.outcome == client::UpdateHandOff::Outcome::started;
    ASSERT_EQ(ok, c.ok) << r.text;
    EXPECT_EQ(r.text, c.text);
    if (guard) {
      EXPECT_EQ(
          guard->requests(),
          (std::vector<std::string>{
              "{\"op\":\"ping\"}\n",
              R"({"op":"install_update","path":"/c/update/tanvo-launcher-update.rpm","signature":"c2ln","kind":"rpm"})"
              "\n"}));
    }
  }
}

TEST(InstallUpdate, NotReadyNeverPrompts) {
  TempDir dir;
  FakeGuard old(sock(dir), FakeGuard::answer(R"({"status":"pong","version":"linux-1","roots":[]})"));
  auto r = client::install_update_at(sock(dir), "/u.deb", "s", package_update::PackageKind::deb);
  ASSERT_EQ(r.outcome, client::UpdateHandOff::Outcome::unreachable);
  EXPECT_EQ(r.text, "network guard service is not available");
  // Only the ping arrived: after a pong with the wrong version the path and signature are not
  // sent.
  EXPECT_EQ(old.requests().size(), 1u);
}

}  // namespace

TEST(Protect, ConfinementCgroupIdIsTheInodeOfTheServicesFolderForTheTool) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  const fs::path install = dir.path() / "tools/t/1.0/install";
  fs::create_directories(install);
  // A second way to the same folder. The id depends on the canonical path, so the link has to give
  // the same number.
  fs::create_symlink(install, dir.path() / "link");
  const fs::path root = dir.path() / "cgroup";
  // The service names the folder after the first 16 hex digits of the canonical path's SHA-256.
  std::string name =
      spawn::run_capture(
          {.argv = {"sh", "-c", "printf %s \"$0\" | sha256sum", fs::canonical(install).string()},
           .search_path = true},
          {})
          ->out.substr(0, 16);
  // Made here in place of the service, as an ordinary folder, since the id is just its inode
  // number. The name above is hashed from printf %s, which adds no newline, so the digest covers
  // the path and nothing else.
  fs::create_directories(root / name);
  struct stat st {};
  ASSERT_EQ(::stat((root / name).c_str(), &st), 0);
  EXPECT_EQ(netguard_linux_client::confinement_cgroup_id(install, root), st.st_ino);
  EXPECT_EQ(netguard_linux_client::confinement_cgroup_id(dir.path() / "link", root), st.st_ino);
  // A tool path that does not exist gives no id; the last check below is the other way round, with
  // the tool present but its cgroup folder gone.
  EXPECT_EQ(netguard_linux_client::confinement_cgroup_id(dir.path() / "none", root), std::nullopt);
  fs::remove(root / name);
  EXPECT_EQ(netguard_linux_client::confinement_cgroup_id(install, root), std::nullopt);
}

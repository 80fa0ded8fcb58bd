// tanvo-netguard in process: unit texts, command line, socket activation
// parsing, request decoding and the connection handling over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service/cli.hpp"
#include "service/dispatch.hpp"
#include "service/server.hpp"
#include "service/units.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

service_config::Config test_config(const fs::path& dir) {
  service_config::Config c;
  c.socket_path = dir / "guard.sock";
  c.unit_dir = dir / "units";
  c.cgroup_controllers = dir / "no-cgroup" / "cgroup.controllers";
  c.cgroup_root = dir / "cgroup" / "tanvo-netguard";
  c.program_dirs = {dir / "bin"};
  c.update_dir = dir / "update";
  c.update_pubkey = "";
  c.request_deadline = 2s;
  c.idle_limit = 300s;
  c.idle_poll = 5s;
  c.max_line = 16 * 1024 * 1024;
  return c;
}

}  // namespace

TEST(NetguardUnits, ExactText) {
  EXPECT_EQ(units::socket_unit("/run/tanvo-netguard.sock"),
            "[Unit]\n"
            "Description=Tanvo Network Guard socket\n"
            "\n"
            "[Socket]\n"
            "ListenStream=/run/tanvo-netguard.sock\n"
            "SocketMode=0666\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
  EXPECT_EQ(units::service_unit("/usr/local/lib/tanvo/tanvo-netguard"),
            "[Unit]\n"
            "Description=Tanvo Network Guard\n"
            "Requires=tanvo-netguard.socket\n"
            "After=tanvo-netguard.socket\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/lib/tanvo/tanvo-netguard --service\n"
            "Restart=on-failure\n");
}

TEST(NetguardUnits, ExecPathsSystemdWouldReadDifferently) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"/usr/local/lib/tanvo/tanvo-netguard", true},
      {"/opt/tanvo-1.2_x+y/tanvo-netguard", true},
      {"/opt/my tools/tanvo-netguard", false},
      {"/opt/tools\t/tanvo-netguard", false},
      {"/opt/100%/tanvo-netguard", false},
      {"/opt/$HOME/tanvo-netguard", false},
      {"/opt/a\\x20b/tanvo-netguard", false},
      {"/opt/\"q\"/tanvo-netguard", false},
      {"/opt/it's/tanvo-netguard", false},
      {"/opt/line\nExecStartPre=/bin/x", false},
      {"/opt/del\x7f/tanvo-netguard", false},
      {"relative/tanvo-netguard", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = units::check_exec_path(c.path);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().starts_with("helper path \"")) << r.error();
    }
  }
  EXPECT_EQ(units::check_exec_path("/opt/a b/x").error(),
            "helper path \"/opt/a b/x\" cannot be written into a unit file as it is");
}

TEST(NetguardCli, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<cli::Mode> mode;
    std::string error;
  };
  const Case cases[] = {
      {{}, cli::Mode::service, ""},
      {{"--service"}, cli::Mode::service, ""},
      {{"--install-units"}, cli::Mode::install_units, ""},
      {{"--uninstall"}, cli::Mode::uninstall, ""},
      {{"--uninstall", "more", "words"}, cli::Mode::uninstall, ""},
      {{"--service", "--install-units"}, cli::Mode::service, ""},
      {{"--service=1"}, std::nullopt, "unknown argument --service=1"},
      {{"--Service"}, std::nullopt, "unknown argument --Service"},
      {{"-service"}, std::nullopt, "unknown argument -service"},
      {{""}, std::nullopt, "unknown argument "},
      {{"--install-units "}, std::nullopt, "unknown argument --install-units "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto m = cli::parse_mode(c.args);
    if (c.mode) {
      ASSERT_TRUE(m.ok()) << m.error();
      EXPECT_EQ(*m, *c.mode);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), c.error);
    }
  }
}

TEST(NetguardCli, UnknownArgumentExitsOne) {
  test_support::TempDir dir;
  testing::internal::CaptureStderr();
  int status = cli::run({"--bogus"}, test_config(dir.path()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "tanvo-netguard: unknown argument --bogus\n");
}

TEST(NetguardCli, ServiceStartUpFailureExitsOne) {
  test_support::TempDir dir;
  auto c = test_config(dir.path());
  c.socket_path = dir.path() / "no-such-folder" / "guard.sock";
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"--service"}}) {
    testing::internal::CaptureStderr();
    int status = cli::run(args, c);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "tanvo-netguard: socket: No such file or directory\n");
  }
}

TEST(NetguardCli, CommandExistsSearchesOnlyTheGivenFoldersInOrder) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b" / "folder-named-tool");
  test_support::write_file(dir.path() / "b" / "tool", "");  // not executable: still found
  fs::create_symlink(dir.path() / "b" / "tool", dir.path() / "a" / "linked");
  fs::create_symlink(dir.path() / "missing", dir.path() / "a" / "dangling");
  std::vector<fs::path> dirs = {dir.path() / "a", dir.path() / "b"};
  EXPECT_TRUE(cli::command_exists("tool", dirs));
  EXPECT_TRUE(cli::command_exists("linked", dirs));
  EXPECT_FALSE(cli::command_exists("dangling", dirs));
  EXPECT_FALSE(cli::command_exists("folder-named-tool", dirs));
  EXPECT_FALSE(cli::command_exists("tool", {dir.path() / "a"}));
}

TEST(NetguardCli, EnvironmentCheckWithoutCgroupV2) {
  test_support::TempDir dir;
  auto c = test_config(dir.path());
  EXPECT_EQ(cli::check_environment(c), "cgroup v2 is not available on this system");
  test_support::write_file(dir.path() / "cgroup.controllers", "cpu memory\n");
  c.cgroup_controllers = dir.path() / "cgroup.controllers";
  EXPECT_EQ(cli::check_environment(c), std::nullopt);  // nft is installed on the test machines
}

TEST(NetguardCli, InstallUnitsRefusesUnsafeHelpers) {
  test_support::TempDir dir;
  auto c = test_config(dir.path());
  test_support::write_file(dir.path() / "cgroup.controllers", "");
  c.cgroup_controllers = dir.path() / "cgroup.controllers";
  fs::create_directories(c.unit_dir);
  fs::path helper = dir.path() / "helper";
  test_support::write_file(helper, "#!/bin/sh\n");
  fs::create_symlink(helper, dir.path() / "link");

  struct Case {
    std::string name;
    mode_t file_mode;
    uid_t owner;
    fs::path run_as;
    std::string error;
  };
  // The temporary folder lies in /tmp, which everyone may write: refused even
  // for a root-owned 0755 helper. The path is judged after links are resolved.
  const fs::path tmp = fs::canonical(dir.path()).parent_path();
  const Case cases[] = {
      {"group-writable", 0775, 0, helper,
       helper.string() + " must be owned by root and not writable by others"},
      {"other-writable", 0757, 0, helper,
       helper.string() + " must be owned by root and not writable by others"},
      {"not root's", 0755, 65534, helper,
       helper.string() + " must be owned by root and not writable by others"},
      {"through a link", 0775, 0, dir.path() / "link",
       helper.string() + " must be owned by root and not writable by others"},
      {"folder writable by others", 0755, 0, helper,
       tmp.string() + " must be owned by root and not writable by others"},
      {"missing", 0755, 0, dir.path() / "nothing", "helper path: No such file or directory"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(chmod(helper.c_str(), k.file_mode), 0);
    ASSERT_EQ(chown(helper.c_str(), k.owner, 0), 0);
    auto r = cli::install_units(c, k.run_as);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k.error);
    EXPECT_TRUE(fs::is_empty(c.unit_dir));
  }
}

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
  auto c = test_config(dir.path());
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

TEST(NetguardServer, TrimAndSplitUnicodeWhiteSpace) {
  EXPECT_EQ(server::trim_unicode(" \t\n{\"op\":\"ping\"}\r\n"), "{\"op\":\"ping\"}");
  EXPECT_EQ(server::trim_unicode("\u00a0\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(server::trim_unicode("\u00e9"), "\u00e9");
  EXPECT_EQ(server::trim_unicode("   "), "");
  auto words = server::split_white_space("  tanvo-launcher\u00a01.2.3-1 extra\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "tanvo-launcher");
  EXPECT_EQ(words[1], "1.2.3-1");
  EXPECT_TRUE(server::valid_utf8("\u00e9\U0001F600"));
  EXPECT_FALSE(server::valid_utf8("\xc3"));
  EXPECT_FALSE(server::valid_utf8("\xc0\xaf"));
  EXPECT_FALSE(server::valid_utf8("\xed\xa0\x80"));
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
  auto c = test_config(dir.path());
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
  auto c = test_config(dir.path());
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
  auto c = test_config(dir.path());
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
  auto c = test_config(dir.path());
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

TEST(NetguardDispatch, DecodingAndAnswers) {
  test_support::TempDir dir;
  auto c = test_config(dir.path());
  server::Peer peer{1000, 4242};
  int guard_calls = 0;
  dispatch::GuardFn guard = [&](const netguard::GuardRequest& r, const server::Peer& p) {
    ++guard_calls;
    EXPECT_EQ(p.uid, 1000u);
    EXPECT_EQ(p.pid, 4242);
    if (std::holds_alternative<netguard::Remove>(r)) {
      return netguard::GuardResponse{netguard::Error{"remove " + std::get<netguard::Remove>(r).tool_dir}};
    }
    if (auto* a = std::get_if<netguard::Apply>(&r)) {
      return netguard::GuardResponse{netguard::Applied{a->pid ? 1u : 0u}};
    }
    return netguard::GuardResponse{netguard::Pong{"linux-4", {}}};
  };
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::string bad = "{\"status\":\"error\",\"message\":\"bad request: ";
  const Case cases[] = {
      {"{\"op\":\"ping\"}", "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}"},
      {"{\"op\":\"ping\",\"extra\":[1,{\"a\":2}]}",
       "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}"},
      {"{\"tool_dir\":\"/t\",\"x\":1,\"op\":\"remove\"}", "{\"status\":\"error\",\"message\":\"remove /t\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":7}",
       "{\"status\":\"applied\",\"programs\":1}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":null}",
       "{\"status\":\"applied\",\"programs\":0}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":4294967295}",
       "{\"status\":\"applied\",\"programs\":1}"},
      {"{}", bad + "missing field `op` at line 1 column 2\"}"},
      {"{\"op\":\"ping\",\"op\":\"ping\"}", bad + "duplicate field `op` at line 1 column 17\"}"},
      {"{\"op\":\"pong\"}",
       bad + "unknown variant `pong`, expected one of `ping`, `apply`, `remove` at line 1 column 12\"}"},
      {"{\"op\":\"ping\"} x", bad + "trailing characters at line 1 column 15\"}"},
      {"\"ping\"", bad + "invalid type: string \\\"ping\\\", expected internally tagged enum GuardRequest at "
                         "line 1 column 6\"}"},
      {"5",
       bad + "invalid type: integer `5`, expected internally tagged enum GuardRequest at line 1 column 1\"}"},
      // An empty line (the server trims the line feed).
      {"", bad + "EOF while parsing a value at line 1 column 0\"}"},
      // Errors in the variant's fields carry no position.
      {"{\"op\":\"remove\"}", bad + "missing field `tool_dir`\"}"},
      {"{\"op\":\"remove\",\"tool_dir\":\"/a\",\"tool_dir\":\"/b\"}", bad + "duplicate field `tool_dir`\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"sig\":\"s\"}", bad + "missing field `manifest`\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\"}", bad + "missing field `sig`\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":-1}",
       bad + "invalid value: integer `-1`, expected u32\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":4294967296}",
       bad + "invalid value: integer `4294967296`, expected u32\"}"},
      // Trailing characters are found before the fields are looked at.
      {"{\"op\":\"remove\"} x", bad + "trailing characters at line 1 column 17\"}"},
      // The array form: the tag, then the fields in order; apply has none.
      {"[\"remove\",\"/t\"]", "{\"status\":\"error\",\"message\":\"remove /t\"}"},
      {"[\"ping\"]", "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}"},
      {"[\"remove\"]",
       bad + "invalid length 0, expected struct variant GuardRequest::Remove with 1 element\"}"},
      {"[\"apply\",\"/t\",\"m\",\"s\",7]",
       bad + "invalid type: sequence, expected struct variant GuardRequest::Apply\"}"},
      // An update request with a bad field is tried as a guard request, whose error is the one reported.
      {"{\"op\":\"install_update\",\"path\":\"/p\",\"signature\":\"s\",\"kind\":\"zip\"}",
       bad + "unknown variant `install_update`, expected one of `ping`, `apply`, `remove` at line 1 column "
             "22\"}"},
      {"{\"op\":\"install_update\",\"path\":\"/p\",\"signature\":\"s\",\"kind\":\"DEB\"}",
       bad + "unknown variant `install_update`, expected one of `ping`, `apply`, `remove` at line 1 column "
             "22\"}"},
      {"{\"op\":\"install_update\"}", bad + "unknown variant `install_update`, expected one of `ping`, "
                                            "`apply`, `remove` at line 1 column 22\"}"},
      {"[\"install_update\",\"/p\"]", bad + "unknown variant `install_update`, expected one of `ping`, "
                                            "`apply`, `remove` at line 1 column 17\"}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    std::string got = dispatch::answer_line(k.line, peer, c, std::nullopt, guard);
    EXPECT_TRUE(got.starts_with(k.answer)) << got;
  }
  // Only the eight decodable requests reached the guard.
  EXPECT_EQ(guard_calls, 8);
}

TEST(NetguardDispatch, EnvironmentProblemRefusesOnlyConfinement) {
  test_support::TempDir dir;
  auto c = test_config(dir.path());
  int calls = 0;
  dispatch::GuardFn guard = [&](const netguard::GuardRequest&, const server::Peer&) {
    ++calls;
    return netguard::GuardResponse{netguard::Pong{"linux-4", {}}};
  };
  std::optional<std::string> problem = "cgroup v2 is not available on this system";
  server::Peer peer{1000, 1};
  EXPECT_EQ(dispatch::answer_line("{\"op\":\"ping\"}", peer, c, problem, guard),
            "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dispatch::answer_line("{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\"}",
                                  peer, c, problem, guard),
            "{\"status\":\"error\",\"message\":\"cgroup v2 is not available on this system\"}");
  EXPECT_EQ(dispatch::answer_line("{\"op\":\"remove\",\"tool_dir\":\"/t\"}", peer, c, problem, guard),
            "{\"status\":\"error\",\"message\":\"cgroup v2 is not available on this system\"}");
  EXPECT_EQ(calls, 1);
  // An update request is tried first and handled whatever the environment.
  // systemctl cannot run here: a stand-in says no update unit is active.
  fs::create_directories(dir.path() / "bin");
  test_support::write_file(dir.path() / "bin" / "systemctl", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir.path() / "bin" / "systemctl", fs::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", (dir.path() / "bin").c_str(), 1);
  std::string update =
      dispatch::answer_line("{\"op\":\"install_update\",\"path\":\"" + (dir.path() / "none.deb").string() +
                                "\",\"signature\":\"\",\"kind\":\"deb\"}",
                            peer, c, problem, guard);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(update,
            "{\"status\":\"error\",\"message\":\"update is not a regular file owned by the caller\"}");
}

// The command table: argument decoding in the table's order with the exact
// texts, dispatch to main-thread and task rows, and the rows' own behaviour.
#include "command_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "support/temp_home.hpp"
#include "support/test_app.hpp"
#include "tray.hpp"

namespace {

using command_table::Args;
using framework::Call;
using framework::Json;

Call make_call(std::string cmd, Json args, bool raw = false) {
  Call c;
  c.command = std::move(cmd);
  c.args = std::move(args);
  c.raw_payload = raw;
  return c;
}

// The answer of the real table's row for one call.
std::pair<bool, Json> answer_of(test_support::TestApp& app, const Call& call) {
  test_support::Answer answer;
  EXPECT_TRUE(command_table::invoke_handler(app, call, answer.responder(call.command))) << call.command;
  return answer.wait();
}

// Each row reads its arguments in the table's order with the exact texts; a
// call whose arguments pass reaches the command, whose own answer (here its
// refusal of the values given, which the test app lets it give without side
// effects) shows that the values arrived.
TEST(CommandArgs, RowsDecodeInTableOrderWithTheExactTexts) {
  struct Case {
    const char* what;
    const char* command;
    Json args;
    bool raw;
    bool ok;
    Json expected;  // the answer, or the error text
  };
  const Case cases[] = {
      {"both keys reach the command",
       "launch_tool",
       {{"toolId", "t1"}, {"toolSlug", "not a slug"}},
       false,
       false,
       "invalid app slug"},
      {"only toolId",
       "launch_tool",
       {{"toolId", "t1"}},
       false,
       false,
       "invalid args `toolSlug` for command `launch_tool`: command launch_tool missing required key "
       "toolSlug"},
      {"neither key names the first", "launch_tool", Json::object(), false, false,
       "invalid args `toolId` for command `launch_tool`: command launch_tool missing required key toolId"},
      {"first failing key in order",
       "launch_tool",
       {{"toolId", 7}},
       false,
       false,
       "invalid args `toolId` for command `launch_tool`: invalid type: integer `7`, expected a string"},
      {"null for a required text",
       "launch_tool",
       {{"toolId", nullptr}, {"toolSlug", "s"}},
       false,
       false,
       "invalid args `toolId` for command `launch_tool`: invalid type: null, expected a string"},
      {"unknown keys ignored",
       "launch_tool",
       {{"toolId", "a"}, {"toolSlug", "not a slug"}, {"extra", {1, 2}}},
       false,
       false,
       "invalid app slug"},
      {"bytes payload", "launch_tool", Json::array({1, 2, 3}), true, false,
       "invalid args `toolId` for command `launch_tool`: command launch_tool expected a value for key toolId "
       "but the "
       "IPC call used a bytes payload"},
      {"optionals absent",
       "install_build",
       {{"toolId", "t"}, {"manifestUrl", "u"}},
       false,
       false,
       "manifest url is not a Tanvo address"},
      {"optionals null",
       "install_build",
       {{"toolId", "t"}, {"manifestUrl", "u"}, {"authToken", nullptr}, {"deviceToken", nullptr}},
       false,
       false,
       "manifest url is not a Tanvo address"},
      {"the id reaches the command",
       "install_build",
       {{"toolId", "-t"}, {"manifestUrl", "u"}},
       false,
       false,
       "invalid app id"},
      {"optional of the wrong type",
       "install_build",
       {{"toolId", "t"}, {"manifestUrl", "u"}, {"deviceToken", true}},
       false,
       false,
       "invalid args `deviceToken` for command `install_build`: invalid type: boolean `true`, expected a "
       "string"},
      {"name empty object clears", "set_tray_user", Json::object(), false, true, nullptr},
      {"name null clears", "set_tray_user", {{"name", nullptr}}, false, true, nullptr},
      {"name the number 5",
       "set_tray_user",
       {{"name", 5}},
       false,
       false,
       "invalid args `name` for command `set_tray_user`: invalid type: integer `5`, expected a string"},
      {"names list", "set_tray_running", {{"names", {"A", "B"}}}, false, true, nullptr},
      {"names a text",
       "set_tray_running",
       {{"names", "A"}},
       false,
       false,
       "invalid args `names` for command `set_tray_running`: invalid type: string \"A\", expected a "
       "sequence"},
      {"names with a number",
       "set_tray_running",
       {{"names", {"A", 1}}},
       false,
       false,
       "invalid args `names` for command `set_tray_running`: invalid type: integer `1`, expected a string"},
      {"rid reaches the command",
       "install_package_update",
       {{"rid", 42}},
       false,
       false,
       "not a deb or rpm install"},
      {"rid minus one",
       "install_package_update",
       {{"rid", -1}},
       false,
       false,
       "invalid args `rid` for command `install_package_update`: invalid value: integer `-1`, expected u32"},
      {"rid too large",
       "install_package_update",
       {{"rid", 4294967296ull}},
       false,
       false,
       "invalid args `rid` for command `install_package_update`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"rid the text one",
       "install_package_update",
       {{"rid", "one"}},
       false,
       false,
       "invalid args `rid` for command `install_package_update`: invalid type: string \"one\", expected u32"},
      {"rid a fraction",
       "install_package_update",
       {{"rid", 1.5}},
       false,
       false,
       "invalid args `rid` for command `install_package_update`: invalid type: floating point `1.5`, "
       "expected u32"},
  };
  test_support::TestApp app;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ok, value] = answer_of(app, make_call(c.command, c.args, c.raw));
    EXPECT_EQ(ok, c.ok) << value.dump();
    EXPECT_EQ(value, c.expected);
  }
  // The tray rows hand the values they read to the tray.
  EXPECT_EQ(answer_of(app, make_call("set_tray_user", {{"name", "Ada"}})),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(answer_of(app, make_call("set_tray_running", {{"names", {"A", "B"}}})),
            std::make_pair(true, Json(nullptr)));
  auto state = tray::current_state();
  EXPECT_EQ(state.user, std::optional<std::string>("Ada"));
  EXPECT_EQ(state.running, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(answer_of(app, make_call("set_tray_user", Json::object())), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(tray::current_state().user, std::nullopt);
}

// The frontend's list of the launcher's commands, read from its source at test
// time rather than copied here or generated at build time: the test always
// compares the table with the file as it stands, and needs no build step that
// could leave a stale copy. The list is a plain array of quoted names.
std::set<std::string> frontend_command_names() {
  std::string ts = test_support::read_file(test_support::source_dir() / "frontend/src/platform/commands.ts");
  std::set<std::string> names;
  auto start = ts.find("export const LAUNCHER_COMMANDS = [");
  if (start == std::string::npos) return names;
  auto end = ts.find(']', start);
  std::regex quoted("'([a-z_]+)'");
  auto list = ts.substr(start, end - start);
  for (std::sregex_iterator it(list.begin(), list.end(), quoted), done; it != done; ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(CommandTable, HoldsOnlyTheLauncherCommandsOnceEach) {
  const std::set<std::string> kCommandNames = frontend_command_names();
  ASSERT_FALSE(kCommandNames.empty()) << "no LAUNCHER_COMMANDS list in frontend/src/platform/commands.ts";
  std::set<std::string> seen;
  for (auto& c : command_table::commands()) {
    EXPECT_TRUE(kCommandNames.count(std::string(c.name))) << c.name;
    EXPECT_TRUE(seen.insert(std::string(c.name)).second) << "twice: " << c.name;
    EXPECT_EQ(c.runs == command_table::Runs::main_thread, static_cast<bool>(c.main)) << c.name;
    EXPECT_EQ(c.runs == command_table::Runs::task, static_cast<bool>(c.task)) << c.name;
  }
  EXPECT_TRUE(seen.count("package_update_mode"));
}

TEST(CommandTable, NamesOutsideTheTableAreNotTaken) {
  test_support::TestApp app;
  for (const char* name :
       {"LAUNCH_TOOL", "Package_update_mode", "package_update_mode ", "nope", "", "plugin:log|log"}) {
    SCOPED_TRACE(name);
    test_support::Answer answer;
    {
      auto r = answer.responder(name);
      EXPECT_FALSE(command_table::invoke_handler(app, make_call(name, Json::object()), r));
      EXPECT_FALSE(r.answered());
      r.reject("test done");  // the framework would answer "Command {} not found"
    }
  }
}

TEST(CommandTable, PackageUpdateModeFollowsTheBundleType) {
  using framework::bundle_type::BundleType;
  const std::pair<BundleType, bool> cases[] = {{BundleType::deb, true},
                                               {BundleType::rpm, true},
                                               {BundleType::appimage, false},
                                               {BundleType::unknown, false}};
  for (auto [type, expected] : cases) {
    SCOPED_TRACE(framework::bundle_type::name(type));
    EXPECT_EQ(command_table::package_update_mode(type), expected);
    test_support::TestApp app({}, {}, {"tanvo-launcher"}, type);
    test_support::Answer answer;
    // A command without arguments is not affected by a bytes payload or extra keys.
    for (bool raw : {false, true}) {
      test_support::Answer a2;
      ASSERT_TRUE(command_table::invoke_handler(
          app, make_call("package_update_mode", raw ? Json::array({1}) : Json{{"x", 1}}, raw),
          a2.responder("package_update_mode")));
      auto [ok, value] = a2.wait();
      EXPECT_TRUE(ok);
      EXPECT_EQ(value, Json(expected));
    }
  }
}

// Task rows run on the shared runtime, decode inside the task and answer when they end.
TEST(CommandTable, TaskRowsRunInParallelAndAnswerWhenTheyEnd) {
  using command_table::Command;
  using command_table::Runs;
  std::atomic<int> running{0}, peak{0};
  std::vector<Command> table;
  table.push_back(Command{
      "slow", Runs::task, {}, [&](framework::App&, const Args& a) -> Result<async::Task<Result<Json>>> {
        auto id = TRY(a.text("toolId"));
        return [](std::string id, std::atomic<int>* running,
                  std::atomic<int>* peak) -> async::Task<Result<Json>> {
          int now = ++*running;
          for (int p = *peak; now > p && !peak->compare_exchange_weak(p, now);) {
          }
          co_await async::sleep_for(std::chrono::milliseconds(300));
          --*running;
          if (id == "bad") co_return Err{"slow: it failed"};
          co_return Json(id);
        }(std::move(id), &running, &peak);
      }});
  test_support::TestApp app;
  test_support::Answer a1, a2, a3, a4;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      command_table::dispatch(table, app, make_call("slow", {{"toolId", "one"}}), a1.responder("slow")));
  ASSERT_TRUE(
      command_table::dispatch(table, app, make_call("slow", {{"toolId", "two"}}), a2.responder("slow")));
  ASSERT_TRUE(
      command_table::dispatch(table, app, make_call("slow", {{"toolId", "bad"}}), a3.responder("slow")));
  ASSERT_TRUE(command_table::dispatch(table, app, make_call("slow", Json::object()), a4.responder("slow")));
  // dispatch returned at once; the answers come from the tasks.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(a1.wait(), std::make_pair(true, Json("one")));
  EXPECT_EQ(a2.wait(), std::make_pair(true, Json("two")));
  EXPECT_EQ(a3.wait(), std::make_pair(false, Json("slow: it failed")));
  EXPECT_EQ(
      a4.wait(),
      std::make_pair(
          false, Json("invalid args `toolId` for command `slow`: command slow missing required key toolId")));
  EXPECT_GE(peak.load(), 2) << "two calls of the same command run at the same time";
  EXPECT_FALSE(command_table::dispatch(table, app, make_call("Slow", Json::object()), a4.responder("Slow")));
}

// The boundary of every row: an exception (out of memory included), thrown while
// the arguments are read, by a main-thread command or inside a task, is the
// call's answer, and the next call is answered as usual.
TEST(CommandTable, AnExceptionIsTheAnswerNeverTheEnd) {
  using command_table::Command;
  using command_table::Runs;
  std::vector<Command> table;
  table.push_back(Command{"main_oom",
                          Runs::main_thread,
                          [](framework::App&, const Args&) -> Result<Json> { throw std::bad_alloc(); },
                          {}});
  table.push_back(Command{
      "task_oom", Runs::task, {}, [](framework::App&, const Args&) -> Result<async::Task<Result<Json>>> {
        throw std::bad_alloc();
      }});
  table.push_back(Command{
      "inside_task", Runs::task, {}, [](framework::App&, const Args& a) -> Result<async::Task<Result<Json>>> {
        auto id = TRY(a.text("toolId"));
        return [](std::string id) -> async::Task<Result<Json>> {
          co_await async::sleep_for(std::chrono::milliseconds(1));
          if (id == "oom") throw std::bad_alloc();
          throw std::runtime_error("the disk went away");
        }(std::move(id));
      }});
  table.push_back(Command{"ok",
                          Runs::main_thread,
                          [](framework::App&, const Args&) -> Result<Json> { return Json("still here"); },
                          {}});
  test_support::TestApp app;
  const struct {
    const char* cmd;
    Json args;
    Json answer;
  } cases[] = {
      {"main_oom", Json::object(), "main_oom: out of memory"},
      {"task_oom", Json::object(), "task_oom: out of memory"},
      {"inside_task", {{"toolId", "oom"}}, "inside_task: out of memory"},
      {"inside_task", {{"toolId", "x"}}, "inside_task: the disk went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    test_support::Answer a;
    ASSERT_TRUE(command_table::dispatch(table, app, make_call(c.cmd, c.args), a.responder(c.cmd)));
    EXPECT_EQ(a.wait(), std::make_pair(false, c.answer));
    test_support::Answer next;
    ASSERT_TRUE(command_table::dispatch(table, app, make_call("ok", Json::object()), next.responder("ok")));
    EXPECT_EQ(next.wait(), std::make_pair(true, Json("still here")));
  }
}

// A quit while task commands run: the application's object goes once its
// loop has ended, and the tasks run on without it. Each row takes what it
// needs of the app while the call is dispatched, never later (age_bracket
// read the local data folder again after writing its files).
TEST(CommandTable, TaskRowsNeverUseTheAppAfterTheCallWasDispatched) {
  const struct {
    const char* cmd;
    Json args;
  } cases[] = {
      {"age_bracket", Json::object()},
      {"list_manifests", Json::object()},
      {"launch_tool", {{"toolId", "absent"}, {"toolSlug", "absent"}}},
      {"install_package_update", {{"rid", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    test_support::TempDir dir;
    framework::paths::Paths paths;
    paths.local_data = dir.path() / "local";
    paths.cache = dir.path() / "cache";
    test_support::TestApp app({}, paths, {"tanvo-launcher"}, framework::bundle_type::BundleType::deb);
    test_support::Answer answer;
    ASSERT_TRUE(command_table::invoke_handler(app, make_call(c.cmd, c.args), answer.responder(c.cmd)));
    app.end();
    auto got = answer.wait();
    EXPECT_NE(got.second, Json("no answer"));
    EXPECT_EQ(app.uses_after_end(), 0);
  }
}

// Sends the browser's redirect to the sign-in listener and reads the answer.
std::string send_callback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "<refused>";
  }
  std::string req = "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  close(fd);
  return out;
}

// The sign-in listener outlives a quit: a callback that arrives after the
// application's loop has ended reaches neither its events nor its window.
TEST(CommandTable, SignInCallbackAfterTheAppHasClosedIsDropped) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    test_support::TestApp app;
    test_support::Answer answer;
    ASSERT_TRUE(command_table::invoke_handler(app, make_call("start_oauth_listener", Json::object()),
                                              answer.responder("start_oauth_listener")));
    auto [ok, port] = answer.wait();
    ASSERT_TRUE(ok) << port.dump();
    if (closed) app.close_events();
    EXPECT_EQ(send_callback(port.get<std::uint16_t>()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The listener hands the link over after answering; give it time to.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.drain();
    app.drain();
    auto events = app.emitted_events();
    auto req = app.requests();
    bool shown = std::find(req.begin(), req.end(), "show main") != req.end();
    if (closed) {
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(shown);
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, "oauth://callback");
      EXPECT_TRUE(shown);
    }
  }
}

}  // namespace

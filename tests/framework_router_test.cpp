// The router and the capability: which names pass, where calls go, and that
// every call is answered.
#include <gtest/gtest.h>

#include "framework/router.hpp"
#include "support/test_app.hpp"
#include "tanvo_config.hpp"

namespace {

using framework::Call;
using framework::Json;

// Copies the configured names into strings of their own, the form the Capability is built from.
std::vector<std::string> config_capability() {
  std::vector<std::string> v;
  for (auto n : config::capability) v.emplace_back(n);
  return v;
}

TEST(Capability, AllowsExactlyTheConfiguredNames) {
  framework::router::Capability cap(config_capability());
  // Agrees with the per-plugin counts expected in ConfigListsEachNameOncePerPlugin, which add up
  // to 134. A name added to or taken from the configuration changes both places.
  EXPECT_EQ(cap.size(), 134u);
  for (auto n : config::capability) EXPECT_TRUE(cap.allows(n)) << n;
  const std::pair<const char*, bool> cases[] = {
      {"plugin:sql|execute", true},
      {"plugin:store|get", true},
      {"plugin:window|toggle_maximize", true},
      {"plugin:log|log", true},
      {"plugin:window|set_size", false},
      {"plugin:window|set_title", false},
      {"plugin:shell|execute", false},
      {"plugin:fs|read_file", false},
      {"plugin:SQL|execute", false},
      {"plugin:sql|execute ", false},
      {"plugin:sql|", false},
      {"plugin:|execute", false},
      {"sql|execute", false},
      {"", false},
  };
  // The refused names include near misses of allowed ones: other letter case, a trailing space, an
  // empty plugin or command, a missing prefix. Matching is by the exact text.
  for (auto& [name, allowed] : cases) EXPECT_EQ(cap.allows(name), allowed) << name;
}

TEST(Capability, ConfigListsEachNameOncePerPlugin) {
  std::map<std::string, int> per_plugin;
  std::set<std::string> seen;
  for (auto n : config::capability) {
    // insert reports false in second when the name is already there, which catches a name listed
    // twice.
    EXPECT_TRUE(seen.insert(std::string(n)).second) << n;
    auto pc = framework::router::split_plugin_command(n);
    ASSERT_TRUE(pc) << n;
    per_plugin[std::string(pc->plugin)]++;
  }
  const std::map<std::string, int> expected = {
      {"app", 8}, {"autostart", 3}, {"deep-link", 1}, {"dialog", 3},  {"event", 4},   {"image", 5},
      {"log", 1}, {"menu", 22},     {"opener", 2},    {"path", 8},    {"process", 2}, {"resources", 1},
      {"sql", 4}, {"store", 14},    {"tray", 12},     {"updater", 4}, {"webview", 7}, {"window", 33}};
  // Compares whole maps, so a plugin missing from the list or one too many fails as well as a
  // wrong count.
  EXPECT_EQ(per_plugin, expected);
}

TEST(SplitPluginCommand, Forms) {
  auto pc = framework::router::split_plugin_command("plugin:deep-link|get_current");
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->plugin, "deep-link");
  EXPECT_EQ(pc->command, "get_current");
  // Needs the exact lower-case prefix and text on both sides of the bar; a form with either half
  // empty gives no result.
  for (const char* bad : {"plugin:", "plugin:x", "plugin:|y", "plugin:x|", "launch_tool", "Plugin:x|y"}) {
    EXPECT_FALSE(framework::router::split_plugin_command(bad)) << bad;
  }
}

// A plugin that answers "echo" with its arguments, later and from another thread for "late".
class EchoPlugin final : public framework::Plugin {
 public:
  // Takes the name of a configured plugin, because the capability is checked before a plugin is
  // called and would refuse an invented name.
  std::string_view name() const override { return "store"; }
  void handle(framework::App&, std::string_view cmd, const Call& call, framework::Responder r) override {
    // Recorded before any branch, so calls that throw or never answer are counted too.
    calls.push_back(std::string(cmd));
    if (cmd == "get") return r.resolve(call.args);
    if (cmd == "set") {
      // The thread may outlive this call, so it takes copies of the responder and the arguments;
      // the reference to call must not be used there.
      std::thread([r, args = call.args] { r.resolve(args); }).detach();
      return;
    }
    if (cmd == "keys") return;  // forgets to answer: the responder rejects when dropped
    // The expected answer is the out-of-memory text and not the one for a dropped call, so
    // dispatch has to answer before the last copy of the responder is gone. The runtime_error
    // below is answered with its own message instead.
    if (cmd == "delete") throw std::bad_alloc();
    if (cmd == "has") throw std::runtime_error("broken");
    r.reject(fmt::format("Command {} not found", call.command));
  }
  std::vector<std::string> calls;
};

struct RouterFixture : testing::Test {
  framework::router::Capability cap{config_capability()};
  framework::events::Registry events;
  EchoPlugin plugin;
  // Returning false means the command is not one of the handler's, and the router then answers
  // "not found". Returning true means the handler has taken over the answer.
  framework::InvokeHandler handler = [](framework::App&, Call c, framework::Responder r) {
    if (c.command == "out_of_memory") throw std::bad_alloc();
    if (c.command != "launch_tool") return false;
    r.resolve("launched");
    return true;
  };
  std::vector<std::pair<std::string, Json>> page_emits;
  // The routes hold pointers to the fixture's members, and emit captures the fixture itself, so
  // they must not be used after the fixture is gone.
  framework::router::Routes routes() {
    framework::router::Routes r;
    r.capability = &cap;
    r.plugins = {&plugin};
    r.events = &events;
    r.invoke_handler = &handler;
    r.emit = [this](std::string n, Json p) { page_emits.emplace_back(std::move(n), std::move(p)); };
    return r;
  }
  // Sends one call through dispatch and blocks until its answer is there, also when it comes from
  // another thread. The application is new for each call, but the event registry, the plugin and
  // page_emits belong to the fixture, so a listen in one call is seen by the next.
  std::pair<bool, Json> call(std::string cmd, Json args = Json::object()) {
    test_support::TestApp app;
    test_support::Answer answer;
    Call c;
    // Copied, not moved: the responder below needs the name as well.
    c.command = cmd;
    c.args = std::move(args);
    framework::router::dispatch(app, routes(), std::move(c), answer.responder(cmd));
    return answer.wait();
  }
};

TEST_F(RouterFixture, EveryCallIsAnswered) {
  const struct {
    const char* cmd;
    Json args;
    bool ok;
    // The value on success, or the error text when ok is false.
    Json expected;
  } cases[] = {
      {"launch_tool", Json::object(), true, "launched"},
      {"LAUNCH_TOOL", Json::object(), false, "Command LAUNCH_TOOL not found"},
      {"no_such_command", Json::object(), false, "Command no_such_command not found"},
      {"plugin:store|get", {{"key", "k"}}, true, {{"key", "k"}}},
      {"plugin:store|set", {{"key", "late"}}, true, {{"key", "late"}}},
      {"plugin:store|keys", Json::object(), false, "command plugin:store|keys was dropped without an answer"},
      // An exception is the call's answer, never the end of the launcher.
      {"plugin:store|delete", Json::object(), false, "plugin:store|delete: out of memory"},
      {"plugin:store|has", Json::object(), false, "plugin:store|has: broken"},
      {"out_of_memory", Json::object(), false, "out_of_memory: out of memory"},
      {"plugin:window|set_size", Json::object(), false,
       "plugin:window|set_size not allowed by the capability of window main"},
      {"plugin:store|compact", Json::object(), false,
       "plugin:store|compact not allowed by the capability of window main"},
      // Allowed by the capability, but no plugin of that name is registered here.
      {"plugin:sql|execute", Json::object(), false, "Command plugin:sql|execute not found"},
      {"plugin:event|listen", {{"event", "download://progress"}, {"handler", 3}}, true, 3},
      {"plugin:event|listen", {{"event", "bad name!"}, {"handler", 3}}, false, "invalid event name"},
      {"plugin:event|listen", {{"event", "x"}}, false, "listen: handler must be an unsigned number"},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", -1}},
       false,
       "listen: handler must be an unsigned number"},
      {"plugin:event|unlisten", {{"event", "download://progress"}, {"eventId", 3}}, true, nullptr},
      {"plugin:event|emit", {{"event", "page://said"}, {"payload", {1, 2}}}, true, nullptr},
  };
  // The rows run in order against the same registry: the listen with handler 3 answers 3, and that
  // number is the eventId a later row gives to unlisten.
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto [ok, value] = call(c.cmd, c.args);
    EXPECT_EQ(ok, c.ok) << value.dump();
    EXPECT_EQ(value, c.expected);
  }
  // "compact" is missing here although it names this plugin: the capability refused it before the
  // plugin was reached.
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"get", "set", "keys", "delete", "has"}));
  // Only the emit row reaches the page; listening, unlistening and the refused calls send nothing.
  ASSERT_EQ(page_emits.size(), 1u);
  EXPECT_EQ(page_emits[0].first, "page://said");
  EXPECT_EQ(page_emits[0].second, Json({1, 2}));
}

TEST_F(RouterFixture, ListenRecordsTheWindowUntilUnlisten) {
  call("plugin:event|listen", {{"event", "launch://exit"}, {"handler", 1}});
  call("plugin:event|listen", {{"event", "launch://exit"}, {"handler", 2}});
  // Two handlers on one event still list the window once.
  EXPECT_EQ(events.listeners("launch://exit"), std::vector<std::string>{"main"});
  call("plugin:event|unlisten", {{"event", "launch://exit"}, {"eventId", 1}});
  // Handler 2 is still registered, so removing handler 1 must not end the window's listening.
  EXPECT_TRUE(events.listens("main", "launch://exit"));
  call("plugin:event|unlisten", {{"event", "launch://exit"}, {"eventId", 2}});
  EXPECT_FALSE(events.listens("main", "launch://exit"));
  call("plugin:event|listen", {{"event", "a"}, {"handler", 9}});
  // Ends all of a window's listening without an unlisten for each handler.
  events.forget_window("main");
  EXPECT_TRUE(events.listeners("a").empty());
}

TEST(Responder, FirstAnswerWinsAndDropRejects) {
  std::vector<std::pair<bool, Json>> got;
  {
    framework::Responder r("cmd", [&](bool ok, Json v) { got.emplace_back(ok, std::move(v)); });
    // Copies share one answer: once the copy has resolved, the original's later reject and resolve
    // do nothing.
    auto copy = r;
    copy.resolve(1);
    r.reject("late");
    r.resolve(2);
  }
  // Checked after the scope has ended, so a wrong extra rejection from the destructors would be
  // counted as well.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(true, Json(1)));
  got.clear();
  {
    // Goes out of scope unanswered, which must produce exactly one rejection naming the command.
    framework::Responder r("lost", [&](bool ok, Json v) { got.emplace_back(ok, std::move(v)); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(false, Json("command lost was dropped without an answer")));
}

TEST(EventNames, Check) {
  for (const char* ok : {"download://progress", "deep-link://new-url", "log://log", "a_b:c/d-e"}) {
    EXPECT_TRUE(framework::events::check_name(ok).ok()) << ok;
  }
  // The 257 letters are each allowed, so that name fails by its length alone. The last one is a
  // letter outside ASCII, written as its two UTF-8 bytes.
  for (std::string bad : {std::string(""), std::string("a b"), std::string("x<y"), std::string(257, 'a'),
                          std::string("\xc3\xa9")}) {
    EXPECT_FALSE(framework::events::check_name(bad).ok()) << bad;
  }
}

}  // namespace

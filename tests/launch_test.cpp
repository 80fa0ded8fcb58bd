#include "commands/launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "age_signal/age_signal.hpp"
#include "command_table.hpp"
#include "commands/build_install.hpp"
#include "commands/install.hpp"
#include "commands/launch_plan.hpp"
#include "platform/codec.hpp"
#include "platform/logger.hpp"
#include "platform/spawn.hpp"
#include "proxy.hpp"
#include "support/devstack.hpp"
#include "support/fake_guard.hpp"
#include "support/fifo.hpp"
#include "support/installed_tool.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launch::Json;
using test_support::FakeGuard;
using test_support::TempDir;
using test_support::TestPolicy;
using test_support::ToolSpec;

// Every log line of the process, for the lines users and support read.
struct Logs {
  // Guards lines, since the sink runs on whichever thread logs while has() reads from the test's
  // thread.
  std::mutex mu;
  std::vector<std::string> lines;
  static Logs& get() {
    // The static is initialised once even with several threads calling, so the sink is added a
    // single time. The object is not freed, which keeps the sink's pointer valid for lines logged
    // late, up to the end of the process.
    static Logs* logs = [] {
      auto* l = new Logs;
      logger::add_sink(
          [l](logger::Level level, std::string_view, std::string_view message, std::string_view) {
            std::lock_guard lock(l->mu);
            // Lines are stored as level, blank, message, for example "WARN launch_tool early_crash
            // ...". Levels other than warn and error are stored as INFO.
            l->lines.push_back(fmt::format("{} {}",
                                           level == logger::Level::warn    ? "WARN"
                                           : level == logger::Level::error ? "ERROR"
                                                                           : "INFO",
                                           message));
          });
      return l;
    }();
    return *logs;
  }
  // Looks for a substring in everything logged since the sink was added, earlier tests included. A
  // check that something was not logged therefore needs a tool id that no other test uses.
  bool has(const std::string& part) {
    std::lock_guard lock(mu);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

struct Events {
  // Guards list. Events come from the launching thread and from watcher threads, and cv wakes the
  // waiting test after each one.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> list;

  launch::Emit emit() {
    // The callback keeps a pointer to this object, so the object has to outlive each launch and
    // watcher that was given it.
    return [this](std::string name, Json payload) {
      std::lock_guard lock(mu);
      list.emplace_back(std::move(name), std::move(payload));
      cv.notify_all();
    };
  }
  // The first event of that name for the tool, waiting up to `limit`.
  std::optional<Json> wait(const std::string& name, const std::string& tool,
                           std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    std::optional<Json> found;
    // The condition is tested before any waiting, so a limit of 0 ms asks whether the event is
    // already there. Only the first match is returned, so a second run of the same tool in one
    // Fixture would give the first run's event.
    cv.wait_for(lock, limit, [&] {
      for (auto& [n, p] : list)
        if (n == name && p["tool_id"] == tool) return found.emplace(p), true;
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
  // Waits until every started tool has ended: their watchers emit into this object.
  void wait_all_ended() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] {
      // Counts a start as +1 and an exit as -1: start, start, exit gives 1 and goes on waiting,
      // the next exit gives 0 and returns. Refused launches emit nothing, so the sum is 0 and
      // there is no wait.
      long open = 0;
      for (auto& [n, p] : list) open += n == "launch://start" ? 1 : n == "launch://exit" ? -1 : 0;
      return open <= 0;
    });
  }
};

// Waits for a file to appear; its contents, or nothing.
std::optional<std::string> wait_file(const fs::path& p, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Reads the file the moment it exists, so a writer has to put a finished file in place by
    // renaming, as the scripts and the Java class below do with their ".part" files. Otherwise
    // half a report could be read.
    if (fs::exists(p)) return test_support::read_file(p);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool running(const std::string& tool) {
  // list_running gives a copy taken at this moment; the tool may end right after the answer, so
  // tests give the probe a sleep when they expect true.
  auto ids = launch::list_running();
  return std::find(ids.begin(), ids.end(), tool) != ids.end();
}

// Waits until the watcher has taken the tool out of the registry.
bool wait_gone(const std::string& tool, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!running(tool)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The probe's controls live in the environment the launcher hands on.
struct ProbeEnv {
  std::vector<std::string> names;
  void set(const std::string& name, const std::string& value) {
    // Changes the environment of the whole test process, which started tools inherit; an existing
    // value is replaced.
    setenv(name.c_str(), value.c_str(), 1);
    names.push_back(name);
  }
  // Removes the variables, so the next test's probe does not report into a folder that is gone. A
  // value that existed before set() is not brought back.
  ~ProbeEnv() {
    for (auto& n : names) unsetenv(n.c_str());
  }
};

fs::path program(const std::string& name) {
  return test_support::binary_dir() / name;
}

// The guard's one-line answer, ended by a newline. Its count of 1 shows up again in the log as
// "Active { programs: 1 }".
const std::string kApplied = "{\"status\":\"applied\",\"programs\":1}\n";

struct Fixture {
  TempDir dir;
  Events events;
  // Handed to the launcher by address, so it is shared by the environments that one Fixture makes.
  // That is how a set-up tried in one launch is remembered in the next.
  std::atomic<bool> asked{false};
  std::atomic<int> set_ups{0};
  // The default acts as a cancelled password prompt: "declined" is the one reason that gets a
  // sentence of its own.
  std::string set_up_error = "declined";
  ProbeEnv probe;

  Fixture() {
    // Adds the log sink before the first launch; a line logged earlier would be lost to has().
    Logs::get();
    // Clears proxy variables the test run itself may have inherited, so a tool found without them
    // really was given none. Port 1 is a dummy: only the names are used.
    for (auto& [name, value] : proxy::proxy_env(1)) unsetenv(name.c_str());
    // The presence of this file tells the launcher that cgroup v2 is there; a later case removes
    // it to get the opposite answer.
    test_support::write_file(cgroup_file(), "cpu memory\n");
    // A stored bracket, so the value handed on is not just the default.
    age_signal::Outcome o;
    o.bracket = age_signal::AgeBracket::from_16_to_17;
    EXPECT_TRUE(age_signal::record(local(), age_signal::Trigger::start, o, age_signal::system_now()).ok());
  }
  // Runs before the members are destroyed, so watchers finish emitting while events still exists
  // and the tools end before their folder is removed.
  ~Fixture() { events.wait_all_ended(); }
  fs::path local() const { return dir.path() / "local"; }
  fs::path cgroup_file() const { return dir.path() / "cgroup.controllers"; }
  fs::path socket() const { return dir.path() / "guard.sock"; }
  fs::path report() const { return dir.path() / "report.json"; }
  fs::path gate_status() const { return dir.path() / "gate-status"; }

  // Makes a fresh environment on each call, but its callbacks and the asked pointer refer to this
  // Fixture, which must outlive the launches using it. The test may change single fields before
  // passing it on.
  launch::LaunchEnv env() {
    launch::LaunchEnv e;
    e.manifests = install::manifests_dir(local());
    e.trust_keys = trusted::trusted_keys();
    e.age_signal = age_signal::stored_env_value_in(local());
    e.emit = events.emit();
    e.gate_program = [] { return Result<fs::path>(program("launch_gate")); };
    e.guard.socket = socket().string();
    e.guard.cgroup_controllers = cgroup_file();
    e.guard.asked = &asked;
    e.guard.set_up = [this]() -> Result<void> {
      // Counts the attempt and then fails, so a test sees both whether a password prompt would
      // have come up and what the launcher makes of the refusal.
      ++set_ups;
      return err(set_up_error);
    };
    return e;
  }

  // The probe installed as `id` with an optional policy; extra files beside it.
  test_support::InstalledTool install_probe(const std::string& id,
                                            std::optional<TestPolicy> policy = std::nullopt,
                                            std::vector<test_support::ToolFile> extra = {},
                                            const std::string& entry = "bin/probe") {
    ToolSpec s;
    s.tool_id = id;
    s.entrypoint = entry;
    test_support::ToolFile f{entry, "", true};
    // Copies the built probe in place of text content, so the tool installed and signed is a real
    // program.
    f.copy_from = program("launch_probe");
    s.files.push_back(f);
    for (auto& x : extra) s.files.push_back(x);
    s.network = std::move(policy);
    return test_support::install_tool(local(), s);
  }

  nlohmann::json read_report() {
    auto text = wait_file(report());
    // A missing report counts as a failure but still returns an empty object, because a function
    // with a result cannot use the ASSERT macros. The caller's checks then fail one by one instead
    // of the parser throwing.
    EXPECT_TRUE(text.has_value()) << "the probe never reported";
    if (!text) return nlohmann::json::object();
    return nlohmann::json::parse(*text);
  }
};

std::vector<int> fd_numbers(const nlohmann::json& report) {
  std::vector<int> out;
  for (auto& f : report["fds"]) out.push_back(f["fd"].get<int>());
  // Sorted because the order in which the probe lists its descriptors is of no interest, only
  // which numbers are open.
  std::sort(out.begin(), out.end());
  return out;
}

// --- direct starts -------------------------------------------------------------------

TEST(Launch, DirectStartHandsOnTheAgeSignalAndNothingElse) {
  Fixture f;
  auto tool = f.install_probe("probe-direct");
  f.probe.set("PROBE_REPORT", f.report().string());
  // Keeps the probe alive long enough for the check below that it is listed as running.
  f.probe.set("PROBE_SLEEP_MS", "300");

  // Blocked and ignored signals of the launching thread must not reach the tool.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  // A signal mask is inherited through fork and exec, so the launcher has to reset it; otherwise
  // the tool would start with SIGUSR2 blocked.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // Ignored signals stay ignored across exec, unlike handlers, which exec resets. The launcher has
  // to set them back to default itself.
  auto old_usr1 = signal(SIGUSR1, SIG_IGN);
  // A descriptor the launcher holds open must not leak either.
  int leak = open("/dev/null", O_RDONLY);
  auto pid = launch::launch_tool(f.env(), "probe-direct", "probe-slug");
  // Everything is put back before the first ASSERT, which would otherwise leave the function with
  // the signal settings still changed for later tests.
  close(leak);
  signal(SIGUSR1, old_usr1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid.ok()) << pid.error();

  // A limit of 0 ms means no waiting: the start event has to be in the list by the time
  // launch_tool has returned.
  auto start = f.events.wait("launch://start", "probe-direct", 0ms);
  ASSERT_TRUE(start.has_value()) << "emitted before the command returns";
  EXPECT_EQ(start->dump(), fmt::format(R"({{"tool_id":"probe-direct","pid":{}}})", *pid));
  EXPECT_TRUE(running("probe-direct"));

  auto r = f.read_report();
  EXPECT_EQ(r["pid"], *pid);
  fs::path entry = tool.install_dir / "bin/probe";
  EXPECT_EQ(r["argv"], nlohmann::json::array({entry.string()}));
  // The tool starts in its entry's folder, not in the root of the installation.
  EXPECT_EQ(r["cwd"], (tool.install_dir / "bin").string());
  EXPECT_EQ(r["env"]["TANVO_AGE_SIGNAL"], "16-17");
  EXPECT_EQ(r["env"]["HOME"], getenv("HOME")) << "the launcher's environment is inherited";
  for (auto& [name, value] : proxy::proxy_env(1)) EXPECT_FALSE(r["env"].contains(name)) << name;
  EXPECT_EQ(fd_numbers(r), (std::vector<int>{0, 1, 2})) << r["fds"].dump();
  EXPECT_EQ(r["blocked"], nlohmann::json::array());
  EXPECT_EQ(r["ignored"], nlohmann::json::array());

  auto exit = f.events.wait("launch://exit", "probe-direct");
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ((*exit)["pid"], *pid);
  EXPECT_EQ((*exit)["exit_code"], 0);
  EXPECT_FALSE(running("probe-direct")) << "it has left the running list before the exit event";
  EXPECT_TRUE(Logs::get().has(
      fmt::format("INFO launch_tool spawn tool_id=probe-direct slug=probe-slug path={}", entry.string())));
  EXPECT_TRUE(Logs::get().has(fmt::format("INFO launch_tool started tool_id=probe-direct pid={}", *pid)));
}

TEST(Launch, ExitCodesPlayTimeAndTheirLogLines) {
  struct Case {
    std::string id;
    int code;
    int sleep_ms;
    std::string level;  // "exit" or "early_crash"
  };
  // Three points fix when an end counts as an early crash: code 1 after 400 ms does, code 0 after
  // 100 ms does not, and code 3 after 2100 ms does not. So it takes both a bad code and a short
  // run, with the limit somewhere between 400 and 2100 ms.
  std::vector<Case> cases = {
      {"exit-zero-fast", 0, 100, "INFO launch_tool exit"},
      {"exit-one-fast", 1, 400, "WARN launch_tool early_crash"},
      {"exit-three-slow", 3, 2100, "INFO launch_tool exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Fixture f;
    f.install_probe(c.id);
    f.probe.set("PROBE_EXIT", std::to_string(c.code));
    f.probe.set("PROBE_SLEEP_MS", std::to_string(c.sleep_ms));
    auto began = std::chrono::steady_clock::now();
    auto pid = launch::launch_tool(f.env(), c.id, "s");
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto exit = f.events.wait("launch://exit", c.id);
    auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ((*exit)["exit_code"], c.code);
    auto play = (*exit)["playtime_ms"].get<std::uint64_t>();
    // The watcher's clock starts a little after the process does, so up to 50 ms may be missing: a
    // measured 380 ms still passes for a sleep of 400, since 430 is not below 400.
    EXPECT_GE(play + 50, static_cast<std::uint64_t>(c.sleep_ms))
        << "the watcher starts right after the spawn";
    // The upper bound holds because the wall time is taken from before the launch until after the
    // exit event.
    EXPECT_LE(play, static_cast<std::uint64_t>(wall.count()));
    // Compares the whole serialised text, which also fixes the order of the keys.
    EXPECT_EQ(exit->dump(), fmt::format(R"({{"tool_id":"{}","pid":{},"exit_code":{},"playtime_ms":{}}})",
                                        c.id, *pid, c.code, play));
    EXPECT_TRUE(Logs::get().has(fmt::format("{} tool_id={} pid={} exit_code=Some({}) playtime_ms={}", c.level,
                                            c.id, *pid, c.code, play)));
  }
}

TEST(Launch, KilledBySignalHasNoExitCode) {
  Fixture f;
  f.install_probe("probe-killed");
  // Far longer than the test needs, so the end can only come from the signal sent below.
  f.probe.set("PROBE_SLEEP_MS", "30000");
  auto pid = launch::launch_tool(f.env(), "probe-killed", "s");
  ASSERT_TRUE(pid.ok()) << pid.error();
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  auto exit = f.events.wait("launch://exit", "probe-killed");
  ASSERT_TRUE(exit.has_value());
  // A process ended by a signal has no exit code: the event carries null and the log None. Such an
  // end within a short time counts as an early crash like a bad code does.
  EXPECT_TRUE((*exit)["exit_code"].is_null());
  EXPECT_TRUE(Logs::get().has(
      fmt::format("WARN launch_tool early_crash tool_id=probe-killed pid={} exit_code=None", *pid)));
}

TEST(Launch, SecondLaunchWhileRunningIsRefusedUntilItEnds) {
  Fixture f;
  f.install_probe("probe-twice");
  f.probe.set("PROBE_SLEEP_MS", "600");
  auto first = launch::launch_tool(f.env(), "probe-twice", "s");
  ASSERT_TRUE(first.ok()) << first.error();
  // Even with its records gone the answer is the same: it is refused before planning.
  fs::rename(install::manifests_dir(f.local()), f.dir.path() / "moved");
  auto second = launch::launch_tool(f.env(), "probe-twice", "s");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "already running");
  fs::rename(f.dir.path() / "moved", install::manifests_dir(f.local()));
  ASSERT_TRUE(f.events.wait("launch://exit", "probe-twice").has_value());
  // The id has to leave the running list before the third launch, or that launch would be refused
  // as well.
  ASSERT_TRUE(wait_gone("probe-twice"));
  auto third = launch::launch_tool(f.env(), "probe-twice", "s");
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_NE(*third, *first);
}

// Every refusal: its exact text, no event, nothing registered.
TEST(Launch, RefusalsLeaveNoTrace) {
  TempDir keys;
  fs::path other_key = keys.path() / "other.pem";
  ASSERT_TRUE(test_support::make_ed25519_key(other_key));
  struct Case {
    std::string what;
    std::string id;
    std::string slug;
    std::function<void(Fixture&)> prepare;
    std::string want;  // exact, or a prefix when it ends with '*'
  };
  // The slug is judged first. 129 characters are refused for their length, while 128 pass and the
  // launch gets as far as looking for the tool, which is why that case ends in another message.
  std::vector<Case> cases = {
      {"empty slug", "t1", "", nullptr, "invalid app slug"},
      {"slug of 129", "t1", std::string(129, 'a'), nullptr, "invalid app slug"},
      {"slug with a dot first", "t1", ".hidden", nullptr, "invalid app slug"},
      {"slug with a blank", "t1", "a b", nullptr, "invalid app slug"},
      {"slug with a slash", "t1", "a/b", nullptr, "invalid app slug"},
      {"slug of 128 passes, tool not installed", "t1", std::string(128, 'a'), nullptr,
       "Tool is not installed"},
      {"installer entry", "t2", "s",
       [](Fixture& f) {
         ToolSpec s;
         s.tool_id = "t2";
         s.entrypoint = "bin/Game_Setup.exe";
         s.files = {{"bin/Game_Setup.exe", "MZ", true}};
         test_support::install_tool(f.local(), s);
       },
       "Veralteter Installer-Eintrag erkannt. Bitte das Tool ueber Tanvo neu installieren."},
      {"changed file", "t3", "s",
       [](Fixture& f) {
         auto t = f.install_probe("t3", std::nullopt, {{"data/x.txt", "abc"}});
         // "abcd" for "abc" changes the size, so the difference does not depend on the file's
         // time.
         test_support::write_file(t.install_dir / "data/x.txt", "abcd");
       },
       R"(TOOL_INTEGRITY:{"changed":["data/x.txt"],"missing":[],"unexpected_executables":[]})"},
      {"entry changed", "t4", "s",
       [](Fixture& f) {
         auto t = f.install_probe("t4");
         test_support::write_file(t.install_dir / "bin/probe", "#!/bin/sh\n");
       },
       R"(TOOL_INTEGRITY:{"changed":["bin/probe"],"missing":[],"unexpected_executables":[]})"},
      {"signed by another key", "t5", "s",
       [&](Fixture& f) {
         ToolSpec s;
         s.tool_id = "t5";
         s.entrypoint = "bin/probe";
         s.files = {{"bin/probe", "x", true}};
         s.key = other_key;
         test_support::install_tool(f.local(), s);
       },
       "REINSTALL_REQUIRED:This app has to be reinstalled from Tanvo before it can start (signed manifest is "
       "not "
       "signed by Tanvo (verify: signature error: Verification equation was not satisfied))."},
      {"entry missing on disk", "t6", "s",
       [](Fixture& f) {
         auto t = f.install_probe("t6");
         // The entry is opened before the files are compared, so its absence is answered as a
         // failed start and not as an integrity report with a missing file.
         fs::remove(t.install_dir / "bin/probe");
       },
       "launch failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.probe.set("PROBE_REPORT", f.report().string());
    if (c.prepare) c.prepare(f);
    // Compares with the list from before and not with an empty one, so a tool of another test that
    // is still running does not matter.
    auto before = launch::list_running();
    auto r = launch::launch_tool(f.env(), c.id, c.slug);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(f.events.size(), 0u);
    EXPECT_EQ(launch::list_running(), before);
    // Waits 100 ms because a process started by mistake would need a moment to write its report.
    EXPECT_FALSE(wait_file(f.report(), 100ms).has_value()) << "nothing ran";
  }
  // Logged in another form than the error the page gets: the error carries JSON after its prefix,
  // the log the report's debug text.
  EXPECT_TRUE(Logs::get().has(
      R"(WARN launch_tool integrity_violation tool_id=t3 report=IntegrityReport { changed: ["data/x.txt"], missing: [], unexpected_executables: [] })"));
}

// --- the proxy --------------------------------------------------------------------

// The port the environment points at, after checking every proxy variable is there.
std::uint16_t proxy_port_of(const nlohmann::json& report) {
  // Takes the port from the first variable and then compares all of them with what proxy_env gives
  // for that port. A value ending in ":40123" yields 40123; a variable that is absent reads as
  // empty text, has no colon and yields 0, which callers treat as no proxy.
  auto first = proxy::proxy_env(1).front();
  std::string value = report["env"].value(first.first, "");
  auto colon = value.rfind(':');
  if (colon == std::string::npos) return 0;
  auto port = static_cast<std::uint16_t>(std::stoi(value.substr(colon + 1)));
  for (auto& [name, want] : proxy::proxy_env(port)) EXPECT_EQ(report["env"].value(name, ""), want) << name;
  return port;
}

// What the probe's standard input was connected to.
std::string stdin_target(const nlohmann::json& report) {
  // The probe reports where each descriptor leads; a pipe reads as text beginning with "pipe:". An
  // empty result means descriptor 0 was not open.
  for (auto& f : report["fds"])
    if (f["fd"] == 0) return f["target"].get<std::string>();
  return "";
}

bool port_open(std::uint16_t port) {
  // Asks by connecting, as a tool would. The socket is close-on-exec so that it cannot end up in a
  // tool started by another thread meanwhile.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The whole road: installed by the real installation from the devstack, then started.
TEST(Launch, ToolInstalledFromTheDevstackStarts) {
  test_support::Devstack ds;
  Fixture f;
  // The program is sent as base64 because its bytes are not valid JSON text; the README beside it
  // goes as plain content without an encoding field.
  nlohmann::json file = {{"path", "bin/probe"},
                         {"content", codec::base64_encode(test_support::read_file(program("launch_probe")))},
                         {"encoding", "base64"},
                         {"executable", true}};
  // The policy lists a host but is not enforced, so the start is expected to use the proxy and to
  // do without gate and guard, though no FakeGuard is running here.
  nlohmann::json build = {
      {"toolId", "ds-probe"},
      {"version", "2.0.0"},
      {"entrypoint", "bin/probe"},
      {"files", nlohmann::json::array({file, {{"path", "README.txt"}, {"content", "hi"}}})},
      {"network", {{"mode", "declared"}, {"hosts", {"api.example.com"}}, {"enforce", false}}}};
  ds.control("build", build.dump());
  build_install::InstallEnv e;
  e.local_data = f.local();
  e.web_origin = ds.api_origin();
  e.trust_keys = trusted::trusted_keys();
  // A fixed clock makes the installation independent of the day the test runs.
  e.now_secs = [] { return std::int64_t{1767000000}; };
  // Drops the events of the installation, so the Fixture's list holds launch events only and its
  // count of starts and exits stays right.
  e.emit = [](std::string, Json) {};
  build_install::InstallArgs args{
      "ds-probe", ds.api_origin() + "/api/tools/ds-probe/build/2.0.0/manifest?os=linux&arch=x86_64",
      std::string("user-token"), std::string("device-token"), std::nullopt};
  auto installed = async::block_on(build_install::install_build(e, args));
  ASSERT_TRUE(installed.ok()) << installed.error();

  f.probe.set("PROBE_REPORT", f.report().string());
  auto pid = launch::launch_tool(f.env(), "ds-probe", "ds-slug");
  ASSERT_TRUE(pid.ok()) << pid.error();
  auto r = f.read_report();
  EXPECT_EQ(r["pid"], *pid);
  EXPECT_EQ(r["env"]["TANVO_AGE_SIGNAL"], "16-17");
  EXPECT_NE(proxy_port_of(r), 0) << "a policy that only records still gets the proxy";
  EXPECT_EQ(fd_numbers(r), (std::vector<int>{0, 1, 2}));
  auto exit = f.events.wait("launch://exit", "ds-probe");
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ((*exit)["exit_code"], 0);
}

TEST(Launch, PolicyPutsTheToolBehindItsProxyUntilItEnds) {
  struct Case {
    std::string id;
    TestPolicy policy;
  };
  // Neither policy calls for the guard: the first only records, and in the second the user chooses
  // the hosts, which the launcher leaves to the proxy even though enforcement is on.
  for (const auto& c : std::vector<Case>{{"proxy-record", {"", {}, false}},
                                         {"proxy-user-chosen", {"user_chosen", {"x.example"}, true}}}) {
    SCOPED_TRACE(c.id);
    Fixture f;
    // Runs although it should not be needed: with a service listening, an empty request list shows
    // that the launcher did not ask, and not that it failed to reach anyone.
    FakeGuard guard(f.socket(), FakeGuard::service(kApplied));
    f.install_probe(c.id, c.policy);
    f.probe.set("PROBE_REPORT", f.report().string());
    // Keeps the tool alive while the test connects to the proxy port, which closes once the tool
    // ends.
    f.probe.set("PROBE_SLEEP_MS", "400");
    auto pid = launch::launch_tool(f.env(), c.id, "s");
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto r = f.read_report();
    auto port = proxy_port_of(r);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(port_open(port));
    EXPECT_EQ(fd_numbers(r), (std::vector<int>{0, 1, 2})) << "the proxy's listener does not leak";
    ASSERT_TRUE(f.events.wait("launch://exit", c.id).has_value());
    EXPECT_TRUE(guard.requests().empty()) << "no gate and no guard for these policies";
    // Compares with this process's own standard input, whatever the test runner has connected to
    // it.
    EXPECT_EQ(stdin_target(r), fs::read_symlink("/proc/self/fd/0").string())
        << "direct starts inherit standard input";
    EXPECT_TRUE(
        Logs::get().has(fmt::format("INFO launch_tool network tool_id={} connections=0 blocked=0", c.id)));
    // Stopping is asynchronous on the runtime; give it a moment.
    bool closed = false;
    // Looks up to 100 times with 20 ms between, about 2 seconds in all, and leaves as soon as a
    // connection is refused.
    for (int i = 0; i < 100 && !closed; ++i, std::this_thread::sleep_for(20ms)) closed = !port_open(port);
    EXPECT_TRUE(closed) << "the proxy stops with the tool";
  }
}

// A proxy that cannot start: an enforced policy (even one whose hosts the user chooses) stops the
// launch, a policy that only records starts the tool without it.
TEST(Launch, ProxyThatCannotStart) {
  struct Case {
    std::string id;
    TestPolicy policy;
    bool starts;
  };
  for (const auto& c : std::vector<Case>{{"noproxy-enforced", {"user_chosen", {}, true}, false},
                                         {"noproxy-record", {"", {}, false}, true}}) {
    SCOPED_TRACE(c.id);
    Fixture f;
    f.install_probe(c.id, c.policy);
    f.probe.set("PROBE_REPORT", f.report().string());
    auto env = f.env();
    // Replaces the real proxy start with one that fails, as if no local port could be bound. The
    // launcher shows the user a general sentence and keeps this reason for the log.
    env.start_proxy = [](trusted::NetworkPolicy, std::string) -> Result<proxy::ProxyHandle> {
      return err("bind 127.0.0.1:0: Address already in use");
    };
    auto r = launch::launch_tool(env, c.id, "s");
    if (c.starts) {
      ASSERT_TRUE(r.ok()) << r.error();
      auto report = f.read_report();
      // With no proxy running, the variables must be absent; pointing the tool at a dead port
      // would cut off its network.
      for (auto& [name, value] : proxy::proxy_env(1)) EXPECT_FALSE(report["env"].contains(name)) << name;
      EXPECT_TRUE(
          Logs::get().has("WARN launch_tool proxy_failed tool_id=noproxy-record err=bind 127.0.0.1:0: "
                          "Address already in use (log only, starting without)"));
      ASSERT_TRUE(f.events.wait("launch://exit", c.id).has_value());
      EXPECT_FALSE(Logs::get().has("launch_tool network tool_id=noproxy-record")) << "no proxy, no summary";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "The network filter could not be started.");
      EXPECT_TRUE(
          Logs::get().has("ERROR launch_tool proxy_failed tool_id=noproxy-enforced err=bind 127.0.0.1:0: "
                          "Address already in use"));
      EXPECT_FALSE(wait_file(f.report(), 200ms).has_value());
      EXPECT_EQ(f.events.size(), 0u);
    }
  }
}

TEST(Launch, ElectronToolGetsTheProxyArgumentDirectlyAndThroughTheGate) {
  for (bool gated : {false, true}) {
    SCOPED_TRACE(gated ? "gated" : "direct");
    Fixture f;
    FakeGuard guard(f.socket(), FakeGuard::service(kApplied));
    std::string id = gated ? "electron-gated" : "electron-direct";
    // The file resources/app.asar next to the entry is what marks the tool as an Electron
    // application. The last policy field switches enforcement on, which sends the second round
    // through the gate.
    auto tool = f.install_probe(id, TestPolicy{"", {}, gated}, {{"bin/resources/app.asar", "asar"}});
    f.probe.set("PROBE_REPORT", f.report().string());
    auto pid = launch::launch_tool(f.env(), id, "s");
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto r = f.read_report();
    auto port = proxy_port_of(r);
    // The proxy argument has to name the same port as the environment variables and come after the
    // entry's path, in both kinds of start.
    EXPECT_EQ(r["argv"], nlohmann::json::array({(tool.install_dir / "bin/probe").string(),
                                                fmt::format("--proxy-server=http://127.0.0.1:{}", port)}));
    ASSERT_TRUE(f.events.wait("launch://exit", id).has_value());
  }
}

// --- the gate and the guard ---------------------------------------------------------

struct ApplySeen {
  // Guards the fields below, which the guard's thread fills while the test's thread reads them.
  // Tests declare this object before the FakeGuard, so that it is destroyed after the guard whose
  // handler refers to it.
  std::mutex mu;
  std::vector<nlohmann::json> applies;
  std::vector<std::string> gate_fds;  // fd targets of the gate process when it was confined
  std::string gate_cmdline;
};

// A guard that answers ping as ready and `apply` with `answer`, noting what the gate held then.
FakeGuard::Handler watching_guard(ApplySeen& seen, std::string answer) {
  return [&seen, answer](int fd, const std::string& line) {
    // Parses without exceptions: a bad line gives a value that is not an object, which the next
    // line tests before it calls value(), since that call throws on anything else.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("op", "") == "ping") {
      test_support::write_all(fd, "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}\n");
      return;
    }
    {
      std::lock_guard lock(seen.mu);
      seen.applies.push_back(j);
      // Only the first apply names a process; the later refreshes leave the pid out, so there is
      // no gate to look at.
      if (j.contains("pid")) {
        // The gate can be examined here because it is still waiting: the launcher lets it go after
        // the answer, which is written further down.
        auto dir = fmt::format("/proc/{}/fd", j["pid"].get<int>());
        // Errors go into ec instead of being thrown, so a process that is already gone leaves the
        // list short and does not end the guard's thread.
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir, ec))
          seen.gate_fds.push_back(fs::read_symlink(e.path(), ec).string());
        auto cmd = test_support::read_file(fmt::format("/proc/{}/cmdline", j["pid"].get<int>()));
        // The kernel separates the arguments with zero bytes; as blanks, the command line can be
        // searched as one text.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        seen.gate_cmdline = cmd;
      }
    }
    // Sent after everything has been noted, because the answer sets the gate free and its
    // descriptors change from then on.
    test_support::write_all(fd, answer);
  };
}

// Both the tests' gate and the launcher's own executable in gate form.
TEST(Launch, ConfinedGateReleasesTheToolOnlyAfterTheGuardApplied) {
  for (std::string gate : {"launch_gate", "tanvo-launcher"}) {
    SCOPED_TRACE(gate);
    Fixture f;
    ApplySeen seen;
    FakeGuard guard(f.socket(), watching_guard(seen, kApplied));
    auto tool = f.install_probe("gated-ok", TestPolicy{"", {"api.example.com"}, true});
    f.probe.set("PROBE_REPORT", f.report().string());
    auto env = f.env();
    // The loop variable is copied into the callback. Both programs have to behave the same, which
    // shows that the tests' gate stands for the launcher's own gate form.
    env.gate_program = [gate] { return Result<fs::path>(program(gate)); };
    auto pid = launch::launch_tool(env, "gated-ok", "gated-slug");
    ASSERT_TRUE(pid.ok()) << pid.error();

    auto r = f.read_report();
    // exec keeps the process id, so the id given to the guard, the one returned to the caller and
    // the tool's own are a single number.
    EXPECT_EQ(r["pid"], *pid) << "the gate became the tool";
    EXPECT_EQ(r["argv"], nlohmann::json::array({(tool.install_dir / "bin/probe").string()}));
    EXPECT_EQ(r["env"]["TANVO_AGE_SIGNAL"], "16-17");
    EXPECT_TRUE(r["stdin_at_end"].get<bool>()) << "the gate's input, already at its end";
    EXPECT_EQ(stdin_target(r).rfind("pipe:", 0), 0u) << stdin_target(r);
    EXPECT_EQ(fd_numbers(r), (std::vector<int>{0, 1, 2}));
    EXPECT_NE(proxy_port_of(r), 0);

    // The guard is still running, so its thread could add entries while the test reads.
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.applies.size(), 1u);
    auto& apply = seen.applies[0];
    EXPECT_EQ(apply["pid"], *pid);
    EXPECT_EQ(apply["proxy_port"], proxy_port_of(r)) << "the one loopback port the tool may reach";
    EXPECT_EQ(apply["tool_dir"], tool.install_dir.string());
    // Reads the record from disk again to show that the manifest and the signature reach the guard
    // exactly as they were signed, which it needs to check them itself.
    auto record = trusted::read_signed_record(
        test_support::read_file(install::signed_record_file(tool.manifests, "gated-ok")));
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(apply["manifest"], record->manifest);
    EXPECT_EQ(apply["sig"], record->sig);
    // When the guard moved it, the gate was still waiting and held no socket that could keep the old cgroup.
    // It holds the checked entry file as its descriptor 3 and starts that, under the entry's path.
    EXPECT_NE(
        seen.gate_cmdline.find("--netguard-exec --exec-fd 3 -- " + (tool.install_dir / "bin/probe").string()),
        std::string::npos)
        << seen.gate_cmdline;
    EXPECT_NE(
        std::find(seen.gate_fds.begin(), seen.gate_fds.end(), (tool.install_dir / "bin/probe").string()),
        seen.gate_fds.end());
    // (A starting gate may still hold a library file open for the loader; only a socket would escape.)
    for (auto& t : seen.gate_fds) EXPECT_EQ(t.find("socket:"), std::string::npos) << t;
    // The guard's answer of one program arrives here as Active, the only result under which the
    // tool counts as confined.
    EXPECT_TRUE(
        Logs::get().has("INFO launch_tool netguard slug=gated-slug protection=Active { programs: 1 }"));
  }
}

TEST(Launch, GateThatCannotBeFoundStopsBeforeTheProxyAndTheGuard) {
  Fixture f;
  ApplySeen seen;
  FakeGuard guard(f.socket(), watching_guard(seen, kApplied));
  f.install_probe("gated-noexe", TestPolicy{"", {}, true});
  f.probe.set("PROBE_REPORT", f.report().string());
  auto env = f.env();
  // Fails while the gate is being looked up, so the launch ends before a process or a request
  // exists and there is nothing to undo.
  env.gate_program = [] { return Result<fs::path>(err("No such file or directory")); };
  auto r = launch::launch_tool(env, "gated-noexe", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "launch failed: No such file or directory");
  EXPECT_TRUE(guard.requests().empty());
  EXPECT_FALSE(running("gated-noexe"));
  EXPECT_EQ(f.events.size(), 0u);
  EXPECT_FALSE(wait_file(f.report(), 100ms).has_value());
}

TEST(Launch, GuardOutcomesThatKeepTheToolFromStarting) {
  struct Case {
    std::string what;
    // Makes the service for one case. The result is held until the case is over, since the socket
    // is served only as long as the object lives.
    std::function<std::unique_ptr<FakeGuard>(Fixture&)> serve;  // nothing: no service
    std::function<void(Fixture&)> prepare;
    std::string sentence;
    std::string logged;
  };
  // Two kinds of failure are kept apart in the log: Failed means a service answered but did not
  // confine the gate, Unavailable means there was none to ask. The page's sentence gives the
  // reason in brackets, except for a cancelled prompt, which is worded differently.
  std::vector<Case> cases = {
      {"guard refuses",
       [](Fixture& f) {
         return std::make_unique<FakeGuard>(
             f.socket(), FakeGuard::service("{\"status\":\"error\",\"message\":\"nft: boom\"}\n"));
       },
       nullptr,
       "Tanvo could not turn on network protection for gs (nft: boom). The app does not start without it.",
       R"(protection=Failed("nft: boom"))"},
      {"guard answers removed",
       [](Fixture& f) {
         return std::make_unique<FakeGuard>(f.socket(), FakeGuard::service("{\"status\":\"removed\"}\n"));
       },
       nullptr,
       "Tanvo could not turn on network protection for gs (unexpected answer Removed). The app does not "
       "start without it.",
       "protection=Failed(\"unexpected answer Removed\")"},
      {"no service, prompt declined", nullptr, nullptr,
       "Network protection for gs is not set up because the administrator password prompt was cancelled. The "
       "app does "
       "not start without it.",
       R"(protection=Unavailable("declined"))"},
      {"no service, set-up already tried", nullptr, [](Fixture& f) { f.asked = true; },
       "Tanvo could not turn on network protection for gs (network guard not set up). The app does not start "
       "without it.",
       R"(protection=Unavailable("network guard not set up"))"},
      {"no cgroup v2", nullptr, [](Fixture& f) { fs::remove(f.cgroup_file()); },
       "Tanvo could not turn on network protection for gs (cgroup v2 is not available on this system). The "
       "app does "
       "not start without it.",
       R"(protection=Unavailable("cgroup v2 is not available on this system"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto guard = c.serve ? c.serve(f) : nullptr;
    // Has to run before the launch: marking the set-up as already asked skips the prompt, and
    // removing the cgroup file makes protection impossible from the start.
    if (c.prepare) c.prepare(f);
    f.install_probe("gated-no", TestPolicy{"declared", {}, true});
    f.probe.set("PROBE_REPORT", f.report().string());
    // The gate writes its exit status to this file, which shows that it ended by itself and did
    // not turn into the tool.
    f.probe.set("PROBE_GATE_STATUS", f.gate_status().string());
    auto r = launch::launch_tool(f.env(), "gated-no", "gs");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "NETWORK_PROTECTION_REQUIRED:" + c.sentence);
    // The gate has ended already when the command answers, with status 1, and the tool never ran.
    EXPECT_EQ(test_support::read_file(f.gate_status()), "1");
    EXPECT_FALSE(wait_file(f.report(), 200ms).has_value());
    EXPECT_FALSE(running("gated-no"));
    EXPECT_EQ(f.events.size(), 0u);
    EXPECT_TRUE(Logs::get().has("WARN launch_tool netguard blocked slug=gs " + c.logged));
  }
}

TEST(Launch, AutomaticSetUpHappensOncePerRun) {
  Fixture f;
  f.install_probe("gated-once", TestPolicy{"", {}, true});
  // Both rounds take a new environment, but its asked pointer leads to the same flag. The first
  // failure sets it, so the second launch is refused without another prompt.
  for (int i = 0; i < 2; ++i) {
    auto r = launch::launch_tool(f.env(), "gated-once", "s");
    ASSERT_FALSE(r.ok());
  }
  EXPECT_EQ(f.set_ups.load(), 1);
}

TEST(Launch, GuardSaysNotNeededStartsWithoutRefresh) {
  Fixture f;
  ApplySeen seen;
  FakeGuard guard(f.socket(), watching_guard(seen, "{\"status\":\"skipped\"}\n"));
  f.install_probe("gated-skip", TestPolicy{"declared", {}, true});
  f.probe.set("PROBE_REPORT", f.report().string());
  f.probe.set("PROBE_SLEEP_MS", "500");
  auto env = f.env();
  // With a 50 ms interval and a tool that runs for 500 ms, a refresh loop started by mistake would
  // send several more requests and be noticed.
  env.refresh_interval = 50ms;
  env.refresh_step = 10ms;
  auto pid = launch::launch_tool(env, "gated-skip", "s");
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_EQ(f.read_report()["pid"], *pid);
  ASSERT_TRUE(f.events.wait("launch://exit", "gated-skip").has_value());
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.applies.size(), 1u) << "no refreshes without confinement";
}

TEST(Launch, DeclaredModeRefreshesWithoutPidUntilTheToolEnds) {
  struct Case {
    std::string mode;
    bool refreshes;
  };
  // Only the declared mode is kept up to date while the tool runs. With the empty mode the first
  // apply has to remain the only one, although the interval is the same.
  for (const auto& c : std::vector<Case>{{"declared", true}, {"", false}}) {
    SCOPED_TRACE(c.mode);
    Fixture f;
    ApplySeen seen;
    FakeGuard guard(f.socket(), watching_guard(seen, kApplied));
    f.install_probe("gated-refresh", TestPolicy{c.mode, {"a.example"}, true});
    f.probe.set("PROBE_SLEEP_MS", "1500");
    auto env = f.env();
    env.refresh_interval = 200ms;
    env.refresh_step = 20ms;
    auto pid = launch::launch_tool(env, "gated-refresh", "rs");
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto exit = f.events.wait("launch://exit", "gated-refresh");
    ASSERT_TRUE(exit.has_value());
    auto play = (*exit)["playtime_ms"].get<std::uint64_t>();
    // The loop looks at its flag once per 20 ms step, so 300 ms leave ample time for a refresh
    // already under way to finish before the count is taken.
    std::this_thread::sleep_for(300ms);  // more than a step: the refresh thread has ended
    std::size_t after_end;
    {
      std::lock_guard lock(seen.mu);
      after_end = seen.applies.size();
      ASSERT_GE(after_end, 1u);
      EXPECT_EQ(seen.applies[0]["pid"], *pid);
      // Entry 0 is the apply that confined the gate. The later ones concern the same tool folder
      // but name no process, since there is none left to move.
      for (std::size_t i = 1; i < after_end; ++i) {
        EXPECT_FALSE(seen.applies[i].contains("pid")) << seen.applies[i].dump();
        EXPECT_EQ(seen.applies[i]["tool_dir"], seen.applies[0]["tool_dir"]);
      }
      if (c.refreshes) {
        // Three requests are the first apply and two refreshes, well under the seven that fit into
        // 1.5 s, so a slow machine still passes.
        EXPECT_GE(after_end, 3u) << "about one refresh every 200 ms during 1.5 s";
        // The bound is one apply, one spare and one per full interval: a run of 1510 ms allows 2 +
        // 7 = 9 requests.
        EXPECT_LE(after_end, 2 + play / 200) << "at most one refresh per interval while it ran";
      } else {
        EXPECT_EQ(after_end, 1u);
      }
    }
    // Two whole intervals without a new request show that the loop has ended and is not just
    // between two refreshes.
    std::this_thread::sleep_for(400ms);
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.applies.size(), after_end) << "no refresh once the tool has ended";
    if (c.refreshes) {
      EXPECT_TRUE(Logs::get().has("INFO launch_tool netguard refresh slug=rs result=Active { programs: 1 }"));
    }
  }
}

TEST(Launch, RefreshLoopLooksAtTheFlagEveryStep) {
  // One action per interval, the first after a whole interval, none once the flag is false.
  std::atomic<bool> flag{true};
  int runs = 0;
  auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point first;
  // Runs on the calling thread and returns once the flag is false. Here the action itself clears
  // it on the third run, so a fourth would mean the flag was not looked at before acting.
  launch::refresh_while_running(100ms, 10ms, flag, [&] {
    if (++runs == 1) first = std::chrono::steady_clock::now();
    if (runs == 3) flag = false;
  });
  EXPECT_EQ(runs, 3);
  EXPECT_GE(first - began, 100ms);

  // The flag is looked at every step, not only once per interval.
  flag = true;
  runs = 0;
  began = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    flag = false;
  });
  // With an interval of 10 s and the flag cleared after about 100 ms, the call has to return long
  // before the first action is due. The limit of 3 s leaves room for a loaded machine.
  launch::refresh_while_running(10s, 10ms, flag, [&] { ++runs; });
  auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  EXPECT_EQ(runs, 0);
  EXPECT_LT(took, 3s);

  // A flag false from the start: no action at all.
  launch::refresh_while_running(10ms, 1ms, flag, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(Launch, ProtectionTexts) {
  using namespace netguard::protection;
  // No text means that the launch may go on. Active and NotNeeded are the two results for which
  // that holds.
  EXPECT_FALSE(launch::protection_text(Active{1}, "s").has_value());
  EXPECT_FALSE(launch::protection_text(NotNeeded{}, "s").has_value());
  EXPECT_EQ(*launch::protection_text(Unavailable{"declined"}, "s"),
            "Network protection for s is not set up because the administrator password prompt was cancelled. "
            "The app "
            "does not start without it.");
  EXPECT_EQ(*launch::protection_text(Unavailable{"x"}, "s"),
            "Tanvo could not turn on network protection for s (x). The app does not start without it.");
  // The sentence about the cancelled prompt belongs to Unavailable alone. The same word as the
  // reason of a Failed result is treated as ordinary text and put in brackets.
  EXPECT_EQ(
      *launch::protection_text(Failed{"declined"}, "s"),
      "Tanvo could not turn on network protection for s (declined). The app does not start without it.");
  auto active = launch::check_protection("s", Active{2});
  ASSERT_TRUE(active.ok());
  // A successful result carries one more answer: true when the tool was confined, false when the
  // guard found that unnecessary. The tests above show that a confined tool is the one whose rules
  // get refreshed.
  EXPECT_TRUE(*active);
  auto not_needed = launch::check_protection("s", NotNeeded{});
  ASSERT_TRUE(not_needed.ok());
  EXPECT_FALSE(*not_needed);
  auto failed = launch::check_protection("s", Failed{"r"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "NETWORK_PROTECTION_REQUIRED:Tanvo could not turn on network protection for s (r). The "
            "app does not start without it.");
}

// --- JAR tools ------------------------------------------------------------------------

// A JAR whose main class writes the JVM's own arguments to $PROBE_REPORT; empty when the JDK is missing.
fs::path build_jar(const fs::path& dir) {
  fs::create_directories(dir);
  // The class writes to a ".part" file and then moves it, so wait_file cannot read half of it. It
  // reports its process id, its JVM arguments one per line, and the age signal it was handed.
  test_support::write_file(dir / "Probe.java", R"(
public class Probe {
  public static void main(String[] a) throws Exception {
    String out = System.getenv("PROBE_REPORT");
    StringBuilder b = new StringBuilder();
    b.append(ProcessHandle.current().pid()).append('\n');
    for (String s : ProcessHandle.current().info().arguments().orElse(new String[0])) b.append(s).append('\n');
    b.append("age=").append(System.getenv("TANVO_AGE_SIGNAL")).append('\n');
    java.nio.file.Files.writeString(java.nio.file.Path.of(out + ".part"), b.toString());
    java.nio.file.Files.move(java.nio.file.Path.of(out + ".part"), java.nio.file.Path.of(out));
  }
}
)");
  // True only when the program could be started and ended with success within 120 s, so a missing
  // JDK and a failed compilation look the same to the caller.
  auto run = [&](std::vector<std::string> argv) {
    spawn::Options o;
    o.argv = std::move(argv);
    o.search_path = true;
    o.cwd = dir;
    auto r = spawn::run_capture(o, {std::nullopt, 120s});
    return r && r->status.success();
  };
  // Compiles first and packs second, since jar needs the class file; the second step is skipped if
  // the first fails. The letters cfe create an archive, name its file and set the main class.
  if (!run({"javac", "Probe.java"}) || !run({"jar", "cfe", "game.jar", "Probe", "Probe.class"})) return {};
  return dir / "game.jar";
}

TEST(Launch, JarStartsThroughJava) {
  TempDir build;
  auto jar = build_jar(build.path());
  ASSERT_FALSE(jar.empty()) << "javac and jar (default-jdk-headless) are needed";
  Fixture f;
  ToolSpec s;
  s.tool_id = "jar-tool";
  // Upper case on purpose of coverage: the entry has to be recognised as a JAR whatever the case
  // of its ending.
  s.entrypoint = "Game.JAR";
  // Not marked executable, because java reads the file and the system does not run it. The last
  // field is the file to copy from.
  s.files = {{"Game.JAR", "", false, std::nullopt, jar}};
  auto tool = test_support::install_tool(f.local(), s);
  f.probe.set("PROBE_REPORT", f.report().string());
  auto pid = launch::launch_tool(f.env(), "jar-tool", "s");
  ASSERT_TRUE(pid.ok()) << pid.error();
  // Allows far more than the usual 10 s, since a JVM can be slow to start on a loaded machine.
  auto text = wait_file(f.report(), 60s);
  ASSERT_TRUE(text.has_value());
  // java reads the very file that was checked, through the descriptor it got as its 3.
  EXPECT_EQ(*text, fmt::format("{}\n-jar\n/proc/self/fd/3\nage=16-17\n", *pid));
  auto exit = f.events.wait("launch://exit", "jar-tool", 60s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ((*exit)["exit_code"], 0);
}

TEST(Launch, JarWithoutJava) {
  Fixture f;
  TempDir empty_path;
  ToolSpec s;
  s.tool_id = "jar-nojava";
  s.entrypoint = "game.jar";
  s.files = {{"game.jar", "PK not really", false}};
  test_support::install_tool(f.local(), s);
  // A copy that differs in its id and its enforced policy, so the same missing java is met once by
  // the launcher and once by the gate.
  ToolSpec g = s;
  g.tool_id = "jar-nojava-gated";
  g.network = TestPolicy{"", {}, true};
  test_support::install_tool(f.local(), g);
  FakeGuard guard(f.socket(), FakeGuard::service(kApplied));

  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // Points PATH at an empty folder, so that no java can be found. The change affects the whole
  // test process, which is why the old value is restored before the first ASSERT can leave the
  // function.
  setenv("PATH", empty_path.path().c_str(), 1);
  auto direct = launch::launch_tool(f.env(), "jar-nojava", "s");
  f.probe.set("PROBE_GATE_STATUS", f.gate_status().string());
  auto gated = launch::launch_tool(f.env(), "jar-nojava-gated", "s");
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(
      direct.error(),
      "Java nicht gefunden. Bitte Java installieren (z.B. Adoptium Temurin: https://adoptium.net/) und den "
      "Launcher neu starten.");
  EXPECT_TRUE(Logs::get().has("ERROR launch_tool spawn_failed tool_id=jar-nojava"));
  EXPECT_TRUE(Logs::get().has("kind=NotFound err=Java nicht gefunden."));
  // Through the gate the launcher's own executable starts; only the gate fails to start java.
  ASSERT_TRUE(gated.ok()) << gated.error();
  auto exit = f.events.wait("launch://exit", "jar-nojava-gated");
  ASSERT_TRUE(exit.has_value());
  // The launch itself succeeded, because the gate did start. That java was missing shows later, as
  // the exit code 127 that shells also use for a command not found.
  EXPECT_EQ((*exit)["exit_code"], 127);
  EXPECT_EQ(test_support::read_file(f.gate_status()), "127");
  EXPECT_TRUE(Logs::get().has(fmt::format(
      "WARN launch_tool early_crash tool_id=jar-nojava-gated pid={} exit_code=Some(127)", *gated)));
}

// In a gated start the program spawned is the launcher itself: its absence is not a missing Java.
TEST(Launch, GatedJarWhoseGateIsMissingIsNotBlamedOnJava) {
  Fixture f;
  FakeGuard guard(f.socket(), FakeGuard::service(kApplied));
  ToolSpec s;
  s.tool_id = "jar-gate-missing";
  s.entrypoint = "game.jar";
  s.files = {{"game.jar", "PK not really", false}};
  s.network = TestPolicy{"", {}, true};
  test_support::install_tool(f.local(), s);
  auto env = f.env();
  auto gone = f.dir.path() / "no-such-launcher";
  // The lookup succeeds but the file does not exist, so the failure comes from the spawn itself. A
  // check that looks just at the error kind and the JAR ending would wrongly tell the user to
  // install Java.
  env.gate_program = [gone] { return Result<fs::path>(gone); };
  auto r = launch::launch_tool(env, "jar-gate-missing", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "launch failed: No such file or directory");
  // An empty list shows that the gate is spawned before the guard is asked; there has to be a
  // process to confine first.
  EXPECT_TRUE(guard.requests().empty());
  EXPECT_FALSE(running("jar-gate-missing"));
}

TEST(Launch, EntryThatIsNotExecutable) {
  Fixture f;
  ToolSpec s;
  s.tool_id = "not-exec";
  s.entrypoint = "run";
  // The content matches the signed record, so the integrity check passes and it is the start
  // itself that is refused for lack of the executable bit.
  s.files = {{"run", "just text", false}};
  test_support::install_tool(f.local(), s);
  auto r = launch::launch_tool(f.env(), "not-exec", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "launch failed: Permission denied");
  EXPECT_TRUE(Logs::get().has("kind=PermissionDenied err=launch failed: Permission denied"));
}

// Something else than a regular file in the entry's place: the start answers at
// once with the integrity error, never waits on a FIFO's writer or reads a device.
TEST(Launch, EntryThatIsNoRegularFileAnswersAtOnce) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> replace;
  };
  std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0755), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.probe.set("PROBE_REPORT", f.report().string());
    std::string id = "odd-entry";
    auto t = f.install_probe(id);
    fs::path entry = t.install_dir / "bin/probe";
    // The odd object takes the entry's place after a proper installation, so the records are in
    // order and only the file on disk is wrong.
    fs::remove(entry);
    c.replace(entry);
    auto env = f.env();
    std::promise<Result<std::uint32_t>> answer;
    auto done = answer.get_future();
    // Runs on its own thread, so that a launch which blocks can be noticed after a second instead
    // of stopping the whole test program.
    std::thread start([&] { answer.set_value(launch::launch_tool(env, id, "s")); });
    if (done.wait_for(1s) != std::future_status::ready) {
      ADD_FAILURE() << "launch_tool did not answer within a second";
      // Let a start that waits on the FIFO go on, so the thread can end.
      int w = ::open(entry.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      done.wait_for(30s);
      if (w >= 0) ::close(w);
      // Leaves at once without destructors: joining a thread that does not end, or destroying it
      // unjoined, would hang or abort the program.
      std::_Exit(1);  // a start still reading /dev/zero would never end
    }
    start.join();
    auto r = done.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              R"(TOOL_INTEGRITY:{"changed":["bin/probe"],"missing":[],"unexpected_executables":[]})");
    EXPECT_FALSE(running(id));
    EXPECT_FALSE(wait_file(f.report(), 100ms).has_value()) << "nothing ran";
  }
}

// Another program of the user put a FIFO where a tool's signed record belongs:
// the start answers within 1 s that the tool must be reinstalled, and holds
// nothing another start needs: the next tool starts at once.
TEST(Launch, SignedRecordThatIsAFifoAnswersAtOnceAndHoldsNoOtherStart) {
  Fixture f;
  f.install_probe("odd-record");
  f.install_probe("other-tool");
  test_support::Fifo fifo(install::signed_record_file(install::manifests_dir(f.local()), "odd-record"));
  // Starts out as an error with a text of its own, so a body that never ran cannot be taken for
  // the expected refusal.
  Result<std::uint32_t> odd = err("not run");
  // Runs the second argument and tells whether it ended within the first; the third is the way to
  // free it if it does not, here by releasing the FIFO.
  bool answered = test_support::ends_within(
      1s, [&] { odd = async::block_on(launch::start_tool(f.env(), "odd-record", "odd")); },
      [&] { fifo.release(); });
  EXPECT_TRUE(answered) << "the start waits on the FIFO";
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), launch_plan::reinstall("installed with an older version of Tanvo"));
  EXPECT_FALSE(running("odd-record"));

  f.probe.set("PROBE_REPORT", f.report().string());
  Result<std::uint32_t> other = err("not run");
  // Has to succeed after the odd start has been answered: a lock or worker still held by that
  // start would make this one run past its 5 s.
  EXPECT_TRUE(test_support::ends_within(
      5s, [&] { other = async::block_on(launch::start_tool(f.env(), "other-tool", "other")); }, [] {}))
      << "the other tool's start waits";
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(f.read_report()["pid"], *other);
}

// --- setup_network_protection -------------------------------------------------------

TEST(SetupNetworkProtection, Outcomes) {
  struct Case {
    std::string what;
    bool installed;
    bool ready;
    std::string set_up_error;  // empty: set-up succeeds
    int want_set_ups;
    std::string want;  // empty: success
  };
  // Being installed is looked at first: the first case refuses without a prompt. A service that is
  // ready also needs none, so set-up runs in the remaining three cases only.
  std::vector<Case> cases = {
      {"not installed", false, true, "", 0, "Tool is not installed"},
      {"ready: no prompt", true, true, "declined", 0, ""},
      {"not ready: set up", true, false, "", 1, ""},
      {"declined", true, false, "declined", 1,
       "Network protection for sl is not set up because the administrator password prompt was cancelled. The "
       "app "
       "does not start without it."},
      {"set-up fails", true, false, "network guard setup failed (exit status 3)", 1,
       "Tanvo could not turn on network protection for sl (network guard setup failed (exit status 3)). The "
       "app does "
       "not start without it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.installed) f.install_probe("setup-tool");
    // Counts separately from the Fixture's own counter, because this command gets its callbacks
    // through SetupEnv and not through the launch environment.
    std::atomic<int> set_ups{0};
    launch::SetupEnv env;
    env.manifests = install::manifests_dir(f.local());
    env.ready = [&] { return c.ready; };
    env.set_up = [&]() -> Result<void> {
      ++set_ups;
      if (c.set_up_error.empty()) return ok_result();
      return err(c.set_up_error);
    };
    auto r = async::block_on(launch::setup_network_protection(env, "setup-tool", "sl"));
    EXPECT_EQ(set_ups.load(), c.want_set_ups);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
    }
    // Every call that finds no service prompts again.
    if (!c.ready && c.installed) {
      (void)async::block_on(launch::setup_network_protection(env, "setup-tool", "sl"));
      // Unlike the automatic set-up within a launch, which is tried once per run, this command
      // comes from the user asking for it and may prompt again.
      EXPECT_EQ(set_ups.load(), 2);
    }
  }
  EXPECT_TRUE(Logs::get().has("WARN setup_network_protection tool_id=setup-tool err=declined"));
}

TEST(SetupNetworkProtection, ReadyAgainstAFakeService) {
  Fixture f;
  FakeGuard guard(f.socket(), FakeGuard::service(kApplied));
  f.install_probe("setup-ready");
  launch::SetupEnv env;
  env.manifests = install::manifests_dir(f.local());
  std::string sock = f.socket().string();
  // Uses the real client against the fake socket, so the ping and its pong are exercised and not
  // just a constant answer.
  env.ready = [sock] { return netguard_linux_client::ready_at(sock); };
  // Would surface as the command's error if the ready service were not recognised, which makes the
  // check below fail with a telling text.
  env.set_up = []() -> Result<void> { return err("must not prompt"); };
  auto r = async::block_on(launch::setup_network_protection(env, "setup-ready", "s"));
  EXPECT_TRUE(r.ok()) << r.error();
}

// --- the command table ---------------------------------------------------------------

framework::Call call(std::string cmd, Json args) {
  framework::Call c;
  c.command = std::move(cmd);
  c.args = std::move(args);
  return c;
}

std::pair<bool, Json> invoke(test_support::TestApp& app, const std::string& cmd, Json args) {
  // Hands the command to the table with a responder tied to this answer, then blocks until it has
  // been called. The result is a success flag with either the value or the error text.
  test_support::Answer answer;
  EXPECT_TRUE(command_table::invoke_handler(app, call(cmd, std::move(args)), answer.responder(cmd)));
  return answer.wait();
}

TEST(LaunchCommands, RowsOfTheCommandTable) {
  Fixture f;
  framework::paths::Paths paths;
  // The table builds its own launch environment from the application's paths, so this has to be
  // the folder the Fixture installs into.
  paths.local_data = f.local();
  test_support::TestApp app({}, paths);
  f.install_probe("row-tool");
  f.probe.set("PROBE_REPORT", f.report().string());
  f.probe.set("PROBE_SLEEP_MS", "300");

  auto missing = invoke(app, "launch_tool", Json{{"toolId", "row-tool"}});
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(
      missing.second,
      "invalid args `toolSlug` for command `launch_tool`: command launch_tool missing required key toolSlug");
  // With both keys absent the error names toolId, so the arguments are looked at in that order and
  // the first gap ends the check.
  auto neither = invoke(app, "launch_tool", Json::object());
  EXPECT_EQ(
      neither.second,
      "invalid args `toolId` for command `launch_tool`: command launch_tool missing required key toolId");

  auto started = invoke(app, "launch_tool", Json{{"toolId", "row-tool"}, {"toolSlug", "row"}});
  ASSERT_TRUE(started.first) << started.second.dump();
  // The page gets the process id as a plain number, the same one the probe reports about itself.
  ASSERT_TRUE(started.second.is_number_unsigned());
  auto r = f.read_report();
  EXPECT_EQ(r["pid"], started.second);
  EXPECT_EQ(r["env"]["TANVO_AGE_SIGNAL"], "16-17") << "the row hands on the stored bracket";
  auto list = invoke(app, "list_running", Json::object());
  ASSERT_TRUE(list.first);
  EXPECT_NE(std::find(list.second.begin(), list.second.end(), "row-tool"), list.second.end());
  // Works because the probe sleeps for 300 ms; the refusal itself needs the first tool to be still
  // running.
  auto again = invoke(app, "launch_tool", Json{{"toolId", "row-tool"}, {"toolSlug", "row"}});
  EXPECT_EQ(again.second, "already running");

  // The row's events reach the application.
  auto end = std::chrono::steady_clock::now() + 10s;
  bool exited = false;
  // TestApp offers no waiting for events, so the list is polled every 20 ms for up to 10 s until
  // the watcher's exit event is there.
  while (!exited && std::chrono::steady_clock::now() < end) {
    for (auto& [name, payload] : app.emitted_events())
      if (name == "launch://exit" && payload["tool_id"] == "row-tool") exited = true;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(exited);
  auto events = app.emitted_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "launch://start");

  auto setup = invoke(app, "setup_network_protection", Json{{"toolId", "absent"}, {"toolSlug", "s"}});
  EXPECT_FALSE(setup.first);
  EXPECT_EQ(setup.second, "Tool is not installed");
  auto setup_args = invoke(app, "setup_network_protection", Json{{"toolId", "absent"}});
  EXPECT_EQ(setup_args.second,
            "invalid args `toolSlug` for command `setup_network_protection`: command "
            "setup_network_protection missing "
            "required key toolSlug");
}

}  // namespace

namespace {

// Holds a start at its spawn line (after the entry's hash, before the tool is
// registered) until the test lets it go, so a command can be sent while that
// start is certainly under way, however long each side takes on a loaded machine.
struct SpawnHold {
  // Guards all the fields. The sink waits on cv with this mutex, which sets it free meanwhile, so
  // the test can call wait_reached and release during the hold.
  std::mutex mu;
  std::condition_variable cv;
  std::string line;  // the start to hold: the beginning of its spawn line; empty holds none
  bool reached = false;
  bool released = false;

  static SpawnHold& get() {
    static SpawnHold* hold = [] {
      auto* h = new SpawnHold;
      // The sink runs on the thread that logs, so blocking in it stops the start right at its
      // spawn line. Like the store of log lines, the object is not freed, because the sink may be
      // called until the process ends.
      logger::add_sink([h](logger::Level, std::string_view, std::string_view message, std::string_view) {
        std::unique_lock lock(h->mu);
        // rfind with position 0 tests for a prefix only. Other lines, and starts of other tools,
        // pass without waiting.
        if (h->line.empty() || message.rfind(h->line, 0) != 0) return;
        h->reached = true;
        h->cv.notify_all();
        // Bounded, so a start held on the GUI thread fails the test instead of hanging it.
        h->cv.wait_for(lock, 20s, [h] { return h->released; });
      });
      return h;
    }();
    return *hold;
  }
  void hold(const std::string& tool) {
    std::lock_guard lock(mu);
    // The blank at the end makes the id match as a whole: without it, holding "jar-swap" would
    // also hold "jar-swap-gated".
    line = "launch_tool spawn tool_id=" + tool + " ";
    // Clears what an earlier test left behind; a released flag still set would let the next start
    // run straight through.
    reached = released = false;
  }
  bool wait_reached(std::chrono::milliseconds limit) {
    // False means that the start did not reach its spawn line within the limit, for instance
    // because it was refused earlier.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return reached; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    // Emptying the line disarms the hold, so later starts are not stopped even if they concern the
    // same tool.
    line.clear();
    cv.notify_all();
  }
};

// The page's calls arrive on the GUI thread: a start (which hashes its entry
// and spawns the tool) must leave that thread free, so a command sent during it
// is answered first; the start then answers with its process id as before.
TEST(LaunchCommands, OtherCommandsAnswerWhileAStartRuns) {
  Fixture f;
  framework::paths::Paths paths;
  paths.local_data = f.local();
  test_support::TestApp app({}, paths);
  f.install_probe("held-tool");
  f.probe.set("PROBE_REPORT", f.report().string());

  using Clock = std::chrono::steady_clock;
  struct Timed {
    // Holds the answer with its mutex, under which the arrival time is stored too, so whoever has
    // seen the value also sees the right time.
    test_support::Answer answer;
    Clock::time_point at{};
  };
  // Shared with the responders: a start that answers after a failed check must not write into a gone frame.
  auto start = std::make_shared<Timed>();
  auto list = std::make_shared<Timed>();
  auto send = [&](std::shared_ptr<Timed> t, const std::string& cmd, Json args) {
    // Runs the handler on the GUI thread, as a call from the page would. If launch_tool did its
    // work on that thread, the next posted command could not be handled until the hold ran out.
    app.post_to_main([&app, t, cmd, args] {
      auto r = framework::Responder(cmd, [t](bool ok, Json v) {
        std::lock_guard lock(t->answer.mu);
        t->at = Clock::now();
        t->answer.value.emplace(ok, std::move(v));
        t->answer.cv.notify_all();
      });
      EXPECT_TRUE(command_table::invoke_handler(app, call(cmd, args), std::move(r)));
    });
  };
  auto& hold = SpawnHold::get();
  hold.hold("held-tool");
  send(start, "launch_tool", Json{{"toolId", "held-tool"}, {"toolSlug", "held"}});
  // The list request must not be sent earlier, or it could be answered before the start had begun
  // and would prove nothing.
  bool reached = hold.wait_reached(10s);
  send(list, "list_running", Json::object());
  // Waits for this answer while the start is still held. Releasing first would let the start
  // finish and hide a list command that had been queued behind it.
  auto listed = list->answer.wait();
  hold.release();
  auto started = start->answer.wait();
  EXPECT_TRUE(reached) << "the start never came to its spawn";
  ASSERT_TRUE(started.first) << started.second.dump();
  ASSERT_TRUE(listed.first) << listed.second.dump();
  EXPECT_TRUE(listed.second.empty()) << "answered before the start registered the tool";
  EXPECT_LT(list->at, start->at) << "list_running waited for the start";
  EXPECT_EQ(f.read_report()["pid"], started.second);
}

// --- the file that runs is the file that was checked --------------------------------

// Scripts that write their word whole, as the probe writes its stamp.
std::string stamp_script(const std::string& word) {
  // printf adds no line end, so the stamp equals the word exactly. The rename at the end gives
  // wait_file a complete file or none.
  return "#!/bin/sh\nprintf " + word +
         " > \"$PROBE_STAMP.part\" && mv \"$PROBE_STAMP.part\" \"$PROBE_STAMP\"\n";
}
const std::string kSwapped = stamp_script("swapped");

// Renames a script of the attacker's over `entry`, as another program of the user can at any time.
void rename_over(const fs::path& entry) {
  // The new file is made in the same folder, so the rename stays within one file system and
  // replaces the name in a single step. A descriptor opened before still refers to the old file,
  // which is the behaviour these tests depend on.
  auto tmp = entry.parent_path() / ".swap";
  test_support::write_file(tmp, kSwapped);
  // Made executable before the rename, so the other script could really run if the launcher
  // started the entry by its path.
  fs::permissions(tmp, fs::perms(0755));
  fs::rename(tmp, entry);
}

// The entry is started from the descriptor it was hashed through: a script
// renamed over its path after the checks, at the spawn or while the gate waits
// for the guard, never runs; the signed program (or script) does.
TEST(LaunchCommands, EntryRenamedOverAfterItsChecksNeverRuns) {
  struct Case {
    std::string what;
    bool gated;
    bool script;    // the signed entry is a script with an interpreter line
    bool at_apply;  // renamed while the guard confines the gate, else at the spawn
  };
  const Case cases[] = {
      {"a program, started directly", false, false, false},
      {"a script, started directly", false, true, false},
      {"a program behind the gate, renamed at the spawn", true, false, false},
      {"a program behind the gate, renamed while the guard confines it", true, false, true},
      {"a script behind the gate, renamed while the guard confines it", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // The index in the array gives each case its own id, swap-0 to swap-4. The subtraction needs c
    // to be a reference into the array, not a copy.
    std::string id = "swap-" + std::to_string(&c - cases);
    std::optional<TestPolicy> policy;
    if (c.gated) policy = TestPolicy{"", {}, true};
    test_support::InstalledTool tool;
    if (c.script) {
      ToolSpec s;
      s.tool_id = id;
      s.entrypoint = "bin/run";
      s.files = {{"bin/run", stamp_script("signed"), true}};
      s.network = policy;
      tool = test_support::install_tool(f.local(), s);
    } else {
      tool = f.install_probe(id, policy, {}, "bin/run");
    }
    fs::path entry = tool.install_dir / "bin/run";
    auto mark = f.dir.path() / "mark";
    // The probe and the scripts both write to this file, so its content tells which program ran:
    // "swapped" for the replaced file, something else for the signed one.
    f.probe.set("PROBE_STAMP", mark.string());
    FakeGuard guard(f.socket(), [&](int fd, const std::string& line) {
      if (line.find("\"op\":\"ping\"") != std::string::npos) {
        test_support::write_all(fd, "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}\n");
        return;
      }
      // Renames before answering, while the gate is still waiting to be let go, which is the
      // latest moment before it starts the tool.
      if (c.at_apply) rename_over(entry);
      test_support::write_all(fd, kApplied);
    });

    auto& hold = SpawnHold::get();
    // Armed before the launch begins, so the spawn line cannot go by unnoticed. The other cases
    // need no hold, as the guard's handler does the renaming.
    if (!c.at_apply) hold.hold(id);
    auto env = f.env();
    // Needs a thread of its own, since the launch blocks at the hold until this thread has renamed
    // the file and released it.
    auto started = std::async(std::launch::async, [&] { return launch::launch_tool(env, id, "s"); });
    if (!c.at_apply) {
      EXPECT_TRUE(hold.wait_reached(10s)) << "the start never came to its spawn";
      // By the spawn line the entry has been opened and hashed, so the new file comes too late for
      // the checks to notice, and only starting from the descriptor keeps it from running.
      rename_over(entry);
      hold.release();
    }
    auto pid = started.get();
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto ran = wait_file(mark);
    ASSERT_TRUE(ran.has_value()) << "nothing ran";
    EXPECT_NE(*ran, "swapped");
    if (c.script) {
      EXPECT_EQ(*ran, "signed");
    }
    EXPECT_EQ(test_support::read_file(entry), kSwapped) << "the path did name the other file";
    ASSERT_TRUE(f.events.wait("launch://exit", id).has_value());
  }
}

// The same for a JAR: java reads the checked file, also through the gate.
TEST(LaunchCommands, JarRenamedOverAtTheSpawnStillRunsTheSignedJar) {
  TempDir build;
  auto jar = build_jar(build.path());
  ASSERT_FALSE(jar.empty()) << "javac and jar (default-jdk-headless) are needed";
  for (bool gated : {false, true}) {
    SCOPED_TRACE(gated ? "gated" : "direct");
    Fixture f;
    FakeGuard guard(f.socket(), FakeGuard::service(kApplied));
    std::string id = gated ? "jar-swap-gated" : "jar-swap";
    ToolSpec s;
    s.tool_id = id;
    s.entrypoint = "game.jar";
    // Copied from the JAR built once above, so both rounds run the same bytes and the slow
    // compilation happens a single time.
    s.files = {{"game.jar", "", false, std::nullopt, jar}};
    if (gated) s.network = TestPolicy{"", {}, true};
    auto tool = test_support::install_tool(f.local(), s);
    f.probe.set("PROBE_REPORT", f.report().string());
    auto& hold = SpawnHold::get();
    hold.hold(id);
    auto env = f.env();
    auto started = std::async(std::launch::async, [&] { return launch::launch_tool(env, id, "s"); });
    EXPECT_TRUE(hold.wait_reached(10s)) << "the start never came to its spawn";
    // These bytes are not an archive, so java would end with an error if it opened the path
    // instead of the descriptor, and the exit code below would not be 0.
    test_support::write_file(tool.install_dir / ".swap", "PK not really a jar");
    fs::rename(tool.install_dir / ".swap", tool.install_dir / "game.jar");
    hold.release();
    auto pid = started.get();
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto exit = f.events.wait("launch://exit", id, 60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ((*exit)["exit_code"], 0);
    // No waiting is needed here, because the Java class writes its report before it ends and the
    // exit event has already arrived.
    ASSERT_TRUE(fs::exists(f.report())) << "the signed JAR did not run";
    // Compares the beginning only: the process id and "-jar" have to be right, while the file
    // argument after them is left open for both kinds of start.
    EXPECT_EQ(test_support::read_file(f.report()).rfind(fmt::format("{}\n-jar\n", *pid), 0), 0u);
  }
}

// A start that waits for the guard (its exchange, or a password prompt behind
// it) holds up no start of another tool; a second start of the same tool waits
// for the first and is then refused as running, exactly once.
TEST(LaunchCommands, StartsOfOtherToolsGoOnWhileOneWaitsForTheGuard) {
  Fixture f;
  framework::paths::Paths paths;
  paths.local_data = f.local();
  test_support::TestApp app({}, paths);
  f.install_probe("guarded", TestPolicy{"", {}, true});
  f.install_probe("free");
  // Long enough that the guarded tool is still running when the second start of it gets its turn.
  // Had it ended by then, that start would succeed instead of being refused.
  f.probe.set("PROBE_SLEEP_MS", "2000");

  // Guards applies and released, which the guard's thread and the test share. The handler gives it
  // up while it waits, so the test can set released.
  std::mutex mu;
  std::condition_variable cv;
  int applies = 0;
  bool released = false;
  FakeGuard guard(f.socket(), [&](int fd, const std::string& line) {
    if (line.find("\"op\":\"ping\"") != std::string::npos) {
      test_support::write_all(fd, "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}\n");
      return;
    }
    std::unique_lock lock(mu);
    // Counted before the wait, so the test knows that the first start is now stuck in its exchange
    // with the guard.
    ++applies;
    cv.notify_all();
    // Bounded, so a start that never lets the others go fails the test instead of hanging it.
    cv.wait_for(lock, 30s, [&] { return released; });
    test_support::write_all(fd, kApplied);
  });
  auto env = f.env();
  // The command as the table runs it, with this test's guard and gate.
  auto start = [&](const std::string& id) {
    // Each start gets its own thread, and env and id are copied into it, so the starts depend on
    // each other only through what the launcher itself shares.
    return std::async(std::launch::async,
                      [env, id] { return async::block_on(launch::start_tool(env, id, "s")); });
  };

  auto first = start("guarded");
  {
    std::unique_lock lock(mu);
    // The other two starts may begin only from here on; earlier, the second start of the guarded
    // tool might overtake the first.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return applies == 1; })) << "the guard was never asked";
  }
  auto again = start("guarded");
  auto other = start("free");
  // Has to be true while released is still false, so the free tool finished its whole start during
  // the guard's wait.
  bool other_in_time = other.wait_for(10s) == std::future_status::ready;
  bool first_waiting = first.wait_for(0s) != std::future_status::ready;
  // Not finished after 100 ms means that it is queued behind the first. An answer at this point
  // would be premature, since it is not yet known whether the first start will succeed.
  bool again_waiting = again.wait_for(100ms) != std::future_status::ready;
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  EXPECT_TRUE(other_in_time) << "the other tool's start waited for the guarded one";
  EXPECT_TRUE(first_waiting);
  EXPECT_TRUE(again_waiting) << "a second start of the same tool did not wait for the first";
  auto other_pid = other.get();
  ASSERT_TRUE(other_pid.ok()) << other_pid.error();
  auto first_pid = first.get();
  ASSERT_TRUE(first_pid.ok()) << first_pid.error();
  // Collected after the first start, whose success puts the tool on the running list and so
  // decides this answer.
  auto second = again.get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "already running");
  // Taken again because the guard's thread is still alive and could change the counter during the
  // check.
  std::lock_guard lock(mu);
  EXPECT_EQ(applies, 1) << "the second start of the guarded tool reached the guard";
}

}  // namespace

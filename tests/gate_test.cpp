/*
 * Tests the gate, a process that waits for one byte on its stdin before it turns into the program
 * named on its command line, and that exits without running it when stdin closes first. The first
 * tests check the command line as plain data: gate_args writes it and gate_target reads it back.
 * The others start real processes, with gate_program as the gate and spawn_probe as the program
 * behind it, and judge them by output and exit code. These helper programs and the launcher must
 * be present in the test binary folder.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "netguard_linux.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_home.hpp"

namespace {

using netguard_linux::GateTarget;
using Target = std::optional<GateTarget>;

std::string gate() {
  return (test_support::binary_dir() / "gate_program").string();
}
std::string probe() {
  return (test_support::binary_dir() / "spawn_probe").string();
}

TEST(GateArgs, ProgramThenArgumentsUnchanged) {
  EXPECT_EQ(netguard_linux::gate_args("java", {"-jar", "/t/a.jar"}),
            (std::vector<std::string>{"--netguard-exec", "--", "java", "-jar", "/t/a.jar"}));
  EXPECT_EQ(netguard_linux::gate_args("/t/run", {}),
            (std::vector<std::string>{"--netguard-exec", "--", "/t/run"}));
  // The descriptor option goes before the "--", where gate_target reads it as the gate's own;
  // after it, the same words would belong to the program.
  EXPECT_EQ(netguard_linux::gate_args("/t/run", {"a"}, 3),
            (std::vector<std::string>{"--netguard-exec", "--exec-fd", "3", "--", "/t/run", "a"}));
}

TEST(GateTarget, Table) {
  using Args = std::vector<std::string>;
  // The first "--" ends the gate's own options, and everything behind it is passed on untouched,
  // even another "--netguard-exec". A descriptor must be a plain number from 3 up, since 0 to 2
  // are the standard streams: "2", "-3", "3x", "" and 9999999999, which does not fit an int, all
  // make the line no gate call.
  struct Case {
    std::vector<std::string> argv;
    // Empty when the command line must count as an ordinary start of the application.
    Target want;
  } cases[] = {
      {{"launcher", "--netguard-exec", "--", "/t/run"}, GateTarget{"/t/run", {}, {}}},
      {{"x", "--netguard-exec", "--", "java", "-jar", "a.jar"},
       GateTarget{"java", Args{"-jar", "a.jar"}, {}}},
      {{"x", "--netguard-exec", "--", "p", "--netguard-exec", "--", ""},
       GateTarget{"p", Args{"--netguard-exec", "--", ""}, {}}},
      {{"x", "--netguard-exec", "--exec-fd", "3", "--", "/t/run"}, GateTarget{"/t/run", {}, 3}},
      {{"x", "--netguard-exec", "--exec-fd", "17", "--", "p", "--exec-fd", "4"},
       GateTarget{"p", Args{"--exec-fd", "4"}, 17}},
      {{"x", "--netguard-exec", "--", "--exec-fd", "3"}, GateTarget{"--exec-fd", Args{"3"}, {}}},
      {{"x", "--netguard-exec", "--"}, std::nullopt},
      {{"x", "--netguard-exec", "-", "p"}, std::nullopt},
      {{"x", "--netguard-exec", "p", "--"}, std::nullopt},
      {{"x", "--netguard-exec=", "--", "p"}, std::nullopt},
      {{"x", "--netguard-exec", "--exec-fd", "3", "--"}, std::nullopt},
      {{"x", "--netguard-exec", "--exec-fd", "2", "--", "p"}, std::nullopt},
      {{"x", "--netguard-exec", "--exec-fd", "-3", "--", "p"}, std::nullopt},
      {{"x", "--netguard-exec", "--exec-fd", "3x", "--", "p"}, std::nullopt},
      {{"x", "--netguard-exec", "--exec-fd", "", "--", "p"}, std::nullopt},
      {{"x", "--netguard-exec", "--exec-fd", "9999999999", "--", "p"}, std::nullopt},
      {{"x", "--netguard-exec", "--exec-fd", "3", "p"}, std::nullopt},
      {{"x", "--minimized"}, std::nullopt},
      {{"x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = netguard_linux::gate_target(c.argv);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << fmt::format("{}", fmt::join(c.argv, " "));
    // Compares only when both are there; a mismatch has been reported above, and an empty optional
    // must not be read.
    if (got && c.want) {
      EXPECT_TRUE(*got == *c.want) << fmt::format("{}", fmt::join(c.argv, " "));
    }
  }
}

// Starts the gate with a piped stdin, writes `input` (nothing: only closes) and
// collects what the program printed.
spawn::Output run_gate(std::vector<std::string> args, std::optional<std::string> input) {
  spawn::Options o;
  o.argv = {gate(), "--netguard-exec", "--"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r =
      spawn::run_capture(o, {.input = input ? *input : std::string(), .timeout = std::chrono::seconds(20)});
  EXPECT_TRUE(r.ok()) << r.error();
  // On a failed start the error is already recorded, and the empty output lets the caller's checks
  // go on.
  return r.ok() ? *r : spawn::Output{};
}

TEST(Gate, ClosedWithoutAByteExitsOneAndRunsNothing) {
  auto out = run_gate({probe(), "args", "ran"}, std::nullopt);
  // The gate's own exit code. The probe would have printed "ran", so the empty output shows it
  // never started.
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
}

TEST(Gate, AnyByteStartsTheProgramWithItsArguments) {
  // The value of the byte does not matter, only that one arrives. The zero byte is built with a
  // count because std::string("\0") would be empty and send nothing.
  for (std::string byte :
       {std::string("1"), std::string("x"), std::string(1, '\0'), std::string(1, '\xff')}) {
    auto out = run_gate({probe(), "args", "a b", "--netguard-exec", "--", ""}, byte);
    EXPECT_EQ(out.status.code, 0);
    // The probe prints one argument per line, so the last, empty argument shows as a bare line
    // end. The space in "a b" and the second "--netguard-exec" must also come through unchanged.
    EXPECT_EQ(out.out, "a b\n--netguard-exec\n--\n\n");
  }
}

TEST(Gate, ProgramWithoutArgumentsGetsNone) {
  // spawn_probe given no arguments at all exits with 2.
  auto out = run_gate({probe()}, "1");
  EXPECT_EQ(out.status.code, 2);
}

TEST(Gate, ReadsOnlyOneByteAndLeavesTheRestToTheProgram) {
  auto out = run_gate({probe(), "cat"}, "1rest of input");
  // The "1" is used up by the gate. A buffered read would take more than that byte, and the
  // program would find its input cut short.
  EXPECT_EQ(out.out, "rest of input");
}

TEST(Gate, BareNameIsLookedUpInPath) {
  std::string old = getenv("PATH") ? getenv("PATH") : "";
  // The gate finds the name through the PATH it inherits, so the test changes its own and puts it
  // back right after the run.
  setenv("PATH", (test_support::binary_dir().string() + ":" + old).c_str(), 1);
  auto out = run_gate({"spawn_probe", "args", "found"}, "1");
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(out.out, "found\n");
}

TEST(Gate, ProgramThatCannotStartExits127WithMessage) {
  test_support::TempDir dir;
  // Exists but has no execute permission, which gives "Permission denied" where the other two
  // cases give "No such file or directory".
  auto not_exec = dir.path() / "plain";
  test_support::write_file(not_exec, "data");
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {"/nonexistent/tool", "tanvo-launcher: could not start /nonexistent/tool: No such file or directory\n"},
      {"tanvo-no-such-tool-xyz",
       "tanvo-launcher: could not start tanvo-no-such-tool-xyz: No such file or directory\n"},
      {not_exec.string(), "tanvo-launcher: could not start " + not_exec.string() + ": Permission denied\n"},
  };
  for (const auto& c : cases) {
    auto out = run_gate({c.program, "arg"}, "1");
    // The code shells use for a command that was not found, distinct from the 1 of a gate that was
    // closed.
    EXPECT_EQ(out.status.code, 127) << c.program;
    EXPECT_EQ(out.err, c.message);
  }
}

TEST(Gate, NoGateCommandLineStartsTheApplicationWithoutReadingStdin) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--netguard-exec", "--"},
        std::vector<std::string>{"--netguard-exec", "x", "y"}, std::vector<std::string>{}}) {
    spawn::Options o;
    o.argv = {gate()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = spawn::Stdio::pipe;  // left open: a gate would wait on it forever
    auto child = spawn::start(o);
    ASSERT_TRUE(child.ok()) << child.error();
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    // What gate_program returns when it goes on as the application. It differs from the gate's own
    // 1 and 127, so the cases cannot be mixed up.
    EXPECT_EQ(st->code, 42);
  }
}

TEST(Gate, WaitsUntilTheLauncherDecides) {
  spawn::Options o;
  o.argv = {gate(), "--netguard-exec", "--", probe(), "exit", "5"};
  o.in = spawn::Stdio::pipe;
  auto child = spawn::start(o);
  ASSERT_TRUE(child.ok()) << child.error();
  // Long enough for a gate that does not wait to have run the probe and exited.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto still = child->try_wait();
  ASSERT_TRUE(still.ok());
  // The outer result says the query worked; the empty optional inside says the child is still
  // running.
  EXPECT_FALSE(still->has_value());
  ASSERT_EQ(write(child->stdin_fd(), "1", 1), 1);
  child->close_stdin();
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  // The 5 comes from the probe and arrives as the exit code of the process that was started as the
  // gate.
  EXPECT_EQ(st->code, 5);
}

TEST(Gate, TheLauncherItselfIsAGate) {
  // The shipped entry point checks for the gate before anything else, so no
  // display or session is needed for this.
  std::string launcher = (test_support::binary_dir() / "tanvo-launcher").string();
  spawn::Options o;
  o.argv = {launcher, "--netguard-exec", "--", probe(), "args", "from the launcher"};
  auto go = spawn::run_capture(o, {.input = std::string("1"), .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(go.ok()) << go.error();
  EXPECT_EQ(go->status.code, 0);
  EXPECT_EQ(go->out, "from the launcher\n");
  // The same command line with no input: stdin closes without a byte, so the launcher must exit
  // with 1 and run nothing.
  auto closed = spawn::run_capture(o, {.input = std::string(), .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(closed->status.code, 1);
  EXPECT_EQ(closed->out, "");
}

// Given its program as an open descriptor, the gate runs that file, whatever
// has been renamed over its path meanwhile, under the name it is given; a
// program keeps no descriptor of its own file, a script's interpreter reads it.
TEST(Gate, ProgramOpenAtADescriptorRunsThatFile) {
  struct Case {
    std::string what;
    std::string held;  // empty: a copy of the probe
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"the name it is given", "", {"argv0"}, "/t/the-name\n"},
      {"no descriptor of its own", "", {"fds"}, "0\n1\n2\n"},
      {"a script", "#!/bin/sh\necho \"held $1\"\n", {"one"}, "held one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    auto path = dir.path() / "tool";
    if (c.held.empty())
      std::filesystem::copy_file(probe(), path);
    else
      test_support::write_file(path, c.held);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    // Opened before the rename below, so the descriptor stays on this file whatever the path names
    // later.
    UniqueFd held(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    test_support::write_file(dir.path() / "swap", "#!/bin/sh\necho swapped\n");
    std::filesystem::permissions(dir.path() / "swap", std::filesystem::perms(0755));
    // Puts another script at the same path. A gate that opened the path again would print
    // "swapped".
    std::filesystem::rename(dir.path() / "swap", path);

    spawn::Options o;
    o.argv = {gate(), "--netguard-exec", "--exec-fd", "3", "--", "/t/the-name"};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    // Handed to the child, which must find it as descriptor 3, the number given on the command
    // line.
    o.pass_fd = held.get();
    auto r = spawn::run_capture(o, {.input = std::string("1"), .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(r.ok()) << r.error();
    // For "fds" the list must stop at 2: descriptor 3 has served to start the program and is not
    // left open in it.
    EXPECT_EQ(r->out, c.out) << r->err;
    EXPECT_EQ(r->status.code, 0);
  }
  // Not open there: the program cannot start.
  spawn::Options o;
  // The same command line as above but with no pass_fd, so the number 3 names nothing in the
  // child.
  o.argv = {gate(), "--netguard-exec", "--exec-fd", "3", "--", "/t/the-name"};
  auto r = spawn::run_capture(o, {.input = std::string("1"), .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status.code, 127);
  EXPECT_EQ(r->err, "tanvo-launcher: could not start /t/the-name: Bad file descriptor\n");
}

}  // namespace

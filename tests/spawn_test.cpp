/*
 * Starts real child processes through the spawn functions and checks what the child sees and what
 * the parent gets back. Most tests run a small probe program whose first argument picks what it
 * does, such as listing its descriptors or copying its input, and compare its output or exit
 * status. Later tests start a program from an open descriptor, or hand one to the child, after
 * another file has taken over the path. Signal settings and environment variables belong to the
 * whole test process, so tests that change them put them back before checking results.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "support/temp_home.hpp"

namespace {

std::string probe() {
  return (test_support::binary_dir() / "spawn_probe").string();
}

// Line ends are dropped and a last line without one still counts. Empty output gives an empty
// list.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Options come by value, so a caller can use one set for several runs; argv replaces whatever
// o.argv held. A failed start is recorded and an empty Output returned, because gtest's ASSERT
// macros work only in functions that return void.
spawn::Output run(std::vector<std::string> argv, spawn::CaptureOptions c = {}, spawn::Options o = {}) {
  o.argv = std::move(argv);
  auto r = spawn::run_capture(o, c);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : spawn::Output{};
}

TEST(Spawn, ClosesEveryDescriptorAboveStderr) {
  // Descriptors the parent holds without close-on-exec must not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto out = run({probe(), "fds"});
  close(leaky);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(lines(out.out), (std::vector<std::string>{"0", "1", "2"}));
}

// Blocked and ignored signals survive exec, unlike handlers, so a child would inherit both from
// the parent unless they are reset. The expected output is a single line with no signal after the
// colon.
TEST(Spawn, ResetsSignalMaskAndDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  auto old_hup = signal(SIGHUP, SIG_IGN);
  auto out = run({probe(), "signals"});
  signal(SIGPIPE, old_pipe);
  signal(SIGHUP, old_hup);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(lines(out.out), (std::vector<std::string>{"ignored:"}));
}

// The list replaces the inherited environment instead of adding to it, and a value with a blank
// stays in one piece.
TEST(Spawn, ExplicitEnvironmentIsAllTheChildSees) {
  spawn::Options o;
  o.env = std::vector<std::string>{"A=1", "B=two words"};
  auto out = run({probe(), "env"}, {}, o);
  EXPECT_EQ(lines(out.out), (std::vector<std::string>{"A=1", "B=two words"}));
}

TEST(Spawn, DefaultEnvironmentIsACopyOfOurs) {
  // Set just before the start, so the copy must be taken when the child is started and not
  // earlier.
  setenv("TANVO_SPAWN_TEST_MARK", "x y", 1);
  auto out = run({probe(), "env"});
  unsetenv("TANVO_SPAWN_TEST_MARK");
  auto l = lines(out.out);
  EXPECT_NE(std::find(l.begin(), l.end(), "TANVO_SPAWN_TEST_MARK=x y"), l.end());
}

TEST(Spawn, WorkingFolder) {
  test_support::TempDir dir;
  spawn::Options o;
  o.cwd = dir.path();
  auto out = run({probe(), "cwd"}, {}, o);
  // The path is resolved first because the temporary directory may be reached through a link,
  // while the child reports the real location.
  EXPECT_EQ(out.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Spawn, MissingWorkingFolderFailsToStart) {
  spawn::Options o;
  o.argv = {probe(), "cwd"};
  o.cwd = "/nonexistent/tanvo-spawn";
  // The folder problem must come back from start itself, not later as an exit status of a child
  // that never ran its program.
  auto r = spawn::start(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Spawn, ExitCodesAndSignals) {
  // A child ends with either an exit code or a signal, so one of the two optionals is filled and
  // the other stays empty.
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code, sig;
    std::string text;
  } cases[] = {
      {{"exit", "0"}, 0, {}, "exit status 0"},       {{"exit", "3"}, 3, {}, "exit status 3"},
      {{"exit", "255"}, 255, {}, "exit status 255"}, {{"kill", "9"}, {}, 9, "signal 9"},
      {{"kill", "15"}, {}, 15, "signal 15"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{probe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = run(argv);
    EXPECT_EQ(out.status.code, c.code) << c.text;
    EXPECT_EQ(out.status.signal, c.sig) << c.text;
    EXPECT_EQ(out.status.describe(), c.text);
    EXPECT_EQ(out.status.success(), c.text == "exit status 0");
  }
}

// A program that cannot be started gives an error, which keeps it apart from a program that ran
// and exited with a failing code.
TEST(Spawn, MissingProgramIsAnErrorNotAStatus) {
  test_support::TempDir dir;
  auto not_executable = (dir.path() / "data.txt").string();
  test_support::write_file(not_executable, "text");
  // Without an execute bit, exec fails with EACCES, even for root.
  std::filesystem::permissions(not_executable, std::filesystem::perms(0644));
  struct Case {
    std::string program;
    bool search;
    std::string error;
  } cases[] = {
      {"/nonexistent/prog", false, "No such file or directory"},
      {"tanvo-no-such-program-xyz", true, "No such file or directory"},
      {not_executable, false, "Permission denied"},
  };
  for (const auto& c : cases) {
    spawn::Options o;
    o.argv = {c.program};
    o.search_path = c.search;
    auto r = spawn::run_capture(o);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error(), c.error);
  }
  spawn::Options none;
  auto r = spawn::start(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no program given");
}

TEST(Spawn, SearchPathFindsProgramsInPath) {
  test_support::TempDir dir;
  // The copy has a name that should exist nowhere else, so exit code 7 shows that the lookup found
  // this file and passed on its arguments.
  std::filesystem::copy_file(probe(), dir.path() / "tanvo-probe-on-path");
  std::string old = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir.path().string() + ":" + old).c_str(), 1);
  spawn::Options o;
  o.search_path = true;
  auto out = run({"tanvo-probe-on-path", "exit", "7"}, {}, o);
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(out.status.code, 7);
  // Without the lookup a bare name is a path relative to the working folder.
  spawn::Options plain;
  plain.argv = {"tanvo-probe-on-path"};
  EXPECT_FALSE(spawn::run_capture(plain).ok());
}

// Reading one stream to its end before the other would hang: the child blocks on a full stderr
// pipe while the parent waits for stdout. The 30 second limit turns such a hang into a failure.
TEST(Spawn, CapturesBothStreamsWithoutDeadlock) {
  auto small = run({probe(), "both", "to out", "to err"});
  EXPECT_EQ(small.out, "to out");
  EXPECT_EQ(small.err, "to err");
  // Far more than a pipe buffer on each stream, the child filling stderr first.
  auto big = run({probe(), "big", "1000000"}, {.input = std::nullopt, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(big.out, std::string(1000000, 'o'));
  EXPECT_EQ(big.err, std::string(1000000, 'e'));
}

TEST(Spawn, FeedsInputAndClosesIt) {
  // The input is larger than a usual pipe buffer, and the child sends it back while it is still
  // being written, so writing and reading must take turns. The "end" at the tail shows that the
  // last bytes arrive too.
  std::string input(300000, 'i');
  input += "end";
  auto out = run({probe(), "cat"}, {.input = input, .timeout = std::nullopt});
  EXPECT_EQ(out.out, input);
  // Without input the child reads end of file at once from /dev/null.
  auto empty = run({probe(), "cat"});
  EXPECT_EQ(empty.out, "");
}

TEST(Spawn, ChildThatIgnoresInputDoesNotRaiseSigpipe) {
  // The child exits without reading; writing the rest must fail quietly.
  auto out = run({probe(), "exit", "0"}, {.input = std::string(4 << 20, 'x'), .timeout = std::nullopt});
  EXPECT_EQ(out.status.code, 0);
}

TEST(Spawn, TimeoutKillsTheChild) {
  spawn::Options o;
  o.argv = {probe(), "sleep", "20000"};
  auto t0 = std::chrono::steady_clock::now();
  auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "timed out after 200 ms");
  // The wide margin over 200 ms allows for slow machines, yet still shows that the call did not
  // wait for the child to finish its sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Spawn, StartWithPipesAndWait) {
  spawn::Options o;
  o.argv = {probe(), "cat"};
  o.in = spawn::Stdio::pipe;
  o.out = spawn::Stdio::pipe;
  o.err = spawn::Stdio::null;
  auto child = spawn::start(o);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_GT(child->pid(), 0);
  // A stream sent to null has no parent end, which is reported as -1.
  EXPECT_EQ(child->stderr_fd(), -1);
  // Parent ends must not leak into later children.
  EXPECT_TRUE(fcntl(child->stdin_fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(child->stdout_fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(write(child->stdin_fd(), "hello", 5), 5);
  // The child is still waiting for input here, so this call must return without blocking and leave
  // the child for wait below.
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  // The child ends only at end of file on its input. Without this close, its stdout would stay
  // open and the read loop below would never finish.
  child->close_stdin();
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(child->stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "hello");
  auto st = child->wait();
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(st->success());
  // The status has been collected already, so a second wait must give an error.
  auto again = child->wait();
  ASSERT_FALSE(again.ok());
}

// With descriptor 0 free, the next pipe gets that number. Its end then collides with the child's
// own stdin slot while the streams are being put in place.
TEST(Spawn, ClosedParentStdinStillWiresPipesRight) {
  // Run in a child of the test so that closing fd 0 affects nobody else.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(0);
    spawn::Options o;
    o.argv = {probe(), "cat"};
    auto r = spawn::run_capture(o, {.input = std::string("abc"), .timeout = std::nullopt});
    // The result travels as an exit code because a failed check in the forked process would not
    // reach the parent. _exit also skips the exit handlers and buffered output copied from it.
    _exit(r.ok() && r->out == "abc" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- a program started from its open file ------------------------------------------

// A file opened, then something else renamed over its path, as another
// program of the user can at any time: the open descriptor still holds the first.
struct HeldFile {
  test_support::TempDir dir;
  // Built from dir, which must therefore stay declared before it.
  std::filesystem::path path = dir.path() / "tool";
  UniqueFd fd;
  HeldFile(const std::function<void(const std::filesystem::path&)>& write_held, const std::string& swapped) {
    write_held(path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    // The open must come before the rename. It is read-only because Linux refuses to execute a
    // file that is open for writing.
    fd = UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto tmp = dir.path() / "swap";
    test_support::write_file(tmp, swapped);
    std::filesystem::permissions(tmp, std::filesystem::perms(0755));
    std::filesystem::rename(tmp, path);
  }
};

void copy_probe(const std::filesystem::path& to) {
  std::filesystem::copy_file(probe(), to);
}

// The swapped script prints "swapped", so starting the path instead of the descriptor would show
// in the output. argv[0] is just the name the program sees and need not exist.
TEST(Spawn, ExecFdStartsTheOpenFileCleanlyWhateverIsRenamedOverItsPath) {
  const std::string swapped = "#!/bin/sh\necho swapped\n";
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> held;
    std::vector<std::string> argv;
    std::string out;
  } cases[] = {
      {"a program sees the name it is given", copy_probe, {"the-name", "argv0"}, "the-name\n"},
      {"a program keeps no descriptor of its own file", copy_probe, {"p", "fds"}, "0\n1\n2\n"},
      {"a program gets its arguments", copy_probe, {"p", "args", "a b", ""}, "a b\n\n"},
      {"a script runs through its interpreter, from the held file",
       [](const std::filesystem::path& p) {
         // With the arguments "s" and "one" the script prints "held 1 one". Its interpreter has to
         // open the script through descriptor 3, so unlike a program's file it stays open, and the
         // first two bytes read from it are "#!".
         test_support::write_file(p,
                                  "#!/bin/sh\necho \"held $# $1\"; cat /proc/self/fd/3 | head -c 2; echo\n");
       },
       {"s", "one"},
       "held 1 one\n#!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldFile f(c.held, swapped);
    spawn::Options o;
    o.exec_fd = f.fd.get();
    auto out = run(c.argv, {}, o);
    EXPECT_EQ(out.out, c.out);
    EXPECT_TRUE(out.status.success()) << out.status.describe() << " " << out.err;
  }
}

TEST(Spawn, ExecFdResetsSignalsAndSetsTheFolder) {
  HeldFile f(copy_probe, "x");
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_hup = signal(SIGHUP, SIG_IGN);
  spawn::Options o;
  o.exec_fd = f.fd.get();
  auto sig = run({"p", "signals"}, {}, o);
  signal(SIGHUP, old_hup);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(lines(sig.out), (std::vector<std::string>{"ignored:"}));
  // The same options go on with a folder and an environment added, so the remaining runs use both
  // together with exec_fd.
  o.cwd = f.dir.path();
  o.env = std::vector<std::string>{"ONLY=this"};
  EXPECT_EQ(run({"p", "cwd"}, {}, o).out, std::filesystem::canonical(f.dir.path()).string() + "\n");
  EXPECT_EQ(run({"p", "env"}, {}, o).out, "ONLY=this\n");
  EXPECT_EQ(run({"p", "cat"}, {.input = std::string("in"), .timeout = std::nullopt}, o).out, "in");
}

TEST(Spawn, ExecFdFailuresAreErrorsWithTheirNumber) {
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> held;
    mode_t mode;
    std::optional<std::filesystem::path> cwd;
    std::string error;
    // The errno value behind the text, which start hands back through its second argument.
    int os_error;
  } cases[] = {
      {"not executable", [](const std::filesystem::path& p) { test_support::write_file(p, "text"); }, 0644,
       std::nullopt, "Permission denied", EACCES},
      {"an interpreter that is not there",
       [](const std::filesystem::path& p) { test_support::write_file(p, "#!/nonexistent/sh\n"); }, 0755,
       std::nullopt, "No such file or directory", ENOENT},
      {"no such working folder", copy_probe, 0755, "/nonexistent/tanvo-spawn", "No such file or directory",
       ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldFile f(c.held, "#!/bin/sh\necho swapped\n");
    // Changes the held file through its descriptor; a chmod by path would hit the swapped file. It
    // has to follow the constructor, which sets 0755.
    fchmod(f.fd.get(), c.mode);
    spawn::Options o;
    o.argv = {"p", "exit", "0"};
    o.exec_fd = f.fd.get();
    o.cwd = c.cwd;
    int os_error = 0;
    auto r = spawn::start(o, &os_error);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(os_error, c.os_error);
  }
}

// Whatever number the descriptor has in the parent, the child finds it as 3. Reading "held bytes"
// and not "swapped" shows that it is the open file and not its path.
TEST(Spawn, PassedFdIsTheChildsDescriptorThree) {
  HeldFile f([](const std::filesystem::path& p) { test_support::write_file(p, "held bytes"); }, "swapped");
  spawn::Options o;
  o.pass_fd = f.fd.get();
  EXPECT_EQ(run({"/bin/cat", spawn::passed_fd_path}, {}, o).out, "held bytes");
  EXPECT_EQ(lines(run({probe(), "fds"}, {}, o).out), (std::vector<std::string>{"0", "1", "2", "3"}));
  // With pipes on all three streams, whose ends the parent may number 3.
  EXPECT_EQ(
      run({"/bin/cat", spawn::passed_fd_path}, {.input = std::string("x"), .timeout = std::nullopt}, o).out,
      "held bytes");
}

}  // namespace

// The launcher executable's entry: the gate form runs before any environment
// change or signal change, and start-up failures end with 101.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs the launcher with `args`, writes `input` to its standard input and then closes it.
Outcome run_program(std::string exe, const std::vector<std::string>& args, const std::string& input,
                    std::vector<std::string> env) {
  int in[2], out[2], errp[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errp, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(errp[1], 2);
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(126);
  }
  close(in[0]);
  close(out[1]);
  close(errp[1]);
  if (!input.empty()) EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, 30000) > 0) {
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open_fds;
        continue;
      }
      (f.fd == out[0] ? o.out : o.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

Outcome run_launcher(const std::vector<std::string>& args, const std::string& input,
                     std::vector<std::string> env) {
  return run_program((test_support::binary_dir() / "tanvo-launcher").string(), args, input, std::move(env));
}

std::vector<std::string> base_env(const test_support::TempDir& home) {
  return {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
}

// The launcher as the packages lay it out: the build's install rules run into
// a scratch root (bin/tanvo-launcher, lib/tanvo-launcher/app/ with the application).
struct InstalledLayout {
  test_support::TempDir root;
  std::string exe() const { return (root.path() / "usr/bin/tanvo-launcher").string(); }
  std::filesystem::path library() const {
    return root.path() / "usr/lib/tanvo-launcher/app/libtanvo-launcher-app.so";
  }
  InstalledLayout() {
    auto o = run_program(TANVO_CMAKE_COMMAND,
                         {"--install", test_support::binary_dir().string(), "--prefix", "/usr"}, "",
                         {"DESTDIR=" + root.path().string(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
  }
};

TEST(LauncherGate, RunsTheProgramOnlyAfterOneByte) {
  test_support::TempDir home;
  InstalledLayout installed;
  ASSERT_TRUE(std::filesystem::exists(installed.exe()));
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err_text;
  } cases[] = {
      {"one byte starts the program with its arguments",
       {"--netguard-exec", "--", "/bin/echo", "a b", "c"},
       "x",
       0,
       "a b c\n",
       ""},
      {"no byte: status 1 and the program never runs",
       {"--netguard-exec", "--", "/bin/echo", "never"},
       "",
       1,
       "",
       ""},
      {"program looked up on PATH", {"--netguard-exec", "--", "echo", "path"}, "y", 0, "path\n", ""},
      {"missing program: 127",
       {"--netguard-exec", "--", "/nonexistent/tool"},
       "x",
       127,
       "",
       "tanvo-launcher: could not start /nonexistent/tool: No such file or directory\n"},
      {"the program's own status", {"--netguard-exec", "--", "/bin/sh", "-c", "exit 7"}, "x", 7, "", ""},
  };
  // The build's own executable, and the one installed beside its library folder.
  for (const std::string& exe : {(test_support::binary_dir() / "tanvo-launcher").string(), installed.exe()}) {
    for (auto& c : cases) {
      SCOPED_TRACE(exe + ": " + c.what);
      auto o = run_program(exe, c.args, c.input, base_env(home));
      EXPECT_EQ(o.status, c.status) << o.err;
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err_text);
    }
  }
}

// Only a start that is no gate loads the application: installed, it is found in
// lib/tanvo-launcher/app beside bin/ (here it starts and ends for want of a
// display); without it, the gate still works and any other start says what is missing.
TEST(LauncherStart, InstalledLauncherLoadsItsApplicationOnlyWhenNoGate) {
  test_support::TempDir home;
  InstalledLayout installed;
  auto env = base_env(home);
  env.push_back("XDG_RUNTIME_DIR=" + home.path().string());
  auto o = run_program(installed.exe(), {}, "", env);
  EXPECT_EQ(o.status, 101) << o.err;
  EXPECT_NE(o.err.find("running the application failed: "), std::string::npos) << o.err;

  std::filesystem::remove(installed.library());
  o = run_program(installed.exe(), {"--netguard-exec", "--", "/bin/echo", "gated"}, "1", env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "gated\n");
  o = run_program(installed.exe(), {}, "", env);
  EXPECT_EQ(o.status, 101);
  EXPECT_EQ(o.err, "tanvo-launcher: cannot load libtanvo-launcher-app.so: not found beside the executable\n");
}

// A start that cannot read /proc/self/exe (here /proc is hidden in a mount
// namespace of the test's own) does not know where its library lies: it loads
// none, least of all one found relative to its working folder, where anyone
// may have put one.
TEST(LauncherStart, WithoutItsOwnPathItLoadsNoLibraryAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  test_support::TempDir home;
  std::filesystem::path root = home.path() / "planted", work = root / "bin";
  auto planted = test_support::binary_dir() / "libplanted_app.so";
  ASSERT_TRUE(std::filesystem::exists(planted));
  // Where the two places beside the executable would be, taken from the working folder.
  std::filesystem::create_directories(root / "lib/tanvo-launcher/app");
  std::filesystem::create_directories(work);
  std::filesystem::copy_file(planted, root / "lib/tanvo-launcher/app/libtanvo-launcher-app.so");
  std::filesystem::copy_file(planted, work / "libtanvo-launcher-app.so");
  auto env = base_env(home);
  env.push_back("LD_LIBRARY_PATH=" + work.string());  // nor through the loader's search path
  std::string launcher = (test_support::binary_dir() / "tanvo-launcher").string();
  auto o =
      run_program("/usr/bin/unshare",
                  {"--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount -t tmpfs none /proc && cd \"$1\" && exec \"$2\"", "sh", work.string(), launcher},
                  "", env);
  EXPECT_EQ(o.err.find("planted"), std::string::npos) << o.err;
  EXPECT_EQ(o.status, 101) << o.err;
  EXPECT_EQ(o.err,
            "tanvo-launcher: cannot load libtanvo-launcher-app.so: the executable's folder is unknown "
            "(/proc/self/exe: No such file or directory)\n");
}

TEST(LauncherGate, ComesBeforeTheEnvironmentFixesAndSignalChanges) {
  test_support::TempDir home;
  // SigIgn is the process's ignored-signal mask; SIGPIPE (13) is its bit 12.
  auto o = run_launcher({"--netguard-exec", "--", "/bin/sh", "-c", "env; grep SigIgn /proc/self/status"}, "x",
                        base_env(home));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.find("WEBKIT_DISABLE"), std::string::npos) << o.out;
  auto at = o.out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  auto mask = std::stoull(o.out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "the tool must get SIGPIPE at its default";
}

TEST(LauncherStart, NoDisplayEndsWith101AndTheReason) {
  test_support::TempDir home;
  auto env = base_env(home);
  env.push_back("XDG_RUNTIME_DIR=" + home.path().string());
  auto o = run_launcher({}, "", env);
  EXPECT_EQ(o.status, 101) << o.err;
  EXPECT_NE(o.err.find("running the application failed: "), std::string::npos) << o.err;
}

}  // namespace

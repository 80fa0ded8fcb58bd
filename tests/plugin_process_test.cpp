// Exit and restart of a real application process under its own display and bus.
#include <gtest/gtest.h>

#include <regex>

#include "support/gui_session.hpp"
#include "support/temp_home.hpp"

namespace {

struct HostRun {
  spawn::ExitStatus status;
  std::string lines;
};

// Runs plugin_host once with a home, display and bus of its own, and returns its exit status and
// what it wrote to the output file. The checks here are EXPECT because ASSERT needs a function
// returning void; a failed run therefore returns an empty HostRun. The file is read before the
// temporary home is destroyed.
HostRun run_host(const std::string& scenario, std::vector<std::string> args = {}) {
  test_support::TempHome home;
  test_support::GuiSession gui;
  EXPECT_FALSE(gui.display().empty());
  auto out = home.path() / "out.txt";
  std::vector<std::string> argv{(test_support::binary_dir() / "plugin_host").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = gui.run(argv, {"PLUGIN_HOST_SCENARIO=" + scenario, "PLUGIN_HOST_OUT=" + out.string(),
                          "PLUGIN_HOST_MARK=" + (home.path() / "mark").string()});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok()) return {};
  return {r->status, test_support::read_file(out)};
}

TEST(ProcessPlugin, ExitEndsWithTheAskedStatus) {
  auto r = run_host("exit");
  // The code is optional, so a process that ended without an exit code fails this comparison
  // instead of passing as some number.
  EXPECT_EQ(r.status.code, std::optional<int>(7)) << r.status.describe() << "\n" << r.lines;
}

TEST(ProcessPlugin, RestartComesBackAndTheNewImageOwnsNameAndWindow) {
  auto r = run_host("restart");
  EXPECT_TRUE(r.status.success()) << r.status.describe() << "\n" << r.lines;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.lines, m, std::regex(R"(first pid=(\d+) owner=(\d+))"))) << r.lines;
  // Copied out as a string because the next regex_search overwrites m.
  std::string pid = m[1];
  EXPECT_EQ(m[2], pid);
  // execv keeps the pid: the same process, a fresh image, holding the bus name again.
  ASSERT_TRUE(std::regex_search(r.lines, m, std::regex(R"(second pid=(\d+) owner=(\d+) window=(\w+))")))
      << r.lines;
  EXPECT_EQ(m[1], pid);
  EXPECT_EQ(m[2], pid);
  EXPECT_EQ(m[3], "true");
}

}  // namespace

#include "framework/plugins/process.hpp"

namespace {

// The given path is used only when the flag is true and the path is not null. The other two
// combinations fall back to the recorded executable, which here is this test program itself.
TEST(ProcessPlugin, RestartTargetIsTheAppImageFileOnAppImageInstalls) {
  auto exe = framework::process::recorded_executable();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "plugin_process_test");
  EXPECT_EQ(framework::process::restart_target(true, "/home/u/Tanvo.AppImage"), "/home/u/Tanvo.AppImage");
  EXPECT_EQ(framework::process::restart_target(false, "/home/u/Tanvo.AppImage"), exe);
  EXPECT_EQ(framework::process::restart_target(true, nullptr), exe);
}

}  // namespace

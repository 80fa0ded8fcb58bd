// The service's command line: its modes, exit statuses and messages, the
// environment check and the refusal of unsafe helpers.
#include "service/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/service_config.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

// Drives the service's command line inside the test process, from parsing a mode to the exit
// status and the text on standard error. Apart from the parsing test, each test works in its own
// temporary folder, and those that need a configuration point it there and change single paths to
// bring about a failure. Errors are compared word for word, so a changed message fails here.
TEST(NetguardCli, Arguments) {
  struct Case {
    std::vector<std::string> args;
    // An empty mode marks a row that must fail; only then is the error text compared.
    std::optional<cli::Mode> mode;
    std::string error;
  };
  // Only the first argument decides: "--service" followed by "--install-units" gives the service
  // mode, and words after "--uninstall" are ignored. The match is exact, so a capital letter, a
  // trailing space or "=1" is refused. No argument means service, but one empty argument is an
  // error whose message ends in a space.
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
    // The first row has no arguments, so args[0] may be read only after the empty check.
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
  int status = cli::run({"--bogus"}, test_support::service_config_in(dir.path()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "tanvo-netguard: unknown argument --bogus\n");
}

TEST(NetguardCli, ServiceStartUpFailureExitsOne) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  // The socket's parent folder does not exist, so start-up fails and run returns instead of going
  // on to serve.
  c.socket_path = dir.path() / "no-such-folder" / "guard.sock";
  // No arguments and "--service" must reach the same failure.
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
  // Links are followed: this one ends at a file and counts, while the one to a missing target does
  // not.
  fs::create_symlink(dir.path() / "b" / "tool", dir.path() / "a" / "linked");
  fs::create_symlink(dir.path() / "missing", dir.path() / "a" / "dangling");
  std::vector<fs::path> dirs = {dir.path() / "a", dir.path() / "b"};
  EXPECT_TRUE(cli::command_exists("tool", dirs));
  EXPECT_TRUE(cli::command_exists("linked", dirs));
  EXPECT_FALSE(cli::command_exists("dangling", dirs));
  EXPECT_FALSE(cli::command_exists("folder-named-tool", dirs));
  // The same name is not found once the folder holding it is left out of the list.
  EXPECT_FALSE(cli::command_exists("tool", {dir.path() / "a"}));
}

TEST(NetguardCli, EnvironmentCheckWithoutCgroupV2) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  EXPECT_EQ(cli::check_environment(c), "cgroup v2 is not available on this system");
  test_support::write_file(dir.path() / "cgroup.controllers", "cpu memory\n");
  c.cgroup_controllers = dir.path() / "cgroup.controllers";
  EXPECT_EQ(cli::check_environment(c), std::nullopt);  // nft is installed on the test machines
}

TEST(NetguardCli, InstallUnitsRefusesUnsafeHelpers) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  test_support::write_file(dir.path() / "cgroup.controllers", "");
  c.cgroup_controllers = dir.path() / "cgroup.controllers";
  // The folder must exist beforehand, because is_empty throws on a missing path.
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
  // The first three rows each break one rule for the file: group write (0775), write by others
  // (0757), or a foreign owner. Their messages name the helper although the folder above would be
  // refused too, so the file is judged before its folders.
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
    // The rows share one helper file, so mode and owner are set anew on each pass.
    ASSERT_EQ(chmod(helper.c_str(), k.file_mode), 0);
    // Giving a file to another user takes privilege; without it the test stops here.
    ASSERT_EQ(chown(helper.c_str(), k.owner, 0), 0);
    auto r = cli::install_units(c, k.run_as);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k.error);
    // A refusal must come before any unit file is written.
    EXPECT_TRUE(fs::is_empty(c.unit_dir));
  }
}

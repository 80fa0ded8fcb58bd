/*
 * Checks that a launch plan is built from an installed tool's records and that the plan is then
 * held against the files on disk. The tests install a small tool into a temporary folder, call
 * plan_launch on its manifests folder, open the entry, and pass that open descriptor to verify or
 * integrity_gate. Installed bundles those steps for the tests that damage files afterwards. A test
 * that alters files has to do so after the plan exists, because the plan carries the file snapshot
 * the check compares with. Refusal texts are compared in full, so changing one word in them breaks
 * tests here.
 */
#include "commands/launch_plan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands/install.hpp"
#include "support/installed_tool.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using launch_plan::LaunchPlan;
using test_support::install_tool;
using test_support::TempDir;
using test_support::ToolSpec;
using test_support::write_file;

// Two files let a test damage the data file without touching the entry, which gets a check of its
// own. The sizes matter to later tests: the script is 17 bytes (10 for the first line, 7 for the
// second) and the data is 9 bytes, and same-size replacements rely on that.
ToolSpec demo_spec(const std::string& id = "demo") {
  ToolSpec s;
  s.tool_id = id;
  s.version = "1.2.0";
  s.entrypoint = "bin/run";
  s.files = {{"bin/run", "#!/bin/sh\nexit 0\n", true}, {"data/a.txt", "some data"}};
  return s;
}

// Spells the sentence out instead of calling launch_plan::reinstall, so the expected text does not
// depend on the code under test. ReinstallText ties the two together; the other tests then only
// vary the reason in the brackets.
std::string reinstall_text(const std::string& reason) {
  return "REINSTALL_REQUIRED:This app has to be reinstalled from Tanvo before it can start (" + reason + ").";
}

TEST(LaunchPlan, ReinstallText) {
  EXPECT_EQ(launch_plan::reinstall("x y"), reinstall_text("x y"));
}

TEST(LaunchPlan, PlanOfAnIntactInstall) {
  TempDir d;
  auto tool = install_tool(d.path(), demo_spec());
  auto plan = launch_plan::plan_launch(tool.manifests, "demo", trusted::trusted_keys());
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->install_dir, tool.install_dir);
  EXPECT_EQ(plan->entrypoint, tool.install_dir / "bin/run");
  EXPECT_EQ(plan->manifest.tool_id, "demo");
  EXPECT_EQ(plan->files.size(), 2u);
  EXPECT_FALSE(plan->network().has_value());
  // The comparison is byte for byte: to_json_text has to give back the text as stored, so
  // reordered keys or changed spacing would fail here.
  auto text = test_support::read_file(install::signed_record_file(tool.manifests, "demo"));
  EXPECT_EQ(plan->record.to_json_text(), text) << "the record goes on unchanged";

  auto entry = launch_plan::open_entry(plan->entrypoint);
  ASSERT_TRUE(entry.ok()) << entry.error();
  // verify gets a descriptor and not a path, so the bytes hashed for the entry are those of the
  // file that was opened.
  EXPECT_TRUE(plan->verify(entry->fd()).intact());
  EXPECT_TRUE(launch_plan::integrity_gate(*plan, "demo", *entry).ok());
}

TEST(LaunchPlan, NetworkIsACopyOfTheSignedPolicy) {
  TempDir d;
  auto spec = demo_spec();
  // The fields are the mode, the hosts and whether the policy is enforced, in that order. The
  // wildcard host has to come through as written, not expanded.
  spec.network = test_support::TestPolicy{"declared", {"api.example.com", "*.cdn.example"}, true};
  auto tool = install_tool(d.path(), spec);
  auto plan = launch_plan::plan_launch(tool.manifests, "demo", trusted::trusted_keys());
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto net = plan->network();
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->mode, "declared");
  EXPECT_EQ(net->hosts, (std::vector<std::string>{"api.example.com", "*.cdn.example"}));
  EXPECT_TRUE(net->enforce);
}

// Each case breaks one thing about the records; the text is what the page shows.
TEST(LaunchPlan, RefusalsNameTheirCause) {
  // Declared outside the loop because one case captures other_key by reference and the key file
  // must still exist when that case installs its tool.
  TempDir keys;
  fs::path other_key = keys.path() / "other.pem";
  ASSERT_TRUE(test_support::make_ed25519_key(other_key));

  struct Case {
    std::string name;
    std::string ask_id;  // the id launch asks for
    // Runs after the installation and damages files on disk, while spec_change runs before it and
    // alters what gets signed. Null means the step is skipped.
    std::function<void(const fs::path& local, const test_support::InstalledTool&)> breakage;
    std::function<void(ToolSpec&)> spec_change;
    std::string want;
  };
  auto signed_file = [](const test_support::InstalledTool& t) {
    return install::signed_record_file(t.manifests, "demo");
  };
  std::vector<Case> cases = {
      {"no install record", "absent", nullptr, nullptr, "Tool is not installed"},
      {"invalid id", "-demo", nullptr, nullptr, "Tool is not installed"},
      {"broken install record", "demo",
       [](const fs::path&, const test_support::InstalledTool& t) {
         // A lone brace is JSON cut short. An unreadable install record has to give the same
         // answer as an absent one.
         write_file(t.manifests / "demo.json", "{");
       },
       nullptr, "Tool is not installed"},
      {"no signed record", "demo",
       [&](const fs::path&, const test_support::InstalledTool& t) { fs::remove(signed_file(t)); }, nullptr,
       reinstall_text("installed with an older version of Tanvo")},
      {"signed record with trailing bytes", "demo",
       [&](const fs::path&, const test_support::InstalledTool& t) {
         // The blank alone would be accepted, as SignedRecordMayBeFollowedByWhitespace shows; the
         // x after it is what turns the record down.
         write_file(signed_file(t), test_support::read_file(signed_file(t)) + " x");
       },
       nullptr, reinstall_text("installed with an older version of Tanvo")},
      {"signed record not a record", "demo",
       [&](const fs::path&, const test_support::InstalledTool& t) {
         write_file(signed_file(t), R"({"manifest":"x"})");
       },
       nullptr, reinstall_text("installed with an older version of Tanvo")},
      {"signed by another key", "demo", nullptr, [&](ToolSpec& s) { s.key = other_key; },
       reinstall_text(
           "signed manifest is not signed by Tanvo (verify: signature error: Verification equation was "
           "not satisfied)")},
      {"signed for another app", "demo", nullptr,
       [](ToolSpec& s) {
         s.tool_id = "other";  // installed as "other", then its records renamed to "demo" below
       },
       reinstall_text("signed manifest belongs to another app (other)")},
      {"no entry point", "demo", nullptr, [](ToolSpec& s) { s.entrypoint.reset(); },
       reinstall_text("signed manifest has no entrypoint")},
      {"entry point leaving the folder", "demo", nullptr, [](ToolSpec& s) { s.entrypoint = "../x"; },
       reinstall_text("invalid path segment in: ../x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto spec = demo_spec();
    if (c.spec_change) c.spec_change(spec);
    auto tool = install_tool(d.path(), spec);
    if (spec.tool_id == "other") {
      // The records of "other" presented as "demo"'s, install folder and all.
      auto m = install::read_install_manifest_in(tool.manifests, "other");
      ASSERT_TRUE(m.has_value());
      // Just the install record gets the new id. The signed record copied below still names
      // "other", so the refusal has to come from comparing the signed id with the id asked for.
      m->tool_id = "demo";
      ASSERT_TRUE(install::write_install_manifest(tool.manifests, *m).ok());
      fs::copy_file(install::signed_record_file(tool.manifests, "other"),
                    install::signed_record_file(tool.manifests, "demo"));
    }
    if (c.breakage) c.breakage(d.path(), tool);
    // Read after the breakage, so the later comparison shows that planning neither repairs nor
    // rewrites a damaged record.
    auto before = test_support::read_file(tool.manifests / "demo.json");
    auto plan = launch_plan::plan_launch(tool.manifests, c.ask_id, trusted::trusted_keys());
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), c.want);
    EXPECT_EQ(test_support::read_file(tool.manifests / "demo.json"), before) << "nothing is written";
  }
}

TEST(LaunchPlan, SignedRecordMayBeFollowedByWhitespace) {
  TempDir d;
  auto tool = install_tool(d.path(), demo_spec());
  auto f = install::signed_record_file(tool.manifests, "demo");
  write_file(f, test_support::read_file(f) + " \t\r\n");
  EXPECT_TRUE(launch_plan::plan_launch(tool.manifests, "demo", trusted::trusted_keys()).ok());
}

TEST(LaunchPlan, InstallerGuard) {
  const std::string refusal =
      "Veralteter Installer-Eintrag erkannt. Bitte das Tool ueber Tanvo neu installieren.";
  struct Case {
    std::string path;
    bool refused;
  };
  // The table fixes three rules. Letter case is ignored; only the last path component counts, so
  // "/setup.exe/run" passes; and the word must stand apart, so "game_setup.exe" is refused while
  // "mysetup.exe" and "setup2.exe" pass. For msi the dot is needed: ".msi" is refused, "msi" is
  // not.
  std::vector<Case> cases = {
      {"/t/Setup.exe", true},
      {"/t/SETUP.EXE", true},
      {"/t/game_setup.exe", true},
      {"/t/my-installer.exe.exe", true},
      {"/t/installer.exe", true},
      {"/t/game.msi", true},
      {"/t/GAME.MSI", true},
      {"/t/setup.exe.exe", true},
      {"/t/mysetup.exe", false},
      {"/t/setup2.exe", false},
      {"/t/installers.exe", false},
      {"/t/setup", false},
      {"/t/setup.bin", false},
      {"/t/.msi", true},
      {"/t/msi", false},
      {"/setup.exe/run", false},
      {"/t/game.exe", false},
      {"/t/run..", false},
      {"/t/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = launch_plan::installer_guard(c.path);
    EXPECT_EQ(!r.ok(), c.refused);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), refusal);
    }
  }
}

TEST(LaunchPlan, JarTestAndTokens) {
  struct Jar {
    std::string text;
    bool jar;
  };
  for (const auto& c : std::vector<Jar>{{"game.jar", true},
                                        {"Game.JAR", true},
                                        {".jar", true},
                                        {"jar", false},
                                        {"game.jar.sh", false},
                                        {"/x/y.Jar", true},
                                        {"gamejar", false}}) {
    EXPECT_EQ(launch_plan::path_is_jar(c.text), c.jar) << c.text;
  }
  struct Token {
    std::string text, token;
    bool found;
  };
  // One rejected match must not end the search: in "setupx_setup" the match at 0 is followed by x,
  // but the one at 7 follows an underscore and ends the text, so it counts. "SETUP" is not found,
  // so callers have to lower the text first.
  for (const auto& c : std::vector<Token>{{"setup", "setup", true},
                                          {"game_setup", "setup", true},
                                          {"my-setup-x", "setup", true},
                                          {"mysetup", "setup", false},
                                          {"setup2", "setup", false},
                                          {"setupsetup setup", "setup", true},
                                          {"setupx_setup", "setup", true},
                                          {"set", "setup", false},
                                          {"", "setup", false},
                                          {"SETUP", "setup", false}}) {
    EXPECT_EQ(launch_plan::contains_token(c.text, c.token), c.found) << c.text << " / " << c.token;
  }
}

TEST(LaunchPlan, LowerFollowsUnicode) {
  EXPECT_EQ(launch_plan::lower("ABC.Exe"), "abc.exe");
  EXPECT_EQ(launch_plan::lower("\xC3\x84PFEL"), "\xC3\xA4pfel");          // Ä
  EXPECT_EQ(launch_plan::lower("\xCE\xA3\xCE\xA9"), "\xCF\x83\xCF\x89");  // ΣΩ
  // The literal is split because a hex escape takes as many hex digits as follow it: written in
  // one piece, the B would become part of the escape.
  EXPECT_EQ(launch_plan::lower("A\xFF"
                               "B"),
            "a\xFF"
            "b")
      << "bytes that are not UTF-8 stay";
}

// dir is declared first, so the folder is created before anything is installed in it and removed
// last. The constructor uses EXPECT because the ASSERT macros return from the function, which a
// constructor does not allow; if planning fails, plan stays default.
struct Installed {
  TempDir dir;
  test_support::InstalledTool tool;
  LaunchPlan plan;
  explicit Installed(ToolSpec spec = demo_spec()) {
    tool = install_tool(dir.path(), spec);
    auto p = launch_plan::plan_launch(tool.manifests, spec.tool_id, trusted::trusted_keys());
    EXPECT_TRUE(p.ok()) << p.error();
    if (p) plan = std::move(p).value();
  }
  integrity::IntegrityReport verify() {
    // Opens the entry again on each call, so changes made between two calls are seen. If that
    // fails, the report carries a marker text, which makes the caller's comparison fail with a
    // readable cause.
    auto entry = launch_plan::open_entry(plan.entrypoint);
    if (!entry) return {{"<cannot open>"}, {}, {}};
    return plan.verify(entry->fd());
  }
};

// Replaces a file's bytes with others of the same size and puts its modification time back.
void swap_bytes_keep_time(const fs::path& p, const std::string& bytes) {
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
  {
    // The inner block closes the stream before the times are set. A write flushed after utimensat
    // would move the modification time again and spoil the test.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // utimensat takes the access time first and the modification time second.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(LaunchPlan, EntryRehashCatchesWhatTheTreeCheckSkips) {
  Installed in;
  // "exit 7" for "exit 0" keeps the 17 bytes, and the time is put back, so size and time look
  // untouched and only hashing the content shows the change.
  swap_bytes_keep_time(in.plan.entrypoint, "#!/bin/sh\nexit 7\n");
  auto report = in.verify();
  EXPECT_EQ(report.changed, std::vector<std::string>{"bin/run"});
  EXPECT_TRUE(report.missing.empty());

  auto entry = launch_plan::open_entry(in.plan.entrypoint);
  ASSERT_TRUE(entry.ok());
  auto gate = launch_plan::integrity_gate(in.plan, "demo", *entry);
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error(),
            R"(TOOL_INTEGRITY:{"changed":["bin/run"],"missing":[],"unexpected_executables":[]})");
}

TEST(LaunchPlan, VerifyRewindsTheOpenedEntry) {
  Installed in;
  auto entry = launch_plan::open_entry(in.plan.entrypoint);
  ASSERT_TRUE(entry.ok());
  // Without a rewind the hash would cover just the last 12 of the 17 bytes and report an intact
  // file as changed.
  ASSERT_EQ(lseek(entry->fd(), 5, SEEK_SET), 5);
  EXPECT_TRUE(in.plan.verify(entry->fd()).intact());
  EXPECT_TRUE(in.plan.verify(entry->fd()).intact()) << "a second check reads from the start again";
}

TEST(LaunchPlan, EntryOutsideTheSignedFilesIsMissing) {
  auto spec = demo_spec();
  spec.entrypoint = "bin/other";
  Installed in(spec);
  // The file has to exist so that it can be opened; it is still reported missing because the
  // signed file list does not name it.
  write_file(in.tool.install_dir / "bin/other", "text");
  auto report = in.verify();
  EXPECT_EQ(report.missing, std::vector<std::string>{"bin/other"});
}

TEST(LaunchPlan, EntryDifferingInLetterCaseIsMissing) {
  Installed in;
  // Only the name in the manifest changes. plan.entrypoint still points at the real file, so
  // opening works and the exact comparison with the signed list is what fails.
  in.plan.manifest.entrypoint = "bin/RUN";
  auto report = in.verify();
  EXPECT_EQ(report.missing, std::vector<std::string>{"bin/RUN"});
  EXPECT_TRUE(report.changed.empty());
}

TEST(LaunchPlan, BackslashPathsCountAsSlashes) {
  Installed in;
  for (auto& f : in.plan.manifest.files) std::replace(f.path.begin(), f.path.end(), '/', '\\');
  in.plan.manifest.entrypoint = "bin\\run";
  EXPECT_TRUE(in.verify().intact());
}

TEST(LaunchPlan, SnapshotLendsOnlyTimesLookedUpWithoutCase) {
  Installed in;
  // A snapshot entry with other letter case still lends its time; a wrong digest in it changes nothing.
  for (auto& f : in.plan.files) {
    f.path = launch_plan::lower(f.path) == "bin/run" ? "BIN/Run" : f.path;
    f.sha256 = std::string(64, 'f');
  }
  EXPECT_TRUE(in.verify().intact());
  // Without a snapshot every file is hashed, and a same-size change is found by the tree check too.
  in.plan.files.clear();
  // Both texts are 9 bytes and the time is restored, so a check relying on size and time would
  // pass this file. With the snapshot cleared there is no time to rely on.
  swap_bytes_keep_time(in.tool.install_dir / "data/a.txt", "SOME DATA");
  auto report = in.verify();
  EXPECT_EQ(report.changed, std::vector<std::string>{"data/a.txt"});
}

TEST(LaunchPlan, EntryListedOnceWhenTheTreeCheckFoundItToo) {
  Installed in;
  // The new script is 23 bytes instead of 17. The tree check and the entry's own hash both find
  // it, yet the name may appear once.
  write_file(in.plan.entrypoint, "#!/bin/sh\nexit 1234567\n");  // other size: the tree check lists it
  auto report = in.verify();
  EXPECT_EQ(report.changed, std::vector<std::string>{"bin/run"});
  fs::remove(in.tool.install_dir / "data/a.txt");
  write_file(in.tool.install_dir / "tool.sh", "#!/bin/sh\n");
  report = in.verify();
  EXPECT_EQ(report.changed, std::vector<std::string>{"bin/run"});
  EXPECT_EQ(report.missing, std::vector<std::string>{"data/a.txt"});
  EXPECT_EQ(report.unexpected_executables, std::vector<std::string>{"tool.sh"});
}

TEST(LaunchPlan, EntryThatCannotBeOpened) {
  auto r = launch_plan::open_entry("/nonexistent/tanvo/entry");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "launch failed: No such file or directory");
}

}  // namespace

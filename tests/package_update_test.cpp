/*
 * Tests how the launcher asks the package database for its installed version and reads the reply.
 * The command builders return argument vectors, run executes one and gives back its output or an
 * error text, and the parsers turn output into a Version or an installed state. The real package
 * tools are not needed: run is tested with the spawn_probe helper, and the parsers get fixed text.
 */
#include "package_update.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_home.hpp"

namespace {

using package_update::PackageKind;
using package_update::Version;

std::string probe() {
  return (test_support::binary_dir() / "spawn_probe").string();
}

// Whitespace is trimmed at both ends, including U+00A0 and U+3000, but not inside: "1.4. 2" fails.
// Exactly three numbers are needed, and only after them may a "-" or "+" suffix follow, which is
// dropped; "1.4.2~rc1" and the epoch form "1:1.4.2-1" are refused. Each number must fit 64 bits:
// 18446744073709551615 parses, and one more gives nullopt instead of wrapping around.
TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::optional<Version> want;
  } cases[] = {
      {"1.4.2", Version{1, 4, 2}},
      {" 1.4.2\n", Version{1, 4, 2}},
      {"\t1.4.2\r\n", Version{1, 4, 2}},
      {"\u00a01.4.2\u3000", Version{1, 4, 2}},
      {"\u30001.4.2-1\u00a0\n", Version{1, 4, 2}},
      {"\u00a0\u3000", std::nullopt},
      {"1.4.2-1", Version{1, 4, 2}},
      {"1.4.2+build5", Version{1, 4, 2}},
      {"1.4.2-rc1+x", Version{1, 4, 2}},
      {"01.04.002", Version{1, 4, 2}},
      {"0.0.0", Version{0, 0, 0}},
      {"18446744073709551615.0.1", Version{18446744073709551615u, 0, 1}},
      {"1.4", std::nullopt},
      {"1.4.2.0", std::nullopt},
      {"1.4.2.", std::nullopt},
      {".1.4", std::nullopt},
      {"1..4", std::nullopt},
      {"1:1.4.2-1", std::nullopt},
      {"1.4.x", std::nullopt},
      {"1.4.2~rc1", std::nullopt},
      {"1.4.+2", std::nullopt},
      {"1.4. 2", std::nullopt},
      {"-1.4.2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.99999999999999999999.0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(package_update::parse_version(c.text), c.want) << "'" << c.text << "'";
}

// As text, "1.10.0" would sort before "1.2.9"; as numbers, 10 is greater than 2. The package
// revision "-3" takes no part in the comparison.
TEST(ParseVersion, OrdersByNumbers) {
  EXPECT_LT(*package_update::parse_version("1.2.9"), *package_update::parse_version("1.10.0"));
  EXPECT_EQ(*package_update::parse_version("1.2.0"), *package_update::parse_version("1.2.0-3"));
}

TEST(InstalledVersionCommand, Table) {
  EXPECT_EQ(package_update::installed_version_command(PackageKind::rpm),
            (std::vector<std::string>{"rpm", "-q", "--queryformat", "%{VERSION}", "tanvo-launcher"}));
  EXPECT_EQ(package_update::installed_version_command(PackageKind::deb),
            (std::vector<std::string>{"dpkg-query", "--showformat=${Version}", "--show", "tanvo-launcher"}));
}

TEST(Args, OwnedCopiesInOrder) {
  std::string backing = "a b";
  auto out = package_update::args({std::string_view(backing).substr(0, 1), "", "--x"});
  // Overwrites the characters the first argument was a view of. A result that still pointed there
  // would now read "z" instead of "a".
  backing = "zzz";
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "--x"}));
}

TEST(Run, Table) {
  struct Case {
    std::vector<std::string> command;
    bool ok;
    // The output on success, the error text on failure. The error is the program as given, a colon
    // and its trimmed error output, so a silent failure leaves just the name and ": " whatever the
    // exit code or signal was.
    std::string text;
  } cases[] = {
      // Output comes back as written, trailing line break kept.
      {{probe(), "both", "1.4.2\n", "noise"}, true, "1.4.2\n"},
      {{probe(), "both", "", ""}, true, ""},
      // Invalid UTF-8 becomes U+FFFD.
      {{probe(), "both",
        "a\xff"
        "b",
        ""},
       true,
       "a\xEF\xBF\xBD"
       "b"},
      {{probe(), "fail", "1", "  dpkg-query: no packages found matching tanvo-launcher\n"},
       false,
       probe() + ": dpkg-query: no packages found matching tanvo-launcher"},
      {{probe(), "fail", "3", ""}, false, probe() + ": "},
      {{probe(), "fail", "2", "bad \xc3("}, false, probe() + ": bad \xEF\xBF\xBD("},
      {{probe(), "kill", "9"}, false, probe() + ": "},
      {{"tanvo-no-such-query-tool"}, false, "tanvo-no-such-query-tool: No such file or directory"},
      {{"/nonexistent/rpm", "-q"}, false, "/nonexistent/rpm: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = package_update::run(c.command);
    ASSERT_EQ(r.ok(), c.ok) << c.command[0] << " " << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.text);
  }
}

TEST(Run, StdinIsEmptyAndBareNamesUsePath) {
  test_support::TempDir dir;
  std::filesystem::copy_file(probe(), dir.path() / "tanvo-fake-query");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  std::string old = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir.path().string() + ":" + old).c_str(), 1);
  // `cat` would hang if stdin were inherited from a terminal or a pipe kept open.
  auto cat = package_update::run({"tanvo-fake-query", "cat"});
  auto args = package_update::run({"tanvo-fake-query", "args", "%{VERSION}", "${Version}"});
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // changed PATH to later tests.
  setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(cat.ok()) << cat.error();
  EXPECT_EQ(*cat, "");
  ASSERT_TRUE(args.ok()) << args.error();
  // Both placeholders arrive unexpanded. A shell in between would have replaced ${Version} with a
  // variable's value.
  EXPECT_EQ(*args, "%{VERSION}\n${Version}\n");
}

// The package database's word on the installed launcher: only "ok installed"
// (deb) or a single copy (rpm) is complete; a removed deb is not installed.
TEST(InstalledState, ReadsTheDatabasesAnswer) {
  using package_update::PackageKind;
  // The doubled backslash passes the two characters \n to the tool, which turns them into a line
  // break itself. For rpm, that break is what separates several installed copies.
  EXPECT_EQ(package_update::installed_state_command(PackageKind::deb),
            (std::vector<std::string>{"dpkg-query", "--showformat=${Status} ${Version}\\n", "--show",
                                      "tanvo-launcher"}));
  EXPECT_EQ(package_update::installed_state_command(PackageKind::rpm),
            (std::vector<std::string>{"rpm", "-q", "--queryformat", "%{VERSION}\\n", "tanvo-launcher"}));
  struct Case {
    PackageKind kind;
    std::string output;
    std::optional<std::string> version;  // nullopt: not installed
    bool complete;
    // For deb this is the third status word, followed by the second in brackets when that is not
    // "ok", as in "half-installed (reinstreq)". For rpm, two lines mean two copies: the last
    // version, 1.3.9, is reported and complete is false.
    std::string state;
  } cases[] = {
      {PackageKind::deb, "install ok installed 1.4.0-1\n", "1.4.0-1", true, "installed"},
      {PackageKind::deb, "hold ok installed 1.4.0-1\n", "1.4.0-1", true, "installed"},
      {PackageKind::deb, "install ok half-configured 1.4.0-1\n", "1.4.0-1", false, "half-configured"},
      {PackageKind::deb, "install ok unpacked 1.4.0-1", "1.4.0-1", false, "unpacked"},
      {PackageKind::deb, "install reinstreq half-installed 1.4.0-1", "1.4.0-1", false,
       "half-installed (reinstreq)"},
      {PackageKind::deb, "deinstall ok config-files 1.3.0-1\n", std::nullopt, false, ""},
      {PackageKind::deb, "unknown ok not-installed \n", std::nullopt, false, ""},
      {PackageKind::deb, "1.4.0-1\n", std::nullopt, false, ""},
      {PackageKind::deb, "", std::nullopt, false, ""},
      {PackageKind::rpm, "1.4.0\n", "1.4.0", true, "installed"},
      {PackageKind::rpm, "1.4.0\n1.3.9\n", "1.3.9", false, "installed more than once"},
      {PackageKind::rpm, "\n", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto s = package_update::parse_installed_state(c.kind, c.output);
    ASSERT_EQ(s.has_value(), c.version.has_value());
    // An absent package has no fields to compare. "deinstall ok config-files 1.3.0-1" lands here
    // although it names a version, because only its configuration files remain.
    if (!s) continue;
    EXPECT_EQ(s->version, *c.version);
    EXPECT_EQ(s->complete, c.complete);
    EXPECT_EQ(s->state, c.state);
  }
}

}  // namespace

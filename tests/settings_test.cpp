/*
 * Runs CMake's configure step as a child process and checks what it accepts and what it writes.
 * One test configures a fixture project with release settings, replacing at most one per case, and
 * checks the exit status and the error text. The other configures a tree of links to the sources
 * with a raised version, then looks for that version in the generated files. Both find cmake
 * through PATH, give it a time limit and build inside a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A release configuration with real-looking values; `overrides` replace some.
std::vector<std::string> release_args(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::string, std::string>> settings = {
      {"TANVO_APP_IDENTIFIER", "app.example.launcher"},
      {"TANVO_WEB_ORIGIN", "https://example.com"},
      {"TANVO_MAKER_DOMAIN", "example.com"},
      {"TANVO_MEDIA_HOST", "media.example.com"},
      {"TANVO_BACKEND_URL", "https://backend.example.net"},
      {"TANVO_BACKEND_DOMAIN", "example.net"},
      {"TANVO_BACKEND_PUBLISHABLE_KEY", "release-publishable-key"},
      {"TANVO_TRUST_KEY", std::string(64, 'a')},
      {"TANVO_UPDATE_PUBKEY", std::string(152, 'B')},
      {"TANVO_SELLER_NAME", "Example Ltd"},
      {"TANVO_SELLER_ADDRESS", "1 Road, Town, Country"},
      {"TANVO_SELLER_EMAIL", "help@example.com"},
      {"TANVO_SECURITY_CONTACT", "security@example.com"},
  };
  // An override is matched by its exact name. One that matches no entry changes nothing, so a
  // misspelled name would leave the case testing the untouched settings.
  for (const auto& [name, value] : overrides)
    for (auto& s : settings)
      if (s.first == name) s.second = value;
  std::vector<std::string> args = {"-DTANVO_RELEASE=ON"};
  // A setting becomes one argv entry, such as -DTANVO_SELLER_ADDRESS=1 Road, Town, Country, so its
  // blanks need no quoting.
  for (const auto& [name, value] : settings) args.push_back("-D" + name + "=" + value);
  return args;
}

// A release build refuses to configure unless both token receivers use https.
TEST(Settings, ReleaseNeedsHttpsForTheWebOriginAndTheBackend) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::string refused;  // the message's start, or "" when it configures
  };
  const Case cases[] = {
      {"both https", {}, ""},
      {"http origin",
       {{"TANVO_WEB_ORIGIN", "http://example.com"}},
       R"(release build: TANVO_WEB_ORIGIN must be an https:// address, not "http://example.com")"},
      {"http backend",
       {{"TANVO_BACKEND_URL", "http://backend.example.net"}},
       R"(release build: TANVO_BACKEND_URL must be an https:// address, not "http://backend.example.net")"},
      {"no scheme",
       {{"TANVO_WEB_ORIGIN", "example.com"}},
       R"(release build: TANVO_WEB_ORIGIN must be an https:// address, not "example.com")"},
      {"https without a host",
       {{"TANVO_BACKEND_URL", "https:///x"}},
       R"(release build: TANVO_BACKEND_URL must be an https:// address, not "https:///x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CMake keeps -D values in the cache of its build directory. A new directory per case stops
    // one case's settings from reaching the next.
    TempDir build;
    spawn::Options o;
    o.search_path = true;
    o.argv = {"cmake", "-S", std::string(TANVO_SOURCE_DIR) + "/tests/fixtures/settings_project", "-B",
              build.path().string()};
    for (auto& a : release_args(c.overrides)) o.argv.push_back(a);
    auto run = spawn::run_capture(o, {std::nullopt, std::chrono::seconds(60)});
    // An error here means that cmake did not start or ran out of time. A refused configuration is
    // an ok result whose status is a failure.
    ASSERT_TRUE(run.ok()) << run.error();
    // CMake wraps long messages; join the lines before looking.
    std::string err;
    for (char ch : run->err) err += ch == '\n' ? ' ' : ch;
    std::string squeezed;
    // A blank is dropped when the last one kept is also a blank, so "an", a line break, two blanks
    // and "https" become "an https". The expected texts must therefore hold single blanks.
    for (char ch : err)
      if (!(ch == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += ch;
    if (c.refused.empty()) {
      EXPECT_TRUE(run->status.success()) << run->err;
    } else {
      EXPECT_FALSE(run->status.success());
      EXPECT_NE(squeezed.find(c.refused), std::string::npos) << run->err;
    }
  }
}

// The version is written once, in cmake/Version.cmake: raising it there raises
// every version the build writes. The tree configured is the real one with only
// that file changed: the folders the configure step reads are linked, cmake/ is
// linked file by file.
TEST(Settings, RaisingTheVersionFileRaisesEveryVersionTheBuildWrites) {
  const fs::path root = TANVO_SOURCE_DIR;
  const std::string raised = "9.8.7";
  TempDir tree;
  for (const char* entry :
       {"CMakeLists.txt", "bench", "config", "frontend", "icons", "packaging", "src", "tests"})
    fs::create_symlink(root / entry, tree.path() / entry);
  // This must be a real directory: through a link to the whole of cmake/, the write of
  // Version.cmake below would land in the source tree.
  fs::create_directory(tree.path() / "cmake");
  for (const auto& f : fs::directory_iterator(root / "cmake"))
    if (f.path().filename() != "Version.cmake")
      fs::create_symlink(f.path(), tree.path() / "cmake" / f.path().filename());
  const std::regex version_line(R"re(set\(TANVO_VERSION "([^"]+)"\))re");
  std::string version_file = read_file(root / "cmake/Version.cmake");
  std::smatch m;
  // The match refers to characters inside version_file, so that string must stay unchanged while m
  // is in use.
  ASSERT_TRUE(std::regex_search(version_file, m, version_line)) << version_file;
  // If the project itself reached 9.8.7, the checks below would pass without proving anything, so
  // the test stops here instead.
  ASSERT_NE(m[1].str(), raised);
  write_file(tree.path() / "cmake/Version.cmake",
             std::regex_replace(version_file, version_line, "set(TANVO_VERSION \"" + raised + "\")"));

  const fs::path build = tree.path() / "build";
  spawn::Options o;
  o.search_path = true;
  o.argv = {"cmake", "-S", tree.path().string(), "-B", build.string(), "-G", "Ninja"};
  auto run = spawn::run_capture(o, {std::nullopt, std::chrono::seconds(120)});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status.success()) << run->err;

  // What the launcher reports (and the page shows), the packages' version, the
  // version parts CPack takes from project(), and the changelog's entry.
  const std::string header = read_file(build / "generated/tanvo_config.hpp");
  EXPECT_NE(header.find("version = \"" + raised + "\";"), std::string::npos) << header;
  const std::string cpack = read_file(build / "CPackConfig.cmake");
  // The three digits differ, so swapped version parts would show. These lines spell out the value
  // of raised and must change with it.
  for (const char* line :
       {"set(CPACK_PACKAGE_VERSION \"9.8.7\")", "set(CPACK_PACKAGE_VERSION_MAJOR \"9\")",
        "set(CPACK_PACKAGE_VERSION_MINOR \"8\")", "set(CPACK_PACKAGE_VERSION_PATCH \"7\")"})
    EXPECT_NE(cpack.find(line), std::string::npos) << line;
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // changelog begins with the raised version.
  EXPECT_EQ(read_file(build / "packaging/changelog").rfind("tanvo-launcher (" + raised + ")", 0), 0u);

  // The frontend package keeps no copy that could stay behind.
  for (const char* file : {"frontend/package.json", "frontend/package-lock.json"}) {
    auto json = nlohmann::json::parse(read_file(root / file));
    EXPECT_FALSE(json.contains("version")) << file;
    // A lock file can repeat the version inside its packages table, so the top level alone is not
    // enough.
    if (json.contains("packages")) {
      EXPECT_FALSE(json["packages"][""].contains("version")) << file;
    }
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "support/temp_home.hpp"

namespace {

using test_support::TempDir;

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
  for (const auto& [name, value] : overrides)
    for (auto& s : settings)
      if (s.first == name) s.second = value;
  std::vector<std::string> args = {"-DTANVO_RELEASE=ON"};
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
    TempDir build;
    spawn::Options o;
    o.search_path = true;
    o.argv = {"cmake", "-S", std::string(TANVO_SOURCE_DIR) + "/tests/fixtures/settings_project", "-B",
              build.path().string()};
    for (auto& a : release_args(c.overrides)) o.argv.push_back(a);
    auto run = spawn::run_capture(o, {std::nullopt, std::chrono::seconds(60)});
    ASSERT_TRUE(run.ok()) << run.error();
    // CMake wraps long messages; join the lines before looking.
    std::string err;
    for (char ch : run->err) err += ch == '\n' ? ' ' : ch;
    std::string squeezed;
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

}  // namespace

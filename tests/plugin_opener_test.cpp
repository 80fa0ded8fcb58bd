#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "framework/plugins/opener.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(OpenerScope, OnlyWebMailAndPhoneAddressesPass) {
  const std::pair<const char*, bool> cases[] = {
      {"https://tanvo.example/checkout?x=1", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:help@tanvo.example", true},
      {"tel:+4930123456", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tanvo://cart", false},
      {"HTTPS://tanvo.example", false},  // the scope is matched as written
      {" https://tanvo.example", false},
      {"ftp://tanvo.example", false},
      {"data:text/html,hi", false},
      {"/usr/bin/xterm", false},
      {"", false},
      {"httpsx://a", false},
      {"mailto", false},
  };
  for (auto [url, allowed] : cases) {
    auto r = opener::check_scope(url);
    EXPECT_EQ(r.ok(), allowed) << url;
    if (!allowed) {
      EXPECT_EQ(r.error(), fmt::format("open_url: {} is not allowed", url));
    }
  }
}

TEST(OpenerScope, GlobMatch) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"a*", "a", true},     {"a*", "abc", true}, {"*c", "abc", true}, {"a*c", "abxc", true},
      {"a*c", "abx", false}, {"*", "", true},     {"a", "ab", false},  {"a*b*c", "a-b-b-c", true},
  };
  for (auto [p, t, m] : cases) EXPECT_EQ(opener::glob_match(p, t), m) << p << " " << t;
}

TEST(OpenerScope, RefusedUrlIsNeverHandedToTheDesktop) {
  // No handler could be called: the refusal comes before GIO is asked.
  auto r = opener::open_url("file:///bin/sh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open_url: file:///bin/sh is not allowed");
}

TEST(Opener, AllowedUrlReachesTheDesktopDefaultHandler) {
  test_support::TempHome home;
  fs::path out = home.path() / "opened.txt";
  fs::path script = home.path() / "handler.sh";
  test_support::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > " + out.string() + "\n");
  ::chmod(script.c_str(), 0755);
  auto apps = home.path() / "home/.local/share/applications";
  test_support::write_file(apps / "test-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script.string() +
                               " %u\nMimeType=x-scheme-handler/https;\n");
  test_support::write_file(home.path() / "home/.config/mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
  const char* url = "https://tanvo.example/a?b=c&d=e f";
  auto r = opener::open_url(url);
  ASSERT_TRUE(r.ok()) << r.error();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test_support::read_file(out), url);
}

TEST(Opener, RevealNeedsAnExistingAbsolutePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"relative/file", "reveal_item_in_dir: relative/file is not an absolute path"},
      {"/no/such/file/anywhere", "reveal_item_in_dir: /no/such/file/anywhere does not exist"},
  };
  for (auto [p, text] : cases) {
    auto r = opener::reveal_item_in_dir(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
}

TEST(Opener, LinkInterceptionScriptCoversTheRules) {
  std::string_view s = opener::link_interception_script();
  // The page script is data we ship; pin its decisive checks.
  for (const char* part : {"e.button !== 0", "e.metaKey", "e.altKey", "composedPath", "tagName === 'A'",
                           "link.target === '_blank'", "e.ctrlKey", "e.shiftKey", "'http:'", "'https:'",
                           "'mailto:'", "'tel:'", "e.preventDefault()", "plugin:opener|open_url"}) {
    EXPECT_NE(s.find(part), std::string_view::npos) << part;
  }
}

}  // namespace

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

// GIO reads the XDG folders once per process, so every test here shares one
// home whose default handlers for https and folders record what they get.
struct Desktop {
  test_support::TempHome home;
  fs::path opened_url = home.path() / "opened-url.txt";
  fs::path opened_dir = home.path() / "opened-dir.txt";
  Desktop() {
    auto handler = [&](const char* name, const fs::path& out, const char* mime) {
      fs::path script = home.path() / (std::string(name) + ".sh");
      test_support::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > " + out.string() + "\n");
      ::chmod(script.c_str(), 0755);
      test_support::write_file(
          home.path() / "home/.local/share/applications" / (std::string(name) + ".desktop"),
          "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + script.string() +
              " %u\nMimeType=" + mime + ";\n");
    };
    handler("test-browser", opened_url, "x-scheme-handler/https");
    handler("test-files", opened_dir, "inode/directory");
    test_support::write_file(home.path() / "home/.config/mimeapps.list",
                             "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
                             "inode/directory=test-files.desktop\n");
    // No file manager on a bus: reveal falls back to opening the folder.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

std::string wait_for(const fs::path& p) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (test_support::read_file(p).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(50ms);
  return test_support::read_file(p);
}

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
    auto r = framework::opener::check_scope(url);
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
  for (auto [p, t, m] : cases) EXPECT_EQ(framework::opener::glob_match(p, t), m) << p << " " << t;
}

TEST(OpenerScope, RefusedUrlIsNeverHandedToTheDesktop) {
  // No handler could be called: the refusal comes before GIO is asked.
  auto r = framework::opener::open_url("file:///bin/sh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open_url: file:///bin/sh is not allowed");
}

TEST(Opener, AllowedUrlReachesTheDesktopDefaultHandler) {
  auto& d = desktop();
  const char* url = "https://tanvo.example/a?b=c&d=e f";
  auto r = framework::opener::open_url(url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(wait_for(d.opened_url), url);
}

TEST(Opener, RevealNeedsAnExistingAbsolutePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"relative/file", "reveal_item_in_dir: relative/file is not an absolute path"},
      {"/no/such/file/anywhere", "reveal_item_in_dir: /no/such/file/anywhere does not exist"},
  };
  for (auto [p, text] : cases) {
    auto r = framework::opener::reveal_item_in_dir(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
}

TEST(Opener, LinkInterceptionScriptCoversTheRules) {
  std::string_view s = framework::opener::link_interception_script();
  // The page script is data we ship; pin its decisive checks.
  for (const char* part : {"e.button !== 0", "e.metaKey", "e.altKey", "composedPath", "tagName === 'A'",
                           "link.target === '_blank'", "e.ctrlKey", "e.shiftKey", "'http:'", "'https:'",
                           "'mailto:'", "'tel:'", "e.preventDefault()", "plugin:opener|open_url"}) {
    EXPECT_NE(s.find(part), std::string_view::npos) << part;
  }
}

}  // namespace

namespace {

// Without a file manager on the bus, the file's folder goes to the desktop's
// default handler for folders.
TEST(Opener, RevealFallsBackToOpeningTheFolder) {
  auto& d = desktop();
  fs::path dir = d.home.path() / "Tools Folder";
  test_support::write_file(dir / "tool.bin", "x");
  auto r = framework::opener::reveal_item_in_dir(dir / "tool.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  // GIO hands a local folder over as a path or as a file URI.
  std::string got = wait_for(d.opened_dir);
  EXPECT_TRUE(got == dir.string() || got == "file://" + d.home.path().string() + "/Tools%20Folder") << got;
}

}  // namespace

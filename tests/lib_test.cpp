// Start-up: the log target filter, the environment fixes, the compiled
// context and the hooks given to the framework.
#include "lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "linux_env.hpp"
#include "platform/utf8.hpp"
#include "support/fd_limit.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"
#include "tanvo_config.hpp"

namespace {

TEST(LogTargetFilter, PassesErrorsAndWarningsNotFromThePage) {
  using logger::Level;
  const struct {
    Level level;
    const char* target;
    bool expected;
  } cases[] = {
      {Level::error, "launcher_lib", true},
      {Level::warn, "launcher_lib::tray", true},
      {Level::info, "launcher_lib", false},
      {Level::debug, "launcher_lib", false},
      {Level::trace, "x", false},
      {Level::warn, "webview", false},
      {Level::error, "webview:app.ts", false},
      {Level::error, "webviewer", false},
      {Level::error, "webvie", true},  // shorter than 7 characters
      {Level::warn, "", true},
      {Level::error, "Webview", true},
      {Level::error, "framework", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(launcher_lib::log_target_filter(c.level, c.target), c.expected);
  }
}

// Restores one environment variable at the end of a test.
struct SavedEnv {
  std::string name;
  std::optional<std::string> old;
  explicit SavedEnv(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
  }
  ~SavedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

TEST(LinuxEnv, SetsUnsetOrBrokenVariablesAndKeepsText) {
  const char* kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
  const char* kCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
  SavedEnv s1(kDmabuf), s2(kCompositing);
  const struct {
    const char* what;
    std::optional<std::string> dmabuf, compositing;
    std::string want_dmabuf, want_compositing;
  } cases[] = {
      {"both unset", std::nullopt, std::nullopt, "1", "1"},
      {"0 stays, unset becomes 1", "0", std::nullopt, "0", "1"},
      {"any text stays", "yes please", "", "yes please", ""},
      {"invalid UTF-8 is overwritten", std::string("\xff\xfe"), std::string("ok\xc3"), "1", "1"},
      {"overlong form is not text", std::string("\xc0\xaf"), "0", "1", "0"},
      {"UTF-8 text stays", "gr\xc3\xbc\xc3\x9f", "\xe2\x82\xac", "gr\xc3\xbc\xc3\x9f", "\xe2\x82\xac"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = [](const char* n, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(n, v->c_str(), 1);
      } else {
        ::unsetenv(n);
      }
    };
    set(kDmabuf, c.dmabuf);
    set(kCompositing, c.compositing);
    linux_env::apply();
    ASSERT_NE(std::getenv(kDmabuf), nullptr);
    ASSERT_NE(std::getenv(kCompositing), nullptr);
    EXPECT_EQ(std::string(std::getenv(kDmabuf)), c.want_dmabuf);
    EXPECT_EQ(std::string(std::getenv(kCompositing)), c.want_compositing);
  }
}

// A set variable whose value is valid UTF-8 text keeps it.
TEST(LinuxEnv, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut off
      {"\x80", false},
      {"\xe0\x80\xaf", false},  // overlong
  };
  for (auto& [s, ok] : cases) EXPECT_EQ(utf8::is_valid(s), ok) << testing::PrintToString(s);
}

// The soft descriptor limit a desktop session starts the launcher with goes up
// to the hard one, so that the proxies' tunnels do not run out of descriptors.
TEST(LinuxEnv, RaisesTheSoftDescriptorLimitToTheHardOne) {
  test_support::SessionFdLimit session;
  ASSERT_TRUE(session.ok());
  linux_env::raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, session.before().rlim_max);
  EXPECT_EQ(now.rlim_max, session.before().rlim_max);
}

// The theme's background colour as 0xRRGGBBAA, read from the frontend's style sheet.
std::uint32_t theme_background() {
  std::string css = test_support::read_file(std::string(TANVO_SOURCE_DIR) + "/frontend/src/index.css");
  std::smatch m;
  if (!std::regex_search(css, m, std::regex("--color-bg: *#([0-9a-fA-F]{6});"))) return 0;
  return static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16)) << 8 | 0xffu;
}

// The launcher's version as its one source, cmake/Version.cmake, sets it; empty when not found.
std::string configured_version() {
  std::string cmake = test_support::read_file(std::string(TANVO_SOURCE_DIR) + "/cmake/Version.cmake");
  std::smatch m;
  if (!std::regex_search(cmake, m, std::regex("set\\(TANVO_VERSION \"([0-9]+\\.[0-9]+\\.[0-9]+)\"\\)")))
    return "";
  return m[1].str();
}

TEST(Context, HoldsWindowMainAndTheSettings) {
  auto ctx = run::inner();
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->product_name, "Tanvo Launcher");
  EXPECT_EQ(ctx->version, configured_version()) << "the version cmake/Version.cmake sets";
  EXPECT_EQ(ctx->identifier, std::string(config::app_identifier));
  EXPECT_EQ(ctx->capability.size(), 134u);
  ASSERT_EQ(ctx->windows.size(), 1u);
  auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tanvo Launcher");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_EQ(w.background_rgba, theme_background()) << "the frontend theme's --color-bg";
  EXPECT_NE(ctx->content_security_policy.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(ctx->icon_size, 32);
  EXPECT_EQ(ctx->icon_rgba.size(), 4096u);  // 32 x 32 RGBA
}

TEST(SetupHooks, CloseRequestIsPreventedAndOtherEventsIgnored) {
  // window_event_hook needs a Window; a window-less check of the event flags.
  // This process has no tray icon: the close ends the application instead of
  // hiding a window nothing could show again (with a tray: the GUI tests).
  test_support::TestApp app;
  struct NoWindow final : framework::Window {
    explicit NoWindow(framework::App& a) : a_(a) {}
    framework::App& a_;
    std::string l = "main";
    int hidden = 0;
    const std::string& label() const override { return l; }
    framework::App& app() override { return a_; }
    void show() override {}
    void hide() override { ++hidden; }
    void set_focus() override {}
    void minimize() override {}
    void toggle_maximize() override {}
    bool is_visible() const override { return true; }
    bool is_maximized() const override { return false; }
    bool is_minimized() const override { return false; }
    bool is_focused() const override { return false; }
    void close() override {}
    void start_dragging() override {}
    void* native_window() override { return nullptr; }
    void* native_webview() override { return nullptr; }
  } w(app);
  for (auto kind : {framework::WindowEventKind::resized, framework::WindowEventKind::focus_changed,
                    framework::WindowEventKind::moved, framework::WindowEventKind::destroyed}) {
    framework::WindowEvent e{kind};
    launcher_lib::window_event_hook(w, e);
    EXPECT_FALSE(e.prevent_close);
  }
  EXPECT_EQ(w.hidden, 0);
  framework::WindowEvent close{framework::WindowEventKind::close_requested};
  launcher_lib::window_event_hook(w, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(w.hidden, 0);
  EXPECT_EQ(app.requests(), std::vector<std::string>{"exit 0"});
}

TEST(SetupHooks, SecondInstanceShowsMainWhateverTheArguments) {
  for (auto argv : std::vector<std::vector<std::string>>{
           {"tanvo-launcher"}, {"tanvo-launcher", "--minimized"}, {"tanvo-launcher", "a", "b"}}) {
    test_support::TestApp app;
    launcher_lib::on_second_instance(app, argv, "/");
    app.drain();
    app.drain();  // a request posted from a post
    auto req = app.requests();
    EXPECT_NE(std::find(req.begin(), req.end(), "show main"), req.end());
  }
}

}  // namespace

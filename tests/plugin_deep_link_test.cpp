/*
 * Tests how a start argument becomes a deep link, from a plain function call up to two real
 * processes. The first test checks the choice of a link from an argument list. The next two drive
 * one plugin object through Host: init takes the link of the first start, on_second_instance
 * replaces it and emits an event, and get_current reads it back. The last two run the plugin_host
 * program twice on one session bus, and wait for the warning that a background registration logs
 * when it fails.
 */
#include <gtest/gtest.h>

#include "framework/plugins/deep_link.hpp"
#include "support/gui_session.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace {

TEST(DeepLink, LinkFromCommandLine) {
  const std::vector<std::string> schemes{"tanvo"};
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> link;
  } cases[] = {
      {{"tanvo-launcher", "tanvo://install/abc"}, "tanvo://install/abc"},
      {{"tanvo-launcher", "TANVO://cart"}, "TANVO://cart"},
      {{"tanvo-launcher", "tanvo:auth/callback?code=1"}, "tanvo:auth/callback?code=1"},
      {{"tanvo-launcher"}, std::nullopt},
      {{"tanvo-launcher", "--minimized"}, std::nullopt},
      {{"tanvo-launcher", "https://tanvo.example"}, std::nullopt},
      {{"tanvo-launcher", "tanvo://a", "tanvo://b"}, std::nullopt},
      {{"tanvo-launcher", "--minimized", "tanvo://a"}, std::nullopt},
      {{"tanvo-launcher", "tanvox://a"}, std::nullopt},
      {{"tanvo-launcher", "tanvo"}, std::nullopt},
      {{"tanvo-launcher", "tan vo://a"}, std::nullopt},
      {{"tanvo-launcher", "tanvo://a b"}, std::nullopt},
      {{"tanvo-launcher", "1tanvo://a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The message shows the first argument after the program name, and the size check covers the
    // case that has none.
    EXPECT_EQ(framework::deep_link::link_from_args(c.argv, schemes), c.link)
        << (c.argv.size() > 1 ? c.argv[1] : "");
  }
}

// The plugin is declared after the app, so it is destroyed first and does not outlive the app it
// was initialised with. The argument list has to be in the app before init runs, since a link
// given at the first start is current right after construction.
struct Host {
  test_support::TestApp app;
  std::unique_ptr<framework::Plugin> plugin = framework::deep_link::make({"tanvo"});
  explicit Host(std::vector<std::string> argv) : app({}, {}, std::move(argv)) {
    EXPECT_TRUE(plugin->init(app).ok());
  }
  // Sends get_current through handle and blocks on the Answer until the responder has been called.
  // The value is a list with one link, or JSON null when no link has arrived.
  framework::Json current() {
    test_support::Answer a;
    framework::Call c{"plugin:deep-link|get_current"};
    plugin->handle(app, "get_current", c, a.responder(c.command));
    auto [ok, v] = a.wait();
    EXPECT_TRUE(ok);
    return v;
  }
};

TEST(DeepLink, FirstStartWithALinkMakesItCurrent) {
  Host with({"tanvo-launcher", "tanvo://product/pixel-forge"});
  EXPECT_EQ(with.current(), framework::Json::array({"tanvo://product/pixel-forge"}));
  // A separate Host, so the link of the first one cannot show up here. Having no link is expected
  // as null, not as an empty list.
  Host without({"tanvo-launcher", "--minimized"});
  EXPECT_EQ(without.current(), framework::Json(nullptr));
}

TEST(DeepLink, SecondStartLinkIsEmittedAndBecomesCurrent) {
  Host h({"tanvo-launcher"});
  h.plugin->on_second_instance(h.app, {"tanvo-launcher", "--minimized"}, "/");
  h.plugin->on_second_instance(h.app, {"tanvo-launcher", "tanvo://a", "tanvo://b"}, "/");
  EXPECT_TRUE(h.app.emitted_events().empty());
  h.plugin->on_second_instance(h.app, {"tanvo-launcher", "tanvo://cart"}, "/tmp");
  auto ev = h.app.emitted_events();
  // Stops the test here if the count is wrong, because the next lines index ev[0].
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "deep-link://new-url");
  EXPECT_EQ(ev[0].second, framework::Json::array({"tanvo://cart"}));
  EXPECT_EQ(h.current(), framework::Json::array({"tanvo://cart"}));
}

}  // namespace

namespace {

// A first start with a link, then a real second process with another link on
// the same session bus: the second ends with 0 and the first takes the link,
// also when the second is started without a display.
TEST(DeepLink, SecondStartHandsItsLinkToTheRunningInstance) {
  // Each pass builds its own home and session, so the second pass starts with no running instance
  // and no output file from the first.
  for (bool display : {true, false}) {
    SCOPED_TRACE(display ? "second start with a display" : "second start without a display");
    test_support::TempHome home;
    test_support::GuiSession gui;
    ASSERT_FALSE(gui.display().empty());
    auto out = home.path() / "out.txt";
    auto r = gui.run({(test_support::binary_dir() / "plugin_host").string()},
                     {"PLUGIN_HOST_SCENARIO=deeplink-driver", "PLUGIN_HOST_OUT=" + out.string(),
                      std::string("PLUGIN_HOST_SECOND_NO_DISPLAY=") + (display ? "" : "1")});
    ASSERT_TRUE(r.ok()) << r.error();
    std::string lines = test_support::read_file(out);
    std::string host = (test_support::binary_dir() / "plugin_host").string();
    // Comparing the whole text pins the order as well as the content: the link is already current
    // when the second start is reported, and the second process ends before the first. A missing
    // or additional line fails too.
    EXPECT_EQ(lines,
              "current [\"tanvo://product/first\"]\n"
              "page listening\n"
              "ready\n"
              "second start " +
                  host +
                  " tanvo://cart current [\"tanvo://cart\"]\n"
                  "second exit exit status 0\n"
                  "visible true\n"
                  "page got [[\"tanvo://cart\"]]\n"
                  "first exit exit status 0\n");
  }
}

}  // namespace

#include "platform/logger.hpp"

namespace {

TEST(DeepLink, FailedRegistrationIsLoggedAsAWarning) {
  // The registration runs in the background, so the sink may be called on another thread. The
  // mutex guards seen, and the condition variable wakes the test.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  logger::add_sink(
      [&](logger::Level level, std::string_view target, std::string_view message, std::string_view) {
        // Other records pass through the same sink. Without this filter one of them could become
        // seen[0] and fail the text comparison.
        if (level != logger::Level::warn || target != "launcher_lib") return;
        std::lock_guard lk(mu);
        seen.emplace_back(message);
        cv.notify_all();
      });
  test_support::TestApp app;  // no deep-link plugin registered in it
  framework::deep_link::register_in_background(app);
  std::unique_lock lk(mu);
  // The predicate also covers a warning that was logged before the wait began, which would
  // otherwise be a missed wakeup. When wait_for returns the lock is held again, so seen[0] is read
  // under the mutex.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0], "tanvo:// links not registered: the deep-link plugin is not registered");
}

}  // namespace

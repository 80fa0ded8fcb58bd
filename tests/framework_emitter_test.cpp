// The emit gate: sends from workers reach the application while it runs and
// are dropped once it has closed, also when a send races the close.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/emitter.hpp"
#include "support/test_app.hpp"

namespace {

using framework::Json;

TEST(Emitter, SendsWhileOpenAndDropsAfterClose) {
  test_support::TestApp app;
  auto events = app.emitter();
  auto copy = events;
  EXPECT_TRUE(events.open());
  events.emit("download://progress", Json{{"pct", 1}});
  copy.emit_to("main", "launch://exit", Json(7));
  std::atomic<int> posted{0};
  events.post([&](framework::App&) { ++posted; });
  app.drain();
  EXPECT_EQ(app.emitted_events().size(), 2u);
  EXPECT_EQ(posted.load(), 1);

  app.close_events();
  EXPECT_FALSE(events.open());
  EXPECT_FALSE(copy.open());
  events.emit("download://progress", Json{{"pct", 2}});
  copy.emit_to("main", "launch://exit", Json(8));
  events.post([&](framework::App&) { ++posted; });
  app.drain();
  EXPECT_EQ(app.emitted_events().size(), 2u);
  EXPECT_EQ(posted.load(), 1);

  framework::Emitter nowhere;  // a default handle sends nowhere
  EXPECT_FALSE(nowhere.open());
  nowhere.emit("x", Json(nullptr));
  nowhere.post([&](framework::App&) { ++posted; });
  EXPECT_EQ(posted.load(), 1);
}

// Work queued for the GUI thread before the close but run after it is skipped.
TEST(Emitter, QueuedWorkRunningAfterCloseIsSkipped) {
  test_support::TestApp app;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  app.post_to_main([&] {  // holds the GUI thread
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  std::atomic<bool> ran{false};
  app.emitter().post([&](framework::App&) { ran = true; });
  app.close_events();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  app.drain();
  EXPECT_FALSE(ran.load());
}

// with_app runs on the caller's thread while the app is open, and the close
// waits for it: the app it was handed lives until it returns.
TEST(Emitter, WithAppHoldsTheCloseUntilItReturns) {
  test_support::TestApp app;
  auto events = app.emitter();
  std::promise<void> inside, leave;
  std::atomic<bool> closed{false};
  std::thread worker([&] {
    EXPECT_TRUE(events.with_app([&](framework::App&) {
      inside.set_value();
      leave.get_future().wait();
      EXPECT_FALSE(closed.load());
    }));
  });
  inside.get_future().wait();
  std::thread closer([&] {
    app.close_events();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load()) << "the close waits for with_app";
  leave.set_value();
  worker.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  bool ran = false;
  EXPECT_FALSE(events.with_app([&](framework::App&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// Senders on many threads while the gate closes: once close() has returned,
// nothing more reaches the application.
TEST(Emitter, SendsRacingCloseNeverReachTheClosedApp) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    test_support::TestApp app;
    auto events = app.emitter();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 20000 && !stop; ++i) events.emit("download://progress", Json(i));
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    app.close_events();
    auto at_close = app.emitted_events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    for (auto& s : senders) s.join();
    EXPECT_EQ(app.emitted_events().size(), at_close);
  }
}

}  // namespace

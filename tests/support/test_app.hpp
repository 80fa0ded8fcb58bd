// An App without windows, for the engine-neutral parts (router, command table,
// plugins' command handling): posts run on a thread of its own, events are
// recorded. The GTK application itself is tested under Xvfb.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/app.hpp"

namespace test_support {

// A window that only records what is asked of it.
class RecordingWindow final : public framework::Window {
 public:
  RecordingWindow(framework::App& app, std::string label, std::function<void(std::string)> record)
      : app_(app), label_(std::move(label)), record_(std::move(record)) {}
  const std::string& label() const override { return label_; }
  framework::App& app() override { return app_; }
  void show() override { visible_ = true, record_("show " + label_); }
  void hide() override { visible_ = false, record_("hide " + label_); }
  void set_focus() override { record_("focus " + label_); }
  void minimize() override { record_("minimize " + label_); }
  void toggle_maximize() override { record_("toggle_maximize " + label_); }
  bool is_visible() const override { return visible_; }
  bool is_maximized() const override { return false; }
  bool is_minimized() const override { return false; }
  bool is_focused() const override { return false; }
  void close() override { record_("close " + label_); }
  void start_dragging() override { record_("start_dragging " + label_); }
  void* native_window() override { return nullptr; }
  void* native_webview() override { return nullptr; }

 private:
  framework::App& app_;
  std::string label_;
  std::function<void(std::string)> record_;
  bool visible_ = false;
};

class TestApp final : public framework::App {
 public:
  explicit TestApp(framework::Context ctx = {}, framework::paths::Paths paths = {},
                   std::vector<std::string> args = {"tanvo-launcher"},
                   framework::bundle_type::BundleType bundle = framework::bundle_type::BundleType::unknown)
      : ctx_(std::move(ctx)), paths_(std::move(paths)), args_(std::move(args)), bundle_(bundle) {
    worker_ = std::thread([this] { loop(); });
  }
  ~TestApp() override {
    // As the real application does when its loop ends: later sends are dropped.
    gate_.close();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  const framework::Context& context() const override { return used(), ctx_; }
  const framework::paths::Paths& paths() const override { return used(), paths_; }
  const std::vector<std::string>& args() const override { return used(), args_; }
  framework::bundle_type::BundleType bundle_type() const override { return used(), bundle_; }
  framework::Resources& resources() override { return used(), resources_; }
  bool automation() const override { return used(), false; }
  framework::Plugin* plugin(std::string_view) override { return used(), nullptr; }
  std::vector<framework::Plugin*> plugins() override { return used(), std::vector<framework::Plugin*>{}; }

  void post_to_main(std::function<void()> fn) override {
    used();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == worker_.get_id(); }

  void emit(std::string name, framework::Json payload) override {
    used();
    std::lock_guard lock(mu_);
    emitted.emplace_back(std::move(name), std::move(payload));
  }
  void emit_to(std::string, std::string name, framework::Json payload) override {
    emit(std::move(name), std::move(payload));
  }
  framework::Emitter emitter() override { return used(), gate_.emitter(); }
  // Ends the application's events as the end of the real event loop does.
  void close_events() { gate_.close(); }
  // Ends the application as the end of the real event loop does, after which
  // its object goes: events are dropped, and every later use of the app (by a
  // worker that kept it) is counted, where the real one would be freed memory.
  void end() {
    ended_ = true;
    gate_.close();
  }
  int uses_after_end() const { return uses_after_end_; }

  // Window "main" exists and records its requests (GUI-thread calls come from the post thread).
  framework::Window* window(std::string_view label) override {
    return used(), label == "main" ? &main_ : nullptr;
  }
  std::vector<framework::Window*> windows() override {
    return used(), std::vector<framework::Window*>{&main_};
  }
  void show_window(std::string label) override { used(), record("show " + label); }
  void hide_window(std::string label) override { used(), record("hide " + label); }
  void focus_window(std::string label) override { used(), record("focus " + label); }
  bool is_window_visible(std::string_view) const override { return used(), false; }
  void exit(int code) override { used(), record("exit " + std::to_string(code)); }

  std::vector<std::pair<std::string, framework::Json>> emitted_events() {
    std::lock_guard lock(mu_);
    return emitted;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until every post made so far has run.
  void drain() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post_to_main([&] {
      std::lock_guard l(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }

 private:
  void used() const {
    if (ended_) ++uses_after_end_;
  }
  void record(std::string r) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  framework::Context ctx_;
  framework::paths::Paths paths_;
  std::vector<std::string> args_;
  framework::bundle_type::BundleType bundle_;
  framework::Resources resources_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::string, framework::Json>> emitted;
  std::vector<std::string> requests_;
  RecordingWindow main_{*this, "main", [this](std::string r) { record(std::move(r)); }};
  bool stop_ = false;
  std::atomic<bool> ended_{false};
  mutable std::atomic<int> uses_after_end_{0};
  framework::EmitGate gate_{*this};
  std::thread worker_;
};

// Captures the one answer of a call and lets the test wait for it.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, framework::Json>> value;

  framework::Responder responder(std::string command) {
    return framework::Responder(std::move(command), [this](bool ok, framework::Json v) {
      std::lock_guard lock(mu);
      value.emplace(ok, std::move(v));
      cv.notify_all();
    });
  }
  // The answer, waiting up to 10 s for a late one.
  std::pair<bool, framework::Json> wait() {
    return wait_for(std::chrono::seconds(10)).value_or(std::pair<bool, framework::Json>{false, "no answer"});
  }
  // The answer when it came within `limit`.
  std::optional<std::pair<bool, framework::Json>> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [this] { return value.has_value(); });
    return value;
  }
};

}  // namespace test_support

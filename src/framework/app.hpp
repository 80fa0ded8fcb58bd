// The desktop application: plugins, hooks, windows with a webview showing the
// embedded frontend, events to the page, folders, and an orderly exit.
//
// Use:
//   framework::Builder b;
//   b.plugins.push_back(...);                  // fixed order
//   b.setup = [](framework::App& app) -> Result<void> { ...; return ok_result(); };
//   b.window_event = [](framework::Window& w, framework::WindowEvent& e) { ... };
//   b.invoke_handler = [](framework::App& app, framework::Call c, framework::Responder r) { return false; };
//   Result<int> status = framework::run(std::move(b), std::move(context), argv, framework::Options{});
//
// Threads: GTK and WebKit are used on the GUI thread only. Everything marked
// "any thread" hands its work to the GUI thread through post_to_main.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/asset_table.hpp"
#include "framework/bundle_type.hpp"
#include "framework/emitter.hpp"
#include "framework/ipc.hpp"
#include "framework/paths.hpp"
#include "framework/plugin.hpp"
#include "platform/result.hpp"

namespace framework {

// The settings of one window (what the configuration declares).
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // path inside the embedded assets
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  std::uint32_t background_rgba = 0xffffffff;  // 0xRRGGBBAA
};

// The compiled application context (`run::inner` builds it).
struct Context {
  std::string identifier;  // reverse-domain application identifier
  std::string product_name;
  std::string version;
  std::string content_security_policy;  // attached to every HTML document we serve
  std::vector<std::string> capability;  // allowed "plugin:x|y" names
  std::vector<WindowConfig> windows;
  std::span<const asset_table::Asset> assets;
  // The default window icon: RGBA rows of icon_size x icon_size pixels (none when empty).
  std::vector<unsigned char> icon_rgba;
  int icon_size = 0;
};

// Runtime switches that only main sets.
struct Options {
  // Development builds only: let WebKitWebDriver drive window "main"; such an
  // instance never hands itself over to a running one.
  bool automation = false;
  // The web inspector (development builds only).
  bool devtools = false;
  // Development builds only: the address of the frontend's development server ("http://host:port/"). When
  // set, the windows show it instead of the embedded frontend, and pages of its origin count as our own.
  std::string dev_server;
  // Folder resolution seam; main passes the process environment.
  paths::Env env = paths::process_env();
};

enum class WindowEventKind { close_requested, resized, moved, focus_changed, destroyed };

struct WindowEvent {
  WindowEventKind kind;
  int width = 0, height = 0;  // resized: new inner size
  int x = 0, y = 0;           // moved: new position
  bool focused = false;       // focus_changed
  // close_requested: set to true to keep the window (the hook then hides it).
  bool prevent_close = false;
};

class App;

// A window with its webview. Methods without "any thread" are GUI-thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual App& app() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;  // brings the window to the front
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_focused() const = 0;
  // Asks to close: the window-event hook may prevent it.
  virtual void close() = 0;
  // Starts moving the window from the last primary press inside it (drag regions).
  virtual void start_dragging() = 0;
  // The native handles, for the framework's built-in window and webview
  // commands: GtkWindow* and WebKitWebView*.
  virtual void* native_window() = 0;
  virtual void* native_webview() = 0;
};

// Objects the page refers to by number (`rid`): stores, updates, databases.
// Safe from any thread.
class Resources {
 public:
  struct Resource {
    virtual ~Resource() = default;
  };
  // Stores the object; returns its new number (never 0, never reused).
  std::uint32_t add(std::shared_ptr<Resource> r);
  // The object under a number, when it is of type T.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    return std::dynamic_pointer_cast<T>(get_any(rid));
  }
  std::shared_ptr<Resource> get_any(std::uint32_t rid) const;
  // Drops the number; false when it was not there.
  bool close(std::uint32_t rid);

 private:
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<Resource>> items_;
};

using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
// Returns true when it took the call (it then answers it, now or later);
// false when the name is not one of its commands.
using InvokeHandler = std::function<bool(App&, Call, Responder)>;
// A second start's command line (program path first) and working folder;
// runs on the session bus's thread.
using SecondInstanceHook = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;

struct Builder {
  std::vector<std::unique_ptr<Plugin>> plugins;  // initialised in this order
  SetupHook setup;
  WindowEventHook window_event;
  InvokeHandler invoke_handler;
};

class App {
 public:
  virtual ~App() = default;

  virtual const Context& context() const = 0;
  virtual const paths::Paths& paths() const = 0;
  // The process's command line as started (program path first).
  virtual const std::vector<std::string>& args() const = 0;
  virtual bundle_type::BundleType bundle_type() const = 0;
  virtual Resources& resources() = 0;
  // Started with --automation (development builds only).
  virtual bool automation() const = 0;

  // A registered plugin by name (nullptr when none); the pointer lives as long as the App.
  virtual Plugin* plugin(std::string_view name) = 0;
  // Every plugin in registration order.
  virtual std::vector<Plugin*> plugins() = 0;
  template <typename T>
  T* plugin_as(std::string_view name) {
    return dynamic_cast<T*>(plugin(name));
  }

  // Queues `fn` to run on the GUI thread, also when called there (it never runs
  // inside the caller). Any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Sends an event to every page listening for `name` in every window. Any thread.
  virtual void emit(std::string name, Json payload) = 0;
  // The same for one window's page. Any thread.
  virtual void emit_to(std::string label, std::string name, Json payload) = 0;
  // A handle for workers that may outlive the application: its sends are
  // dropped once the event loop has ended. Any thread.
  virtual Emitter emitter() = 0;

  // A window by label (nullptr when none). GUI thread.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;

  // Window requests by label from any thread: they are handed to the event
  // loop; an unknown label is ignored.
  virtual void show_window(std::string label) = 0;
  virtual void hide_window(std::string label) = 0;
  virtual void focus_window(std::string label) = 0;
  // Whether the window is shown, as the GUI thread last saw it. Any thread.
  virtual bool is_window_visible(std::string_view label) const = 0;

  // Ends the event loop; plugins are torn down and run() returns `code`. Any thread.
  virtual void exit(int code) = 0;
};

// Builds the application (plugins initialised in order; the single-instance
// hand-over of a second start ends the process with 0 here), creates the
// configured windows when the loop is ready, runs the setup hook and then the
// event loop. Returns the exit status asked for through App::exit. Fails when
// GTK cannot start or a plugin fails to initialise.
Result<int> run(Builder builder, Context context, std::vector<std::string> argv, Options options);

}  // namespace framework

// The plugin interface of the framework.
//
// How a plugin registers:
//
//   class StorePlugin final : public framework::Plugin {
//    public:
//     std::string_view name() const override { return "store"; }
//     Result<void> init(framework::App& app) override { ...; return ok_result(); }
//     void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
//                 framework::Responder respond) override {
//       if (cmd == "get") return respond.resolve(...);
//       respond.reject(fmt::format("Command {} not found", call.command));
//     }
//   };
//
//   framework::Builder b;
//   b.plugins.push_back(std::make_unique<StorePlugin>());   // order of this list is the init order
//
// The page calls "plugin:store|get" with an argument object. The router first
// checks the full name against the capability (config::capability); a name
// outside it is refused before any plugin sees it. It then finds the plugin
// whose name() is the text between "plugin:" and "|" and calls handle() with
// the part after "|" on the GUI thread. handle() answers through `respond`,
// at once or later from any thread (long work goes to a thread or task and
// answers from there). A plugin that does not know `cmd` rejects.
//
// Plugins are initialised in registration order when the application is
// built (before any window exists) and torn down in reverse order at exit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.hpp"
#include "platform/result.hpp"

namespace framework {

class App;
struct Context;
struct Options;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The name in "plugin:<name>|<cmd>" ("store", "deep-link").
  virtual std::string_view name() const = 0;

  // Called once, in registration order, before the display is opened: a start
  // that ends here (a second start handing itself over) needs no display.
  // Answers the exit status to end with, or nothing to go on.
  virtual std::optional<int> before_display(const Context& context, const std::vector<std::string>& argv,
                                            const Options& options) {
    (void)context, (void)argv, (void)options;
    return std::nullopt;
  }

  // Called once, in registration order, on the GUI thread before windows are
  // created. An error ends start-up ("running the application failed").
  virtual Result<void> init(App& app) {
    (void)app;
    return ok_result();
  }

  // Called on the GUI thread once the event loop runs and the configured
  // windows exist, before the setup hook.
  virtual void on_ready(App& app) { (void)app; }

  // One "plugin:<name>|<cmd>" call that passed the capability check.
  virtual void handle(App& app, std::string_view cmd, const Call& call, Responder respond) = 0;

  // JavaScript injected into our own top frame at document start (before the
  // page's scripts), after the bridge. Empty for none.
  virtual std::string page_script() const { return {}; }

  // A second start handed over its command line (program path first) and
  // working folder. Called for every plugin in registration order, before the
  // program's own callback; runs on the GUI thread.
  virtual void on_second_instance(App& app, const std::vector<std::string>& argv, const std::string& cwd) {
    (void)app, (void)argv, (void)cwd;
  }

  // Called once at exit, in reverse registration order, on the GUI thread.
  virtual void teardown(App& app) { (void)app; }
};

}  // namespace framework

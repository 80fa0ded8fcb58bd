// The command router: every call of the page goes through here, on the GUI
// thread. Engine-neutral, so it is tested without a display.
//
// Order: a "plugin:<name>|<cmd>" call is checked against the capability
// first (refused: "{} not allowed by the capability of window {}"), then given to the built-in event
// commands or the plugin of that name; any other name goes to the invoke
// handler; whatever nobody takes is rejected with "Command {} not found".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "framework/app.hpp"
#include "framework/events.hpp"
#include "framework/ipc.hpp"

namespace framework::router {

// The allowed "plugin:x|y" names, matched exactly.
class Capability {
 public:
  explicit Capability(const std::vector<std::string>& names);
  bool allows(std::string_view command) const;
  std::size_t size() const { return names_.size(); }

 private:
  std::unordered_set<std::string> names_;
};

struct PluginCommand {
  std::string_view plugin;   // "store"
  std::string_view command;  // "get"
};

// Splits "plugin:<name>|<cmd>"; nullopt for any other form.
std::optional<PluginCommand> split_plugin_command(std::string_view command);

struct Routes {
  const Capability* capability = nullptr;
  std::vector<Plugin*> plugins;
  events::Registry* events = nullptr;
  const InvokeHandler* invoke_handler = nullptr;
  // Sends one event to the windows that listen for it (the page's own emit).
  std::function<void(std::string name, Json payload)> emit;
  std::function<void(std::string label, std::string name, Json payload)> emit_to;
};

// Routes one call; every call is answered through `respond`, now or later. An
// exception thrown on the way is answered with command_failure's text (and logged).
void dispatch(App& app, const Routes& routes, Call call, Responder respond);

}  // namespace framework::router

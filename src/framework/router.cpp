/*
 * Takes one call of the page to whoever answers it and turns exceptions into rejections. dispatch
 * wraps route, which sends names with the plugin prefix through the capability check to the event
 * commands or a plugin, and other names to the invoke handler.
 */
#include "framework/router.hpp"

#include <fmt/format.h>

#include "framework/args.hpp"
#include "platform/logger.hpp"

namespace framework::router {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Without a "payload" argument the event still goes out, carrying JSON null.
Json payload_arg(const Call& call) {
  if (call.args.is_object() && call.args.contains("payload")) return call.args["payload"];
  return nullptr;
}

// plugin:event|listen, unlisten, emit, emit_to.
Result<Json> event_command(const Routes& r, std::string_view cmd, const Call& call) {
  // The event name is read and checked before the command is looked at, so a bad name is reported
  // even for an unknown command.
  Args a(call.args, cmd);
  auto event = TRY(a.text("event"));
  TRY(events::check_name(event));
  if (cmd == "listen") {
    auto id = TRY(a.u64("handler"));
    // The page's own handler number doubles as the event id: it is returned here and comes back as
    // "eventId" in unlisten.
    r.events->listen(call.window, event, id);
    return Json(id);
  }
  if (cmd == "unlisten") {
    auto id = TRY(a.u64("eventId"));
    r.events->unlisten(call.window, event, id);
    return Json(nullptr);
  }
  if (cmd == "emit") {
    if (r.emit) r.emit(event, payload_arg(call));
    return Json(nullptr);
  }
  if (cmd == "emit_to") {
    auto target = TRY(a.text("target"));
    if (r.emit_to) r.emit_to(target, event, payload_arg(call));
    return Json(nullptr);
  }
  return err("Command {} not found", call.command);
}

}  // namespace

Capability::Capability(const std::vector<std::string>& names) : names_(names.begin(), names.end()) {}

bool Capability::allows(std::string_view command) const {
  return names_.count(std::string(command)) != 0;
}

// Splits at the first bar: "plugin:a|b|c" gives "a" and "b|c", while "plugin:|b" and "plugin:a|"
// give nullopt. The views point into `command`, which must outlive them.
std::optional<PluginCommand> split_plugin_command(std::string_view command) {
  if (command.substr(0, kPluginPrefix.size()) != kPluginPrefix) return std::nullopt;
  auto rest = command.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

namespace {

void route(App& app, const Routes& routes, Call call, Responder respond) {
  // A name with this prefix never reaches the invoke handler, and without a capability every such
  // call is refused.
  if (call.command.rfind(kPluginPrefix, 0) == 0) {
    // Framework and plugin commands: only the capability's exact names pass.
    if (!routes.capability || !routes.capability->allows(call.command)) {
      return respond.reject(
          fmt::format("{} not allowed by the capability of window {}", call.command, call.window));
    }
    auto pc = split_plugin_command(call.command);
    if (!pc) return respond.reject(fmt::format("Command {} not found", call.command));
    // With a registry set, the built-in commands win over a plugin named "event".
    if (pc->plugin == "event" && routes.events) {
      auto r = event_command(routes, pc->command, call);
      if (r) return respond.resolve(std::move(r).value());
      return respond.reject(std::move(r).error());
    }
    for (Plugin* p : routes.plugins) {
      if (p->name() == pc->plugin) return p->handle(app, pc->command, call, std::move(respond));
    }
    return respond.reject(fmt::format("Command {} not found", call.command));
  }
  // Copied because the call is moved into the handler before the rejection text is built.
  std::string name = call.command;
  if (routes.invoke_handler && *routes.invoke_handler &&
      (*routes.invoke_handler)(app, std::move(call), respond))
    return;
  respond.reject(fmt::format("Command {} not found", name));
}

}  // namespace

void dispatch(App& app, const Routes& routes, Call call, Responder respond) {
  // The boundary of every command: an exception (out of memory included) is
  // the call's answer, never the end of the launcher.
  std::string name = call.command;
  Responder keep = respond;  // the same answer; a second one is ignored
  try {
    route(app, routes, std::move(call), std::move(respond));
  } catch (...) {
    // The call has been moved away by now, so the text relies on the name copied above.
    std::string text = command_failure(name, std::current_exception());
    logger::error("framework::router", "{}", text);
    keep.reject(std::move(text));
  }
}

}  // namespace framework::router

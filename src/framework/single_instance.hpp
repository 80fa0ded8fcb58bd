// Single instance over the session bus: the first start owns a well-known
// name derived from the identifier; a second start hands its command line and
// working folder to the first and ends with status 0 before any window exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace framework::single_instance {

// The bus name for an identifier: "dev.tanvo.launcher" -> "dev.tanvo.launcher.SingleInstance"
// (characters a bus name does not allow become "_").
std::string bus_name(std::string_view identifier);

// The plugin (register it first). In the running instance every plugin's
// on_second_instance runs first, then `hook`, on the GUI thread. An instance
// started with --automation never hands itself over.
std::unique_ptr<Plugin> make(SecondInstanceHook hook);

}  // namespace framework::single_instance

// Native dialogs for the page: choosing a folder or file to open, a file to
// save, and a message box. Shown on the GUI thread, answered when closed.
#pragma once

#include <memory>

#include "framework/plugin.hpp"

namespace framework::dialog {

// The plugin "dialog": `open` {directory?, multiple?, defaultPath?, title?}
// gives the chosen path (a list with `multiple`) or null when cancelled;
// `save` {defaultPath?, title?} the chosen path or null; `message`
// {message, title?, kind?: "info" | "warning" | "error"} true once closed.
std::unique_ptr<framework::Plugin> make();

}  // namespace framework::dialog

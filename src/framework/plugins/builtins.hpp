// The framework's own command sets that the page calls besides the program's
// plugins: "app" (version, name, identifier, bundle type), "window" (the
// current window's controls and queries), "webview" (clearing browsing data)
// and "resources" (dropping a handle by rid).
#pragma once

#include <memory>
#include <vector>

#include "framework/plugin.hpp"

namespace framework::builtins {

std::unique_ptr<framework::Plugin> make_app();
std::unique_ptr<framework::Plugin> make_window();
std::unique_ptr<framework::Plugin> make_webview();
std::unique_ptr<framework::Plugin> make_resources();

// The four, to append after the program's own plugins.
std::vector<std::unique_ptr<framework::Plugin>> make_all();

}  // namespace framework::builtins

// Environment fixes applied at start, before GTK or WebKit read them.
#pragma once

#include <string_view>

namespace linux_env {

// The variables set to "1" when unset or not valid UTF-8, in this order.
inline constexpr std::string_view kVariables[] = {"WEBKIT_DISABLE_DMABUF_RENDERER",
                                                  "WEBKIT_DISABLE_COMPOSITING_MODE"};

// Applies the fixes to this process's environment. Call before any thread starts.
void apply();

// Whether bytes are valid UTF-8 text.
bool valid_utf8(std::string_view s);

}  // namespace linux_env

// Environment fixes applied at start, before GTK or WebKit read them.
#pragma once

#include <string_view>

namespace linux_env {

// The variables set to "1" when unset or not valid UTF-8, in this order.
inline constexpr std::string_view kVariables[] = {"WEBKIT_DISABLE_DMABUF_RENDERER",
                                                  "WEBKIT_DISABLE_COMPOSITING_MODE"};

// Applies the fixes to this process's environment. Call before any thread starts.
void apply();

// Raises the soft limit of open descriptors to the hard one: each running
// tool's proxy holds two per tunnel, and a desktop session's soft limit
// (often 1024) is soon reached. Nothing changes when the limit cannot be read or set.
void raise_descriptor_limit();

}  // namespace linux_env

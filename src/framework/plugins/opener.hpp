// Opens web, mail and phone addresses and shows files in the file manager,
// always through GIO's default handlers (never a shell). Also carries the
// page script that sends clicks on links meant for a new window to the system.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "framework/plugin.hpp"
#include "platform/result.hpp"

namespace framework::opener {

// The URLs open_url accepts (glob patterns, "*" matches any text).
inline constexpr std::string_view kScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Whether `text` matches a glob pattern where "*" stands for any text.
bool glob_match(std::string_view pattern, std::string_view text);

// Fails with "open_url: {url} is not allowed" for a URL outside kScope.
Result<void> check_scope(std::string_view url);

// Opens an allowed URL with the desktop's default handler for its scheme.
Result<void> open_url(std::string_view url);

// Shows a file in its folder: the file manager's ShowItems over the session
// bus, else the folder itself with its default handler. The path must be
// absolute and exist.
Result<void> reveal_item_in_dir(const std::filesystem::path& path);

// Injected into every page: a click with the primary button and neither Meta
// nor Alt on a link (an A element on the event's composed path) that has an
// address and either target "_blank" or Ctrl/Shift held, whose scheme is
// http, https, mailto or tel, is cancelled and opened through open_url.
std::string_view link_interception_script();

// The plugin "opener" (open_url, reveal_item_in_dir, and the page script).
std::unique_ptr<framework::Plugin> make();

}  // namespace framework::opener

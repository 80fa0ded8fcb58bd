// Start at login: the entry $XDG_CONFIG_HOME/autostart/<name>.desktop that
// starts this executable with fixed arguments.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.hpp"
#include "platform/result.hpp"

namespace framework::autostart {

// <config home>/autostart/<name>.desktop.
std::filesystem::path entry_path(const std::filesystem::path& config_home, std::string_view name);

// The entry's text: an application entry named `display_name` whose Exec
// starts `exe` with `args` (each quoted as the desktop entry rules want).
Result<std::string> entry_text(std::string_view display_name, const std::filesystem::path& exe,
                               const std::vector<std::string>& args);

// Writes the entry (temporary file + rename).
Result<void> enable(const std::filesystem::path& entry, std::string_view text);
// Removes it; a missing entry is fine.
Result<void> disable(const std::filesystem::path& entry);
bool is_enabled(const std::filesystem::path& entry);

struct Settings {
  std::vector<std::string> args;  // the program passes {"--minimized"}
};

// The plugin "autostart" (is_enabled, enable, disable). The entry is named
// after the executable and starts the executable recorded at start, or the
// AppImage file on an AppImage install.
std::unique_ptr<framework::Plugin> make(Settings settings);

}  // namespace framework::autostart

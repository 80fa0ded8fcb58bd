// Desktop entry files (.desktop) that start this executable: the autostart
// entry and the URL-scheme handler entry. Only what those two need.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace framework::desktop_entry {

// One argument of an Exec line, quoted as the desktop entry rules want: in
// double quotes (with ", `, $ and \ escaped) when it holds a reserved
// character; the string-level escapes (\\) and the %% of a literal percent are
// applied too. Fails for control characters, which no Exec line can carry.
Result<std::string> exec_arg(std::string_view arg);

// The Exec value for a program and its arguments; a field code such as "%u"
// is appended unquoted when given.
Result<std::string> exec_line(const std::vector<std::string>& argv, std::string_view field_code = {});

// The executable a desktop entry should start: on an AppImage install the
// image file that APPIMAGE names (the running executable lies inside its
// temporary mount), otherwise the executable recorded at start.
std::filesystem::path launch_target(const std::filesystem::path& recorded_exe, bool appimage,
                                    const char* appimage_env);

// Writes a whole file through a temporary file beside it and a rename.
Result<void> write_file(const std::filesystem::path& p, std::string_view content, unsigned mode = 0644);

}  // namespace framework::desktop_entry

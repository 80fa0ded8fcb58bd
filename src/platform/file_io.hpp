// Whole-file reads, the one way the code base reads small files (records,
// /proc entries, resolver files).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace file_io {

// The file's bytes. Fails with "open {path}: {reason}" or "read {path}: {reason}".
Result<std::string> read(const std::filesystem::path& path);

// The file's bytes, or nullopt when it is missing, a folder or unreadable.
std::optional<std::string> read_optional(const std::filesystem::path& path);

}  // namespace file_io

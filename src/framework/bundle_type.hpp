// Which package the running executable came from.
//
// The executable carries a mark: the bytes of kMarkPrefix followed by the
// type name and NUL padding, kMarkSize bytes in all, "unknown" as built. The
// packaging step rewrites that one field in the installed copy (`mark_file`),
// so the type travels with the executable and needs no file beside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace framework::bundle_type {

enum class BundleType { deb, rpm, appimage, unknown };

inline constexpr std::string_view kMarkPrefix = "__TANVO_BUNDLE_TYPE__=";
inline constexpr std::size_t kMarkSize = 48;

// "deb", "rpm", "appimage", "unknown".
std::string_view name(BundleType t);
// The type for a name; anything else is unknown.
BundleType from_name(std::string_view n);

// The mark of this process's executable.
BundleType current();

// Rewrites the one mark in an executable file (packaging). Fails when the file
// cannot be read or written or holds no mark, or more than one.
Result<void> mark_file(const std::filesystem::path& exe, BundleType t);

// The type marked in a file's bytes (unknown when there is no mark).
Result<BundleType> read_file_mark(const std::filesystem::path& exe);

}  // namespace framework::bundle_type

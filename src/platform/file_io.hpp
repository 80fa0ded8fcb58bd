// Whole-file reads, the one way the code base reads small files (records,
// /proc entries, resolver files), and whole-file writes through a temporary
// file, the one way it replaces a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace file_io {

// `path` opened for reading without waiting: O_NONBLOCK, which plain files
// ignore, so a FIFO or device put in a file's place never holds the caller.
// An empty holder when it is there but is not a regular file (such a file is
// never read); fails with the system's text alone when it cannot be opened.
Result<UniqueFd> open_regular(const std::filesystem::path& path);

// `fd` read to its end, but never more than `limit` bytes, so a file that grows
// while it is read cannot make the caller read without bound; `size_hint`
// (the size fstat saw, say) only saves reallocations. Fails with the system's
// text alone: callers word their own error.
Result<std::string> read_fd(int fd, std::uint64_t limit = UINT64_MAX, std::uint64_t size_hint = 0);

// The file's bytes. Fails with "open {path}: {reason}" or "read {path}: {reason}".
Result<std::string> read(const std::filesystem::path& path);

// The file's bytes, or nullopt when it is missing, a folder or unreadable.
std::optional<std::string> read_optional(const std::filesystem::path& path);

// How write_replace makes the file.
struct WriteOptions {
  // The file's mode, set on the descriptor so that neither the umask nor an older file decides
  // it; nullopt keeps a plain create's mode (0666 less the umask).
  std::optional<mode_t> mode = 0600;
  // The temporary file beside the target. Empty: a fresh ".{name}.tmp-XXXXXX". A fixed name that
  // an interrupted write left behind is removed first. Either way it is created new, never
  // through a link.
  std::filesystem::path temp{};
};

// Which step of write_replace failed, for callers that word their own texts.
struct WriteFailure {
  enum class Step { make_folder, create, chmod, write, sync, close, rename };
  Step step = Step::create;
  int error = 0;                // the system's error number
  std::filesystem::path where;  // the folder for make_folder, else the temporary file
};

// Writes `bytes` to a temporary file beside `path` (its missing folders made first), syncs it
// and renames it over `path`, so that a crash leaves the old file or the new one, never half of
// one; on failure the temporary file is gone. Errors: "create {folder}: {reason}",
// "create|chmod|write|sync|close {temp}: {reason}", "rename {temp} to {path}: {reason}"; with
// `failure`, the failed step is also kept there.
Result<void> write_replace(const std::filesystem::path& path, std::string_view bytes,
                           const WriteOptions& options = {}, WriteFailure* failure = nullptr);

}  // namespace file_io

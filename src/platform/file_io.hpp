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
// never read); fails with the system's text alone when it cannot be opened
// (its error number kept in `error` when given, 0 otherwise).
Result<UniqueFd> open_regular(const std::filesystem::path& path, int* error = nullptr);

// `fd` read to its end, but never more than `limit` bytes, so a file that grows
// while it is read cannot make the caller read without bound; `size_hint`
// (the size fstat saw, say) only saves reallocations. Fails with the system's
// text alone: callers word their own error.
Result<std::string> read_fd(int fd, std::uint64_t limit = UINT64_MAX, std::uint64_t size_hint = 0);

// Why read() failed, for callers that treat a missing file apart from a broken one.
enum class ReadFailure { missing, not_regular, too_large, io };

// The bound of read() for system files whose callers name none (/proc entries,
// resolver files, the service's state): far above any of them. A caller reading
// a file in the user's folders names the bound that fits that file.
inline constexpr std::uint64_t default_read_limit = 16ull << 20;

// The whole of a regular file of at most `limit` bytes. Opened without
// waiting (a FIFO or device in the file's place never holds the caller) and
// never read past the limit (a 3 GiB sparse file is refused before a byte is
// read). Fails with "open {path}: {reason}", "read {path}: not a regular file",
// "read {path}: larger than {limit} bytes" or "read {path}: {reason}"; with
// `why`, the kind of failure is kept there too.
Result<std::string> read(const std::filesystem::path& path, std::uint64_t limit = default_read_limit,
                         ReadFailure* why = nullptr);

// The bytes of read(), or nullopt on any of its failures.
std::optional<std::string> read_optional(const std::filesystem::path& path,
                                         std::uint64_t limit = default_read_limit);

// How write_replace makes the file.
struct WriteOptions {
  // The file's mode, set on the descriptor so that neither the umask nor an older file decides
  // it; nullopt keeps a plain create's mode (0666 less the umask).
  std::optional<mode_t> mode = 0600;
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
// one; on failure the temporary file is gone. The temporary file has a fresh name each time
// (".{name}.tmp-XXXXXX", created new, never through a link), so two writers of one file never
// write into, or rename, each other's: each write that reports success was in place whole. Errors: "create
// {folder}: {reason}", "create|chmod|write|sync|close {temp}: {reason}", "rename {temp} to {path}: {reason}";
// with `failure`, the failed step is also kept there.
Result<void> write_replace(const std::filesystem::path& path, std::string_view bytes,
                           const WriteOptions& options = {}, WriteFailure* failure = nullptr);

}  // namespace file_io

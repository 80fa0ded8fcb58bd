#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"

namespace file_io {

Result<UniqueFd> open_regular(const std::filesystem::path& path, int* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  int e = fd.valid() ? 0 : errno;
  struct stat st {};
  if (!e && ::fstat(fd.get(), &st) != 0) e = errno;
  if (error) *error = e;
  if (e) return err("{}", errno_text(e));
  // O_NONBLOCK stays: special files that claim to be regular (some under /proc)
  // answer EAGAIN instead of waiting.
  if (!S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

Result<std::string> read_fd(int fd, std::uint64_t limit, std::uint64_t size_hint) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(size_hint, limit)));
  char buf[65536];
  while (out.size() < limit) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(buf), limit - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("{}", errno_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read(const std::filesystem::path& path, std::uint64_t limit, ReadFailure* why) {
  auto fail = [&](ReadFailure kind, std::string text) -> Result<std::string> {
    if (why) *why = kind;
    return err(std::move(text));
  };
  int error = 0;
  auto fd = open_regular(path, &error);
  if (!fd)
    return fail(error == ENOENT ? ReadFailure::missing : ReadFailure::io,
                fmt::format("open {}: {}", path.string(), fd.error()));
  if (!fd->valid())
    return fail(ReadFailure::not_regular, fmt::format("read {}: not a regular file", path.string()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return fail(ReadFailure::io, fmt::format("read {}: {}", path.string(), errno_text(errno)));
  auto too_large = [&] {
    return fail(ReadFailure::too_large, fmt::format("read {}: larger than {} bytes", path.string(), limit));
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  // One byte past the limit tells a file that grew meanwhile from one that just fits.
  auto bytes =
      read_fd(fd->get(), limit == UINT64_MAX ? limit : limit + 1, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return fail(ReadFailure::io, fmt::format("read {}: {}", path.string(), bytes.error()));
  if (bytes->size() > limit) return too_large();
  return bytes;
}

std::optional<std::string> read_optional(const std::filesystem::path& path, std::uint64_t limit) {
  auto r = read(path, limit);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

namespace {

namespace fs = std::filesystem;
using Step = WriteFailure::Step;

std::string_view step_word(Step step) {
  switch (step) {
    case Step::make_folder:
    case Step::create:
      return "create";
    case Step::chmod:
      return "chmod";
    case Step::write:
      return "write";
    case Step::sync:
      return "sync";
    case Step::close:
      return "close";
    case Step::rename:
      return "rename";
  }
  return "write";
}

// Six letters or digits for a temporary name; a clash is caught by O_EXCL and tried again.
std::string random_suffix() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ (counter++ * 0x9e3779b97f4a7c15ULL);
  }
  std::string out;
  for (int i = 0; i < 6; ++i, bits /= kChars.size()) out += kChars[bits % kChars.size()];
  return out;
}

}  // namespace

Result<void> write_replace(const fs::path& path, std::string_view bytes, const WriteOptions& options,
                           WriteFailure* failure) {
  auto fail = [&](Step step, int e, const fs::path& where, std::string text) -> Result<void> {
    if (failure) *failure = WriteFailure{step, e, where};
    return err(std::move(text));
  };
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(Step::make_folder, ec.value(), path.parent_path(),
                  fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  }

  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const mode_t create_mode = options.mode ? 0600 : 0666;
  fs::path temp;
  UniqueFd fd;
  int error = 0;
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  for (int tries = 0; tries < 100; ++tries) {
    temp = path.parent_path() / (prefix + random_suffix());
    fd = UniqueFd(::open(temp.c_str(), kFlags, create_mode));
    error = errno;
    if (fd.valid() || error != EEXIST) break;
  }
  if (!fd.valid())
    return fail(Step::create, error, temp, fmt::format("create {}: {}", temp.string(), errno_text(error)));

  auto step_failed = [&](Step step, int e) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(step, e, temp, fmt::format("{} {}: {}", step_word(step), temp.string(), errno_text(e)));
  };
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return step_failed(Step::chmod, errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return step_failed(Step::write, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return step_failed(Step::sync, errno);
  if (fd.close() != 0) return step_failed(Step::close, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(Step::rename, e, temp,
                fmt::format("rename {} to {}: {}", temp.string(), path.string(), errno_text(e)));
  }
  return ok_result();
}

}  // namespace file_io

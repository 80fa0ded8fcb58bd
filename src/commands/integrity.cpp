#include "commands/integrity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/codec.hpp"
#include "platform/debug_text.hpp"
#include "platform/file_io.hpp"
#include "platform/sha256.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace integrity {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kExecutableExtensions = {
    "so", "sh", "exe", "dll", "jar", "msi", "bat", "cmd", "ps1", "asar", "dylib", "appimage"};

// Full Unicode lower-casing (names are compared case-insensitively).
std::string unicode_lower(const std::string& text) {
  std::string valid = utf8::lossy(text);
  gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(low);
  g_free(low);
  return out;
}

// Opens a regular file for reading without ever waiting: O_NONBLOCK keeps a
// FIFO swapped in after the status check from blocking, and the descriptor's own
// status must still say regular file. Not valid when it is not one or cannot be opened.
UniqueFd open_regular(const fs::path& p) {
  auto fd = file_io::open_regular(p);
  return fd ? std::move(fd).value() : UniqueFd();
}

// Extension as the text after the last "." of the last name (none when the only
// "." is the first character); nullopt when there is none or it is not UTF-8.
std::optional<std::string> extension_of(const fs::path& p) {
  std::string name = p.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  return ext;
}

bool has_executable_extension(const fs::path& p) {
  auto ext = extension_of(p);
  if (!ext) return false;
  std::string low = codec::ascii_lower(*ext);
  return std::find(kExecutableExtensions.begin(), kExecutableExtensions.end(), low) !=
         kExecutableExtensions.end();
}

bool has_executable_marker(const fs::path& p) {
  struct stat st;
  // Only regular files are opened: FIFOs, sockets and devices are left alone.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  UniqueFd fd = open_regular(p);
  if (!fd.valid()) return false;
  unsigned char b[4];
  std::size_t got = 0;
  while (got < 4) {
    ssize_t n = ::read(fd.get(), b + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < 4) return false;
  if (b[0] == 0x4d && b[1] == 0x5a) return true;
  static constexpr unsigned char markers[3][4] = {
      {0x7f, 0x45, 0x4c, 0x46}, {0xca, 0xfe, 0xba, 0xbe}, {0xcf, 0xfa, 0xed, 0xfe}};
  for (const auto& m : markers)
    if (std::equal(m, m + 4, b)) return true;
  return false;
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FolderId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

void walk_into(const fs::path& folder, std::vector<fs::path>& out, std::set<FolderId>& visited) {
  // An explicit stack keeps deep trees off the call stack.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path p = dir / e->d_name;
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Links to folders are followed, but each folder only once: a link
        // back to an ancestor ends here instead of looping.
        if (visited.insert({st.st_dev, st.st_ino}).second) pending.push_back(std::move(p));
        continue;
      }
      out.push_back(std::move(p));
    }
    ::closedir(d);
  }
}

}  // namespace

std::string to_json_text(const IntegrityReport& report) {
  return strict_json::dump(strict_json::to_json(report));
}

std::string debug_text(const IntegrityReport& report) {
  std::string out = "IntegrityReport { changed: ";
  out += ::debug_text::list(report.changed);
  out += ", missing: ";
  out += ::debug_text::list(report.missing);
  out += ", unexpected_executables: ";
  out += ::debug_text::list(report.unexpected_executables);
  out += " }";
  return out;
}

std::int64_t mtime_secs(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::vector<InstalledFile> snapshot_installed(const fs::path& folder,
                                              const std::vector<SnapshotEntry>& files) {
  std::vector<InstalledFile> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    struct stat st;
    bool reachable = f.path.find('\0') == std::string::npos && ::stat((folder / f.path).c_str(), &st) == 0;
    std::int64_t mtime = reachable ? mtime_secs(st) : 0;
    std::string path = f.path;
    std::replace(path.begin(), path.end(), '\\', '/');
    out.push_back({std::move(path), codec::ascii_lower(f.sha256), f.size_bytes, mtime});
  }
  return out;
}

void walk(const fs::path& folder, std::vector<fs::path>& out) {
  std::set<FolderId> visited;
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  walk_into(folder, out, visited);
}

IntegrityReport verify_install(const fs::path& folder, const std::vector<InstalledFile>& files,
                               unsigned threads) {
  IntegrityReport report;
  std::unordered_set<std::string> known;
  for (const auto& f : files) known.insert(unicode_lower(f.path));
  std::vector<const InstalledFile*> to_hash;
  std::vector<fs::path> hash_paths;
  std::vector<std::uint64_t> hash_sizes;

  for (const auto& f : files) {
    fs::path p = folder / f.path;
    struct stat st;
    // A NUL would cut the name short and check some other file: it names nothing.
    if (f.path.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
      report.missing.push_back(f.path);
      continue;
    }
    // Only a regular file can hold the signed content; anything else changed.
    if (!S_ISREG(st.st_mode)) {
      report.changed.push_back(f.path);
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_size) == f.size_bytes && f.mtime_secs != 0 &&
        mtime_secs(st) == f.mtime_secs)
      continue;
    to_hash.push_back(&f);
    hash_paths.push_back(std::move(p));
    hash_sizes.push_back(static_cast<std::uint64_t>(st.st_size));
  }
  // Hashed side by side; a file that cannot be opened or read counts as changed.
  auto digests = sha256::hash_files(hash_paths, hash_sizes, threads);
  for (std::size_t i = 0; i < to_hash.size(); ++i) {
    if (!digests[i].ok() || !codec::equal_ignore_ascii_case(*digests[i], to_hash[i]->sha256))
      report.changed.push_back(to_hash[i]->path);
  }

  std::vector<fs::path> found;
  walk(folder, found);
  for (const auto& p : found) {
    std::string name = utf8::lossy(p.lexically_relative(folder).native());
    std::replace(name.begin(), name.end(), '\\', '/');
    if (known.count(unicode_lower(name))) continue;
    // FIFOs, sockets and devices a tool may plant are neither opened nor reported;
    // a broken link still goes through the extension test.
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    if (has_executable_extension(p) || has_executable_marker(p))
      report.unexpected_executables.push_back(name);
  }

  std::sort(report.changed.begin(), report.changed.end());
  std::sort(report.missing.begin(), report.missing.end());
  std::sort(report.unexpected_executables.begin(), report.unexpected_executables.end());
  return report;
}

}  // namespace integrity

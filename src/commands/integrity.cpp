#include "commands/integrity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/codec.hpp"
#include "platform/debug_text.hpp"
#include "platform/file_io.hpp"
#include "platform/parallel.hpp"
#include "platform/sha256.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace integrity {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kExecutableExtensions = {
    "so", "sh", "exe", "dll", "jar", "msi", "bat", "cmd", "ps1", "asar", "dylib", "appimage"};

// Full Unicode lower-casing (names are compared case-insensitively).
std::string unicode_lower(std::string_view text) {
  // Nearly every name is ASCII, which lower-cases the same without a round
  // trip through GLib.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return codec::ascii_lower(text);
  std::string valid = utf8::lossy(text);
  gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(low);
  g_free(low);
  return out;
}

// Extension as the text after the last "." of the last name (none when the only
// "." is the first character); nullopt when there is none or it is not UTF-8.
std::optional<std::string_view> extension_of(std::string_view rel) {
  std::string_view name = rel.substr(rel.rfind('/') + 1);
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  return ext;
}

bool has_executable_extension(std::string_view rel) {
  auto ext = extension_of(rel);
  if (!ext) return false;
  std::string low = codec::ascii_lower(*ext);
  return std::find(kExecutableExtensions.begin(), kExecutableExtensions.end(), low) !=
         kExecutableExtensions.end();
}

// The first four bytes of a regular file show a program format. Opened without
// waiting, and its descriptor's own status must still say regular file, so a
// FIFO swapped in after the walk saw the file is neither waited on nor read.
bool has_executable_marker(const fs::path& p) {
  auto opened = file_io::open_regular(p);
  if (!opened || !opened->valid()) return false;
  int fd = opened->get();
  unsigned char b[4];
  std::size_t got = 0;
  while (got < 4) {
    ssize_t n = ::read(fd, b + got, 4 - got);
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

// What the walk knows of an entry that is not a folder, from its listing or,
// where that does not tell (links, file systems without types), its status.
enum class Kind { regular, other, unreadable };

// Calls found(relative path, kind) for every non-folder entry below `folder`,
// the path relative to it with "/" between names. Links to folders are
// followed, but each folder only once: a link back to an ancestor ends there
// instead of looping. Only folders and links are looked up: the listing's type
// says what a plain entry is.
template <typename Found>
void walk_tree(const fs::path& folder, const Found& found) {
  std::set<FolderId> visited;
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  // An explicit stack keeps deep trees off the call stack; "" is the folder itself.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(rel.empty() ? folder.c_str() : (folder / rel).c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      Kind kind = Kind::other;
      switch (e->d_type) {
        case DT_REG:
          kind = Kind::regular;
          break;
        case DT_DIR:
        case DT_LNK:
        case DT_UNKNOWN:
          if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) {
            kind = Kind::unreadable;
          } else if (S_ISDIR(st.st_mode)) {
            if (visited.insert({st.st_dev, st.st_ino}).second) pending.push_back(std::move(p));
            continue;
          } else if (S_ISREG(st.st_mode)) {
            kind = Kind::regular;
          }
          break;
        default:  // FIFOs, sockets, devices
          break;
      }
      found(p, kind);
    }
    ::closedir(d);
  }
}

// What the check found of one listed file.
enum class Seen : unsigned char { intact, missing, changed };

// The listed file's status and, when its size or time differ from the record,
// its content.
Seen check_listed(const fs::path& folder, const InstalledFile& f, sha256::FileHasher& hasher) {
  // A NUL would cut the name short and check some other file: it names nothing.
  if (f.path.find('\0') != std::string::npos) return Seen::missing;
  fs::path p = folder / f.path;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Seen::missing;
  // Only a regular file can hold the signed content; anything else changed.
  if (!S_ISREG(st.st_mode)) return Seen::changed;
  if (static_cast<std::uint64_t>(st.st_size) == f.size_bytes && f.mtime_secs != 0 &&
      mtime_secs(st) == f.mtime_secs)
    return Seen::intact;
  // A file that cannot be opened or read counts as changed.
  auto digest = hasher.hash_file(p);
  return digest.ok() && codec::equal_ignore_ascii_case(*digest, f.sha256) ? Seen::intact : Seen::changed;
}

// How many threads check the listed files: `threads`, or with 0 one per core
// but about one per MiB or per thousand files, so that a small tree stays on
// the calling thread, where it is as fast.
std::size_t checkers(const std::vector<InstalledFile>& files, unsigned threads) {
  std::size_t n = files.size();
  if (threads) return std::min<std::size_t>(threads, n);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes = f.size_bytes > UINT64_MAX - bytes ? UINT64_MAX : bytes + f.size_bytes;
  std::uint64_t worth = std::max<std::uint64_t>({1, bytes >> 20, n >> 10});
  return static_cast<std::size_t>(std::min<std::uint64_t>({sha256::default_threads(), n, worth}));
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
  walk_tree(folder, [&](const std::string& rel, Kind) { out.push_back(folder / rel); });
}

IntegrityReport verify_install(const fs::path& folder, const std::vector<InstalledFile>& files,
                               unsigned threads) {
  // The listed files are checked on helper threads (and at the end on this
  // one), largest first, so that a big file picked up last does not keep one
  // thread running alone; meanwhile this thread walks the folder for
  // unexpected files, so the walk costs no time of its own.
  std::size_t n = files.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  auto larger = [&](std::size_t a, std::size_t b) { return files[a].size_bytes > files[b].size_bytes; };
  if (!std::is_sorted(order.begin(), order.end(), larger))
    std::stable_sort(order.begin(), order.end(), larger);
  std::vector<Seen> seen(n, Seen::intact);
  std::atomic<std::size_t> next{0};
  auto check_some = [&] {
    sha256::FileHasher hasher;
    for (std::size_t k; (k = next.fetch_add(1)) < n;) {
      std::size_t i = order[k];
      // Written only when not intact: threads storing side by side into one
      // cache line would slow each other down.
      if (Seen s = check_listed(folder, files[i], hasher); s != Seen::intact) seen[i] = s;
    }
  };

  IntegrityReport report;
  auto walk_then_check = [&] {
    std::unordered_set<std::string> known;
    known.reserve(n);
    for (const auto& f : files) known.insert(unicode_lower(f.path));
    walk_tree(folder, [&](const std::string& rel, Kind kind) {
      std::string name = utf8::lossy(rel);
      std::replace(name.begin(), name.end(), '\\', '/');
      if (known.count(unicode_lower(name))) return;
      // FIFOs, sockets and devices a tool may plant are neither opened nor
      // reported; a broken link still goes through the extension test.
      if (kind == Kind::other) return;
      if (has_executable_extension(rel) || (kind == Kind::regular && has_executable_marker(folder / rel)))
        report.unexpected_executables.push_back(std::move(name));
    });
    check_some();
  };
  std::size_t threads_used = checkers(files, threads);
  auto helper = [&] {
    // Each helper takes a descriptor table of its own, and an empty one: with
    // thousands of files opened and closed side by side, every thread would
    // otherwise queue on the one lock of the process's table. The helper thus
    // holds none of the process's descriptors open either. Where the kernel
    // cannot, the helper shares the process's table, only slower.
    ::close_range(0, ~0U, CLOSE_RANGE_UNSHARE);
    check_some();
  };
  parallel::run(threads_used ? threads_used - 1 : 0, helper, walk_then_check);

  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i] == Seen::missing) report.missing.push_back(files[i].path);
    if (seen[i] == Seen::changed) report.changed.push_back(files[i].path);
  }
  std::sort(report.changed.begin(), report.changed.end());
  std::sort(report.missing.begin(), report.missing.end());
  std::sort(report.unexpected_executables.begin(), report.unexpected_executables.end());
  return report;
}

}  // namespace integrity

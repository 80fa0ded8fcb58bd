// The snapshot of an installed tree and the check before every start.
// The check reports and never repairs: it writes nothing and never fails.
// The streaming file digest (hash_reader) is in platform/sha256.hpp.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/strict_json.hpp"

namespace integrity {

// One installed file as the install record keeps it.
struct InstalledFile {
  std::string path;    // relative, "/" separators, letter case as signed
  std::string sha256;  // lower-case hex
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_secs = 0;  // 0: not known, forces hashing

  bool operator==(const InstalledFile&) const = default;
  static constexpr std::string_view json_name = "InstalledFile";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("path", &InstalledFile::path),
                           strict_json::required("sha256", &InstalledFile::sha256),
                           strict_json::required("size_bytes", &InstalledFile::size_bytes),
                           strict_json::defaulted("mtime_secs", &InstalledFile::mtime_secs));
  }
};

// What a check found; each list sorted by its UTF-8 bytes. All empty: intact.
struct IntegrityReport {
  std::vector<std::string> changed;
  std::vector<std::string> missing;
  std::vector<std::string> unexpected_executables;

  bool intact() const { return changed.empty() && missing.empty() && unexpected_executables.empty(); }
  bool operator==(const IntegrityReport&) const = default;
  static constexpr std::string_view json_name = "IntegrityReport";
  static constexpr auto json_fields() {
    return std::make_tuple(
        strict_json::required("changed", &IntegrityReport::changed),
        strict_json::required("missing", &IntegrityReport::missing),
        strict_json::required("unexpected_executables", &IntegrityReport::unexpected_executables));
  }
};

// Compact JSON {"changed":[...],"missing":[...],"unexpected_executables":[...]}.
std::string to_json_text(const IntegrityReport& report);
// Debug form for log lines: IntegrityReport { changed: ["a"], missing: [], unexpected_executables: [] }
std::string debug_text(const IntegrityReport& report);

// Whole seconds since the epoch of a status's modification time; 0 before the epoch.
std::int64_t mtime_secs(const struct stat& st);

// One file the installation verified: relative path, its digest, its signed size.
struct SnapshotEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// One InstalledFile per entry, in order: "\" turned into "/", digest lower-cased, the
// size as given and the modification time read now (following links; 0 when
// unreadable). Nothing is hashed. Cannot fail.
std::vector<InstalledFile> snapshot_installed(const std::filesystem::path& folder,
                                              const std::vector<SnapshotEntry>& files);

// Compares the folder with the expected files. Listed files whose size and
// non-zero time match are not read; others are hashed. Unlisted files that look
// executable (extension or first bytes) are reported. Never blocks on FIFOs or
// devices and never loops on link cycles. Cannot fail. The listed files are
// checked on up to `threads` threads (0: one per core, fewer for a small
// tree) while the calling thread walks the folder; the report is the same for
// any number.
IntegrityReport verify_install(const std::filesystem::path& folder, const std::vector<InstalledFile>& files,
                               unsigned threads = 0);

// Appends every non-folder entry below `folder` (links to folders followed once per
// folder). Unreadable folders are skipped. Cannot fail.
void walk(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

}  // namespace integrity

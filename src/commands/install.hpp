// Install records: one "{tool}.json" (the InstallManifest) and one
// "{tool}.signed.json" (the SignedRecord as verified) per installed tool, in
// the folder "manifests" of the local data folder. Nothing is cached: every
// caller re-reads the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/integrity.hpp"
#include "platform/file_io.hpp"
#include "platform/result.hpp"
#include "platform/strict_json.hpp"
#include "trusted.hpp"

namespace install {

struct InstallManifest {
  std::string tool_id;
  std::string version;
  std::string install_dir;
  std::int64_t installed_at = 0;
  std::uint64_t size_bytes = 0;
  std::vector<integrity::InstalledFile> files;

  static constexpr std::string_view json_name = "InstallManifest";
  static constexpr auto json_fields() {
    using M = InstallManifest;
    return std::make_tuple(
        strict_json::required("tool_id", &M::tool_id), strict_json::required("version", &M::version),
        strict_json::required("install_dir", &M::install_dir),
        strict_json::required("installed_at", &M::installed_at),
        strict_json::required("size_bytes", &M::size_bytes), strict_json::defaulted("files", &M::files));
  }
};

// The largest record file read: a signed manifest is at most 64 MiB (the
// installation's fetch limit), and neither its record (in base64) nor the
// install record with its snapshot comes to twice that.
inline constexpr std::uint64_t max_record_bytes = 128ull << 20;

// A record file's bytes: file_io::read with max_record_bytes (never waits on a
// FIFO, never reads a 3 GiB file); `why` as there.
Result<std::string> read_record_file(const std::filesystem::path& path, file_io::ReadFailure* why = nullptr);

// <local data>/manifests (not created here).
std::filesystem::path manifests_dir(const std::filesystem::path& local_data);
// dir/"{tool_id}.json".
std::filesystem::path manifest_file(const std::filesystem::path& dir, std::string_view tool_id);
// dir/"{tool_id}.signed.json".
std::filesystem::path signed_record_file(const std::filesystem::path& dir, std::string_view tool_id);

// The record of a tool, or nullopt when the id is invalid or the file is
// missing or unreadable (a broken record counts as absent everywhere).
std::optional<InstallManifest> read_install_manifest_in(const std::filesystem::path& dir,
                                                        std::string_view tool_id);

// The pretty JSON of a record file (two-space indent, keys in field order).
std::string to_pretty_json(const InstallManifest& m);

// Writes the record through a fresh temporary file and a rename, so a crash never
// leaves a half record that would orphan the tool. Fails with the I/O error text.
Result<void> write_install_manifest(const std::filesystem::path& dir, const InstallManifest& m);

// Writes "{tool}.signed.json" through a fresh temporary file and a rename;
// creates dir. Fails with the I/O error text.
Result<void> write_signed_record(const std::filesystem::path& dir, std::string_view tool_id,
                                 const trusted::SignedRecord& record);

// Changes nothing on Linux; kept so the installation's order of steps holds everywhere.
void strip_marks_recursive(const std::filesystem::path& folder);

// The parts of `dir` when it may be deleted as the install folder of `tool_id`;
// else "refusing to delete {dir}: not the install folder of this app".
Result<trusted::InstallDir> check_uninstall_dir(std::string_view tool_id, const std::filesystem::path& dir);

// Command list_manifests: every readable record of the folder, in listing
// order; an empty list when the folder is missing; fails when it cannot be listed.
Result<std::vector<InstallManifest>> list_manifests(const std::filesystem::path& local_data);

// Asks the guard service to release a tool's folder (its outcome is only logged).
using ReleaseGuard = std::function<void(const std::filesystem::path& install_dir)>;

// Command uninstall_tool: deletes the install folder, releases the guard,
// removes the emptied version folder and both records. Fails with
// "tool not installed", the check_uninstall_dir text, or a file-system error text.
Result<void> uninstall_tool(const std::filesystem::path& local_data, const std::string& tool_id,
                            const ReleaseGuard& release_guard);

// The records as command results (compact objects, keys in field order).
strict_json::ordered_json to_json(const InstallManifest& m);

}  // namespace install

// Install records: one "{tool}.json" (the InstallManifest) and one
// "{tool}.signed.json" (the SignedRecord as verified) per installed tool, in
// the folder "manifests" of the local data folder. Nothing is cached: every
// caller re-reads the files.
#pragma once

#include <chrono>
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

// The error of an installation whose disk (or quota) filled, in place of the system's text.
inline constexpr std::string_view disk_full_text =
    "Not enough disk space to finish the installation. Free up space or choose another install folder in "
    "Settings.";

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
// leaves a half record that would orphan the tool. Fails with the I/O error
// text, or disk_full_text.
Result<void> write_install_manifest(const std::filesystem::path& dir, const InstallManifest& m);

// Writes "{tool}.signed.json" through a fresh temporary file and a rename;
// creates dir. Fails with the I/O error text, or disk_full_text.
Result<void> write_signed_record(const std::filesystem::path& dir, std::string_view tool_id,
                                 const trusted::SignedRecord& record);

// Changes nothing on Linux; kept so the installation's order of steps holds everywhere.
void strip_marks_recursive(const std::filesystem::path& folder);

// The parts of `dir` when it may be deleted as the install folder of `tool_id`;
// else "refusing to delete {dir}: not the install folder of this app".
Result<trusted::InstallDir> check_uninstall_dir(std::string_view tool_id, const std::filesystem::path& dir);

// A folder an installation assembles a tree in, beside the install folder it
// replaces, and the note in the records folder that names it while it exists,
// so that a folder a crash left behind is still found and removed (by
// uninstall_tool and remove_local_data).
struct Staging {
  std::filesystem::path folder;  // <version folder>/.install-XXXXXX
  std::filesystem::path note;    // <records>/<tool>.staging-XXXXXX
};

// A new, empty staging folder beside `install_dir` (its version folder made
// first) and its note. Fails with the I/O error's text, its number in `error`.
Result<Staging> begin_staging(const std::filesystem::path& records, std::string_view tool_id,
                              const std::filesystem::path& install_dir, int* error = nullptr);
// Removes the staging folder with whatever it holds, then its note and the
// version folder when that is left empty. Never fails: what cannot go now is
// removed by a later sweep.
void end_staging(const Staging& staging);
// Removes the staging folders named by the notes of `tool_id` (of every tool
// when empty), and those notes. Only a folder of the staging shape beside an
// install folder of that tool is ever removed, whatever a note says.
void sweep_staging(const std::filesystem::path& records, std::string_view tool_id = {});

// Command list_manifests: every readable record of the folder, in listing
// order; an empty list when the folder is missing; fails when it cannot be listed.
Result<std::vector<InstallManifest>> list_manifests(const std::filesystem::path& local_data);

// Asks the guard service to release a tool's folder (its outcome is only logged).
using ReleaseGuard = std::function<void(const std::filesystem::path& install_dir)>;

// How long uninstall_tool waits for a cancelled installation of the same tool to end.
inline constexpr std::chrono::seconds install_wait{30};

// Command uninstall_tool: cancels a running installation of the tool and waits
// for it, then deletes the install folder (holding its claim, so no
// installation puts a tree there meanwhile), releases the guard, removes
// leftover staging folders, the emptied version folder and both records.
// Fails with "tool not installed", "The installation of this tool is still
// running. Try again when it has ended.", the check_uninstall_dir text, or a
// file-system error text.
Result<void> uninstall_tool(const std::filesystem::path& local_data, const std::string& tool_id,
                            const ReleaseGuard& release_guard, std::chrono::milliseconds wait = install_wait);

// The records as command results (compact objects, keys in field order).
strict_json::ordered_json to_json(const InstallManifest& m);

}  // namespace install

// Installs the launcher's own signed update package for the local user who
// asks, without a password prompt. The file is opened once without following
// links and streamed into a root-owned copy while it is hashed; every later
// check and the package tools work on that copy alone. One request at a time
// for the whole service, from the activity check to the installer's start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package_update.hpp"
#include "platform/result.hpp"
#include "service/config.hpp"
#include "service/server.hpp"

namespace update_installer {

inline constexpr std::string_view package_name = "tanvo-launcher";
inline constexpr std::string_view unit_name = "tanvo-launcher-update";
inline constexpr std::uint64_t max_size = 268'435'456;
// The legacy signature form signs the whole message, which must then be held
// in memory to be checked; larger packages need the prehashed form, whose
// digest is taken while the file streams past.
inline constexpr std::uint64_t max_legacy_size = 33'554'432;

// The whole request of `caller` (its uid, and its connection: no installer is
// started once the caller has closed it or `config.update_deadline` has passed
// since it was taken up). Never fails by itself: every refusal is an Error answer.
package_update::UpdateResponse handle_update_request(const service_config::Config& config,
                                                     const package_update::InstallUpdate& request,
                                                     const server::Peer& caller);

// "update is not a regular file owned by the caller" (one text for both, so a
// refusal tells nothing the caller could not see), or the size check's text.
Result<void> check_update_file(bool is_regular_file, std::uint32_t owner_uid, std::uint64_t size,
                               std::uint32_t caller_uid);

// "update file has an implausible size ({} bytes)" outside 1 to 256 MiB.
Result<void> check_update_size(std::uint64_t size);

// Checks `content` against the minisign signature file given as base64 text,
// with the built-in public key (also base64 of its file). "signature does not
// match" for any verification failure.
Result<void> verify_update_signature(std::string_view content, std::string_view signature_text,
                                     std::string_view public_key_text);

// Trimmed, strictly decoded base64 that must be UTF-8 text.
// "signature: {decoder error}" or "signature: not UTF-8".
Result<std::string> decode_signature_text(std::string_view text);

// The command that prints "{name} {version}" of a package file.
std::vector<std::string> package_metadata_command(package_update::PackageKind kind, const std::string& file);

// Name and version: the first two white-space separated words; none with fewer.
std::optional<std::pair<std::string, std::string>> parse_package_metadata(std::string_view output);

// The package must be tanvo-launcher and newer than the installed version.
Result<void> check_package_identity(std::string_view name, std::string_view version,
                                    const std::optional<std::string>& installed);

// The same with what the package database has: a version that is unpacked
// but not fully installed may be installed again; anything else as above.
Result<void> check_package_identity(std::string_view name, std::string_view version,
                                    const std::optional<package_update::InstalledState>& installed);

// The systemd-run command line that installs `file` with the first package tool found in `dirs`.
std::vector<std::string> start_installer(package_update::PackageKind kind, const std::string& file,
                                         const std::vector<std::filesystem::path>& dirs);

}  // namespace update_installer

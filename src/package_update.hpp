// The update-install messages of the guard socket and the package-version
// helpers, shared by the launcher and the guard service.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "platform/strict_json.hpp"

namespace package_update {

// Debian or RPM package; written as "deb" or "rpm", exactly.
enum class PackageKind { deb, rpm };

// "deb" or "rpm".
std::string_view kind_text(PackageKind kind);

}  // namespace package_update

// PackageKind is read as one of its two texts; anything else is
// "unknown variant `x`, expected `deb` or `rpm`" (or a type error).
template <>
std::unique_ptr<strict_json::detail::Sink> strict_json::detail::make_sink<package_update::PackageKind>(
    package_update::PackageKind& out);

namespace package_update {

// --- UpdateRequest / UpdateResponse -------------------------------------------------

struct InstallUpdate {
  std::string path;       // the package file the launcher wrote
  std::string signature;  // base64 of a minisign signature file, as the update feed gave it
  PackageKind kind = PackageKind::deb;
  static constexpr std::string_view json_tag = "install_update";
  static constexpr std::string_view json_name = "variant UpdateRequest::InstallUpdate";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("path", &InstallUpdate::path),
                           strict_json::required("signature", &InstallUpdate::signature),
                           strict_json::required("kind", &InstallUpdate::kind));
  }
  bool operator==(const InstallUpdate&) const = default;
};

using UpdateRequest = std::variant<InstallUpdate>;

// How long the launcher waits for the answer to an update request. The service
// gives up on a request well before (update_deadline in its configuration), so
// it never starts an installer for a caller that has stopped waiting.
inline constexpr std::chrono::seconds install_update_wait{120};

struct Started {
  std::string version;
  static constexpr std::string_view json_tag = "started";
  static constexpr std::string_view json_name = "variant UpdateResponse::Started";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("version", &Started::version));
  }
  bool operator==(const Started&) const = default;
};

struct Error {
  std::string message;
  static constexpr std::string_view json_tag = "error";
  static constexpr std::string_view json_name = "variant UpdateResponse::Error";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("message", &Error::message));
  }
  bool operator==(const Error&) const = default;
};

using UpdateResponse = std::variant<Started, Error>;

// Compact JSON, tag first, without the line feed. Cannot fail.
std::string encode(const UpdateRequest& request);
std::string encode(const UpdateResponse& response);

// Reads one whole message; fails with the JSON reader's description of the fault.
// The request is read like a guard request: an array form, no position on field errors.
Result<UpdateRequest> decode_request(std::string_view text);
Result<UpdateResponse> decode_response(std::string_view text);

// --- package versions ---------------------------------------------------------------

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The version in a text such as "1.4.2", " 1.4.2-1\n" or "1.4.2+build5": blanks
// trimmed, cut at the first "-" or "+", then exactly three dot-separated decimal
// numbers that fit 64 bits. Nothing for anything else.
std::optional<Version> parse_version(std::string_view text);

// The command line that prints the installed version of "tanvo-launcher":
// rpm -q --queryformat %{VERSION} ..., or dpkg-query --showformat=${Version} --show ...
std::vector<std::string> installed_version_command(PackageKind kind);

// What the package database has of the installed "tanvo-launcher".
struct InstalledState {
  std::string version;    // as the database prints it
  bool complete = false;  // unpacked and configured, nothing pending
  std::string state;      // the database's word: "installed", "half-configured", ...
};

// The command line that prints the installed package's state and version:
// dpkg-query --showformat=${Status} ${Version}\n --show ..., or
// rpm -q --queryformat %{VERSION}\n ... (one line per installed copy).
std::vector<std::string> installed_state_command(PackageKind kind);

// Reads that command's output. Nothing when no copy is installed (also a
// removed deb whose configuration files stay).
std::optional<InstalledState> parse_installed_state(PackageKind kind, std::string_view output);

// Runs a command line (at least the program; a bare name is looked up in PATH)
// with stdin empty and stdout/stderr captured, without a time limit unless one
// is given (then the program is killed at it). Returns its standard output
// (lossy UTF-8, not trimmed). Fails with "{program}: {system error}" when it
// cannot be started or waited for, "{program}: timed out after {n} ms", and
// "{program}: {its standard error, lossy UTF-8, trimmed}" when it does not
// exit with status 0.
Result<std::string> run(const std::vector<std::string>& command,
                        std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Owned copies of the texts, in order.
std::vector<std::string> args(const std::vector<std::string_view>& texts);

}  // namespace package_update

// What the maker's key signs, and the rules a signed build must pass before
// any of it touches the disk. Shared by the launcher and the guard service.
// Every operation is a pure function of its arguments (no files, no state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/result.hpp"
#include "platform/strict_json.hpp"

namespace trusted {

// A tool's declared network access. Every field has a default: {} is a policy.
struct NetworkPolicy {
  std::string mode;                // "declared" or "user_chosen" (the user picks: never confines)
  std::vector<std::string> hosts;  // host patterns
  bool enforce = false;

  // An independent copy of every field.
  NetworkPolicy clone() const { return *this; }

  // True when the tool runs confined to `hosts`: enforcement is asked for and the
  // hosts are not left to the user's choice.
  bool confines() const { return enforce && mode != "user_chosen"; }

  // True when the hosts are the manifest's own list: a confined tool's rules
  // then follow what its host patterns resolve to, and are refreshed while it runs.
  bool declared() const { return mode == "declared"; }

  static constexpr std::string_view json_name = "NetworkPolicy";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::defaulted("mode", &NetworkPolicy::mode),
                           strict_json::defaulted("hosts", &NetworkPolicy::hosts),
                           strict_json::defaulted("enforce", &NetworkPolicy::enforce));
  }
};

// One file of a signed build.
struct SignedFile {
  std::string path;    // relative; checked by validate_relative_path before any disk access
  std::string sha256;  // hex; SignedRecord::open guarantees 64 hex digits
  std::uint64_t size_bytes = 0;
  bool executable = false;

  static constexpr std::string_view json_name = "SignedFile";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("path", &SignedFile::path),
                           strict_json::required("sha256", &SignedFile::sha256),
                           strict_json::required("sizeBytes", &SignedFile::size_bytes),
                           strict_json::defaulted("executable", &SignedFile::executable));
  }
};

// The verified payload of a SignedRecord. Never written back: only the signed
// bytes are stored or sent.
struct SignedManifest {
  std::string tool_id;
  std::string version;
  std::string os;
  std::string arch;
  std::optional<std::string> entrypoint;
  std::vector<SignedFile> files;
  std::optional<NetworkPolicy> network;

  // Ok when `toolId` equals `tool_id` and `folder` is <root>/<toolId>/<version>/install.
  // Errors: "signed manifest belongs to another app ({toolId})",
  // "install folder {folder} does not match {toolId}/{version}".
  Result<void> check_install(std::string_view tool_id, const std::filesystem::path& folder) const;

  // The guard service's form, taking the tool id from the folder itself. Errors, first
  // failing check: "not a Tanvo install folder", "signed manifest belongs to another app
  // ({toolId})", "install folder {folder} does not match {toolId}/{version}".
  Result<void> check_install(const std::filesystem::path& folder) const;

  // folder / the checked `entrypoint` (existence not checked). Errors: "signed manifest
  // has no entrypoint", or validate_relative_path's text unchanged.
  Result<std::filesystem::path> entrypoint_in(const std::filesystem::path& folder) const;

  static constexpr std::string_view json_name = "SignedManifest";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("toolId", &SignedManifest::tool_id),
                           strict_json::required("version", &SignedManifest::version),
                           strict_json::required("os", &SignedManifest::os),
                           strict_json::required("arch", &SignedManifest::arch),
                           strict_json::optional("entrypoint", &SignedManifest::entrypoint),
                           strict_json::required("files", &SignedManifest::files),
                           strict_json::defaulted("network", &SignedManifest::network));
  }
};

// The stored and exchanged form of a signed manifest: base64 of the exact signed
// bytes, and the Ed25519 signature over them as hex (kept as received).
struct SignedRecord {
  std::string manifest;
  std::string sig;

  // A record of the payload bytes (base64-encoded) and the signature text as given,
  // unchecked. Cannot fail.
  static SignedRecord make(std::string_view payload_bytes, std::string_view sig);

  // The verified manifest: decodes `manifest`, verifies `sig` with each key in order
  // (the first that verifies wins), then reads the payload. Errors:
  // "signed manifest: {base64 error}", "signed manifest is not signed by Tanvo ({last
  // key's error, or "no trusted key"})", "signed manifest: {JSON reader error}", and
  // "signed manifest: invalid sha256 for {path}" when a file's digest is not 64 hex digits.
  Result<SignedManifest> open(const std::vector<std::string>& keys) const;

  // Compact JSON {"manifest":"...","sig":"..."}, the bytes of `{tool_id}.signed.json`.
  std::string to_json_text() const;

  static constexpr std::string_view json_name = "SignedRecord";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("manifest", &SignedRecord::manifest),
                           strict_json::required("sig", &SignedRecord::sig));
  }
};

// Reads a record file's whole text (extra keys dropped); the strict reader's error text.
Result<SignedRecord> read_signed_record(std::string_view text);

// Reads decoded payload bytes as a manifest; the strict reader's error text (no prefix).
Result<SignedManifest> read_signed_manifest(std::string_view payload);

// The built-in trusted keys: a new list holding the one build-setting key (64 hex).
std::vector<std::string> trusted_keys();

// Ok when `sig_hex` decodes and verifies over `message` with `key_hex`. Errors:
// "signature: {hex error}", then verify_ed25519's errors.
Result<void> verify_signature(std::string_view message, std::string_view sig_hex, std::string_view key_hex);

// Strict Ed25519 (libsodium: canonical S, no small-order R or key). Errors:
// "signature length {n} != 64", "public key: {hex error}", "public key length != 32",
// "public key: signature error: Cannot decompress Edwards point",
// "verify: signature error: Cannot use scalar with high-bit set",
// "verify: signature error: Verification equation was not satisfied".
Result<void> verify_ed25519(std::string_view message, std::string_view sig_bytes, std::string_view key_hex);

// The parts of <root>/<tool>/<version>/install.
struct InstallDir {
  std::filesystem::path root;  // never empty
  std::string tool;
  std::string version;
  bool operator==(const InstallDir&) const = default;
};

// The parts of an install folder path, read from its text only (the folder need not
// exist); nothing when the path is not <non-empty root>/<tool>/<version>/install.
std::optional<InstallDir> install_dir_parts(const std::filesystem::path& path);

// The checked relative path ("\" turned into "/"). Errors (with the text as given):
// "empty path", "absolute path forbidden: {}", "drive letter forbidden: {}",
// "invalid path segment in: {}" (empty, "." or ".." segments, and a NUL byte).
Result<std::string> validate_relative_path(std::string_view text);

// 1 to 64 ASCII letters, digits and "-", not starting with "-".
bool valid_tool_id(std::string_view id);
// 1 to 128 ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool valid_tool_slug(std::string_view slug);

// One downloadable file of the maker's (unsigned) build-manifest response.
struct BuildFileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool executable = false;
  std::string url;

  static constexpr std::string_view json_name = "BuildFileEntry";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("path", &BuildFileEntry::path),
                           strict_json::required("sha256", &BuildFileEntry::sha256),
                           strict_json::required("size_bytes", &BuildFileEntry::size_bytes),
                           strict_json::defaulted("executable", &BuildFileEntry::executable),
                           strict_json::required("url", &BuildFileEntry::url));
  }
};

// The maker's build-manifest response (not signed; trusted for nothing it decides).
struct BuildManifestResponse {
  std::string build_id;
  std::string version;
  std::string os;
  std::string arch;
  std::optional<std::string> entrypoint;
  std::string manifest_sha;
  std::string manifest_sig;
  std::string manifest_url;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::vector<BuildFileEntry> files;

  static constexpr std::string_view json_name = "BuildManifestResponse";
  static constexpr auto json_fields() {
    using R = BuildManifestResponse;
    return std::make_tuple(
        strict_json::required("build_id", &R::build_id), strict_json::required("version", &R::version),
        strict_json::required("os", &R::os), strict_json::required("arch", &R::arch),
        strict_json::optional("entrypoint", &R::entrypoint),
        strict_json::required("manifest_sha", &R::manifest_sha),
        strict_json::required("manifest_sig", &R::manifest_sig),
        strict_json::required("manifest_url", &R::manifest_url),
        strict_json::required("total_files", &R::total_files),
        strict_json::required("total_bytes", &R::total_bytes), strict_json::required("files", &R::files));
  }
};

// Reads the API's answer body; the strict reader's error text (callers add "manifest parse: ").
Result<BuildManifestResponse> read_build_manifest_response(std::string_view body);

}  // namespace trusted

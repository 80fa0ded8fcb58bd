// The self-updater: asks the update feed for a newer launcher, downloads its
// package with a size cap and checks the package's minisign signature before
// any byte is used, and installs it (deb and rpm through pkexec and the
// system's package tool, an AppImage by replacing the file APPIMAGE names).
//
// The feed (our own format, see README "Update feed"): GET of the endpoint
// with {{target}}, {{arch}}, {{current_version}} and {{bundle_type}} filled
// in answers 204 when there is no update, or 200 with one JSON object:
//   {"version": "0.2.37", "date": "2026-12-30T12:00:00Z" | null,
//    "notes": "..." | null, "url": "https://.../package", "size": 1234,
//    "signature": "<standard base64 of the package's minisign signature file>"}
//
// Page commands ("plugin:updater|..."):
//   check {}                   null, or {rid, currentVersion, version, date, body}
//   download {rid}             null once the package is downloaded and verified
//   install {rid}              null once the downloaded package is installed
//   download_and_install {rid} both
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/plugin.hpp"
#include "platform/result.hpp"

namespace framework::updater {

// Accepted package sizes, both ends included (the guard service's limit too).
inline constexpr std::uint64_t min_package_bytes = 1;
inline constexpr std::uint64_t max_package_bytes = 268435456;
// Largest feed answer read.
inline constexpr std::uint64_t max_feed_bytes = 1 << 20;

// The version of the launcher's package that the package manager holds but
// has not finished installing (unpacked, half-configured, ...); nothing when
// the installation is complete, there is none, or it cannot be asked.
using UnfinishedVersion = std::function<std::optional<std::string>()>;

struct Settings {
  // The endpoint with its four placeholders.
  std::string endpoint;
  // Standard base64 of the minisign public-key file's text.
  std::string pubkey;
  // The unfinished installation of a bundle type (deb and rpm have one); unset: none.
  std::function<std::optional<std::string>(framework::bundle_type::BundleType)> unfinished_version = {};
};

// One release as the feed describes it.
struct Release {
  std::string version;
  std::optional<std::string> date;   // RFC 3339
  std::optional<std::string> notes;  // release notes
  std::string url;                   // the package, http or https
  std::uint64_t size = 0;            // its exact size in bytes
  std::string signature;             // standard base64 of its minisign signature file
};

// What `check` found; kept in the App's resources for the window that asked.
struct Update final : framework::Resources::Resource {
  std::string window;           // label of the window whose check made it
  std::string current_version;  // the running version the check sent
  Release release;
  // Offered again although not newer: the package manager holds this version
  // without having finished installing it, and installing it again finishes it.
  bool finishes_install = false;
  std::string pubkey;  // the configured key the package must be signed with

  // Download and install of one update run one at a time.
  std::mutex busy;
  std::optional<std::string> bytes;  // the verified package, once downloaded
};

// The update's fields as the page sees them: {rid, currentVersion, version, date, body}.
framework::Json to_json(std::uint32_t rid, const Update& u);

// The endpoint with its placeholders filled (values are percent-encoded).
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version, std::string_view bundle_type);

// The processor architecture this executable was built for ("x86_64", "aarch64", ...).
std::string_view arch();

// Reads a feed answer's body. Fails with the reader's text or
// "{field}: {what is wrong}".
Result<Release> parse_feed(std::string_view body);

// Whether `candidate` is newer than `running`: both read as
// major.minor.patch (anything after a "-" or "+" is not compared). Fails with
// "unreadable version {}" for a text that is not of that form.
Result<bool> is_newer(std::string_view candidate, std::string_view running);

// Asks the feed. Returns nothing for "no update" (204, or a version not newer
// than `current_version`: no update can take the launcher back), except a
// release of the running version when `unfinished` names that version: its
// installation is then still to be finished. Errors: the transfer's text, "HTTP {status} {reason}",
// or the feed reader's text.
Result<std::optional<Release>> check(const Settings& settings, std::string_view current_version,
                                     std::string_view bundle_type, const UnfinishedVersion& unfinished = {});

// Downloads the package of a release and returns its bytes once their
// signature verifies against `pubkey` (base64 of the key file). Refuses more bytes than the feed declared
// (reading stops there) and fewer. Errors: the transfer's text,
// "HTTP {status} {reason}", "package is larger than the {} bytes the feed
// declares", "package has {} bytes, the feed declares {}", "signature: {}",
// "public key: {}", "signature does not match ({verifier text})".
Result<std::string> download(const Release& release, std::string_view pubkey);

// The verified package of an update, downloaded the first time it is asked
// for (later calls reuse the bytes). Refuses an update that is not newer than
// the version the check ran with, unless it finishes an installation. Errors:
// download's, "unreadable version {}", "{} is not newer than the running {}".
Result<std::string> fetch(Update& u);

// The update `rid` as kept for `window`. Errors: "resource id {} is invalid"
// (no update under that number, or one made for another window).
Result<std::shared_ptr<Update>> lookup(framework::Resources& resources, std::uint32_t rid,
                                       std::string_view window);

enum class Target { deb, rpm, appimage };

// What an installation touches besides the package.
struct InstallEnv {
  // The AppImage file to replace (the APPIMAGE variable of the process).
  std::optional<std::filesystem::path> appimage;
  // Parent of the private folder that holds the package for pkexec.
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
};

// The environment of this process.
InstallEnv process_install_env();

// The root script pkexec runs for a deb or rpm package at `package` whose
// SHA-256 is `sha256_hex`: it copies the package into a folder of root's own,
// installs the copy only when its digest still matches and it is a newer
// tanvo-launcher than the installed one (the guard service's rules; exit 3
// with the reason otherwise), with apt-get, else dpkg; dnf, else zypper, else
// rpm; and removes the copy.
std::string root_script(Target target, const std::filesystem::path& package, std::string_view sha256_hex);

// Installs verified package bytes. deb/rpm: "pkexec /bin/sh -c {root_script}"
// (the administrator password prompt); an AppImage: the file is replaced
// through a ".part" file beside it, keeping its mode. Errors: "pkexec: {}",
// "the administrator password prompt was cancelled", "installation failed
// ({status}): {stderr}", "APPIMAGE is not set", "APPIMAGE {} is not a
// regular file", "{path}: {system error}".
Result<void> install(Target target, std::string_view bytes, const InstallEnv& env);

// The install target of a bundle type; fails with "updates are installed only
// for deb, rpm and AppImage installs" for any other.
Result<Target> target_of(framework::bundle_type::BundleType type);

// The plugin "updater".
std::unique_ptr<framework::Plugin> make(Settings settings);

}  // namespace framework::updater

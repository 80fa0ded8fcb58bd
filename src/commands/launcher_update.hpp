// The launcher's self-update for deb and rpm installs: the package the
// updater checked is handed to the network guard service, which installs it
// without a password prompt; when the service cannot, the updater's own
// installation asks for the administrator password.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/plugins/updater.hpp"
#include "netguard_linux_client.hpp"
#include "package_update.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"

namespace launcher_update {

// How long a silent installation may take to show its version.
inline constexpr std::chrono::seconds install_bound{300};

// What the update touches besides the App; the defaults are the real ones.
struct Env {
  std::string guard_socket{netguard_linux_client::socket_path};
  std::chrono::seconds bound = install_bound;
  framework::updater::InstallEnv install = framework::updater::process_install_env();
};

// The update file's name for a kind: "tanvo-launcher-update.deb" or ".rpm".
std::string file_name(package_update::PackageKind kind);

// The command `install_package_update` for the update `rid` of `window`.
// Returns the update's version text, at once when the package manager already
// has that version (or a newer one) fully installed: the page's restart then
// starts it. Errors: "not a deb or rpm install", "update: {}", "update task:
// {}", and those of `install`. Reads `app` when called; the task never does.
async::Task<Result<framework::Json>> install_package_update(framework::App& app, std::string window,
                                                            std::uint32_t rid, Env env = {});

// Downloads the package, has it installed (silently by the service, else with
// the password prompt) and, after a silent start, waits for its version.
// Returns the update's version text. Errors: "update download: {}",
// "cache dir: {}", "update file: {}", "update refused: {}", "update install:
// {}", "update task: {}", "update to {} failed: {}", "update to {} did not
// finish within {} s".
async::Task<Result<std::string>> install(std::shared_ptr<framework::updater::Update> update,
                                         package_update::PackageKind kind, std::filesystem::path app_cache,
                                         Env env);

// The blocking step: writes the package to `file` inside `dir`, hands it to
// the service and removes it again; falls back to the password prompt only
// when the service cannot be reached. True for a silent start, false once the
// fallback has installed the package. Errors: "cache dir: {}", "update file:
// {}", "update refused: {service's reason}", "update install: {}".
Result<bool> install_blocking(const std::filesystem::path& dir, const std::filesystem::path& file,
                              const std::string& bytes, const framework::updater::Update& update,
                              package_update::PackageKind kind, const Env& env);

// Polls the package database once a second until it has `version` (as three
// numbers) fully installed. Errors: "update task: {}", "update to {} failed:
// {what the database has}" once the service's installer has ended without it,
// "update to {} did not finish within {} s" once `bound` has passed.
async::Task<Result<void>> wait_installed(package_update::PackageKind kind, std::string version,
                                         std::chrono::seconds bound = install_bound);

// What the package database has of the launcher; nothing when the query fails.
std::optional<package_update::InstalledState> query_installed_state(package_update::PackageKind kind);

// The version of the launcher's deb or rpm that the package database holds
// without having finished installing it; nothing for a complete installation,
// another bundle type, or a failed query. The updater offers that version again.
std::optional<std::string> unfinished_version(framework::bundle_type::BundleType type);

}  // namespace launcher_update

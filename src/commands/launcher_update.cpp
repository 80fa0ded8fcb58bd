#include "commands/launcher_update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/logger.hpp"
#include "platform/spawn.hpp"

namespace fs = std::filesystem;
using package_update::PackageKind;

namespace launcher_update {
namespace {

constexpr std::string_view kTarget = "launcher_lib::commands::launcher_update::linux";

// A value that is not a Result, so that run_blocking keeps the task's own
// failure ("update task: ") apart from the step's error text.
struct StepOutcome {
  Result<bool> silent;
};
struct QueryOutcome {
  bool running = false;
  std::optional<package_update::InstalledState> state;
};

// The service installs through this transient unit; while it is active the
// package may still be between unpacking and configuring.
bool installer_running() {
  spawn::Options o;
  o.argv = {"systemctl", "is-active", "--quiet", "tanvo-launcher-update.service"};
  o.search_path = true;
  auto out = spawn::run_capture(o);
  return out && out->status.success();
}

std::string describe(const std::optional<package_update::InstalledState>& state) {
  if (!state) return "tanvo-launcher is not installed";
  return fmt::format("tanvo-launcher {} is {}", state->version, state->state);
}

// The installed version when the package database has `version`, or a newer
// one, fully installed; nothing otherwise (also when it cannot be asked).
std::optional<std::string> installed_already(PackageKind kind, const std::string& version) {
  auto state = query_installed_state(kind);
  if (!state || !state->complete) return std::nullopt;
  auto installed = package_update::parse_version(state->version);
  auto wanted = package_update::parse_version(version);
  if (!installed || !wanted || *installed < *wanted) return std::nullopt;
  return state->version;
}

framework::updater::Target target_of(PackageKind kind) {
  return kind == PackageKind::deb ? framework::updater::Target::deb : framework::updater::Target::rpm;
}

Result<void> write_update_file(const fs::path& file, const std::string& bytes) {
  // Replaces an older file; a link left in its place is removed, never followed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return err("{}", errno_text(errno));
  if (file_io::WriteFailure why; !file_io::write_replace(file, bytes, {}, &why))
    return err("{}", errno_text(why.error));
  return ok_result();
}

}  // namespace

std::string file_name(PackageKind kind) {
  return fmt::format("tanvo-launcher-update.{}", package_update::kind_text(kind));
}

namespace {

// What the command needs of the application, taken when the call comes.
struct UpdateAsk {
  framework::bundle_type::BundleType type;
  Result<std::shared_ptr<framework::updater::Update>> update;
  fs::path app_cache;
};

async::Task<Result<framework::Json>> install_asked(UpdateAsk ask, Env env) {
  using framework::bundle_type::BundleType;
  if (ask.type != BundleType::deb && ask.type != BundleType::rpm) co_return err("not a deb or rpm install");
  PackageKind kind = ask.type == BundleType::deb ? PackageKind::deb : PackageKind::rpm;
  auto& update = ask.update;
  if (!update) co_return err("update: {}", update.error());
  // Installed another way meanwhile (another user's launcher, the
  // administrator): the service would refuse it as not newer, and all that is
  // left to do is the page's restart, which starts it.
  auto look = [kind, wanted = (*update)->release.version] { return installed_already(kind, wanted); };
  auto already = co_await async::run_blocking(std::move(look));
  if (!already) co_return err("update task: {}", already.error());
  if (*already) {
    logger::info(kTarget, "update to {}: tanvo-launcher {} is installed already", (*update)->release.version,
                 **already);
    co_return framework::Json((*update)->release.version);
  }
  auto version = co_await install(std::move(update).value(), kind, std::move(ask.app_cache), std::move(env));
  if (!version) co_return err(std::move(version).error());
  co_return framework::Json(std::move(version).value());
}

}  // namespace

// Reads the application here, not inside the task: the installation may go on
// after the application has ended (a quit while the package downloads).
async::Task<Result<framework::Json>> install_package_update(framework::App& app, std::string window,
                                                            std::uint32_t rid, Env env) {
  UpdateAsk ask{app.bundle_type(), framework::updater::lookup(app.resources(), rid, window),
                app.paths().cache};
  return install_asked(std::move(ask), std::move(env));
}

async::Task<Result<std::string>> install(std::shared_ptr<framework::updater::Update> update, PackageKind kind,
                                         fs::path app_cache, Env env) {
  const std::string& version = update->release.version;
  auto fetch = [update] { return framework::updater::fetch(*update); };
  auto bytes = co_await async::run_blocking(std::move(fetch));
  if (!bytes) co_return err("update download: {}", bytes.error());

  if (app_cache.empty()) co_return err("cache dir: the app cache folder is unknown");
  fs::path dir = app_cache / "update";
  fs::path file = dir / file_name(kind);

  auto shared_env = std::make_shared<const Env>(std::move(env));
  auto step = [dir, file, bytes = std::move(bytes).value(), update, kind, shared_env]() {
    return StepOutcome{install_blocking(dir, file, bytes, *update, kind, *shared_env)};
  };
  auto ran = co_await async::run_blocking(std::move(step));
  if (!ran) co_return err("update task: {}", ran.error());
  auto silent = std::move(ran).value().silent;
  if (!silent) co_return err(std::move(silent).error());
  if (*silent) {
    auto waited = co_await wait_installed(kind, version, shared_env->bound);
    if (!waited) co_return err(std::move(waited).error());
  }
  co_return version;
}

Result<bool> install_blocking(const fs::path& dir, const fs::path& file, const std::string& bytes,
                              const framework::updater::Update& update, PackageKind kind, const Env& env) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("cache dir: {}", ec.message());
  if (auto w = write_update_file(file, bytes); !w) return err("update file: {}", w.error());
  // Only a service that cannot be reached (not set up, not running, an older
  // version) sends the update to the password prompt. Once asked, its answer
  // stands: a refusal must not become an installation with the password.
  using Outcome = netguard_linux_client::UpdateHandOff::Outcome;
  auto handed =
      netguard_linux_client::install_update_at(env.guard_socket, file, update.release.signature, kind);
  // The service works from its own copy; the fallback from the bytes in memory.
  ::unlink(file.c_str());
  switch (handed.outcome) {
    case Outcome::started:
      logger::info(kTarget, "silent update to {} started", handed.text);
      return true;
    case Outcome::refused:
      logger::warn(kTarget, "silent update refused ({})", handed.text);
      return err("update refused: {}", handed.text);
    case Outcome::failed:
      return err("update install: {}", handed.text);
    case Outcome::unreachable:
      break;
  }
  logger::warn(kTarget, "silent update unavailable ({}), installing with password prompt", handed.text);
  if (auto r = framework::updater::install(target_of(kind), bytes, env.install); !r) {
    return err("update install: {}", r.error());
  }
  return false;
}

async::Task<Result<void>> wait_installed(PackageKind kind, std::string version, std::chrono::seconds bound) {
  auto started = std::chrono::steady_clock::now();
  auto wanted = package_update::parse_version(version);
  for (;;) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (elapsed >= bound) co_return err("update to {} did not finish within {} s", version, bound.count());
    auto query = [kind] {
      // Asked before the database: when the installer had ended already, what
      // the database says next is its final word.
      QueryOutcome q;
      q.running = installer_running();
      q.state = query_installed_state(kind);
      return q;
    };
    auto out = co_await async::run_blocking(std::move(query));
    if (!out) co_return err("update task: {}", out.error());
    // Success only once the package manager has the new version fully
    // installed; an unpacked or half-configured one is not the update.
    const auto& state = out->state;
    auto installed = state ? package_update::parse_version(state->version) : std::nullopt;
    if (state && state->complete && installed && wanted && *installed == *wanted) co_return ok_result();
    if (!out->running) co_return err("update to {} failed: {}", version, describe(state));
    co_await async::sleep_for(std::chrono::seconds(1));
  }
}

std::optional<package_update::InstalledState> query_installed_state(PackageKind kind) {
  auto out = package_update::run(package_update::installed_state_command(kind));
  if (!out) return std::nullopt;
  return package_update::parse_installed_state(kind, *out);
}

std::optional<std::string> unfinished_version(framework::bundle_type::BundleType type) {
  using framework::bundle_type::BundleType;
  if (type != BundleType::deb && type != BundleType::rpm) return std::nullopt;
  auto state = query_installed_state(type == BundleType::deb ? PackageKind::deb : PackageKind::rpm);
  if (!state || state->complete) return std::nullopt;
  return state->version;
}

}  // namespace launcher_update

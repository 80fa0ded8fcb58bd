#include "commands/launcher_update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/logger.hpp"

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
  std::string output;
};

updater::Target target_of(PackageKind kind) {
  return kind == PackageKind::deb ? updater::Target::deb : updater::Target::rpm;
}

Result<void> write_update_file(const fs::path& file, const std::string& bytes) {
  // Replaces an older file; a link left in its place is removed, never followed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return err("{}", std::strerror(errno));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err("{}", std::strerror(errno));
  std::string_view rest = bytes;
  int failed = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !failed) failed = errno;
  if (failed) {
    ::unlink(file.c_str());
    return err("{}", std::strerror(failed));
  }
  return ok_result();
}

}  // namespace

std::string file_name(PackageKind kind) {
  return fmt::format("tanvo-launcher-update.{}", package_update::kind_text(kind));
}

async::Task<Result<framework::Json>> install_package_update(framework::App& app, std::string window,
                                                            std::uint32_t rid, Env env) {
  using framework::bundle_type::BundleType;
  auto type = app.bundle_type();
  if (type != BundleType::deb && type != BundleType::rpm) co_return err("not a deb or rpm install");
  PackageKind kind = type == BundleType::deb ? PackageKind::deb : PackageKind::rpm;
  auto update = updater::lookup(app.resources(), rid, window);
  if (!update) co_return err("update: {}", update.error());
  auto version = co_await install(std::move(update).value(), kind, app.paths().cache, std::move(env));
  if (!version) co_return err(std::move(version).error());
  co_return framework::Json(std::move(version).value());
}

async::Task<Result<std::string>> install(std::shared_ptr<updater::Update> update, PackageKind kind,
                                         fs::path app_cache, Env env) {
  auto fetch = [update] { return updater::fetch(*update); };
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
  const std::string& version = update->release.version;
  if (*silent) {
    auto waited = co_await wait_installed(kind, version, shared_env->bound);
    if (!waited) co_return err(std::move(waited).error());
  }
  co_return version;
}

Result<bool> install_blocking(const fs::path& dir, const fs::path& file, const std::string& bytes,
                              const updater::Update& update, PackageKind kind, const Env& env) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("cache dir: {}", ec.message());
  if (auto w = write_update_file(file, bytes); !w) return err("update file: {}", w.error());
  auto answer =
      netguard_linux_client::install_update_at(env.guard_socket, file, update.release.signature, kind);
  // The service works from its own copy; the fallback from the bytes in memory.
  ::unlink(file.c_str());
  if (answer) {
    logger::info(kTarget, "silent update to {} started", *answer);
    return true;
  }
  logger::warn(kTarget, "silent update unavailable ({}), installing with password prompt", answer.error());
  if (auto r = updater::install(target_of(kind), bytes, env.install); !r) {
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
    auto query = [kind] { return QueryOutcome{query_installed(kind)}; };
    auto out = co_await async::run_blocking(std::move(query));
    if (!out) co_return err("update task: {}", out.error());
    auto installed = package_update::parse_version(out->output);
    if (installed && wanted && *installed == *wanted) co_return ok_result();
    co_await async::sleep_for(std::chrono::seconds(1));
  }
}

std::string query_installed(PackageKind kind) {
  auto out = package_update::run(package_update::installed_version_command(kind));
  return out ? std::move(out).value() : std::string();
}

}  // namespace launcher_update

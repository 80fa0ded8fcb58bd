#include "commands/remove_data.hpp"

#include "commands/download.hpp"
#include "framework/plugins/store.hpp"
#include "netguard_linux_client.hpp"
#include "platform/logger.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace remove_data {
namespace {

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Result<std::vector<std::string>> remove_local_data(const Env& env) {
  const Folders& f = env.folders;
  std::vector<std::string> failures;

  // An installation still writing would put files back after the answer.
  for (const auto& id : download::cancel_all_and_wait(env.install_wait))
    failures.push_back(fmt::format("{}: installation still running", id));

  auto records = TRY(install::list_manifests(f.local_data));
  for (const auto& r : records) {
    // Installations were given their time above.
    auto u =
        install::uninstall_tool(f.local_data, r.tool_id, env.release_guard, std::chrono::milliseconds(0));
    if (!u) failures.push_back(fmt::format("{}: {}", r.tool_id, u.error()));
  }
  // Trees a crashed installation left half assembled, also in install folders of the user's choice.
  install::sweep_staging(install::manifests_dir(f.local_data));
  if (env.close_store) {
    for (std::string_view name : {"auth.json", "device.json", "settings.json"}) env.close_store(name);
  }

  const std::vector<fs::path> dirs = {f.local_data / "manifests", f.local_data / "cache",
                                      f.local_data / "tools"};
  std::vector<fs::path> files = {f.data / "auth.json",
                                 f.data / "device.json",
                                 f.data / "settings.json",
                                 f.config / "launcher.db",
                                 f.config / "launcher.db-wal",
                                 f.config / "launcher.db-shm",
                                 f.local_data / "age-signal.json",
                                 f.local_data / "age-signal-log.jsonl"};
  std::error_code ec;
  for (fs::directory_iterator it(f.log, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::is_regular_file(it->path(), sec)) files.push_back(it->path());
  }

  for (const auto& d : dirs) {
    if (!exists_following(d)) continue;
    std::error_code rec;
    fs::remove_all(d, rec);
    if (rec) failures.push_back(fmt::format("{}: {}", utf8::lossy(d.string()), rec.message()));
  }
  for (const auto& p : files) {
    if (!exists_following(p)) continue;
    std::error_code rec;
    fs::remove(p, rec);
    if (rec) failures.push_back(fmt::format("{}: {}", utf8::lossy(p.string()), rec.message()));
  }

  if (!failures.empty()) {
    std::string joined;
    for (const auto& e : failures) joined += (joined.empty() ? "" : "; ") + e;
    logger::warn("launcher_lib::commands::remove_data", "remove_local_data: {} Pfade nicht entfernt: {}",
                 failures.size(), joined);
  }
  return failures;
}

Env env_of(framework::App& app) {
  Env env;
  const auto& p = app.paths();
  env.folders = {p.data, p.config, p.local_data, p.log};
  // The removal waits for installations first and may end after the
  // application has: the store registry is reached through the gate.
  env.close_store = [events = app.emitter()](std::string_view name) {
    events.with_app([name](framework::App& a) {
      if (auto* reg = framework::store::registry_of(a)) reg->close(name);
    });
  };
  env.release_guard = [](const fs::path& dir) { netguard_linux_client::unprotect(dir); };
  return env;
}

}  // namespace remove_data

// Command remove_local_data: resets the launcher on this computer. Every
// installed tool is uninstalled, the store files are closed, and the records,
// cache, default tools folder, store files, database, age-signal files and log
// files are deleted. It reports what it could not remove instead of failing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install.hpp"
#include "framework/app.hpp"
#include "platform/result.hpp"

namespace remove_data {

struct Folders {
  std::filesystem::path data, config, local_data, log;
};

struct Env {
  Folders folders;
  // Closes the store loaded under a file name, when there is one.
  std::function<void(std::string_view name)> close_store;
  install::ReleaseGuard release_guard;
  // How long running installations are waited for after they were cancelled.
  std::chrono::milliseconds install_wait{5000};
};

// The failure texts ("{path}: {error}", "{tool}: {error}"), in order; fails
// only when the records cannot be listed.
Result<std::vector<std::string>> remove_local_data(const Env& env);

// The folders, stores and guard of the running launcher.
Env env_of(framework::App& app);

}  // namespace remove_data

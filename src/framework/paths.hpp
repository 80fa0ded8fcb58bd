// The application's folders, from the XDG variables and the identifier.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace framework::paths {

struct Paths {
  std::filesystem::path data;        // $XDG_DATA_HOME/<id>   (~/.local/share/<id>)
  std::filesystem::path local_data;  // the same folder on Linux
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<id> (~/.config/<id>)
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<id>  (~/.cache/<id>)
  std::filesystem::path log;         // <data>/logs
};

// Looks up one environment variable (absent: nullopt).
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Env process_env();

// Resolves the folders; creates nothing. An XDG variable that is empty or not
// absolute is ignored (as the XDG rules say). Fails when HOME is needed and
// is unset or not absolute ("home folder: HOME is not set"), or when the
// identifier is empty or would leave its parent ("identifier: ...").
Result<Paths> resolve(std::string_view identifier, const Env& env);

}  // namespace framework::paths

#include "framework/paths.hpp"

#include <cstdlib>

namespace framework::paths {
namespace fs = std::filesystem;

namespace {

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback.
Result<fs::path> base(const Env& env, std::string_view var, std::string_view fallback) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return err("home folder: HOME is not set");
  return fs::path(*home) / fallback;
}

}  // namespace

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<Paths> resolve(std::string_view identifier, const Env& env) {
  // The identifier becomes one folder name; it must not climb out of or nest inside the base.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos || identifier.find('\0') != std::string_view::npos) {
    return err("identifier: {:?} is not a folder name", identifier);
  }
  Paths p;
  p.data = TRY(base(env, "XDG_DATA_HOME", ".local/share")) / identifier;
  p.local_data = p.data;
  p.config = TRY(base(env, "XDG_CONFIG_HOME", ".config")) / identifier;
  p.cache = TRY(base(env, "XDG_CACHE_HOME", ".cache")) / identifier;
  p.log = p.data / "logs";
  return p;
}

}  // namespace framework::paths

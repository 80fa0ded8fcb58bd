/*
 * Prepares the data folder, then loads and saves each store in turn, stopping at the first step
 * that fails. The folder comes first, so that no file is saved before its mode is set. The
 * registry gets the JSON callbacks with each store, and the app overload only looks the registry
 * up.
 */
#include "protected_stores.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/errno_text.hpp"

namespace fs = std::filesystem;

namespace protected_stores {
namespace {

// mkdir -p where the last folder is made with 0700 itself, so it never exists
// with wider bits; the parents get the usual bits.
Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return err("create {}: {}", dir.parent_path().string(), ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("create {}: {}", dir.string(), errno_text(errno));
  }
  struct stat st {};
  // An existing path passes the mkdir step whatever it is, so its type is checked here; stat
  // follows a symbolic link to its target.
  if (::stat(dir.c_str(), &st) != 0) return err("stat {}: {}", dir.string(), errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return err("create {}: {}", dir.string(), errno_text(ENOTDIR));
  // mkdir leaves the mode of an existing folder alone, so it is set here.
  if (::chmod(dir.c_str(), 0700) != 0) return err("chmod {}: {}", dir.string(), errno_text(errno));
  return ok_result();
}

}  // namespace

Result<std::string> serialize(const framework::store::Json& map) {
  std::string out;
  out.reserve(128);
  try {
    out = map.dump();
  } catch (const std::exception& e) {
    // Turns an exception into an error result, so that it does not escape into the callback's
    // caller.
    return err("{}", e.what());
  }
  return out;
}

Result<framework::store::Json> deserialize(std::string_view bytes) {
  return framework::store::parse_object(bytes);
}

Result<void> open(framework::store::Registry& registry) {
  TRY(make_private_dir(registry.data_dir()));
  for (std::string_view name : kFiles) {
    auto s = TRY(registry.load(name, framework::store::Format{serialize, deserialize}));
    TRY(s->save());
  }
  return ok_result();
}

Result<void> open(framework::App& app) {
  framework::store::Registry* registry = framework::store::registry_of(app);
  if (!registry) return err("the store plugin is not registered");
  return open(*registry);
}

}  // namespace protected_stores

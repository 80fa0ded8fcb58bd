// JSON key-value store files. A store is one file holding one JSON object; the
// registry keeps every open store by its resolved path, so a later load of the
// same file gets the same store, with the callbacks it was registered with.
// A change schedules a save 100 ms later; saves write a temporary file beside
// the store (mode 0600) and rename it over the old one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "platform/result.hpp"

namespace framework::store {

using Json = nlohmann::ordered_json;

// How a store turns its map (a JSON object) into file bytes and back.
struct Format {
  std::function<Result<std::string>(const Json& map)> serialize;
  std::function<Result<Json>(std::string_view bytes)> deserialize;
};

// The plugin's own format: indented JSON (two blanks), one object.
Format default_format();

// Decodes one JSON object that may stand between JSON white space; anything
// else after it, an empty input or a value that is not an object is an error.
Result<Json> parse_object(std::string_view bytes);

class Registry;

class Store {
 public:
  Store(std::filesystem::path path, Format format, Json defaults, Registry* owner);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The value under `key`, or nullopt when absent.
  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  // True when the key was there.
  bool remove(const std::string& key);
  bool has(const std::string& key) const;
  std::vector<std::string> keys() const;
  std::vector<Json> values() const;
  std::vector<std::pair<std::string, Json>> entries() const;
  std::size_t length() const;
  void clear();
  // Back to the defaults given at load.
  void reset();
  // Re-reads the file; a missing file gives the defaults. A broken file is an
  // error and leaves the store as it was.
  Result<void> reload();
  // Writes the file now (temp file + rename, mode 0600); a closed store is not written.
  Result<void> save();
  // Whether an automatic save is waiting.
  bool save_pending() const;

 private:
  friend class Registry;
  void changed();               // schedules the automatic save
  Result<void> write_locked();  // with mu_ held
  Result<void> load_initial();  // first read at registration

  const std::filesystem::path path_;
  const Format format_;
  const Json defaults_;
  Registry* const owner_;
  mutable std::mutex mu_;
  Json map_ = Json::object();
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

class Registry {
 public:
  // `data_dir` is where relative store paths resolve (the app data folder).
  explicit Registry(std::filesystem::path data_dir,
                    std::chrono::milliseconds auto_save_delay = std::chrono::milliseconds(100));
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The absolute path of a store named `name`; refuses absolute names, empty
  // names and ".." parts, which would let a page write anywhere.
  Result<std::filesystem::path> resolve(std::string_view name) const;

  // Opens the store at `name` or returns the one already registered under its
  // resolved path (whatever format or defaults this call brings). A file that
  // cannot be read or decoded is renamed beside itself (".unreadable-<UTC time>")
  // and the store starts from the defaults; when even that rename fails, the
  // load fails and nothing is changed.
  Result<std::shared_ptr<Store>> load(std::string_view name, std::optional<Format> format = std::nullopt,
                                      Json defaults = Json::object());
  // The registered store with this file name (resolved like `load`), if any.
  std::shared_ptr<Store> find(std::string_view name) const;
  // The registered store at a resolved path, if any.
  std::shared_ptr<Store> find_path(const std::filesystem::path& path) const;
  // Closes a store: cancels its pending save, waits for a save in progress and
  // forgets it. True when one was registered.
  bool close(std::string_view name);

  // Runs `job` on the registry's own thread after every job posted before it:
  // the page's store commands and the launcher's own set-up of its stores run
  // there in the order they came, and their file work never holds the GUI
  // thread. An exception of a job is logged. Jobs still waiting when the
  // registry goes are dropped.
  void post(std::function<void()> job);

 private:
  friend class Store;
  void schedule(Store* s);
  bool close_path(const std::filesystem::path& path);
  void run();

  const std::filesystem::path data_dir_;
  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
  bool stop_ = false;
  bool wake_ = false;
  std::deque<std::function<void()>> jobs_;
  std::thread worker_;
};

// The page's side: commands over a registry, with stores handed out as
// resources. `load` {path, options?: {defaults?}} gives a rid, the same one
// for a path that is already open; get {rid, key} gives [value, present];
// set, delete, has, keys, values, entries, length, clear, reset, reload,
// save; get_store {path} gives the rid of an open store or null.
Result<Json> command(Registry& registry, framework::Resources& resources, std::string_view cmd,
                     const Json& args);

// The plugin "store"; stores resolve in the app data folder.
std::unique_ptr<framework::Plugin> make();

// The registry of the store plugin registered in `app`; nullptr when there is none.
Registry* registry_of(framework::App& app);

}  // namespace framework::store

/*
 * Keeps JSON maps in memory, backs each with one file, and serves them to the page by numeric id.
 * A change gives its store a due time and wakes the registry's worker thread, which writes the
 * file when that time comes; the page's commands run as jobs on the same thread. The registry's
 * lock guards the table of stores, the jobs and the flags, while each store's own lock guards its
 * map and due time. The two locks are never held together, so a changing thread and the worker
 * cannot deadlock.
 */
#include "framework/plugins/store.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "framework/args.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/logger.hpp"
#include "platform/unique_fd.hpp"

namespace fs = std::filesystem;

namespace framework::store {
namespace {

constexpr std::string_view kTarget = "framework::store";

// A store is a page's small key-value map (a session, the settings); a larger
// file was not written by a store and is treated as unreadable.
constexpr std::uint64_t kStoreFileLimit = 16ull << 20;

// A store file's bytes; nullopt when there is none. A FIFO, device or folder in
// its place, or a file past the limit, is an error (never waited on, never read).
Result<std::optional<std::string>> read_whole(const fs::path& p) {
  file_io::ReadFailure why = file_io::ReadFailure::io;
  auto bytes = file_io::read(p, kStoreFileLimit, &why);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  // A missing file is a success with an empty optional, so callers can tell a first run from a
  // file that cannot be read.
  if (why == file_io::ReadFailure::missing) return std::optional<std::string>{};
  return Err{std::move(bytes).error()};
}

// "20261231T101500Z": the moment a broken file was put aside.
std::string utc_stamp() {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
}

// Renames a file that could not be read beside itself so that the empty store
// replacing it does not destroy what a passing error kept us from reading.
Result<fs::path> keep_aside(const fs::path& p) {
  fs::path base = p;
  base += ".unreadable-" + utc_stamp();
  fs::path aside = base;
  // rename would silently replace a file already there, so a free name is looked for first. Each
  // try starts again from base: a second broken file within one second gets "-1", the next "-2",
  // not "-1-2".
  for (int i = 1; ::access(aside.c_str(), F_OK) == 0; ++i) {
    aside = base;
    aside += "-" + std::to_string(i);
  }
  if (::rename(p.c_str(), aside.c_str()) != 0)
    return err("rename {} to {}: {}", p.string(), aside.string(), errno_text(errno));
  ::chmod(aside.c_str(), 0600);
  return aside;
}

}  // namespace

Result<Json> parse_object(std::string_view bytes) {
  Json j;
  try {
    j = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return err("{}", e.what());
  }
  if (!j.is_object()) return err("expected a JSON object, found {}", j.type_name());
  return j;
}

Format default_format() {
  return Format{
      [](const Json& map) -> Result<std::string> {
        // dump throws on a string that is not valid UTF-8; as an error value it stops the save
        // before the file is touched.
        try {
          return map.dump(2);
        } catch (const std::exception& e) {
          return err("{}", e.what());
        }
      },
      [](std::string_view bytes) { return parse_object(bytes); },
  };
}

// ---- Store ------------------------------------------------------------------

Store::Store(fs::path path, Format format, Json defaults, Registry* owner)
    : path_(std::move(path)), format_(std::move(format)), defaults_(std::move(defaults)), owner_(owner) {
  // load_initial later lays the file's keys over this copy, so a default lasts only where the file
  // lacks the key.
  map_ = defaults_;
}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return *it;
}

// The inner block releases the lock before changed(), which takes the same non-recursive mutex.
// Setting an equal value still schedules a save.
void Store::set(const std::string& key, Json value) {
  {
    std::lock_guard lk(mu_);
    map_[key] = std::move(value);
  }
  changed();
}

bool Store::remove(const std::string& key) {
  bool had;
  {
    std::lock_guard lk(mu_);
    had = map_.erase(key) > 0;
  }
  if (had) changed();
  return had;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lk(mu_);
  return map_.contains(key);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  // ordered_json iterates in insertion order, so keys, values and entries match by position while
  // the map is unchanged.
  for (auto it = map_.begin(); it != map_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<Json> Store::values() const {
  std::lock_guard lk(mu_);
  std::vector<Json> out;
  for (auto it = map_.begin(); it != map_.end(); ++it) out.push_back(it.value());
  return out;
}

std::vector<std::pair<std::string, Json>> Store::entries() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, Json>> out;
  for (auto it = map_.begin(); it != map_.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

void Store::clear() {
  {
    std::lock_guard lk(mu_);
    // Leaves out the defaults too, but a later reload lays the file's keys over them, so cleared
    // default keys come back then.
    map_ = Json::object();
  }
  changed();
}

void Store::reset() {
  {
    std::lock_guard lk(mu_);
    map_ = defaults_;
  }
  changed();
}

Result<void> Store::reload() {
  auto bytes = TRY(read_whole(path_));
  // The merge is built aside and swapped in when complete. Defaults {"a":1,"b":2} and a file
  // {"b":3,"c":4} give {"a":1,"b":3,"c":4}. Unsaved changes are lost, while a due time already set
  // stays and writes the new map.
  Json next = defaults_;
  if (bytes) {
    auto parsed = format_.deserialize(*bytes);
    if (!parsed) return err("read {}: {}", path_.string(), parsed.error());
    for (auto it = parsed->begin(); it != parsed->end(); ++it) next[it.key()] = it.value();
  }
  std::lock_guard lk(mu_);
  map_ = std::move(next);
  return ok_result();
}

Result<void> Store::save() {
  std::lock_guard lk(mu_);
  if (closed_) return err("store {} is closed", path_.string());
  // This write covers what the automatic save was waiting for. The time is cleared before the
  // outcome is known, so a failed write is not repeated until the next change or save.
  due_.reset();
  return write_locked();
}

bool Store::save_pending() const {
  std::lock_guard lk(mu_);
  return due_.has_value();
}

// Holding mu_ through serialising and writing keeps two saves of one store from overlapping. A
// failed serialisation returns before the old file is replaced.
Result<void> Store::write_locked() {
  auto bytes = format_.serialize(map_);
  if (!bytes) return err("serialize {}: {}", path_.string(), bytes.error());
  return file_io::write_replace(path_, *bytes);
}

void Store::changed() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // The first unsaved change sets the time; later ones ride along, so a
    // stream of changes cannot keep pushing the save away.
    if (due_) return;
    // With the default delay, changes at 0 and 60 ms are both written at about 100 ms. The time is
    // set before schedule() wakes the worker, so the scan that follows finds it.
    due_ = std::chrono::steady_clock::now() + owner_->delay_;
  }
  // Called without mu_, since schedule() takes the registry's lock. owner_ is a bare pointer: a
  // store must not be changed once its registry is gone.
  owner_->schedule(this);
}

// Runs inside Registry::load before the store is in the table, so no other thread can reach it and
// mu_ is not taken.
Result<void> Store::load_initial() {
  auto bytes = read_whole(path_);
  std::string reason;
  if (!bytes) {
    reason = bytes.error();
  } else if (*bytes) {
    auto parsed = format_.deserialize(**bytes);
    if (parsed) {
      for (auto it = parsed->begin(); it != parsed->end(); ++it) map_[it.key()] = it.value();
      return ok_result();
    }
    reason = parsed.error();
  } else {
    return ok_result();  // no file yet: first run
  }
  // Unreadable and undecodable files both end here, with map_ still holding just the defaults. If
  // the file cannot be moved away the load fails, because a store registered now would overwrite
  // it at its first save.
  auto aside = keep_aside(path_);
  if (!aside) return err("{} ({}); {}", path_.string(), reason, aside.error());
  logger::warn(kTarget, "store {} could not be read ({}); kept as {}", path_.string(), reason,
               aside->string());
  return ok_result();
}

// ---- Registry ---------------------------------------------------------------

Registry::Registry(fs::path data_dir, std::chrono::milliseconds auto_save_delay)
    : data_dir_(std::move(data_dir)), delay_(auto_save_delay) {
  worker_ = std::thread([this] { run(); });
}

Registry::~Registry() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a running job or save to end, so a job must not destroy its own registry.
  worker_.join();
  // A change made just before the end still reaches the disk.
  for (auto& [p, s] : stores_) {
    std::lock_guard sl(s->mu_);
    if (!s->closed_ && s->due_) {
      s->due_.reset();
      auto r = s->write_locked();
      if (!r) logger::warn(kTarget, "save {}: {}", p.string(), r.error());
    }
  }
}

Result<fs::path> Registry::resolve(std::string_view name) const {
  if (name.empty()) return err("store path is empty");
  fs::path p{std::string(name)};
  if (p.is_absolute()) return err("store path {} must be relative to the app data folder", name);
  // Parts are compared whole: "a..b" passes, "a/../b" does not. Normalising then turns
  // "./auth.json" and "auth.json" into the same key, so they share one store.
  for (const auto& part : p) {
    if (part == "..") return err("store path {} must not contain ..", name);
  }
  return (data_dir_ / p).lexically_normal();
}

Result<std::shared_ptr<Store>> Registry::load(std::string_view name, std::optional<Format> format,
                                              Json defaults) {
  auto path = TRY(resolve(name));
  if (!defaults.is_object()) return err("store defaults must be a JSON object");
  // Held across the file read, so two threads loading one path cannot both build a store for it. A
  // failed load_initial returns before emplace and leaves nothing registered.
  std::lock_guard lk(mu_);
  if (auto it = stores_.find(path); it != stores_.end()) return it->second;
  auto s = std::make_shared<Store>(path, format ? std::move(*format) : default_format(), std::move(defaults),
                                   this);
  TRY(s->load_initial());
  stores_.emplace(path, s);
  return s;
}

std::shared_ptr<Store> Registry::find(std::string_view name) const {
  auto path = resolve(name);
  return path ? find_path(*path) : nullptr;
}

std::shared_ptr<Store> Registry::find_path(const fs::path& path) const {
  std::lock_guard lk(mu_);
  auto it = stores_.find(path);
  return it == stores_.end() ? nullptr : it->second;
}

bool Registry::close(std::string_view name) {
  auto path = resolve(name);
  return path && close_path(*path);
}

bool Registry::close_path(const fs::path& path) {
  std::shared_ptr<Store> s;
  {
    std::lock_guard lk(mu_);
    auto it = stores_.find(path);
    if (it == stores_.end()) return false;
    s = it->second;
    // Taken out of the table first, so new lookups miss it. The worker may still hold it from a
    // scan, and closed_ makes it skip the store. Changes not yet saved are dropped, not written.
    stores_.erase(it);
  }
  // Taking the store's lock waits for a save that is being written right now.
  std::lock_guard sl(s->mu_);
  s->closed_ = true;
  s->due_.reset();
  return true;
}

void Registry::schedule(Store*) {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so a change that arrives while the worker is busy is still noticed. The
    // worker rescans all open stores and need not know which one changed.
    wake_ = true;
  }
  cv_.notify_all();
}

void Registry::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    wake_ = true;
  }
  cv_.notify_all();
}

// Each round drains the jobs, writes the stores that are due, then sleeps until the earliest
// remaining due time or a wake-up. A job runs unlocked, because it may itself call load or post,
// which take mu_.
void Registry::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    while (!jobs_.empty() && !stop_) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        logger::error(kTarget, "store job failed: {}", exception_text(std::current_exception()));
      }
      job = nullptr;  // what it holds (a responder) goes before the lock is taken again
      lk.lock();
    }
    if (stop_) break;
    // The shared pointers keep a store alive if it is closed during the scan. wake_ is cleared
    // before unlocking: a change made meanwhile sets it again, and the check after the scan then
    // skips the wait.
    std::vector<std::shared_ptr<Store>> open;
    for (auto& [p, s] : stores_) open.push_back(s);
    wake_ = false;
    lk.unlock();
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& s : open) {
      std::lock_guard sl(s->mu_);
      if (s->closed_ || !s->due_) continue;
      if (*s->due_ <= now) {
        s->due_.reset();
        auto r = s->write_locked();
        if (!r) logger::warn(kTarget, "automatic save failed: {}", r.error());
      } else if (!next || *s->due_ < *next) {
        next = s->due_;
      }
    }
    lk.lock();
    if (stop_ || wake_) continue;
    if (next) {
      cv_.wait_until(lk, *next, [&] { return stop_ || wake_; });
    } else {
      cv_.wait(lk, [&] { return stop_ || wake_; });
    }
  }
}

}  // namespace framework::store

// ---- the page's commands ----------------------------------------------------

namespace framework::store {
namespace {

struct StoreResource final : framework::Resources::Resource {
  explicit StoreResource(std::shared_ptr<Store> s) : store(std::move(s)) {}
  std::shared_ptr<Store> store;
};

// One rid per open store path, so loading "auth.json" again gives the rid the
// page already holds.
struct RidTable {
  std::mutex mu;
  std::map<fs::path, std::uint32_t> by_path;
};

// Each table sits behind a unique_ptr, so the returned reference stays valid when the map grows.
RidTable& rid_table(framework::Resources& res) {
  static std::mutex mu;
  static std::map<framework::Resources*, std::unique_ptr<RidTable>> tables;
  std::lock_guard lk(mu);
  auto& t = tables[&res];
  if (!t) t = std::make_unique<RidTable>();
  return *t;
}

Result<std::shared_ptr<Store>> store_arg(Registry& reg, framework::Resources& res, std::string_view cmd,
                                         const framework::Args& a) {
  auto rid = TRY(a.rid());
  // The store objects are compared below, so an old rid is also refused after its store was closed
  // and the same path loaded again.
  auto r = res.get<StoreResource>(rid);
  // A store closed from our side (all local data removed) is gone for the page too.
  if (!r || reg.find_path(r->store->path()) != r->store) {
    return err("{}: store {} is not open", cmd, rid);
  }
  return r->store;
}

// A remembered rid counts only while its resource exists and holds this very store; otherwise a
// fresh one replaces it. t.mu is held through add, so two callers cannot create two rids for one
// store.
std::uint32_t rid_for(framework::Resources& res, const std::shared_ptr<Store>& s) {
  auto& t = rid_table(res);
  std::lock_guard lk(t.mu);
  if (auto it = t.by_path.find(s->path()); it != t.by_path.end()) {
    auto r = res.get<StoreResource>(it->second);
    if (r && r->store == s) return it->second;
  }
  auto rid = res.add(std::make_shared<StoreResource>(s));
  t.by_path[s->path()] = rid;
  return rid;
}

Json list_of(const std::vector<std::string>& v) {
  return Json(v);
}

class Plugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "store"; }
  Result<void> init(framework::App& app) override {
    registry_ = std::make_unique<Registry>(app.paths().data);
    return ok_result();
  }
  void teardown(framework::App&) override { registry_.reset(); }  // writes pending changes
  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (!registry_) return respond.reject("store: not initialised");
    // On the registry's thread, in the order the page sent them.
    registry_->post([reg = registry_.get(), res = &app.resources(), cmd = std::string(cmd), call, respond] {
      try {
        auto r = command(*reg, *res, cmd, call.args);
        if (r)
          respond.resolve(std::move(*r));
        else
          respond.reject(std::move(r).error());
      } catch (...) {
        respond.reject(framework::command_failure(call.command, std::current_exception()));
      }
    });
  }
  Registry* registry() { return registry_.get(); }

 private:
  std::unique_ptr<Registry> registry_;
};

}  // namespace

Result<Json> command(Registry& reg, framework::Resources& res, std::string_view cmd, const Json& args) {
  framework::Args a(args, cmd);
  if (cmd == "load") {
    auto path = TRY(a.text("path"));
    Json defaults = Json::object();
    if (auto o = args.find("options"); o != args.end() && o->is_object()) {
      if (auto d = o->find("defaults"); d != o->end() && !d->is_null()) defaults = *d;
    }
    auto s = TRY(reg.load(path, std::nullopt, std::move(defaults)));
    return Json(rid_for(res, s));
  }
  if (cmd == "get_store") {
    auto path = TRY(a.text("path"));
    auto s = reg.find(path);
    if (!s) return Json(nullptr);
    return Json(rid_for(res, s));
  }
  // The commands from here on need the rid of an open store, so an unknown command without one
  // reports the rid error instead of "not found".
  auto s = TRY(store_arg(reg, res, cmd, a));
  if (cmd == "get") {
    auto key = TRY(a.text("key"));
    auto v = s->get(key);
    // The flag separates a stored null, [null, true], from an absent key, [null, false].
    return v ? Json::array({*v, true}) : Json::array({nullptr, false});
  }
  if (cmd == "set") {
    auto key = TRY(a.text("key"));
    auto v = args.find("value");
    s->set(key, v == args.end() ? Json(nullptr) : *v);
    return Json(nullptr);
  }
  if (cmd == "delete") return Json(s->remove(TRY(a.text("key"))));
  if (cmd == "has") return Json(s->has(TRY(a.text("key"))));
  if (cmd == "keys") return list_of(s->keys());
  if (cmd == "values") return Json(s->values());
  if (cmd == "entries") {
    Json out = Json::array();
    for (auto& [k, v] : s->entries()) out.push_back(Json::array({k, v}));
    return out;
  }
  if (cmd == "length") return Json(s->length());
  if (cmd == "clear") return s->clear(), Json(nullptr);
  if (cmd == "reset") return s->reset(), Json(nullptr);
  if (cmd == "reload") {
    TRY(s->reload());
    return Json(nullptr);
  }
  if (cmd == "save") {
    TRY(s->save());
    return Json(nullptr);
  }
  return err("Command plugin:store|{} not found", cmd);
}

std::unique_ptr<framework::Plugin> make() {
  return std::make_unique<Plugin>();
}

Registry* registry_of(framework::App& app) {
  auto* p = app.plugin_as<Plugin>("store");
  // Also null before init and after teardown, when the plugin has no registry.
  return p ? p->registry() : nullptr;
}

}  // namespace framework::store

/*
 * Tracks running installations by a shared cancel flag each, hands out exclusive claims on names,
 * and resolves the install root. An installation registers, polls its flag and unregisters at its
 * end; cancelling only sets flags, so the waiting functions return early only once the
 * installations have unregistered themselves. The registry and both claim sets are function-local
 * statics, created on first use and shared by all threads.
 */
#include "commands/download.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace download {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable ended;
  // At most one flag per tool, the newest installation's, and only until it is cancelled or ends.
  std::map<std::string, CancelFlag> entries;
  // Every installation from its start to its end, also after its entry was
  // replaced or cancelled, so a reset can wait for all of them.
  std::multimap<std::string, CancelFlag> running;
};

Registry& cancellers() {
  static Registry r;
  return r;
}

}  // namespace

CancelFlag register_canceller(const std::string& tool_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(cancellers().mu);
  cancellers().running.emplace(tool_id, flag);
  // With an older entry, try_emplace changes nothing and inserted is false: the old flag is set
  // and the new one takes its place, while running holds both.
  auto [it, inserted] = cancellers().entries.try_emplace(tool_id, flag);
  if (!inserted) {
    it->second->store(true, std::memory_order_release);
    it->second = flag;
  }
  return flag;
}

void unregister_canceller(const std::string& tool_id, const CancelFlag& mine) {
  {
    std::lock_guard lock(cancellers().mu);
    auto it = cancellers().entries.find(tool_id);
    // Compares pointers, not values, so an older installation that ends late can't drop its
    // successor's entry.
    if (it != cancellers().entries.end() && it->second == mine) cancellers().entries.erase(it);
    auto [first, last] = cancellers().running.equal_range(tool_id);
    for (auto r = first; r != last; ++r) {
      if (r->second == mine) {
        cancellers().running.erase(r);
        // The erase invalidated r, so the loop must not advance it.
        break;
      }
    }
  }
  cancellers().ended.notify_all();
}

std::vector<std::string> cancel_all_and_wait(std::chrono::milliseconds limit) {
  auto& reg = cancellers();
  std::unique_lock lock(reg.mu);
  for (auto& [id, flag] : reg.running) flag->store(true, std::memory_order_release);
  reg.entries.clear();
  // The wait gives up the mutex, which lets unregister_canceller empty the map meanwhile.
  reg.ended.wait_for(lock, limit, [&] { return reg.running.empty(); });
  std::vector<std::string> left;
  // A tool with two installations still running is listed twice.
  for (auto& [id, flag] : reg.running) left.push_back(id);
  return left;
}

bool cancel_and_wait(const std::string& tool_id, std::chrono::milliseconds limit) {
  auto& reg = cancellers();
  std::unique_lock lock(reg.mu);
  auto [first, last] = reg.running.equal_range(tool_id);
  for (auto r = first; r != last; ++r) r->second->store(true, std::memory_order_release);
  reg.entries.erase(tool_id);
  // True at once when none runs; an installation registered during the wait counts too.
  return reg.ended.wait_for(lock, limit, [&] { return reg.running.count(tool_id) == 0; });
}

Result<void> cancel_download(const std::string& tool_id) {
  std::lock_guard lock(cancellers().mu);
  auto it = cancellers().entries.find(tool_id);
  if (it == cancellers().entries.end()) return err("no active download");
  it->second->store(true, std::memory_order_release);
  // A second cancel therefore reports no active download, even while the installation is still
  // winding down.
  cancellers().entries.erase(it);
  return {};
}

bool Claims::try_claim(const std::string& name) {
  std::lock_guard lock(mu_);
  return held_.insert(name).second;
}

void Claims::claim(const std::string& name) {
  std::unique_lock lock(mu_);
  // Claims aren't recursive: a thread claiming a name it already holds blocks here.
  cv_.wait(lock, [&] { return !held_.count(name); });
  held_.insert(name);
}

void Claims::release(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    held_.erase(name);
  }
  // Waiters for different names share cv_, so waking just one could miss the right one.
  cv_.notify_all();
}

Claims& blob_claims() {
  static Claims c;
  return c;
}

Claims& folder_claims() {
  static Claims c;
  return c;
}

// Normalizing is purely textual: "/a/x/../b" and "/a/b" give one key, but symlinks aren't
// resolved.
FolderClaim::FolderClaim(const std::filesystem::path& install_dir)
    : key_(install_dir.lexically_normal().string()) {
  folder_claims().claim(key_);
}

FolderClaim::~FolderClaim() {
  folder_claims().release(key_);
}

Result<std::filesystem::path> install_root(const std::filesystem::path& local_data,
                                           const std::optional<std::string>& override_root) {
  if (override_root && !override_root->empty()) {
    // A path cut at a NUL byte would name another folder than the text shows.
    if (override_root->find('\0') != std::string::npos)
      return err("install folder must not contain a NUL byte");
    std::filesystem::path p(*override_root);
    if (!p.is_absolute()) return err("install folder must be an absolute path: {}", *override_root);
    return p;
  }
  if (local_data.empty()) return err("no app data dir: local data folder unknown");
  return local_data / "tools";
}

Result<std::string> default_install_root(framework::App& app) {
  auto root = TRY(install_root(app.paths().local_data, std::nullopt));
  return root.string();
}

}  // namespace download

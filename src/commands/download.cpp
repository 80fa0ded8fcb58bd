#include "commands/download.hpp"

#include <map>
#include <mutex>

namespace download {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, CancelFlag> entries;
};

Registry& cancellers() {
  static Registry r;
  return r;
}

}  // namespace

CancelFlag register_canceller(const std::string& tool_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(cancellers().mu);
  auto [it, inserted] = cancellers().entries.try_emplace(tool_id, flag);
  if (!inserted) {
    it->second->store(true, std::memory_order_release);
    it->second = flag;
  }
  return flag;
}

void unregister_canceller(const std::string& tool_id, const CancelFlag& mine) {
  std::lock_guard lock(cancellers().mu);
  auto it = cancellers().entries.find(tool_id);
  if (it != cancellers().entries.end() && it->second == mine) cancellers().entries.erase(it);
}

Result<void> cancel_download(const std::string& tool_id) {
  std::lock_guard lock(cancellers().mu);
  auto it = cancellers().entries.find(tool_id);
  if (it == cancellers().entries.end()) return err("no active download");
  it->second->store(true, std::memory_order_release);
  cancellers().entries.erase(it);
  return {};
}

Result<std::filesystem::path> install_root(const std::filesystem::path& local_data,
                                           const std::optional<std::string>& override_root) {
  if (override_root && !override_root->empty()) {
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

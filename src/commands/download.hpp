// Cancellation of running installations and where tools are installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "platform/result.hpp"

namespace download {

// A flag that starts false and can only be set; shared by the registry
// (sending end) and the installation (receiving end).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Registers a new installation of `tool_id` and returns its flag; an older
// installation of the same tool still registered is cancelled by this.
CancelFlag register_canceller(const std::string& tool_id);
// Removes the entry of `tool_id` when it is still `mine` (a newer
// installation's entry stays, so cancel_download still reaches it).
void unregister_canceller(const std::string& tool_id, const CancelFlag& mine);
// The flag's current value.
inline bool is_cancelled(const CancelFlag& f) {
  return f->load(std::memory_order_acquire);
}

// Command cancel_download: sets the running installation's flag; fails with
// "no active download" when none runs.
Result<void> cancel_download(const std::string& tool_id);

// Cancels every running installation and waits until they have ended, at most
// `limit`; returns the tool ids of those still running then (an installation
// past its last cancel check finishes its work first).
std::vector<std::string> cancel_all_and_wait(std::chrono::milliseconds limit);

// The same for the installations of one tool; true when none runs any more.
bool cancel_and_wait(const std::string& tool_id, std::chrono::milliseconds limit);

// Names claimed process-wide (blob digests, install folders), so two
// installations never share a part file or assemble into one folder at once,
// and an uninstall never deletes a folder an installation is putting in place.
class Claims {
 public:
  // True when the name was free and is now held.
  bool try_claim(const std::string& name);
  // Waits until the name is free, then holds it.
  void claim(const std::string& name);
  void release(const std::string& name);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

// The claims on blob digests and on install folders.
Claims& blob_claims();
Claims& folder_claims();

// Holds one install folder (by its normal form) for its lifetime; another
// holder of the same folder waits until it is released.
class FolderClaim {
 public:
  explicit FolderClaim(const std::filesystem::path& install_dir);
  ~FolderClaim();
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;

 private:
  std::string key_;
};

// The install root: a non-empty override as it stands, else <local data>/tools.
// A relative override is refused: a tool installed below the working folder
// could never be found again ("install folder must be an absolute path").
Result<std::filesystem::path> install_root(const std::filesystem::path& local_data,
                                           const std::optional<std::string>& override_root);

// Command default_install_root: <local data>/tools as text.
Result<std::string> default_install_root(framework::App& app);

}  // namespace download

// Cancellation of running installations and where tools are installed.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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

// The install root: a non-empty override as it stands, else <local data>/tools.
// A relative override is refused: a tool installed below the working folder
// could never be found again ("install folder must be an absolute path").
Result<std::filesystem::path> install_root(const std::filesystem::path& local_data,
                                           const std::optional<std::string>& override_root);

// Command default_install_root: <local data>/tools as text.
Result<std::string> default_install_root(framework::App& app);

}  // namespace download

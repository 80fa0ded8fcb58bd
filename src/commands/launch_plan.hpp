// What an installed tool must be before it may start: the plan built from the
// install record and the signed record, and the checks made right before the
// start (installer names, the entry file opened, the tree and the entry file
// compared with what the maker signed). Writes nothing, keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/integrity.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"
#include "trusted.hpp"

namespace launch_plan {

// Front of the texts the page answers with a reinstall offer.
inline constexpr std::string_view reinstall_prefix = "REINSTALL_REQUIRED:";
// Front of the text that carries an integrity report as JSON.
inline constexpr std::string_view integrity_prefix = "TOOL_INTEGRITY:";

// One installed tool, ready to be verified and started.
struct LaunchPlan {
  std::filesystem::path install_dir;  // as the install record states it
  std::filesystem::path entrypoint;   // install_dir joined with the signed, checked entry point
  trusted::SignedRecord record;       // as read from {tool_id}.signed.json; goes unchanged to the guard
  trusted::SignedManifest manifest;   // what record.open verified
  std::vector<integrity::InstalledFile> files;  // the install-time snapshot

  // The installed tree and the open entry file `entry_fd` compared with the
  // signed manifest (the snapshot lends only modification times). Never fails:
  // every problem is an entry of the report. Moves the descriptor's position.
  integrity::IntegrityReport verify(int entry_fd) const;

  // A copy of the signed network policy, nothing when the manifest has none.
  std::optional<trusted::NetworkPolicy> network() const;
};

// The plan for `tool_id` from the records in `manifests`, its signature checked
// against `keys`. Errors: "Tool is not installed" (also for an invalid id), or a
// reinstall() text: the older-version reason, or the text of the signature,
// install-folder or entry-point check.
Result<LaunchPlan> plan_launch(const std::filesystem::path& manifests, std::string_view tool_id,
                               const std::vector<std::string>& keys);

// "REINSTALL_REQUIRED:This app has to be reinstalled from Tanvo before it can start ({reason})."
std::string reinstall(std::string_view reason);

// True when the text, lower-cased, has at least 4 characters and ends with ".jar".
bool path_is_jar(std::string_view path);

// True when `token` stands in `text` with no ASCII letter or digit touching it
// on either side (byte comparison, no case folding).
bool contains_token(std::string_view text, std::string_view token);

// The text lower-cased by the Unicode rules (simple mappings); bytes that are
// not valid UTF-8 stay as they are.
std::string lower(std::string_view text);

// An open, read-only entry file; closed when dropped or by close().
class EntryFile {
 public:
  EntryFile() = default;
  explicit EntryFile(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// The three checks before a start, in the order they run.
//
// Refuses entry names of installers (*.msi; *.exe whose name holds
// the word "setup" or "installer") with "Veralteter Installer-Eintrag erkannt.
// Bitte das Tool ueber Tanvo neu installieren.".
Result<void> installer_guard(std::string_view entry_text);

// The entry file opened for reading (close-on-exec, never waiting on
// a FIFO). Error "launch failed: {system error}". Something that is not a
// regular file gives an empty handle (fd -1), which verify() reports as changed.
Result<EntryFile> open_entry(const std::filesystem::path& entry);

// "TOOL_INTEGRITY:{report JSON}" when verify() finds anything (after a
// warn log line naming the tool); the entry file stays open otherwise.
Result<void> integrity_gate(const LaunchPlan& plan, std::string_view tool_id, const EntryFile& entry);

}  // namespace launch_plan

// Installing one signed build: the build-manifest response, the signed
// manifest checked against the trust key, the content-addressed blob cache
// filled at most 6 transfers at a time, the install folder assembled from
// verified blobs, then the signed record and the install record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/download.hpp"
#include "commands/install.hpp"
#include "framework/ipc.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"
#include "trusted.hpp"

namespace build_install {

using Json = framework::Json;
using trusted::BuildFileEntry;

// Sends an event to the page (any thread).
using Emit = std::function<void(std::string name, Json payload)>;

// How long a transfer may receive nothing (or wait for its connection) before it ends.
inline constexpr std::chrono::seconds default_stall_limit{30};

// "Download stalled: no data arrived for {} seconds. Check your internet connection and try again."
std::string stall_text(std::chrono::seconds limit);

// Everything an installation needs from the running launcher; main fills it
// with the real folders and settings, tests with their own.
struct InstallEnv {
  std::filesystem::path local_data;  // app-local-data folder
  std::string web_origin;            // the maker's web origin; manifest URLs must lie under its /api/tools/
  std::vector<std::string> trust_keys;  // trusted Ed25519 keys (hex)
  Emit emit;
  std::function<void()> start_age_signal;  // detached age-signal request with the download trigger
  std::function<std::int64_t()> now_secs;  // Unix seconds
  std::chrono::seconds stall_limit = default_stall_limit;
};

// cache/<first two characters>/<digest>, the digest lower-cased; touches nothing.
std::filesystem::path blob_cache_path(const std::filesystem::path& cache, std::string_view digest);

struct DownloadPlan {
  std::vector<BuildFileEntry> to_fetch;  // one per digest (case ignored)
  std::vector<BuildFileEntry> cached;    // present with the right size, or a repeated digest
};

// Which blobs must be fetched; reads file sizes, and moves a blob an older
// version stored under an upper-case name to its lower-case one.
DownloadPlan plan_downloads(const std::vector<BuildFileEntry>& entries, const std::filesystem::path& cache);

// Called with (bytes fetched so far, speed in bytes per second).
using OnProgress = std::function<void(std::uint64_t fetched, std::uint64_t speed_bps)>;

// The clock transfers are timed by; empty: the steady clock.
using Now = std::function<std::chrono::steady_clock::time_point()>;

// The progress of one installation's transfers: the bytes fetched, the speed
// over a window that restarts once it is older than 1 s, and `on_progress` at
// most once per 200 ms (never in the first 200 ms). Thread-safe.
class TransferProgress {
 public:
  TransferProgress(OnProgress on_progress, Now now);
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;
  // Counts `delta` newly written bytes; may call on_progress(fetched, speed).
  void report(std::uint64_t delta);
  std::uint64_t fetched() const { return fetched_.load(); }
  // The last measured speed in bytes per second (0 until a window is 200 ms old).
  std::uint64_t speed();
  std::chrono::steady_clock::time_point now() const;

 private:
  OnProgress on_progress_;
  Now now_;
  std::atomic<std::uint64_t> fetched_{0};
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t speed_bps_ = 0;
  std::chrono::steady_clock::time_point last_emit_;
};

// How a fetch into the cache ended when nothing failed.
enum class FetchEnd {
  complete,   // every blob is in the cache
  cancelled,  // the cancel flag was seen; every transfer ended, its part file removed
};

// Fetches every entry into the cache, in list order, at most `max_parallel`
// at a time, each on a thread of its own that streams its body into the part
// file and hashes it on the way; a blob is renamed into place only with its
// digest and size checked. The first failure ends
// every transfer. Errors: "HTTP {status} {reason}", the transfer's text,
// "sha256 mismatch: got {} want {}", "size mismatch: got {} want {}" (also as
// soon as a body runs past the signed size), stall_text when a transfer
// receives nothing for `stall_limit`, install::disk_full_text, or an I/O error's text;
// a failure removes the part files of every transfer. Blocking; the cancel flag
// is looked at every 100 ms at least.
Result<FetchEnd> download_files_to_cache(const std::vector<BuildFileEntry>& to_fetch,
                                         const std::filesystem::path& cache,
                                         const download::CancelFlag& cancel, const OnProgress& on_progress,
                                         int max_parallel = 6, const Now& now = {},
                                         std::chrono::seconds stall_limit = default_stall_limit);

// One disk-space requirement.
struct SpaceNeed {
  std::filesystem::path path;
  std::uint64_t needed_bytes = 0;
};

struct FreeSpace {
  std::string device;  // device number of the nearest existing ancestor, as text
  std::uint64_t free_bytes = 0;
};

// Free space of the filesystem holding `path` (or its nearest existing
// ancestor); nullopt when none can be measured.
std::optional<FreeSpace> free_space(const std::filesystem::path& path);

struct MissingSpace {
  std::string device;
  std::uint64_t free_bytes = 0;
  std::uint64_t needed_bytes = 0;
};

// What the devices that lack space need (each given a 512 MiB margin, counted
// in `needed_bytes` and in `margin_bytes`) and have free; all zero when every
// device has enough.
struct SpaceShortfall {
  std::uint64_t needed_bytes = 0;
  std::uint64_t margin_bytes = 0;
  std::uint64_t free_bytes = 0;
};
SpaceShortfall space_missing(const std::vector<MissingSpace>& needs);

// Ok, or "Not enough disk space: installing needs {} MB, including {} MB kept
// free for your system, and {} MB are free. Free up space or choose another
// install folder in Settings." (needed rounded up, free rounded down); passes
// when any path cannot be measured.
Result<void> check_free_space(const std::vector<SpaceNeed>& needs);

// What copy_hashing did.
struct VerifiedCopy {
  std::string digest;      // SHA-256 of the bytes written, lower-case hex
  std::uint64_t size = 0;  // bytes written
  bool elf = false;        // they begin with the ELF magic
  int error = 0;           // set: the read or write that failed (ECANCELED: the flag was set)
};

// Copies `from` (from its position to its end) to `to` through `buffer`,
// hashing exactly the bytes it writes, so what is installed is what was
// verified whatever happens to the source's path meanwhile. With `cancel`, it
// stops between two reads once the flag is set.
VerifiedCopy copy_hashing(int from, int to, char* buffer, std::size_t size,
                          const download::CancelFlag* cancel = nullptr);

// Copies every entry from its blob into `folder` (a fresh folder), each through
// copy_hashing: a blob whose bytes do not match its digest is deleted and
// fails the tree ("blob hash mismatch: cache={} expected={}"). Executables and
// ELF files get 0755, the others the blob's bits. Fails with "missing blob in
// cache: {}", install::disk_full_text, "cancelled" (with `cancel` set) or an I/O
// error's text. Returns the sum of the signed sizes.
Result<std::uint64_t> assemble_tree(const std::vector<BuildFileEntry>& entries,
                                    const std::filesystem::path& cache, const std::filesystem::path& folder,
                                    const download::CancelFlag* cancel = nullptr);

// The signed files in signed order with their URLs from the response.
Result<std::vector<BuildFileEntry>> reconcile_signed_files(
    const std::vector<trusted::SignedFile>& signed_files, const std::vector<BuildFileEntry>& response_files);

// The download://progress payload.
Json progress_event(std::string_view tool_id, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                    std::uint64_t speed_bps, std::string_view state);
// Emits the cancelled progress event.
void emit_cancelled(const InstallEnv& env, std::string_view tool_id);

struct InstallArgs {
  std::string tool_id;
  std::string manifest_url;
  std::optional<std::string> auth_token;
  std::optional<std::string> device_token;
  std::optional<std::string> install_root_override;
};

// The pipeline after the argument checks; blocking. Returns the record written.
Result<install::InstallManifest> install_build_inner(const InstallEnv& env, const InstallArgs& args,
                                                     const download::CancelFlag& cancel);

// Command install_build: checks the id ("invalid app id") and the URL ("manifest
// url is not a Tanvo address"), starts the age-signal request, registers the
// canceller and runs the pipeline on the blocking pool.
async::Task<Result<Json>> install_build(InstallEnv env, InstallArgs args);

}  // namespace build_install

// The age signal: asked of the operating system at start and before every
// installation, logged one line per request, the last outcome kept in
// age-signal.json in the local data folder. This build has no operating
// system provider, so every request records "no signal" (no_os_provider) and
// the stored bracket stays empty.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"
#include "platform/rfc3339.hpp"

namespace age_signal {

enum class Trigger { first_start, start, download };
enum class NoSignal { no_os_provider, api_missing, not_provided, access_denied, failed };
enum class AgeBracket { under_13, from_13_to_15, from_16_to_17, adult };

// A signal carries a bracket; no signal carries a reason.
struct Outcome {
  std::optional<AgeBracket> bracket;
  NoSignal reason = NoSignal::no_os_provider;
};

// The contents of age-signal.json.
struct Record {
  std::optional<AgeBracket> bracket;
  rfc3339::TimePoint requested_at;
};

using Clock = std::function<rfc3339::TimePoint()>;
rfc3339::TimePoint system_now();

inline constexpr const char* record_file = "age-signal.json";
inline constexpr const char* log_file = "age-signal-log.jsonl";
inline constexpr size_t max_log_lines = 500;

// "under-13", "13-15", "16-17", "18-plus".
std::string bracket_text(AgeBracket b);

// The record in `folder`, or nullopt when it is missing or cannot be read or parsed.
std::optional<Record> load(const std::filesystem::path& folder);

// Writes one request: the log line (keeping the last 500), then the record
// (except for a failed request). Fails with the first I/O error's text.
Result<void> record(const std::filesystem::path& folder, Trigger trigger, const Outcome& outcome,
                    rfc3339::TimePoint at);

// The request policy: without a trigger, only when there is no record (first
// start) or it is at least 24 hours old (start). Requests run one at a time in
// arrival order. Never fails; a failed save is logged as a warning.
async::Task<void> request_in(std::filesystem::path folder, std::optional<Trigger> trigger,
                             Clock now = system_now);

// The start-time request for the application's local data folder (nothing
// when that folder cannot be resolved). These take what they need of `app`
// when called; the task never touches it, so it may outlive the application.
async::Task<void> request_at_start(framework::App& app);
// A request with an explicit trigger (install_build uses download).
async::Task<void> request(framework::App& app, Trigger trigger);

// The stored bracket's text, or "none". Takes no lock, writes nothing.
std::string stored_env_value_in(const std::filesystem::path& folder);
std::string stored_env_value(framework::App& app);

// stored_env_value_in of `folder` read on the blocking pool ("none" for an empty folder),
// for callers on a runtime thread.
async::Task<std::string> stored_env_value_off_runtime(std::filesystem::path folder);

// Command age_bracket: waits for the start-time policy, then the stored value.
async::Task<std::string> age_bracket(framework::App& app);

}  // namespace age_signal

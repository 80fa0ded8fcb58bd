/*
 * Asks for the user's age bracket at most about once a day unless a caller names a trigger, and
 * keeps the answer in two files in one folder: a record of the latest answer and a short log of
 * requests. A request takes a process-wide lock, moves to the blocking pool, checks the record's
 * age, then appends to the log and replaces the record. The outcome here is fixed to "no
 * provider", so new records hold a null bracket. Readers go through the record and turn whatever
 * they cannot use into "none".
 */
#include "age_signal/age_signal.hpp"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/logger.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace age_signal {
namespace {

constexpr std::string_view target = "launcher_lib::age_signal";

// The record is one short line; the log at most 500 of them. A larger file was
// not written by the launcher and counts as unreadable.
constexpr std::uint64_t kRecordLimit = 64 << 10;
constexpr std::uint64_t kLogLimit = 1 << 20;

// Serialises requests; waiters are served in arrival order.
async::FairMutex& requests_lock() {
  // Built on first use and shared by every request in the process, whatever its folder.
  static async::FairMutex m;
  return m;
}

const char* trigger_json(Trigger t) {
  switch (t) {
    case Trigger::first_start:
      return "first_start";
    case Trigger::start:
      return "start";
    case Trigger::download:
      return "download";
  }
  return "start";
}

const char* trigger_log_name(Trigger t) {
  switch (t) {
    case Trigger::first_start:
      return "FirstStart";
    case Trigger::start:
      return "Start";
    case Trigger::download:
      return "Download";
  }
  return "Start";
}

const char* reason_json(NoSignal r) {
  switch (r) {
    case NoSignal::no_os_provider:
      return "no_os_provider";
    case NoSignal::api_missing:
      return "api_missing";
    case NoSignal::not_provided:
      return "not_provided";
    case NoSignal::access_denied:
      return "access_denied";
    case NoSignal::failed:
      return "failed";
  }
  return "failed";
}

const char* reason_log_name(NoSignal r) {
  switch (r) {
    case NoSignal::no_os_provider:
      return "NoOsProvider";
    case NoSignal::api_missing:
      return "ApiMissing";
    case NoSignal::not_provided:
      return "NotProvided";
    case NoSignal::access_denied:
      return "AccessDenied";
    case NoSignal::failed:
      return "Failed";
  }
  return "Failed";
}

// Reverse of bracket_text, so the two lists must change together. The match is exact; "none" is
// not accepted, because a record without a bracket stores null instead.
std::optional<AgeBracket> parse_bracket(std::string_view s) {
  if (s == "under-13") return AgeBracket::under_13;
  if (s == "13-15") return AgeBracket::from_13_to_15;
  if (s == "16-17") return AgeBracket::from_16_to_17;
  if (s == "18-plus") return AgeBracket::adult;
  return std::nullopt;
}

Result<void> write_whole(const fs::path& p, const std::string& content) {
  file_io::WriteFailure why;
  // A plain create's mode, as these files have always had.
  if (file_io::write_replace(p, content, {.mode = std::nullopt}, &why)) return {};
  return err("{}: {}", p.string(), errno_text(why.error));
}

}  // namespace

rfc3339::TimePoint system_now() {
  // The system clock's own tick differs between standard libraries, hence the cast to the
  // nanoseconds of TimePoint.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string bracket_text(AgeBracket b) {
  switch (b) {
    case AgeBracket::under_13:
      return "under-13";
    case AgeBracket::from_13_to_15:
      return "13-15";
    case AgeBracket::from_16_to_17:
      return "16-17";
    case AgeBracket::adult:
      return "18-plus";
  }
  return "none";
}

// An empty result means there is no usable record, which makes the next untriggered request count
// as a first start. A record whose bracket is empty is different: it was asked and gave no signal,
// and its time still counts.
std::optional<Record> load(const fs::path& folder) {
  auto text = file_io::read_optional(folder / record_file, kRecordLimit);
  if (!text) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Record r;
  // A null or absent bracket is valid, but a wrong type or unknown text rejects the whole record,
  // time included.
  if (auto it = j.find("bracket"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto b = parse_bracket(it->get_ref<const std::string&>());
    if (!b) return std::nullopt;
    r.bracket = b;
  }
  auto at = j.find("requested_at");
  if (at == j.end() || !at->is_string()) return std::nullopt;
  auto t = rfc3339::parse(at->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  r.requested_at = *t;
  return r;
}

// Writes the log before the record, so if the log cannot be written the old record stays and a
// later request can try again.
Result<void> record(const fs::path& folder, Trigger trigger, const Outcome& outcome, rfc3339::TimePoint at) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err("{}: {}", folder.string(), ec.message());

  nlohmann::ordered_json line;
  line["at"] = rfc3339::format_seconds(at);
  if (!outcome.bracket) line["reason"] = reason_json(outcome.reason);
  line["result"] = outcome.bracket ? "signal" : "no_signal";
  line["trigger"] = trigger_json(trigger);

  std::string old = file_io::read_optional(folder / log_file, kLogLimit).value_or("");
  // One bad byte drops the whole old log, which then restarts with just the new line.
  if (!utf8::is_valid(old)) old.clear();
  std::vector<std::string> lines;
  std::istringstream split(old);
  for (std::string l; std::getline(split, l, '\n');) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(std::move(l));
  }
  lines.push_back(line.dump());
  // Drops the oldest lines first: with a limit of 500 and 501 lines, the range to erase is exactly
  // the first line.
  if (lines.size() > max_log_lines) lines.erase(lines.begin(), lines.end() - max_log_lines);
  std::string text;
  for (auto& l : lines) text += l + "\n";
  TRY(write_whole(folder / log_file, text));

  // A failed request is logged but leaves the previous record alone, so its bracket survives and
  // its time is not renewed.
  if (!outcome.bracket && outcome.reason == NoSignal::failed) return {};
  nlohmann::ordered_json rec;
  rec["bracket"] = outcome.bracket ? nlohmann::ordered_json(bracket_text(*outcome.bracket)) : nullptr;
  rec["requested_at"] = rfc3339::format(at);
  return write_whole(folder / record_file, rec.dump());
}

namespace {

// One request while the lock is held: blocking file work, for the blocking pool.
void request_locked(const fs::path& folder, std::optional<Trigger> trigger, const Clock& now) {
  // Only a request without a trigger is subject to the age check; a named trigger goes ahead
  // however fresh the record is.
  if (!trigger) {
    auto rec = load(folder);
    if (!rec) {
      trigger = Trigger::first_start;
    } else {
      auto age = now() - rec->requested_at;
      // A record 23 hours old ends the request here, one of exactly 24 hours does not. A time one
      // hour ahead gives an age of minus one hour, which also ends it.
      if (age < std::chrono::hours(24)) return;  // fresh, or in the future
      trigger = Trigger::start;
    }
  }
  // No operating-system provider in this build.
  Outcome outcome{std::nullopt, NoSignal::no_os_provider};
  logger::info(target, "age signal: none ({}, {})", trigger_log_name(*trigger),
               reason_log_name(outcome.reason));
  auto saved = record(folder, *trigger, outcome, now());
  if (!saved) logger::warn(target, "age signal not saved: {}", saved.error());
}

}  // namespace

async::Task<void> request_in(fs::path folder, std::optional<Trigger> trigger, Clock now) {
  // Held until the coroutine ends, across the blocking job, so reading, deciding and writing form
  // one step. An untriggered request that waited here then finds the record its predecessor saved.
  auto guard = co_await requests_lock().lock();
  // The files are read and written on the blocking pool, never on a runtime thread.
  auto job = [folder = std::move(folder), trigger, now = std::move(now)] {
    request_locked(folder, trigger, now);
  };
  auto done = co_await async::run_blocking(std::move(job));
  if (!done) logger::warn(target, "age signal not saved: {}", done.error());
}

namespace {

async::Task<void> request_if_known(fs::path folder, std::optional<Trigger> trigger) {
  // With an empty folder the file names would resolve against the working directory.
  if (folder.empty()) co_return;
  co_await request_in(std::move(folder), trigger);
}

async::Task<std::string> age_bracket_in(fs::path folder) {
  // The folder is copied here because the read below still needs it; that read must come after the
  // request to see its result.
  co_await request_if_known(folder, std::nullopt);
  co_return co_await stored_env_value_off_runtime(std::move(folder));
}

}  // namespace

// These read the app at the call, not inside the task: the task may run on
// after the application has ended (a quit while its files are being written).
async::Task<void> request_at_start(framework::App& app) {
  return request_if_known(app.paths().local_data, std::nullopt);
}

async::Task<void> request(framework::App& app, Trigger trigger) {
  return request_if_known(app.paths().local_data, trigger);
}

// Gives "none" both for an unusable record and for one without a bracket. The record's age is not
// checked, so an old bracket is still returned.
std::string stored_env_value_in(const fs::path& folder) {
  auto rec = load(folder);
  if (!rec || !rec->bracket) return "none";
  return bracket_text(*rec->bracket);
}

// Reads the file on the calling thread; the variant below does the same work on the blocking pool.
std::string stored_env_value(framework::App& app) {
  fs::path folder = app.paths().local_data;
  if (folder.empty()) return "none";
  return stored_env_value_in(folder);
}

async::Task<std::string> stored_env_value_off_runtime(fs::path folder) {
  if (folder.empty()) co_return "none";
  auto job = [folder = std::move(folder)] { return stored_env_value_in(folder); };
  auto value = co_await async::run_blocking(std::move(job));
  // A job that fails also yields "none", so callers get a value rather than an error.
  co_return value ? *value : "none";
}

async::Task<std::string> age_bracket(framework::App& app) {
  return age_bracket_in(app.paths().local_data);
}

}  // namespace age_signal

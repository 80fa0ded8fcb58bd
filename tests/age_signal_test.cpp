/*
 * Checks when an age-signal request is made and what it leaves on disk, by running it in a
 * temporary folder and reading the record and log files back. The run helper passes a fixed clock,
 * so record ages are exact. The FIFO test goes through the command table of a test app instead, to
 * see how page calls behave when reading the record could block. The last test covers the time
 * format that both files use.
 */
#include "age_signal/age_signal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "command_table.hpp"
#include "support/fifo.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The text must be a valid time: the parse result is dereferenced unchecked.
rfc3339::TimePoint at(std::string_view text) {
  return *rfc3339::parse(text);
}

// getline strips "\n" but leaves a "\r" in place, so leftover Windows line ends would show in the
// comparisons.
std::vector<std::string> log_lines(const fs::path& dir) {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir / age_signal::log_file));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A failed ASSERT_TRUE leaves just this helper; the calling test goes on with its own checks.
void run(const fs::path& dir, std::optional<age_signal::Trigger> trigger, rfc3339::TimePoint now) {
  auto r = async::block_on(age_signal::request_in(dir, trigger, [now] { return now; }));
  ASSERT_TRUE(r.ok());
}

TEST(AgeSignal, RequestPolicyByRecordAge) {
  struct Case {
    const char* name;
    const char* record;  // nullptr: no file
    std::optional<age_signal::Trigger> trigger;
    const char* expected_trigger;  // nullptr: no request
  };
  // The clock stands at 10:00:00.5 on 2 June. A record from 11:00 the day before is 23 hours and
  // half a second old and makes no request; one from 10:00 is just past 24 hours and does.
  // 11:30+02:00 is 09:30 UTC, half an hour old, and counts as a record although it has no bracket.
  const Case cases[] = {
      {"first start", nullptr, std::nullopt, "first_start"},
      {"23 hours old", R"({"bracket":null,"requested_at":"2026-06-01T11:00:00Z"})", std::nullopt, nullptr},
      {"24 hours old", R"({"bracket":null,"requested_at":"2026-06-01T10:00:00Z"})", std::nullopt, "start"},
      {"in the future", R"({"bracket":null,"requested_at":"2026-06-03T10:00:00Z"})", std::nullopt, nullptr},
      {"download always runs", R"({"bracket":null,"requested_at":"2026-06-02T09:59:00Z"})",
       age_signal::Trigger::download, "download"},
      {"unknown bracket is no record", R"({"bracket":"adult","requested_at":"2026-06-02T09:00:00Z"})",
       std::nullopt, "first_start"},
      {"offset converted to UTC", R"({"requested_at":"2026-06-02T11:30:00+02:00"})", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no record or log carries over.
    TempDir dir;
    if (c.record) write_file(dir.path() / age_signal::record_file, c.record);
    // The half second tells the two files apart: the log time is cut to whole seconds, the record
    // keeps ".500".
    run(dir.path(), c.trigger, at("2026-06-02T10:00:00.5Z"));
    auto lines = log_lines(dir.path());
    if (!c.expected_trigger) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        fmt::format(
            R"({{"at":"2026-06-02T10:00:00Z","reason":"no_os_provider","result":"no_signal","trigger":"{}"}})",
            c.expected_trigger));
    EXPECT_EQ(read_file(dir.path() / age_signal::record_file),
              R"({"bracket":null,"requested_at":"2026-06-02T10:00:00.500Z"})");
  }
}

TEST(AgeSignal, LogKeepsTheLast500LinesAndDropsBlankOnes) {
  TempDir dir;
  std::string old;
  // 500 lines with "\r\n" ends, plus two blank ones after line3.
  for (int i = 0; i < 500; ++i) old += fmt::format("line{}\r\n", i) + (i == 3 ? "\n\n" : "");
  write_file(dir.path() / age_signal::log_file, old);
  run(dir.path(), age_signal::Trigger::download, at("2026-06-02T10:00:00Z"));
  auto lines = log_lines(dir.path());
  ASSERT_EQ(lines.size(), 500u);
  // With the new entry there are 501 lines that are not blank, so line0 alone drops out. Had the
  // blank ones counted, 503 lines would leave line3 in front.
  EXPECT_EQ(lines.front(), "line1");
  EXPECT_NE(lines.back().find("\"trigger\":\"download\""), std::string::npos);
  EXPECT_EQ(read_file(dir.path() / age_signal::log_file).find('\r'), std::string::npos);
}

TEST(AgeSignal, StoredValue) {
  TempDir dir;
  EXPECT_EQ(age_signal::stored_env_value_in(dir.path()), "none");
  // Outer spaces and a different key order are accepted.
  write_file(dir.path() / age_signal::record_file,
             R"( {"requested_at":"2026-01-01T00:00:00Z","bracket":"16-17"} )");
  EXPECT_EQ(age_signal::stored_env_value_in(dir.path()), "16-17");
  // The stray "x" after the object makes the whole text no record, though the bracket itself is
  // readable.
  write_file(dir.path() / age_signal::record_file,
             R"({"requested_at":"2026-01-01T00:00:00Z","bracket":"16-17"} x)");
  EXPECT_EQ(age_signal::stored_env_value_in(dir.path()), "none");
}

TEST(AgeSignal, UnwritableLogLeavesRecordAlone) {
  TempDir dir;
  // Years old, so a request is due; the record keeping its old time means the next start is due
  // again.
  const std::string rec = R"({"bracket":null,"requested_at":"2020-01-01T00:00:00Z"})";
  write_file(dir.path() / age_signal::record_file, rec);
  fs::create_directory(dir.path() / age_signal::log_file);  // a folder cannot be written as a file
  run(dir.path(), std::nullopt, at("2026-06-02T10:00:00Z"));
  EXPECT_EQ(read_file(dir.path() / age_signal::record_file), rec);
}

// Another program of the user put a FIFO where the record belongs. The page's
// age_bracket calls, several at once as a page reloading would send them,
// each answer within 1 s ("none": a FIFO is no record), and the runtime's other
// tasks go on meanwhile; the FIFO is replaced by the record the request writes.
TEST(AgeSignal, AFifoAtTheRecordHoldsNoCallAndNoThreadOfTheRuntime) {
  TempDir dir;
  test_support::Fifo fifo(dir.path() / age_signal::record_file);
  framework::paths::Paths paths;
  paths.local_data = dir.path();
  test_support::TestApp app({}, paths);
  constexpr int kCalls = 6;  // more than the runtime has threads
  test_support::Answer answers[kCalls];
  // Every call is sent before the first answer is awaited, so they overlap.
  for (auto& a : answers) {
    framework::Call call;
    call.command = "age_bracket";
    ASSERT_TRUE(command_table::invoke_handler(app, call, a.responder("age_bracket")));
  }
  // The short sleep is a runtime task of its own and can finish just when a runtime thread is
  // free.
  bool others_ran = test_support::ends_within(
      std::chrono::seconds(1), [] { (void)async::block_on(async::sleep_for(std::chrono::milliseconds(1))); },
      [&] { fifo.release(); });
  EXPECT_TRUE(others_ran) << "the runtime's other tasks wait";
  for (auto& a : answers) {
    auto got = a.wait_for(std::chrono::seconds(1));
    // Release comes first because the assertion below leaves the test at once.
    if (!got) fifo.release();
    ASSERT_TRUE(got) << "age_bracket waits on the FIFO";
    EXPECT_EQ(*got, std::make_pair(true, framework::Json("none")));
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / age_signal::record_file));
  // Six calls, yet a single log line: they led to one request.
  EXPECT_EQ(log_lines(dir.path()).size(), 1u);
}

// The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms prints ".120", 120
// µs prints ".000120".
TEST(Rfc3339, FormatsFractionsByPrecision) {
  EXPECT_EQ(rfc3339::format(at("2026-06-02T10:00:00Z")), "2026-06-02T10:00:00Z");
  EXPECT_EQ(rfc3339::format(at("2026-06-02T10:00:00.120Z")), "2026-06-02T10:00:00.120Z");
  EXPECT_EQ(rfc3339::format(at("2026-06-02T10:00:00.000120Z")), "2026-06-02T10:00:00.000120Z");
  EXPECT_EQ(rfc3339::format(at("2026-06-02T10:00:00.000000012Z")), "2026-06-02T10:00:00.000000012Z");
  // Cut, not rounded: .999 stays in the same second.
  EXPECT_EQ(rfc3339::format_seconds(at("2026-06-02T10:00:00.999Z")), "2026-06-02T10:00:00Z");
  // Refused for the space in place of "T" and the absent zone; the next one because February has
  // no 30th.
  EXPECT_FALSE(rfc3339::parse("2026-06-02 10:00:00"));
  EXPECT_FALSE(rfc3339::parse("2026-02-30T10:00:00Z"));
}

}  // namespace

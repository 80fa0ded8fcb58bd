// RFC 3339 date-times in UTC, at nanosecond precision.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rfc3339 {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-31T09:05:03Z", with the second's fraction written only when it is
// not zero: 3 digits when it is whole milliseconds, else 6 for whole
// microseconds, else 9.
std::string format(TimePoint t);

// The same with the fraction cut off (not rounded): "2026-12-31T09:05:03Z".
std::string format_seconds(TimePoint t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (a "t", "z" or a
// blank in place of "T"/"Z" is accepted as RFC 3339 allows) and converts it
// to UTC; nullopt when the text is not such a date-time.
std::optional<TimePoint> parse(std::string_view text);

}  // namespace rfc3339

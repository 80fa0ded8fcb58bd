/*
 * Converts between nanosecond UTC time points and RFC 3339 text. Both formatters share one helper
 * that writes the whole seconds and hands back the fraction, which one of them prints and the
 * other drops. Parsing reads the fixed 19-character part by position, then walks over the optional
 * fraction and the required offset.
 */
#include "platform/rfc3339.hpp"

#include <fmt/format.h>

#include <cctype>

namespace rfc3339 {
namespace {

using namespace std::chrono;

std::string date_time(TimePoint t, nanoseconds* frac) {
  // floor, not truncation toward zero, keeps the time of day non-negative before 1970: -1 ns
  // becomes 23:59:59 on 1969-12-31 with a fraction of 999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  *frac = tod.subseconds();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

// Reads exactly `n` ASCII digits, with no sign or blank; `*out` is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string format(TimePoint t) {
  nanoseconds frac;
  std::string s = date_time(t, &frac);
  long long ns = frac.count();
  if (ns != 0) {
    if (ns % 1000000 == 0)
      s += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0)
      s += fmt::format(".{:06}", ns / 1000);
    else
      s += fmt::format(".{:09}", ns);
  }
  return s + "Z";
}

std::string format_seconds(TimePoint t) {
  nanoseconds frac;
  return date_time(t, &frac) + "Z";
}

std::optional<TimePoint> parse(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test must come before s[4], as the direct indexing up to s[16] relies on it.
  if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &sec))
    return std::nullopt;
  size_t pos = 19;
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000. After nine
    // digits the scale is 0, and further digits are accepted but add nothing.
    long long scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Second 60, a leap second, is let through and rolls over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns};
  // Local time is ahead of UTC by the offset, so it is subtracted: 10:00+02:00 gives 08:00Z.
  return t - minutes{offset_min};
}

}  // namespace rfc3339

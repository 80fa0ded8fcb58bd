/*
 * Walks byte strings one UTF-8 sequence at a time. Validation and lossy conversion share a scanner
 * that also measures how much of a broken sequence to skip; trimming and word splitting use a
 * decoder that yields the code point, or 0 as length on bad input. No state is kept between calls.
 * The views handed back point into the caller's bytes, which must outlive them.
 */
#include "platform/utf8.hpp"

namespace utf8 {
namespace {

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace (at least 1).
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte only, where overlong forms, surrogates and values past
  // U+10FFFF show up: E0 80 fails since 80 is below A0, and ED A0 since A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c == 0xE0)
    need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC)
    need = 2;
  else if (c == 0xED)
    need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF)
    need = 2;
  else if (c == 0xF0)
    need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    need = 3;
  else if (c == 0xF4)
    need = 3, hi = 0x8F;
  else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char n = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      // The offending byte is not counted, so the caller looks at it again as a possible start: E2
      // 82 41 gives 2, and the 41 survives as "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    size_t n = sequence_at(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // `bad` is at least 1 here, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

// Needs `i` below the size, as the first byte is read unchecked. `cp` is written only on success.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c == 0xE0)
    len = 3, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    len = 3;
  else if (c == 0xED)
    len = 3, hi = 0x9F;
  else if (c == 0xF0)
    len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    len = 4;
  else if (c == 0xF4)
    len = 4, hi = 0x8F;
  else
    return 0;
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  // Keeps the payload bits of the lead byte, then adds six per continuation byte. For E2 82 AC the
  // mask is 0F, and v goes 2, 0x82, 0x20AC.
  char32_t v = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (b(i + k) & 0x3F);
  *cp = v;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t cp;
    std::size_t n = decode_at(s.substr(0, end), begin, &cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t n = decode_at(s.substr(0, end), start, &cp);
    // The sequence must fill the whole gap up to `end`; for 20 80 the step back lands on the
    // space, but its length 1 is not 2, so the trim stops.
    if (n != end - start || !is_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode_at(s, i, &cp);
    bool space = n != 0 && is_space(cp);
    if (n == 0) n = 1;  // an invalid byte belongs to a word
    if (space && in_word) words.push_back(s.substr(start, i - start));
    if (!space && !in_word) start = i;
    in_word = !space;
    i += n;
  }
  // A word that runs to the end has no space after it to close it.
  if (in_word) words.push_back(s.substr(start));
  return words;
}

}  // namespace utf8

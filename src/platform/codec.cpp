/*
 * Converts byte strings to and from base64 and hex, and compares or lowercases text by ASCII rules
 * alone, whatever the locale. Encoders cannot reject input; decoders return a Result whose error
 * names the first problem found, with a zero-based offset where one symbol is to blame. Both
 * base64 directions share one alphabet, from which the reverse table is built at compile time, and
 * both hex checks share one digit parser. Nothing here changes shared state.
 */
#include "platform/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> t{};
  // -1 marks bytes outside the alphabet; zero would not do, being the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decode_table();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a quoted character, escaped the way a debug print shows it;
// bytes above 0x7f are shown as the Latin-1 character they stand for.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa1) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  std::string s = "'";
  s += static_cast<char>(0xc0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3f));
  return s + "'";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    // n holds 24 bits, so the top index is at most 63 without a mask.
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1])
                                                                       << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Checks run in order: symbols, length, padding, trailing bits. Empty text decodes to an empty
// string, while "====" fails as invalid padding.
Result<std::string> base64_decode(std::string_view text) {
  // Padding is only the run of "=" at the very end; any other "=" is a bad symbol.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  std::size_t padding = text.size() - symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kDecode[c] < 0) return err("Invalid symbol {}, offset {}.", c, i);
  }
  // A lone symbol left over carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return err("Invalid input length: {}", symbols);
  // Remainders 2 and 3 need two and one "="; the outer modulo turns 4 into 0 for complete groups.
  std::size_t needed = (4 - symbols % 4) % 4;
  if (padding != needed) return err("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits shifted out of the top were already emitted; at most 12 are pending here.
    acc = (acc << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Canonical form: the bits of the last symbol that carry no byte are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return err("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]),
               symbols - 1);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  // Must come first: the loop reads text[i + 1] unchecked.
  if (text.size() % 2) return err("Odd number of digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0)
      return err("Invalid character {} at position {}", quoted_char(static_cast<unsigned char>(text[i])), i);
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0)
      return err("Invalid character {} at position {}", quoted_char(static_cast<unsigned char>(text[i + 1])),
                 i + 1);
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Accepts either letter case, so equal digests may still differ as strings.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (unsigned char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

// Bytes above 0x7f must match exactly.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace codec

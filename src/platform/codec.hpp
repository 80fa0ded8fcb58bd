// Byte codecs: standard base64 (RFC 4648, canonical "=" padding) and hex.
// Bytes travel as std::string (any byte values).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace codec {

// Standard-alphabet base64 of the bytes, padded with "=" to a multiple of 4. Cannot fail.
std::string base64_encode(std::string_view bytes);

// The bytes of a strict base64 text: standard alphabet only (no blanks, no line
// breaks), exactly the padding the length calls for, zero unused bits at the end.
// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {symbols}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

// Lower-case hex of the bytes. Cannot fail.
std::string hex_encode(std::string_view bytes);

// The bytes of a hex text (either case). Errors: "Odd number of digits",
// "Invalid character 'x' at position {i}".
Result<std::string> hex_decode(std::string_view text);

// Whether the text is exactly 64 hex digits (either case): a SHA-256 digest.
bool is_sha256_hex(std::string_view text);

// Whether two texts are equal ignoring ASCII letter case (same length required).
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

// The text with ASCII letters lower-cased.
std::string ascii_lower(std::string_view text);

}  // namespace codec

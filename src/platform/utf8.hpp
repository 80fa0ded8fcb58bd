// UTF-8 checks and the lossy conversion used wherever bytes become text
// (paths sent to the guard, a child's error output).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text with every invalid sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (the usual lossy decoding). Cannot fail.
std::string lossy(std::string_view bytes);

// Decodes one code point at bytes[i]; its length, or 0 when no valid sequence starts there.
std::size_t decode_at(std::string_view bytes, std::size_t i, char32_t* code_point);

// Unicode White_Space (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t code_point);

// The text without white space code points at either end (an invalid sequence ends the trim).
std::string_view trim(std::string_view text);

// The text without ASCII white space (space, tab to carriage return) at either end.
std::string_view trim_ascii(std::string_view text);

// The words between runs of white space code points; empty words do not count.
std::vector<std::string_view> split_space(std::string_view text);

}  // namespace utf8

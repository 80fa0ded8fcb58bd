// UTF-8 checks and the lossy conversion used wherever bytes become text
// (paths sent to the guard, a child's error output).
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text with every invalid sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (the usual lossy decoding). Cannot fail.
std::string lossy(std::string_view bytes);

}  // namespace utf8

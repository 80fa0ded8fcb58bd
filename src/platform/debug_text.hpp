// The debug forms that log lines show records in: texts quoted with their
// special characters escaped, so a hostile file name cannot forge a log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace debug_text {

// "a\"b\n" for a"b<LF>; control characters as \u{N}.
std::string quote(std::string_view text);

// ["a", "b"]: each entry quoted.
std::string list(const std::vector<std::string>& items);

}  // namespace debug_text

// Quoting for the few generated scripts that /bin/sh runs (the privileged
// set-up and install scripts): every byte stands for itself.
#pragma once

#include <string>
#include <string_view>

namespace shell_quote {

// The text between single quotes, each ' inside written as '\''. "" gives ''.
inline std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace shell_quote

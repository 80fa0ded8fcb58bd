#include "linux_env.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/utf8.hpp"

namespace linux_env {

bool valid_utf8(std::string_view s) {
  return utf8::is_valid(s);
}

void apply() {
  for (auto name : kVariables) {
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (v && valid_utf8(v)) continue;  // a set text value stays, whatever it is
    ::setenv(n.c_str(), "1", 1);
  }
}

}  // namespace linux_env

#include "linux_env.hpp"

#include <sys/resource.h>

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

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace linux_env

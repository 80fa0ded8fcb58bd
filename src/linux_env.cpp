/*
 * Adjusts the process's environment variables and descriptor limit, each through a direct system
 * or C library call.
 */
#include "linux_env.hpp"

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/utf8.hpp"

namespace linux_env {

void apply() {
  for (auto name : kVariables) {
    // getenv and setenv need a terminated string, which a string_view does not promise.
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (v && utf8::is_valid(v)) continue;  // a set text value stays, whatever it is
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

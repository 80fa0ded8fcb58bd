// The operating system's text for an error number: the underlying text of every
// error made where a system call fails ("open {path}: {errno_text}").
#pragma once

#include <cstring>
#include <string>

// strerror's text for `e`, e.g. "No such file or directory" for ENOENT.
inline std::string errno_text(int e) {
  return std::strerror(e);
}

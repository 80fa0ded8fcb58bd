/*
 * Keeps tests away from the user's files with temporary folders and redirected HOME and XDG
 * variables, and reads and writes whole files. TempHome changes the environment of the whole
 * process, so it should exist before code that looks up these folders runs.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "tanvo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored; a throw from a destructor would end the
  // process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  const std::pair<const char*, const char*> vars[] = {
      {"HOME", "home"},
      {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_STATE_HOME", "home/.local/state"},
  };
  for (auto [name, sub] : vars) {
    const char* old = getenv(name);
    // Copied before setenv changes the variable. nullopt marks one that was unset, as distinct
    // from empty, so the destructor can unset it again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    fs::path p = dir_.path() / sub;
    fs::create_directories(p);
    setenv(name, p.c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (auto& [name, old] : saved_) {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace test_support

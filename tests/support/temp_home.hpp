// A temporary HOME with its own XDG folders, removed at the end of the test.
// The launcher resolves every folder from these variables, so a test never
// touches the real user's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME
// to folders inside a fresh temporary folder; restores the old values at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);
// Writes a whole file, creating its folders.
void write_file(const std::filesystem::path& p, std::string_view content);

// Root of the source tree and of the build tree.
inline std::filesystem::path source_dir() {
  return TANVO_SOURCE_DIR;
}
inline std::filesystem::path binary_dir() {
  return TANVO_BINARY_DIR;
}

}  // namespace test_support

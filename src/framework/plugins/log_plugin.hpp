// The logging plugin: records to standard output, a rotating file in the log
// folder and the page ("log://log"), and `plugin:log|log` for the page's own
// records (targets beginning with "webview").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "platform/logger.hpp"
#include "platform/unique_fd.hpp"

namespace framework::log_plugin {

// Which records go to the page (level and target); the others only to stdout and the file.
using TargetFilter = std::function<bool(logger::Level, std::string_view target)>;

struct Settings {
  std::uint64_t max_file_size = 5'000'000;  // rotate before a write would pass it
  std::size_t keep_rotated = 4;             // rotated files kept beside the current one
  TargetFilter frontend_filter;             // none: nothing goes to the page
};

// A log file that is renamed to "<stem>_<YYYY-MM-DD_HH-MM-SS>.log" (UTC) before
// a write would take it past the limit; the oldest rotated files beyond
// `keep` are removed. A rotation that fails (folder not writable, …) is said
// once on standard error and the current file goes on. Owns an open file.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path file, std::uint64_t max_size, std::size_t keep);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  // Appends one line and a line feed; errors are dropped (logging must not fail the program).
  void write_line(std::string_view line);

 private:
  void rotate();
  std::filesystem::path file_;
  std::uint64_t max_size_;
  std::size_t keep_;
  std::mutex mu_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool rotation_failed_ = false;  // said once on standard error
};

// The payload of one "log://log" event: {"level": 5 error | 4 warn | 3 info, "message": ...}.
Json frontend_record(logger::Level level, std::string_view message);

// The plugin. On init it opens "<log folder>/<product name>.log" and adds the
// file and page sinks to the process logger. A log folder that cannot be made
// is logged as "log folder {}: {}" and the file sink left out.
std::unique_ptr<Plugin> make(Settings settings);

}  // namespace framework::log_plugin

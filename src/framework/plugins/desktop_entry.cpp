#include "framework/plugins/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace framework::desktop_entry {

Result<std::string> exec_arg(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty();
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) return err("argument {:?} holds a control character", std::string(arg));
    if (reserved.find(static_cast<char>(c)) != std::string_view::npos) quote = true;
  }
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // String-level escaping comes on top of the quoting rule, so a backslash doubles here.
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

Result<std::string> exec_line(const std::vector<std::string>& argv, std::string_view field_code) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += TRY(exec_arg(a));
  }
  if (!field_code.empty()) {
    line += ' ';
    line += field_code;
  }
  return line;
}

fs::path launch_target(const fs::path& recorded_exe, bool appimage, const char* appimage_env) {
  if (appimage && appimage_env && *appimage_env) return appimage_env;
  return recorded_exe;
}

Result<void> write_file(const fs::path& p, std::string_view content, unsigned mode) {
  file_io::WriteFailure why;
  auto written = file_io::write_replace(p, content, {.mode = static_cast<mode_t>(mode)}, &why);
  using Step = file_io::WriteFailure::Step;
  // Making the folder or the temporary file keeps its own text; any later step is a failed write.
  if (written || why.step == Step::make_folder || why.step == Step::create) return written;
  return err("write {}: {}", p.string(), errno_text(why.error));
}

}  // namespace framework::desktop_entry

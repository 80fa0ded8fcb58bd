#include "framework/plugins/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errno_text.hpp"

namespace fs = std::filesystem;

namespace desktop_entry {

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
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return err("create {}: {}", p.parent_path().string(), ec.message());
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return err("create {}: {}", tmpl, errno_text(errno));
  std::size_t off = 0;
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      ok = false;
    else
      off += static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(tmpl.c_str(), p.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmpl.c_str());
    return err("write {}: {}", p.string(), errno_text(e));
  }
  return ok_result();
}

}  // namespace desktop_entry

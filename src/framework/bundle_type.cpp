#include "framework/bundle_type.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"

namespace framework::bundle_type {
namespace {

// The mark as built. `used` keeps it in the binary; reading it through a
// volatile pointer keeps the compiler from folding the built-in value, since
// packaging changes these bytes in the file after linking.
template <std::size_t N>
constexpr std::array<char, kMarkSize> initial_mark(const char (&type)[N]) {
  std::array<char, kMarkSize> m{};
  std::size_t i = 0;
  for (char c : kMarkPrefix) m[i++] = c;
  for (std::size_t j = 0; j + 1 < N; ++j) m[i++] = type[j];
  return m;
}
[[gnu::used]] constinit std::array<char, kMarkSize> g_mark = initial_mark("unknown");

BundleType parse_field(std::string_view field) {
  auto end = field.find('\0');
  return from_name(field.substr(0, end));
}

Result<std::string> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return err("open {}: {}", p.string(), errno_text(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err("read {}: {}", p.string(), errno_text(errno));
  return bytes;
}

// Offsets of the real marks: the prefix followed by a type name and NUL
// padding. The prefix text also lies in the binary's constants on its own
// (followed by NUL), which this rules out.
std::vector<std::size_t> find_marks(std::string_view bytes) {
  std::vector<std::size_t> found;
  for (auto at = bytes.find(kMarkPrefix); at != std::string_view::npos;
       at = bytes.find(kMarkPrefix, at + 1)) {
    if (at + kMarkSize > bytes.size()) break;
    auto field = bytes.substr(at + kMarkPrefix.size(), kMarkSize - kMarkPrefix.size());
    auto end = field.find('\0');
    if (end == 0 || end == std::string_view::npos) continue;
    auto type = field.substr(0, end);
    if (type != "unknown" && from_name(type) == BundleType::unknown) continue;
    if (field.find_first_not_of('\0', end) != std::string_view::npos) continue;
    found.push_back(at);
  }
  return found;
}

}  // namespace

std::string_view name(BundleType t) {
  switch (t) {
    case BundleType::deb:
      return "deb";
    case BundleType::rpm:
      return "rpm";
    case BundleType::appimage:
      return "appimage";
    case BundleType::unknown:
      return "unknown";
  }
  return "unknown";
}

BundleType from_name(std::string_view n) {
  if (n == "deb") return BundleType::deb;
  if (n == "rpm") return BundleType::rpm;
  if (n == "appimage") return BundleType::appimage;
  return BundleType::unknown;
}

BundleType current() {
  char copy[kMarkSize];
  const volatile char* bytes = g_mark.data();
  for (std::size_t i = 0; i < kMarkSize; ++i) copy[i] = bytes[i];
  std::string_view field(copy, kMarkSize);
  return parse_field(field.substr(kMarkPrefix.size()));
}

Result<BundleType> read_file_mark(const std::filesystem::path& exe) {
  std::string bytes = TRY(read_all(exe));
  auto marks = find_marks(bytes);
  if (marks.size() != 1) return BundleType::unknown;
  return parse_field(
      std::string_view(bytes).substr(marks[0] + kMarkPrefix.size(), kMarkSize - kMarkPrefix.size()));
}

Result<void> mark_file(const std::filesystem::path& exe, BundleType t) {
  std::string bytes = TRY(read_all(exe));
  auto marks = find_marks(bytes);
  if (marks.empty()) return err("mark {}: no bundle mark", exe.string());
  if (marks.size() > 1) return err("mark {}: more than one bundle mark", exe.string());
  auto at = marks[0];
  std::string field(kMarkSize - kMarkPrefix.size(), '\0');
  auto n = name(t);
  field.replace(0, n.size(), n);
  // Write in place: the executable keeps its mode and owner.
  UniqueFd fd(::open(exe.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return err("open {}: {}", exe.string(), errno_text(errno));
  auto off = static_cast<off_t>(at + kMarkPrefix.size());
  ssize_t w = ::pwrite(fd.get(), field.data(), field.size(), off);
  int saved = errno;
  bool synced = ::fsync(fd.get()) == 0;
  if (w != static_cast<ssize_t>(field.size())) return err("write {}: {}", exe.string(), errno_text(saved));
  if (!synced) return err("write {}: {}", exe.string(), errno_text(errno));
  return ok_result();
}

}  // namespace framework::bundle_type

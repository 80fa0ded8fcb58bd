/*
 * Turns the two records kept for a tool into a LaunchPlan and later compares that plan with what
 * is on disk. plan_launch reads the install record for the folder and file times, and the signed
 * record for everything that has to be proven. The entry file is then opened once by open_entry,
 * and integrity_gate passes that same descriptor to LaunchPlan::verify and turns a report with
 * findings into error text. Path and name comparisons rest on the text helpers at the top.
 * Failures come back as Result errors or report entries.
 */
#include "commands/launch_plan.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "commands/install.hpp"
#include "platform/codec.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/logger.hpp"
#include "platform/sha256.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace launch_plan {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "launcher_lib::commands::launch";

// Manifest paths and the entry point both pass through here before they are compared, so "bin\app"
// and "bin/app" count as the same file.
std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Decodes one UTF-8 sequence at text[i]; 0 length when it is not valid there.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte such as 0x84
  // fits no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Has to come before the reads below: a sequence cut off at the end of the text would otherwise
  // be read past its end.
  if (n == 0 || i + n > text.size()) return 0;
  if (!utf8::is_valid(text.substr(i, n))) return 0;
  if (n == 1) {
    cp = c;
  } else if (n == 2) {
    // Example: C3 84 gives (0x03 << 6) | 0x04 = 0xC4, the letter Ä.
    cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  } else if (n == 3) {
    cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  } else {
    cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  return n;
}

// The reverse of decode, with the shortest form for each range: 0xE4 becomes C3 A4. It does not
// check the code point, so callers pass only real characters.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C.UTF-8 character classes, independent of the process's own locale.
locale_t unicode_locale() {
  // Created once on first use and kept for the life of the process. It is null when the system has
  // no C.UTF-8 locale; lower() then changes ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Adds `path` to `list` unless it is there already; keeps the list sorted by bytes.
void add_sorted(std::vector<std::string>& list, const std::string& path) {
  // The tree check may have listed the entry file already, and verify adds it a second time.
  if (std::find(list.begin(), list.end(), path) != list.end()) return;
  list.push_back(path);
  std::sort(list.begin(), list.end());
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = unicode_locale();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (n == 0) {  // not UTF-8 here: the byte stays
      out += text[i];
      ++i;
      continue;
    }
    // ASCII is folded by hand, so ".JAR" or ".EXE" is recognised even without the locale.
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (loc != static_cast<locale_t>(0)) {
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string reinstall(std::string_view reason) {
  return fmt::format("{}This app has to be reinstalled from Tanvo before it can start ({}).",
                     reinstall_prefix, reason);
}

bool path_is_jar(std::string_view path) {
  std::string l = lower(path);
  return l.size() >= 4 && ends_with(l, ".jar");
}

// Goes on after a rejected match, so a later free-standing one still counts. "my-setup" holds
// "setup", "setup2" and "mysetup" do not. Bytes of non-ASCII letters count as separators.
bool contains_token(std::string_view text, std::string_view token) {
  if (token.size() > text.size()) return false;
  for (std::size_t i = 0; i + token.size() <= text.size(); ++i) {
    if (text.substr(i, token.size()) != token) continue;
    bool before_ok = i == 0 || !ascii_alnum(static_cast<unsigned char>(text[i - 1]));
    std::size_t after = i + token.size();
    bool after_ok = after == text.size() || !ascii_alnum(static_cast<unsigned char>(text[after]));
    if (before_ok && after_ok) return true;
  }
  return false;
}

Result<LaunchPlan> plan_launch(const fs::path& manifests, std::string_view tool_id,
                               const std::vector<std::string>& keys) {
  auto installed = install::read_install_manifest_in(manifests, tool_id);
  if (!installed) return err("Tool is not installed");

  // Bounded and without waiting: a FIFO or a huge file here is a broken record, never a hung start.
  auto text = install::read_record_file(install::signed_record_file(manifests, tool_id));
  // An unreadable record and one that does not parse give the same reason, since reinstalling
  // replaces both.
  if (!text) return err(reinstall("installed with an older version of Tanvo"));
  auto record = trusted::read_signed_record(*text);
  if (!record) return err(reinstall("installed with an older version of Tanvo"));

  // Nothing from the manifest is used before this succeeds; the folder and entry point checks
  // below rely on its verified content.
  auto manifest = record->open(keys);
  if (!manifest) return err(reinstall(manifest.error()));
  fs::path install_dir(installed->install_dir);
  if (auto ok = manifest->check_install(tool_id, install_dir); !ok) return err(reinstall(ok.error()));
  auto entry = manifest->entrypoint_in(install_dir);
  if (!entry) return err(reinstall(entry.error()));

  LaunchPlan plan;
  // Moved only now, because the checks above still needed the folder. The plan is filled after the
  // last check, so a caller never gets a partly checked one.
  plan.install_dir = std::move(install_dir);
  plan.entrypoint = std::move(entry).value();
  plan.record = std::move(record).value();
  plan.manifest = std::move(manifest).value();
  plan.files = std::move(installed->files);
  return plan;
}

integrity::IntegrityReport LaunchPlan::verify(int entry_fd) const {
  // Only modification times come from the snapshot; a later entry differing
  // only in letter case wins.
  std::unordered_map<std::string, std::int64_t> times;
  for (const auto& f : files) times[lower(f.path)] = f.mtime_secs;

  std::vector<integrity::InstalledFile> expected;
  expected.reserve(manifest.files.size());
  for (const auto& f : manifest.files) {
    integrity::InstalledFile e;
    e.path = slashes(f.path);
    // Digests are compared as hex text, so their letter case must not matter.
    e.sha256 = codec::ascii_lower(f.sha256);
    e.size_bytes = f.size_bytes;
    auto it = times.find(lower(e.path));
    // A file the snapshot does not know gets time 0; it stays in the expected list, because the
    // signed manifest alone decides which files belong there.
    e.mtime_secs = it == times.end() ? 0 : it->second;
    expected.push_back(std::move(e));
  }

  integrity::IntegrityReport report = integrity::verify_install(install_dir, expected);

  // The tree check may skip the entry file on matching size and time; the bytes
  // that will run are hashed here, from the handle opened before the start.
  std::string entry = slashes(manifest.entrypoint.value_or(""));
  // Exact comparison, unlike the case-insensitive lookup of times above.
  auto found = std::find_if(expected.begin(), expected.end(),
                            [&](const integrity::InstalledFile& e) { return e.path == entry; });
  // Without a signed hash there is nothing to compare the open file with, and `found` must not be
  // dereferenced below.
  if (found == expected.end()) {
    add_sorted(report.missing, entry);
    return report;
  }
  bool same = false;
  // Hashing must start at the first byte wherever the descriptor stands. On the empty handle (-1)
  // the seek fails, `same` stays false and the entry is reported as changed; a failed read ends
  // the same way.
  if (lseek(entry_fd, 0, SEEK_SET) == 0) {
    auto digest = sha256::hash_reader(entry_fd);
    same = digest && digest->size() == found->sha256.size() &&
           codec::ascii_lower(*digest) == codec::ascii_lower(found->sha256);
  }
  if (!same) add_sorted(report.changed, entry);
  return report;
}

std::optional<trusted::NetworkPolicy> LaunchPlan::network() const {
  if (!manifest.network) return std::nullopt;
  return manifest.network->clone();
}

Result<void> installer_guard(std::string_view entry_text) {
  std::string l = lower(entry_text);
  // The last component; a text ending in ".." has none, and passes.
  fs::path p(l);
  if (!p.has_filename() || p.filename() == "..") return ok_result();
  std::string name = p.filename().string();
  if (name == ".") return ok_result();
  auto refuse = [] {
    return err("Veralteter Installer-Eintrag erkannt. Bitte das Tool ueber Tanvo neu installieren.");
  };
  if (name.size() >= 4 && ends_with(name, ".msi")) return refuse();
  if (ends_with(name, ".exe")) {
    while (ends_with(name, ".exe")) name.resize(name.size() - 4);
    // All trailing ".exe" are gone by now, so "Setup.exe.exe" is tested as "setup".
    // "tool-setup.exe" is refused, while "setuptools.exe" passes because a letter follows the
    // word.
    if (contains_token(name, "setup") || contains_token(name, "installer")) return refuse();
  }
  return ok_result();
}

Result<EntryFile> open_entry(const fs::path& entry) {
  // Only a regular file can hold the signed bytes. Anything else (a FIFO, a
  // device such as /dev/zero behind a link, a folder) is never read: an empty
  // handle, which the re-hash reports as changed.
  auto fd = file_io::open_regular(entry);
  if (!fd) return err("launch failed: {}", fd.error());
  // The EntryFile now owns the descriptor. Keeping it open ties the hash check to this file, even
  // if the path is replaced afterwards.
  return EntryFile(std::move(fd).value());
}

Result<void> integrity_gate(const LaunchPlan& plan, std::string_view tool_id, const EntryFile& entry) {
  // Needs the handle from open_entry, not a newly opened one, so that the bytes hashed belong to
  // the file opened before the start.
  auto report = plan.verify(entry.fd());
  if (report.intact()) return ok_result();
  logger::warn(kTarget, "launch_tool integrity_violation tool_id={} report={}", tool_id,
               integrity::debug_text(report));
  return err("{}{}", integrity_prefix, integrity::to_json_text(report));
}

}  // namespace launch_plan

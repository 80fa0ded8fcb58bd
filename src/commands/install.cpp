#include "commands/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands/download.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/logger.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace install {
namespace {

constexpr std::string_view kTarget = "launcher_lib::commands::install";

// Writes the whole file beside `target` (a fresh temporary name, which never
// ends in ".json", so a listing never takes it for a record) and renames it into place.
Result<void> write_replace(const fs::path& target, const std::string& bytes) {
  file_io::WriteFailure why;
  // A plain create's mode, as records have always had.
  if (file_io::write_replace(target, bytes, {.mode = std::nullopt}, &why)) return {};
  if (why.error == ENOSPC || why.error == EDQUOT) return err(std::string(disk_full_text));
  const fs::path& named = why.step == file_io::WriteFailure::Step::rename ? target : why.where;
  return err("{}: {}", named.string(), errno_text(why.error));
}

}  // namespace

fs::path manifests_dir(const fs::path& local_data) {
  return local_data / "manifests";
}

fs::path manifest_file(const fs::path& dir, std::string_view tool_id) {
  return dir / (std::string(tool_id) + ".json");
}

fs::path signed_record_file(const fs::path& dir, std::string_view tool_id) {
  return dir / (std::string(tool_id) + ".signed.json");
}

std::optional<InstallManifest> read_install_manifest_in(const fs::path& dir, std::string_view tool_id) {
  if (!trusted::valid_tool_id(tool_id)) return std::nullopt;
  auto text = read_record_file(manifest_file(dir, tool_id));
  if (!text) return std::nullopt;  // missing or broken alike
  auto m = strict_json::read<InstallManifest>(*text);
  if (!m) return std::nullopt;
  return std::move(m).value();
}

strict_json::ordered_json to_json(const InstallManifest& m) {
  return strict_json::to_json(m);
}

std::string to_pretty_json(const InstallManifest& m) {
  return strict_json::dump(to_json(m), 2);
}

Result<std::string> read_record_file(const fs::path& path, file_io::ReadFailure* why) {
  return file_io::read(path, max_record_bytes, why);
}

Result<void> write_install_manifest(const fs::path& dir, const InstallManifest& m) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("{}: {}", dir.string(), ec.message());
  return write_replace(manifest_file(dir, m.tool_id), to_pretty_json(m));
}

Result<void> write_signed_record(const fs::path& dir, std::string_view tool_id,
                                 const trusted::SignedRecord& record) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("{}: {}", dir.string(), ec.message());
  return write_replace(signed_record_file(dir, tool_id), record.to_json_text());
}

void strip_marks_recursive(const fs::path& folder) {
  // Linux keeps no download marks on files; the walk only proves the tree is readable.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
  }
}

Result<trusted::InstallDir> check_uninstall_dir(std::string_view tool_id, const fs::path& dir) {
  auto parts = trusted::install_dir_parts(dir);
  if (parts && parts->tool == tool_id && dir.is_absolute()) return std::move(*parts);
  return err("refusing to delete {}: not the install folder of this app", utf8::lossy(dir.string()));
}

namespace {

constexpr std::string_view kStagingPrefix = ".install-";
constexpr std::string_view kNoteMark = ".staging-";

// The staging folder a note names, when it has the staging shape beside an
// install folder of `tool_id`; nothing for anything else.
std::optional<fs::path> staged_folder(const fs::path& note, std::string_view tool_id) {
  auto text = file_io::read_optional(note, 64 << 10);
  if (!text || text->empty() || text->find('\0') != std::string::npos) return std::nullopt;
  fs::path folder(*text);
  if (!folder.is_absolute() || folder.filename().string().rfind(kStagingPrefix, 0) != 0) return std::nullopt;
  if (!check_uninstall_dir(tool_id, folder.parent_path() / "install")) return std::nullopt;
  return folder;
}

}  // namespace

Result<Staging> begin_staging(const fs::path& records, std::string_view tool_id, const fs::path& install_dir,
                              int* error) {
  auto fail = [&](int e, std::string text) -> Result<Staging> {
    if (error) *error = e;
    return err(std::move(text));
  };
  std::error_code ec;
  const fs::path version_dir = install_dir.parent_path();
  fs::create_directories(version_dir, ec);
  if (ec) return fail(ec.value(), ec.message());
  fs::create_directories(records, ec);
  if (ec) return fail(ec.value(), ec.message());
  std::string note = (records / (std::string(tool_id) + std::string(kNoteMark) + "XXXXXX")).string();
  UniqueFd fd(::mkstemp(note.data()));
  if (!fd.valid()) return fail(errno, fmt::format("{}: {}", note, errno_text(errno)));
  std::string folder = (version_dir / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(folder.data())) {
    int e = errno;
    ::unlink(note.c_str());
    return fail(e, fmt::format("{}: {}", folder, errno_text(e)));
  }
  // The note names the folder before anything is put in it.
  Staging s{folder, note};
  std::string_view left = s.folder.native();
  while (!left.empty()) {
    ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      fd.reset();
      end_staging(s);
      return fail(e, fmt::format("{}: {}", note, errno_text(e)));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) {
    int e = errno;
    end_staging(s);
    return fail(e, fmt::format("{}: {}", note, errno_text(e)));
  }
  return s;
}

void end_staging(const Staging& staging) {
  std::error_code ec;
  fs::remove_all(staging.folder, ec);  // links themselves, never what they point to
  if (ec) {
    logger::warn(kTarget, "staging folder {} not removed yet: {}", utf8::lossy(staging.folder.string()),
                 ec.message());
    return;  // the note stays, so a later sweep finds the folder
  }
  ::unlink(staging.note.c_str());
  // The version folder a failed first installation made goes too (only when empty).
  ::rmdir(staging.folder.parent_path().c_str());
}

void sweep_staging(const fs::path& records, std::string_view tool_id) {
  std::error_code ec;
  std::vector<std::pair<fs::path, std::string>> notes;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto mark = name.find(kNoteMark);
    if (mark == std::string::npos || mark == 0) continue;
    std::string tool = name.substr(0, mark);
    if (!tool_id.empty() && tool != tool_id) continue;
    notes.emplace_back(it->path(), std::move(tool));
  }
  for (const auto& [note, tool] : notes) {
    if (auto folder = staged_folder(note, tool)) {
      end_staging({*folder, note});
    } else {
      ::unlink(note.c_str());  // names nothing we would remove
    }
  }
}

Result<std::vector<InstallManifest>> list_manifests(const fs::path& local_data) {
  fs::path dir = manifests_dir(local_data);
  std::vector<InstallManifest> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    auto ends_with = [&](std::string_view suffix) {
      return name.size() >= suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (!ends_with(".json") || ends_with(".signed.json")) continue;
    file_io::ReadFailure why = file_io::ReadFailure::io;
    auto text = read_record_file(it->path(), &why);
    if (!text) {
      // Not a record as any installation writes one: the rest of the folder is still listed.
      if (why == file_io::ReadFailure::too_large || why == file_io::ReadFailure::not_regular)
        logger::warn(kTarget, "list_manifests skipped {}", text.error());
      continue;
    }
    auto m = strict_json::read<InstallManifest>(*text);
    if (m) out.push_back(std::move(m).value());
  }
  return out;
}

Result<void> uninstall_tool(const fs::path& local_data, const std::string& tool_id,
                            const ReleaseGuard& release_guard, std::chrono::milliseconds wait) {
  fs::path records = manifests_dir(local_data);
  if (!read_install_manifest_in(records, tool_id)) return err("tool not installed");
  // An installation of this tool still running would put its tree and records back after this answer.
  if (!download::cancel_and_wait(tool_id, wait))
    return err("The installation of this tool is still running. Try again when it has ended.");
  auto record = read_install_manifest_in(records, tool_id);  // as that installation left it
  if (!record) return err("tool not installed");
  fs::path dir(record->install_dir);
  // The folders rebuilt from the parts the check read, so a recorded "install/"
  // or "install/." names the install folder and its version folder alike.
  const trusted::InstallDir parts = TRY(check_uninstall_dir(tool_id, dir));
  const fs::path version_dir = parts.root / parts.tool / parts.version;
  const fs::path folder = version_dir / "install";
  // No installation puts a tree into this folder while it goes.
  download::FolderClaim claim(folder);

  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(folder, ec);  // removes links themselves, never what they point to
    if (ec) return err(ec.message());
  }
  if (release_guard) release_guard(dir);  // the folder as the guard was given it
  sweep_staging(records, tool_id);        // what a crashed installation of the tool left
  fs::remove(version_dir, ec);            // only when empty; a failure is fine

  for (const fs::path& f : {manifest_file(records, tool_id), signed_record_file(records, tool_id)}) {
    if (fs::symlink_status(f, ec).type() == fs::file_type::not_found) continue;
    if (!fs::remove(f, ec) && ec) return err(ec.message());
  }
  return {};
}

}  // namespace install

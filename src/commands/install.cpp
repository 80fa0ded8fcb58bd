#include "commands/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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
                            const ReleaseGuard& release_guard) {
  fs::path records = manifests_dir(local_data);
  auto record = read_install_manifest_in(records, tool_id);
  if (!record) return err("tool not installed");
  fs::path dir(record->install_dir);
  // The folders rebuilt from the parts the check read, so a recorded "install/"
  // or "install/." names the install folder and its version folder alike.
  const trusted::InstallDir parts = TRY(check_uninstall_dir(tool_id, dir));
  const fs::path version_dir = parts.root / parts.tool / parts.version;
  const fs::path folder = version_dir / "install";

  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(folder, ec);  // removes links themselves, never what they point to
    if (ec) return err(ec.message());
  }
  if (release_guard) release_guard(dir);  // the folder as the guard was given it
  fs::remove(version_dir, ec);            // only when empty; a failure is fine

  for (const fs::path& f : {manifest_file(records, tool_id), signed_record_file(records, tool_id)}) {
    if (fs::symlink_status(f, ec).type() == fs::file_type::not_found) continue;
    if (!fs::remove(f, ec) && ec) return err(ec.message());
  }
  return {};
}

}  // namespace install

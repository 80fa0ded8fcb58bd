#include "service/update_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codec.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/minisign.hpp"
#include "platform/unique_fd.hpp"
#include "service/caller_fs.hpp"
#include "service/cli.hpp"
#include "service/server.hpp"

namespace fs = std::filesystem;
using package_update::PackageKind;

namespace update_installer {
namespace {

// Reads to the end, but never more than one byte past the accepted size, so a
// file that grows after fstat cannot make root read without bound.
Result<std::string> read_bounded(int fd, std::uint64_t reported) {
  auto bytes = file_io::read_fd(fd, max_size + 1, reported);
  if (!bytes) return err("update file: {}", bytes.error());
  return bytes;
}

// Folder and missing parents, each made with mode 0700.
Result<void> make_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return err("update dir: {}", errno_text(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return err("update dir: {}", errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return err("update dir: {}", errno_text(ENOTDIR));
  if (chmod(dir.c_str(), 0700) != 0) return err("update dir: {}", errno_text(errno));
  return ok_result();
}

Result<void> write_copy(const fs::path& path, std::string_view bytes) {
  if (file_io::WriteFailure why; !file_io::write_replace(path, bytes, {}, &why))
    return err("update copy: {}", errno_text(why.error));
  return ok_result();
}

// The refusal for every path the caller may not hand over: missing, out of the
// caller's reach, not a regular file or not the caller's. One text, so that a
// request never tells what lies where the caller cannot look.
constexpr std::string_view not_callers_file = "update is not a regular file owned by the caller";

struct Opened {
  UniqueFd fd;
  struct stat st {};
};

// Opens `path` for reading with the caller's rights, never root's: on a thread
// of its own that takes the caller's file-system uid, gid and groups (only that
// thread: raw system calls, not the process-wide wrappers), so every lookup
// and permission check is the caller's. The last component is first opened
// O_PATH, which opens no device, FIFO or automount, and reopened for reading
// only once it is a regular file owned by the caller.
Result<Opened> open_as_caller(const std::string& path, std::uint32_t caller_uid) {
  Opened out;
  std::string failure;  // empty: opened
  auto taken = caller_fs::run_as(caller_uid, [&] {
    auto fail = [&](std::string text) { failure = std::move(text); };
    int raw = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return fail(std::string(not_callers_file));
    UniqueFd handle(raw);
    struct stat st {};
    if (fstat(handle.get(), &st) != 0) return fail(std::string(not_callers_file));
    if (auto r = check_update_file(S_ISREG(st.st_mode), st.st_uid, static_cast<std::uint64_t>(st.st_size),
                                   caller_uid);
        !r) {
      return fail(std::move(r).error());
    }
    // The same inode, now opened for reading: the caller's read permission counts.
    std::string again = fmt::format("/proc/self/fd/{}", handle.get());
    int fd = open(again.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("update file: {}", errno_text(errno)));
    out.fd = UniqueFd(fd);
    if (fstat(out.fd.get(), &out.st) != 0) return fail(fmt::format("update file: {}", errno_text(errno)));
    if (out.st.st_dev != st.st_dev || out.st.st_ino != st.st_ino) return fail(std::string(not_callers_file));
  });
  if (!taken) return err("update file: {}", taken.error());
  if (!failure.empty()) return err("{}", failure);
  return out;
}

Result<std::string> handle(const service_config::Config& config, const package_update::InstallUpdate& request,
                           std::uint32_t caller_uid) {
  if (cli::run_systemctl({"is-active", "--quiet", std::string(unit_name) + ".service"})) {
    return err("an update is already running");
  }

  // The kernel would read the path only up to a NUL: another file than the one named.
  if (request.path.find('\0') != std::string::npos) return err("update file: path contains a NUL byte");
  std::string bytes;
  {
    // No link followed, nothing opened as root, and nothing inherited by the
    // package tools started later.
    Opened file = TRY(open_as_caller(request.path, caller_uid));
    bytes = TRY(read_bounded(file.fd.get(), static_cast<std::uint64_t>(file.st.st_size)));
  }
  TRY(check_update_size(bytes.size()));
  TRY(verify_update_signature(bytes, request.signature, config.update_pubkey));

  std::error_code ec;
  fs::remove_all(config.update_dir, ec);
  TRY(make_private_dirs(config.update_dir));
  const std::string copy = (config.update_dir / (std::string(unit_name) + "." +
                                                 std::string(package_update::kind_text(request.kind))))
                               .string();
  TRY(write_copy(copy, bytes));

  std::string output = TRY(package_update::run(package_metadata_command(request.kind, copy)));
  auto meta = parse_package_metadata(output);
  if (!meta) return err("unreadable package metadata");

  std::optional<package_update::InstalledState> installed;
  if (auto out = package_update::run(package_update::installed_state_command(request.kind))) {
    installed = package_update::parse_installed_state(request.kind, *out);
  }
  TRY(check_package_identity(meta->first, meta->second, installed));
  TRY(package_update::run(start_installer(request.kind, copy, config.program_dirs)));
  return meta->second;
}

}  // namespace

Result<void> check_update_size(std::uint64_t size) {
  if (size < 1 || size > max_size) return err("update file has an implausible size ({} bytes)", size);
  return ok_result();
}

Result<void> check_update_file(bool is_regular_file, std::uint32_t owner_uid, std::uint64_t size,
                               std::uint32_t caller_uid) {
  if (!is_regular_file || owner_uid != caller_uid) return err("{}", not_callers_file);
  return check_update_size(size);
}

Result<std::string> decode_signature_text(std::string_view text) {
  auto decoded = codec::base64_decode(server::trim_unicode(text));
  if (!decoded) return err("signature: {}", decoded.error());
  if (!server::valid_utf8(*decoded)) return err("signature: not UTF-8");
  return std::move(decoded).value();
}

Result<void> verify_update_signature(std::string_view content, std::string_view signature_text,
                                     std::string_view public_key_text) {
  std::string key_text = TRY(decode_signature_text(public_key_text));
  auto key = minisign::parse_public_key(key_text);
  if (!key) return err("public key: {}", key.error());
  std::string sig_text = TRY(decode_signature_text(signature_text));
  auto sig = minisign::parse_signature(sig_text);
  if (!sig) return err("signature: {}", sig.error());
  if (!minisign::verify(*key, *sig, content)) return err("signature does not match");
  return ok_result();
}

std::vector<std::string> package_metadata_command(PackageKind kind, const std::string& file) {
  if (kind == PackageKind::deb) return {"dpkg-deb", "--showformat=${Package} ${Version}\\n", "--show", file};
  return {"rpm", "-qp", "--queryformat", "%{NAME} %{VERSION}\\n", file};
}

std::optional<std::pair<std::string, std::string>> parse_package_metadata(std::string_view output) {
  auto words = server::split_white_space(output);
  if (words.size() < 2) return std::nullopt;
  return std::make_pair(std::string(words[0]), std::string(words[1]));
}

Result<void> check_package_identity(std::string_view name, std::string_view version,
                                    const std::optional<std::string>& installed) {
  if (name != package_name) return err("package {} is not {}", name, package_name);
  auto fresh = package_update::parse_version(version);
  if (!fresh) return err("unreadable package version {}", version);
  if (!installed) return err("{} is not installed as a package", package_name);
  auto old = package_update::parse_version(*installed);
  if (!old) return err("unreadable installed version {}", *installed);
  if (!(*fresh > *old)) return err("{} is not newer than the installed {}", version, *installed);
  return ok_result();
}

Result<void> check_package_identity(std::string_view name, std::string_view version,
                                    const std::optional<package_update::InstalledState>& installed) {
  if (installed && !installed->complete && name == package_name) {
    // A version that never finished (its configuration failed) is taken again,
    // so a failed update can be repaired; nothing older ever is.
    auto fresh = package_update::parse_version(version);
    if (fresh && fresh == package_update::parse_version(installed->version)) return ok_result();
  }
  std::optional<std::string> text;
  if (installed) text = installed->version;
  return check_package_identity(name, version, text);
}

std::vector<std::string> start_installer(PackageKind kind, const std::string& file,
                                         const std::vector<fs::path>& dirs) {
  std::vector<std::string> cmd = {"systemd-run",
                                  "--unit=tanvo-launcher-update",
                                  "--collect",
                                  "--quiet",
                                  "--setenv=DEBIAN_FRONTEND=noninteractive",
                                  "--setenv=NEEDRESTART_MODE=l",
                                  "--"};
  std::vector<std::string> tool;
  if (kind == PackageKind::deb) {
    if (cli::command_exists("apt-get", dirs)) {
      tool = {"apt-get", "install", "-y", "-o", "DPkg::Lock::Timeout=300", file};
    } else {
      tool = {"dpkg", "-i", file};
    }
  } else if (cli::command_exists("dnf", dirs)) {
    tool = {"dnf", "install", "-y", file};
  } else if (cli::command_exists("zypper", dirs)) {
    tool = {"zypper", "--non-interactive", "install", "--allow-unsigned-rpm", file};
  } else {
    tool = {"rpm", "-U", file};
  }
  cmd.insert(cmd.end(), tool.begin(), tool.end());
  return cmd;
}

package_update::UpdateResponse handle_update_request(const service_config::Config& config,
                                                     const package_update::InstallUpdate& request,
                                                     std::uint32_t caller_uid) {
  auto r = handle(config, request, caller_uid);
  if (!r) return package_update::Error{std::move(r).error()};
  return package_update::Started{std::move(r).value()};
}

}  // namespace update_installer

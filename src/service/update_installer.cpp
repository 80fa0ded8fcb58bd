#include "service/update_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/codec.hpp"
#include "platform/errno_text.hpp"
#include "platform/minisign.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "service/caller_fs.hpp"
#include "service/cli.hpp"
#include "service/server.hpp"

namespace fs = std::filesystem;
using package_update::PackageKind;

namespace update_installer {
namespace {

using Clock = std::chrono::steady_clock;

// One update at a time for the whole service: held from the activity check
// until the installer has been started, so that no two requests ever share a
// copy or both start an installer.
std::mutex update_lock;

// The caller of one request, and how long it waits for the answer.
struct Caller {
  const server::Peer& peer;
  Clock::time_point deadline;
  std::chrono::seconds limit;

  // Fails once nobody would read the answer: an installer started then would
  // run with nothing on the caller's screen.
  Result<void> still_waiting() const {
    if (server::peer_gone(peer)) return err("the caller stopped waiting; nothing was installed");
    if (Clock::now() >= deadline)
      return err("the update took longer than {} s; nothing was installed", limit.count());
    return ok_result();
  }
  // What is left of the caller's time, for the time limit of a program run.
  std::chrono::milliseconds left() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(ms, std::chrono::milliseconds(1));
  }
};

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

// A folder of this request's own inside the update folder, made new: nothing
// another request does can reach the copy in it.
Result<fs::path> make_request_folder(const fs::path& update_dir) {
  TRY(make_private_dirs(update_dir));
  std::string templ = (update_dir / "request-XXXXXX").string();
  if (!mkdtemp(templ.data())) return err("update dir: {}", errno_text(errno));
  return fs::path(templ);
}

// What earlier requests left: no installer runs any more (the activity check
// said so under the lock), so nobody reads their copies.
void remove_older_requests(const fs::path& update_dir, const fs::path& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(update_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path() != keep) fs::remove_all(it->path(), ignored);
  }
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

struct Signed {
  minisign::PublicKey key;
  minisign::Signature signature;
};

// The built-in key and the request's signature, read; fails with the texts of decode_signature_text,
// "public key: {}" or "signature: {}".
Result<Signed> read_signature(std::string_view signature_text, std::string_view public_key_text) {
  std::string key_text = TRY(decode_signature_text(public_key_text));
  auto key = minisign::parse_public_key(key_text);
  if (!key) return err("public key: {}", key.error());
  std::string sig_text = TRY(decode_signature_text(signature_text));
  auto sig = minisign::parse_signature(sig_text);
  if (!sig) return err("signature: {}", sig.error());
  return Signed{*key, *sig};
}

Result<void> legacy_fits(std::uint64_t size) {
  if (size > max_legacy_size)
    return err("update file of {} bytes needs a prehashed signature (a legacy one covers at most {} bytes)",
               size, max_legacy_size);
  return ok_result();
}

// What streaming the caller's file into the copy saw.
struct Streamed {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 64> digest{};  // prehashed form
  std::string bytes;                      // legacy form: the whole message
};

// Copies the caller's file into `copy` (made new, mode 0600), at most one byte
// past the accepted size, taking the prehashed form's digest on the way (or,
// for the legacy form, keeping the bytes, which legacy_fits bounds). Memory
// stays one buffer whatever the file's size, and the copy holds exactly the
// bytes that were hashed.
Result<Streamed> stream_into(int from, const fs::path& copy, bool prehashed, const Caller& caller) {
  UniqueFd out(open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid() || fchmod(out.get(), 0600) != 0) return err("update copy: {}", errno_text(errno));
  minisign::Prehash hash;
  Streamed got;
  std::vector<char> buf(1 << 20);
  while (got.size <= max_size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), max_size + 1 - got.size));
    ssize_t n = read(from, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("update file: {}", errno_text(errno));
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    got.size += piece.size();
    if (prehashed) {
      hash.update(piece);
    } else {
      TRY(legacy_fits(got.size));  // the file grew after it was measured
      got.bytes.append(piece);
    }
    for (std::size_t done = 0; done < piece.size();) {
      ssize_t w = write(out.get(), piece.data() + done, piece.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return err("update copy: {}", errno_text(errno));
      done += static_cast<std::size_t>(w);
    }
    TRY(caller.still_waiting());
  }
  if (out.close() != 0) return err("update copy: {}", errno_text(errno));
  if (prehashed) got.digest = hash.finish();
  return got;
}

Result<std::string> handle(const service_config::Config& config, const package_update::InstallUpdate& request,
                           const Caller& caller) {
  std::unique_lock held(update_lock, std::try_to_lock);
  if (!held) return err("an update is already running");
  const std::string unit = std::string(unit_name) + ".service";
  if (package_update::run({"systemctl", "is-active", "--quiet", unit}, caller.left())) {
    return err("an update is already running");
  }

  // The kernel would read the path only up to a NUL: another file than the one named.
  if (request.path.find('\0') != std::string::npos) return err("update file: path contains a NUL byte");
  // No link followed, nothing opened as root, and nothing inherited by the
  // package tools started later.
  Opened file = TRY(open_as_caller(request.path, caller.peer.uid));
  Signed sig = TRY(read_signature(request.signature, config.update_pubkey));
  if (!sig.signature.prehashed) TRY(legacy_fits(static_cast<std::uint64_t>(file.st.st_size)));

  const fs::path folder = TRY(make_request_folder(config.update_dir));
  const fs::path copy =
      folder / (std::string(unit_name) + "." + std::string(package_update::kind_text(request.kind)));
  auto streamed = stream_into(file.fd.get(), copy, sig.signature.prehashed, caller);
  file.fd.reset();
  auto checked = [&]() -> Result<void> {
    if (!streamed) return err(streamed.error());
    TRY(check_update_size(streamed->size));
    auto verified = sig.signature.prehashed
                        ? minisign::verify_digest(sig.key, sig.signature, streamed->digest)
                        : minisign::verify(sig.key, sig.signature, streamed->bytes);
    if (!verified) return err("signature does not match");
    return ok_result();
  }();
  if (!checked) {
    // Bytes nobody vouched for do not stay behind; earlier copies are left alone.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return err(checked.error());
  }
  streamed = Streamed{};  // the legacy form's bytes are not needed any more
  remove_older_requests(config.update_dir, folder);

  // Each program run ends at the caller's time limit; past it, or once the
  // caller has hung up, that is the answer, whatever the run gave. The outer
  // result is the caller's, the inner one the program's.
  auto run = [&](const std::vector<std::string>& command) -> Result<Result<std::string>> {
    TRY(caller.still_waiting());
    auto out = package_update::run(command, caller.left());
    TRY(caller.still_waiting());
    return out;
  };
  std::string output = TRY(TRY(run(package_metadata_command(request.kind, copy))));
  auto meta = parse_package_metadata(output);
  if (!meta) return err("unreadable package metadata");

  std::optional<package_update::InstalledState> installed;
  if (auto out = TRY(run(package_update::installed_state_command(request.kind))))
    installed = package_update::parse_installed_state(request.kind, *out);
  TRY(check_package_identity(meta->first, meta->second, installed));
  // The caller's last look comes right before the one step that cannot be taken back.
  TRY(TRY(run(start_installer(request.kind, copy.string(), config.program_dirs))));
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
  auto decoded = codec::base64_decode(utf8::trim(text));
  if (!decoded) return err("signature: {}", decoded.error());
  if (!utf8::is_valid(*decoded)) return err("signature: not UTF-8");
  return std::move(decoded).value();
}

Result<void> verify_update_signature(std::string_view content, std::string_view signature_text,
                                     std::string_view public_key_text) {
  Signed sig = TRY(read_signature(signature_text, public_key_text));
  if (!minisign::verify(sig.key, sig.signature, content)) return err("signature does not match");
  return ok_result();
}

std::vector<std::string> package_metadata_command(PackageKind kind, const std::string& file) {
  if (kind == PackageKind::deb) return {"dpkg-deb", "--showformat=${Package} ${Version}\\n", "--show", file};
  return {"rpm", "-qp", "--queryformat", "%{NAME} %{VERSION}\\n", file};
}

std::optional<std::pair<std::string, std::string>> parse_package_metadata(std::string_view output) {
  auto words = utf8::split_space(output);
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
                                                     const server::Peer& caller) {
  auto r =
      handle(config, request, Caller{caller, caller.since + config.update_deadline, config.update_deadline});
  if (!r) return package_update::Error{std::move(r).error()};
  return package_update::Started{std::move(r).value()};
}

}  // namespace update_installer

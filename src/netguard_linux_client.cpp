#include "netguard_linux_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "netguard_linux.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/logger.hpp"
#include "platform/sha256.hpp"
#include "platform/shell_quote.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace netguard_linux_client {

std::atomic<bool> ASKED{false};

namespace {

constexpr std::string_view log_target = "launcher_lib::netguard_linux_client";

// Paths travel as text with invalid UTF-8 replaced.
std::string path_text(const fs::path& p) {
  return utf8::lossy(p.native());
}

// Every Unicode white space character, like the launcher's other trims.
std::string_view trim_ws(std::string_view s) {
  return utf8::trim(s);
}

timeval as_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Connects within `limit`; 0, or -1 with errno (ETIMEDOUT when the time ran out).
// A full listen queue of a Unix socket answers a non-blocking connect with
// EAGAIN, so that is retried until the limit.
int connect_within(int fd, const sockaddr_un& addr, std::chrono::milliseconds limit) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int rc;
  for (;;) {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    if (rc == 0) break;
    if (errno == EINTR) continue;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (errno == EAGAIN) {
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
      continue;
    }
    if (errno != EINPROGRESS) return -1;
    pollfd p{fd, POLLOUT, 0};
    int pr = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (pr == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (pr < 0) return -1;
    int e = 0;
    socklen_t el = sizeof e;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
    if (e != 0) {
      errno = e;
      return -1;
    }
    break;
  }
  return fcntl(fd, F_SETFL, flags);
}

// One request to the service over its socket (connect, check that root serves
// it, send the line, read the answer): the answer text, trimmed, still to be parsed.
Result<std::string> exchange(const std::string& socket_file, const std::string& body,
                             std::uint64_t timeout_secs) {
  int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return err("network guard: {}", errno_text(errno));
  UniqueFd fd(raw);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_file.size() >= sizeof(addr.sun_path)) return err("network guard: {}", errno_text(ENAMETOOLONG));
  memcpy(addr.sun_path, socket_file.data(), socket_file.size());
  // Bounded like the rest of the exchange: a service whose queue is full (or
  // that systemd is slow to start) must not hold the caller without end.
  if (connect_within(fd.get(), addr,
                     std::chrono::milliseconds(std::min<std::uint64_t>(timeout_secs, 86400) * 1000)) != 0)
    return err("network guard: {}", errno_text(errno));

  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
      cred.pid < 1 || cred.uid != 0) {
    return err("network guard: the socket is not served by root");
  }

  // Large limits are capped at a day: a timeval cannot hold every u64 and no
  // caller asks for more than minutes.
  const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_secs, 86400) * 1000);
  timeval tv = as_timeval(limit);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
    return err("{}", errno_text(errno));
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
    return err("{}", errno_text(errno));

  std::string line = body + "\n";
  for (size_t done = 0; done < line.size();) {
    // MSG_NOSIGNAL: a service that went away must not kill the launcher with SIGPIPE.
    ssize_t n = send(fd.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("network guard: {}", errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }

  // The limit bounds the whole answer, not each read, so a service that
  // trickles bytes cannot hold the caller longer than the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  char buf[8192];
  while (answer.size() < max_answer_bytes) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return err("network guard: {}", errno_text(EAGAIN));
    pollfd p{fd.get(), POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return err("network guard: {}", errno_text(errno));
    }
    if (pr == 0) continue;  // the deadline check decides
    size_t want = std::min(sizeof buf, max_answer_bytes - answer.size());
    ssize_t n = recv(fd.get(), buf, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("network guard: {}", errno_text(errno));
    }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (!utf8::is_valid(answer)) return err("network guard: stream did not contain valid UTF-8");
  return std::string(trim_ws(answer));
}

// Whether every folder above `resolved` (a canonical path) is root-owned and
// writable only by its owner, so that nobody but root can swap the file.
bool folders_above_are_root_only(const fs::path& resolved) {
  for (fs::path dir = resolved.parent_path();; dir = dir.parent_path()) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    if (dir == dir.root_path() || dir.parent_path() == dir) return true;
  }
}

// The installed-copy path stands unquoted in the script; only plain path characters are allowed.
bool plain_path(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  for (char c : p)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

Result<std::string> read_whole(const fs::path& p) {
  int raw = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return err("helper: {}", errno_text(errno));
  UniqueFd fd(raw);
  auto bytes = file_io::read_fd(fd.get());
  if (!bytes) return err("helper: {}", bytes.error());
  return bytes;
}

// Creates the 0700 staging folder "tanvo-netguard-{pid}-{nanos}-{attempt}".
Result<fs::path> make_staging_folder(const fs::path& temp_dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long nanos = now.tv_sec < 0 ? 0 : now.tv_nsec;
    fs::path dir = temp_dir / fmt::format("tanvo-netguard-{}-{}-{}", getpid(), nanos, attempt);
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return err("helper: {}", errno_text(errno));
  }
  return err("helper: no private temp folder");
}

}  // namespace

// --- the exchange ---------------------------------------------------------------

Result<netguard::GuardResponse> request_at(const std::string& socket, const netguard::GuardRequest& message,
                                           std::uint64_t timeout_secs) {
  std::string text = TRY(exchange(socket, netguard::encode(message), timeout_secs));
  return netguard::decode_response(text).context("network guard");
}

Result<package_update::UpdateResponse> request_at(const std::string& socket,
                                                  const package_update::UpdateRequest& message,
                                                  std::uint64_t timeout_secs) {
  std::string text = TRY(exchange(socket, package_update::encode(message), timeout_secs));
  return package_update::decode_response(text).context("network guard");
}

Result<netguard::GuardResponse> request(const netguard::GuardRequest& message, std::uint64_t timeout_secs) {
  return request_at(std::string(socket_path), message, timeout_secs);
}

Result<package_update::UpdateResponse> request(const package_update::UpdateRequest& message,
                                               std::uint64_t timeout_secs) {
  return request_at(std::string(socket_path), message, timeout_secs);
}

bool ready_at(const std::string& socket) {
  auto r = request_at(socket, netguard::GuardRequest(netguard::Ping{}), ping_timeout);
  if (!r) return false;
  auto* pong = std::get_if<netguard::Pong>(&*r);
  return pong && pong->version == netguard::service_version;
}

bool ready() {
  return ready_at(std::string(socket_path));
}

// --- set-up --------------------------------------------------------------------

std::string sh_quote(std::string_view text) {
  return shell_quote::quote(text);
}

Result<SetUpScript> set_up_script(const SetUpPaths& paths) {
  std::error_code ec;
  if (paths.helper.empty() || !fs::is_regular_file(paths.helper, ec))
    return err("the network guard helper is missing");

  // The script runs exactly the file that was checked: the resolved path, so a
  // link swapped afterwards changes nothing.
  fs::path resolved = fs::canonical(paths.helper, ec);
  struct stat st {};
  bool direct = !ec && stat(resolved.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
                (st.st_mode & 0111) != 0 && folders_above_are_root_only(resolved);
  // The script is handed to the shell as bytes: quoting the exact path keeps it
  // the path that was checked, also when it is not valid UTF-8.
  if (direct) return SetUpScript{sh_quote(resolved.native()) + " --install-units", {}};

  const std::string installed = paths.installed_copy.native();
  if (!plain_path(installed) || !paths.installed_copy.has_parent_path())
    return err("helper: installed copy path {} is not a plain path", path_text(installed));
  const fs::path& source = ec ? paths.helper : resolved;
  std::string bytes = TRY(read_whole(source));
  std::string digest = sha256::hash_bytes(bytes);
  fs::path staging = TRY(make_staging_folder(paths.temp_dir));
  fs::path staged = staging / "tanvo-netguard";
  fs::copy_file(source, staged, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return err("helper: {}", ec.message());
  }
  // The staged copy lies in a folder the user owns, so while the prompt is open
  // it may be swapped for a link, a pipe or other bytes. Root therefore copies it
  // without following a link into a folder only root can enter, checks the digest
  // there, and only then moves it into place: nothing but the checked bytes is
  // ever installed or readable by others. The copy stops one byte past the
  // size that was hashed, so a huge file put in its place costs root nothing,
  // and the size is checked before the digest.
  const std::string folder = sh_quote(paths.installed_copy.parent_path().native());
  const std::string target = sh_quote(installed);
  std::string script = fmt::format(
      "install -d -o root -g root -m 0755 {folder} || exit 1\n"
      "umask 077\n"
      "d=$(mktemp -d {folder}/.tanvo-netguard.XXXXXX) || exit 1\n"
      "trap 'rm -rf \"$d\"' EXIT\n"
      "trap 'exit 1' HUP INT TERM\n"
      "dd if={staged} of=\"$d/tanvo-netguard\" iflag=nofollow,nonblock,count_bytes bs=1048576 count={over} "
      "status=none || exit 1\n"
      "[ \"$(wc -c < \"$d/tanvo-netguard\")\" -eq {size} ] || "
      "{{ echo 'tanvo-netguard: the staged copy is not {size} bytes' >&2; exit 1; }}\n"
      "echo '{digest}  '\"$d/tanvo-netguard\" | sha256sum -c --quiet || exit 1\n"
      "chmod 0755 \"$d/tanvo-netguard\" && mv -f \"$d/tanvo-netguard\" {target} || exit 1\n"
      "{target} --install-units\n",
      fmt::arg("folder", folder), fmt::arg("staged", sh_quote(staged.native())), fmt::arg("digest", digest),
      fmt::arg("size", bytes.size()), fmt::arg("over", bytes.size() + 1), fmt::arg("target", target));
  return SetUpScript{std::move(script), std::move(staging)};
}

Result<void> set_up_with(const SetUpPaths& paths) {
  SetUpScript script = TRY(set_up_script(paths));

  spawn::Options o;
  o.argv = {"pkexec", "/bin/sh", "-c", script.text};
  o.search_path = true;
  auto child = spawn::start(o);
  auto status = child ? child->wait() : Result<spawn::ExitStatus>(err("{}", child.error()));
  // The staged copy has served its purpose once the privileged run is over,
  // whatever its outcome.
  if (!script.staging.empty()) {
    std::error_code ignored;
    fs::remove_all(script.staging, ignored);
  }
  if (!status) return err("pkexec: {}", status.error());
  if (status->signal) return err("network guard setup failed ({})", status->describe());
  if (*status->code == 126 || *status->code == 127) return err("declined");
  if (*status->code != 0) return err("network guard setup failed ({})", status->describe());

  for (int i = 0; i < 20; ++i) {
    if (ready_at(paths.socket)) return ok_result();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return err("network guard did not start");
}

Result<void> set_up() {
  SetUpPaths paths;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return err("the network guard helper is missing");
  paths.helper = exe.parent_path() / "tanvo-netguard";
  paths.installed_copy = std::string(installed_helper_path);
  const char* tmp = getenv("TMPDIR");
  paths.temp_dir = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  paths.socket = std::string(socket_path);
  return set_up_with(paths);
}

// --- client operations ---------------------------------------------------------

netguard::Protection protect_with(const ProtectEnv& env, const fs::path& tool_dir,
                                  const trusted::SignedRecord& record, const trusted::NetworkPolicy& policy,
                                  std::optional<std::uint32_t> pid, std::optional<std::uint16_t> proxy_port) {
  using namespace netguard::protection;
  if (!policy.confines()) return NotNeeded{};
  if (!trusted::install_dir_parts(tool_dir)) return Unavailable{"app is not in a Tanvo tools folder"};
  struct stat st {};
  if (stat(env.cgroup_controllers.c_str(), &st) != 0)
    return Unavailable{"cgroup v2 is not available on this system"};

  if (!ready_at(env.socket)) {
    if (env.asked->exchange(true)) return Unavailable{"network guard not set up"};
    auto setup = env.set_up();
    if (!setup) {
      logger::warn(log_target, "netguard setup: {}", setup.error());
      return Unavailable{setup.error()};
    }
  }

  auto answer = request_at(env.socket,
                           netguard::Apply{path_text(tool_dir), record.manifest, record.sig, pid, proxy_port},
                           apply_timeout);
  if (!answer) return Failed{answer.error()};
  if (auto* a = std::get_if<netguard::Applied>(&*answer)) return Active{a->programs};
  if (std::holds_alternative<netguard::Skipped>(*answer)) return NotNeeded{};
  if (auto* e = std::get_if<netguard::Error>(&*answer)) return Failed{e->message};
  return Failed{"unexpected answer " + netguard::debug(*answer)};
}

netguard::Protection protect(const fs::path& tool_dir, const trusted::SignedRecord& record,
                             const trusted::NetworkPolicy& policy, std::optional<std::uint32_t> pid,
                             std::optional<std::uint16_t> proxy_port) {
  return protect_with(ProtectEnv{}, tool_dir, record, policy, pid, proxy_port);
}

void unprotect_at(const std::string& socket, const fs::path& tool_dir) {
  std::string dir = path_text(tool_dir);
  auto answer = request_at(socket, netguard::Remove{dir}, remove_timeout);
  logger::info(log_target, "netguard remove {}: {}", dir, answer ? netguard::debug(*answer) : answer.error());
}

std::optional<std::uint64_t> confinement_cgroup_id(const fs::path& tool_dir, const fs::path& cgroup_root) {
  std::error_code ec;
  auto canonical = fs::canonical(tool_dir, ec);
  if (ec) return std::nullopt;
  const std::string id = netguard::app_id(canonical);
  struct stat st {};
  if (::stat((cgroup_root / id).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

void unprotect(const fs::path& tool_dir) {
  unprotect_at(std::string(socket_path), tool_dir);
}

UpdateHandOff install_update_at(const std::string& socket, const fs::path& path, const std::string& signature,
                                package_update::PackageKind kind) {
  using Outcome = UpdateHandOff::Outcome;
  if (!ready_at(socket)) return {Outcome::unreachable, "network guard service is not available"};
  auto answer = request_at(socket, package_update::InstallUpdate{path_text(path), signature, kind},
                           install_update_timeout);
  if (!answer) return {Outcome::failed, std::move(answer).error()};
  if (auto* s = std::get_if<package_update::Started>(&*answer)) return {Outcome::started, s->version};
  return {Outcome::refused, std::get<package_update::Error>(*answer).message};
}

// The gate (run_gate) is in netguard_linux_client_gate.cpp.

}  // namespace netguard_linux_client

#include "service/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "service/cli.hpp"
#include "service/dispatch.hpp"
#include "service/guard_state.hpp"

namespace server {
namespace {

// Writes the whole answer unless the peer stops reading for longer than the
// limit: an answer can quote a large request back, and a client that never
// reads must not hold the only serving thread.
void write_all(int fd, const std::string& data, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the peer is gone; nothing to tell it
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return;
  }
}

// Reads up to and including the first line feed, within one deadline for the
// whole line: a client trickling a byte now and then cannot hold the only
// serving thread for longer than that. None on time-out or a read error.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline,
                                     size_t max_line) {
  std::string line;
  std::vector<char> buf(8192);
  while (line.size() < max_line) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (ready == 0) continue;  // the loop head sees the deadline
    size_t want = std::min(buf.size(), max_line - line.size());
    ssize_t n = recv(fd, buf.data(), want, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view got(buf.data(), static_cast<size_t>(n));
    size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  return line;
}

// A peer that runs inside a tool's confinement is no client of ours; it is
// turned away before it takes one of its user's connection slots, which the
// launcher of the same user needs. A peer that vanished already is turned away too.
bool confined_peer(const Peer& peer, const service_config::Config& config) {
  const std::string root = config.cgroup_root.filename().string();
  if (root.empty()) return false;
  auto text = file_io::read_optional(fmt::format("/proc/{}/cgroup", peer.pid));
  return !text || guard_state::sits_in_confinement(*text, root);
}

}  // namespace

std::optional<std::uint32_t> parse_listen_number(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool socket_activated(const char* listen_pid, const char* listen_fds, pid_t self) {
  auto pid = parse_listen_number(listen_pid);
  if (!pid || *pid != static_cast<std::uint32_t>(self)) return false;
  auto fds = parse_listen_number(listen_fds);
  return fds && *fds != 0;
}

Result<int> open_listener(const service_config::Config& config, bool activated) {
  if (activated) {
    // systemd's socket must not reach nft, systemctl or the package tools.
    int flags = fcntl(3, F_GETFD);
    if (flags >= 0) fcntl(3, F_SETFD, flags | FD_CLOEXEC);
    return 3;
  }
  unlink(config.socket_path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = config.socket_path.string();
  if (path.size() >= sizeof(addr.sun_path)) return err("socket: {}", errno_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err("socket: {}", errno_text(errno));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0 || chmod(path.c_str(), 0666) != 0) {
    return err("socket: {}", errno_text(errno));
  }
  return fd.release();
}

std::optional<Peer> read_peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return Peer{cred.uid, cred.pid};
}

std::uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool peer_gone(const Peer& peer) {
  if (peer.connection < 0) return false;
  // A stream socket whose peer has closed polls as hung up (a peer that only
  // shut down its writing side still waits for the answer).
  pollfd p{peer.connection, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void handle_connection(int fd, const service_config::Config& config, const Handler& handler) {
  const auto since = std::chrono::steady_clock::now();
  auto deadline = since + config.request_deadline;
  auto peer = read_peer_credentials(fd);
  if (!peer || peer->pid <= 0) return;
  peer->connection = fd;
  peer->since = since;
  auto line = read_line(fd, deadline, config.max_line);
  if (!line || !utf8::is_valid(*line)) return;
  auto answer = handler(utf8::trim(*line), *peer);
  if (!answer) return;
  answer->push_back('\n');
  write_all(fd, *answer, config.request_deadline);
}

void idle_watchdog(Activity& activity, std::chrono::seconds idle_limit, std::chrono::seconds idle_poll) {
  for (;;) {
    std::this_thread::sleep_for(idle_poll);
    if (activity.active_connections.load() != 0) continue;
    // While a confined tool runs, its repair must not stop with us.
    if (activity.keep_alive && activity.keep_alive()) {
      activity.last_activity.store(now_secs());
      continue;
    }
    std::uint64_t now = now_secs(), last = activity.last_activity.load();
    std::uint64_t idle = now >= last ? now - last : 0;
    if (idle >= static_cast<std::uint64_t>(idle_limit.count())) {
      // Socket file, cgroups and rules stay: the next connection starts us again.
      std::fflush(stdout);
      _exit(0);
    }
  }
}

void accept_loop(int listener, const service_config::Config& config, const Handler& handler,
                 std::function<bool()> keep_alive) {
  auto activity = std::make_shared<Activity>();
  activity->last_activity.store(now_secs());
  activity->keep_alive = std::move(keep_alive);
  std::thread watchdog;
  try {
    watchdog =
        std::thread([activity, &config] { idle_watchdog(*activity, config.idle_limit, config.idle_poll); });
  } catch (...) {
    _exit(1);  // no watchdog, no serving: the process would never end
  }
  // Connections are served side by side, a bounded number per user, so one
  // user holding connections open delays nobody else; the deadline of each
  // connection bounds how long a slot is held.
  struct Slots {
    std::mutex mutex;
    std::map<std::uint32_t, std::size_t> per_user;
    std::size_t all = 0;
  };
  auto slots = std::make_shared<Slots>();
  for (;;) {
    auto conn = std::make_shared<UniqueFd>(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn->valid()) continue;  // EINTR and transient errors alike: accept again
    auto peer = read_peer_credentials(conn->get());
    if (!peer || peer->pid <= 0 || confined_peer(*peer, config)) continue;
    {
      std::lock_guard lock(slots->mutex);
      if (slots->all >= config.all_connections || slots->per_user[peer->uid] >= config.per_user_connections) {
        continue;  // over the bound: dropped at once, the backlog keeps moving
      }
      ++slots->all;
      ++slots->per_user[peer->uid];
    }
    activity->active_connections.fetch_add(1);
    auto serve = [conn, uid = peer->uid, slots, activity, &config, &handler] {
      handle_connection(conn->get(), config, handler);
      activity->last_activity.exchange(now_secs());
      activity->active_connections.fetch_sub(1);
      conn->reset();
      std::lock_guard lock(slots->mutex);
      --slots->all;
      if (--slots->per_user[uid] == 0) slots->per_user.erase(uid);
    };
    try {
      std::thread(serve).detach();
    } catch (...) {
      serve();  // no thread to be had: served here, only later
    }
  }
  watchdog.join();
}

Result<void> start(const service_config::Config& config) {
  std::optional<std::string> environment = cli::check_environment(config);
  if (!environment) environment = cli::check_cgroup_levels(config);
  bool activated = socket_activated(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), getpid());
  UniqueFd listener(TRY(open_listener(config, activated)));
  dispatch::Service service = dispatch::make_service(config, std::move(environment));
  accept_loop(listener.get(), config, service.handler, service.keep_alive);
  return ok_result();
}

}  // namespace server

// Service mode: the guard socket, connections served side by side.
//
// Each connection carries one request line and gets at most one answer line.
// The caller is identified by the socket's peer credentials; a watchdog thread
// ends the process once nothing has happened for the configured idle time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "service/config.hpp"

namespace server {

// The connecting process as the kernel reports it, and the connection it
// waits on (none, -1, for a handler called without one).
struct Peer {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
  int connection = -1;
  // When its connection was taken up: a handler's own time limits count from here.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// True once the peer has closed its end of the connection: nobody reads an answer any more.
bool peer_gone(const Peer& peer);

// Answers one request line (already UTF-8 checked and trimmed) with one
// compact JSON text, or nullopt to close without an answer.
using Handler = std::function<std::optional<std::string>(std::string_view line, const Peer& peer)>;

// A LISTEN_PID / LISTEN_FDS value: unsigned 32-bit decimal, one leading "+"
// allowed; anything else (missing included) is none.
std::optional<std::uint32_t> parse_listen_number(const char* text);

// True when the given LISTEN_PID and LISTEN_FDS hand this process (`self`)
// at least one socket.
bool socket_activated(const char* listen_pid, const char* listen_fds, pid_t self);

// The listening socket: descriptor 3 when socket-activated (made close-on-exec),
// else a fresh socket bound at `socket_path` with mode 0666 after removing
// whatever lay there. Fails with "socket: {}".
Result<int> open_listener(const service_config::Config& config, bool activated);

// Peer user and process id of a connection; none when unreadable.
std::optional<Peer> read_peer_credentials(int fd);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_secs();

// Serves one connection to its end: one deadline for the whole request line,
// at most `max_line` bytes, then the handler's answer and a line feed, given
// up when the peer does not take it within the same limit. The caller closes `fd`.
void handle_connection(int fd, const service_config::Config& config, const Handler& handler);

struct Activity {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> last_activity{0};
  std::function<bool()> keep_alive;  // true: stay up whatever the idle time
};

// Never returns: ends the process with status 0 once no connection is active
// and none has ended for `idle_limit`, looking every `idle_poll`.
[[noreturn]] void idle_watchdog(Activity& activity, std::chrono::seconds idle_limit,
                                std::chrono::seconds idle_poll);

// Accepts connections until the process ends, each served on its own thread,
// at most `per_user_connections` at once for one user and `all_connections` in
// all (others are closed at once). `keep_alive` true holds off the idle exit.
void accept_loop(int listener, const service_config::Config& config, const Handler& handler,
                 std::function<bool()> keep_alive = {});

// Service start-up: environment check, listener, request state, accept loop.
// Returns only with a start-up failure ("socket: {}").
Result<void> start(const service_config::Config& config);

}  // namespace server

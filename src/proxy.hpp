// The local filtering proxy of one launched tool: an HTTP proxy on 127.0.0.1
// that serves CONNECT tunnels and absolute-form http requests, records every
// request it sees and, when the tool's policy is enforced, refuses hosts the
// signed manifest does not allow. Also the stateless pieces around it: request
// parsing, the host policy and the environment that points a tool at its proxy.
//
// The proxy serves only its own tool: while the tool is confined by the guard,
// sockets made inside the tool's confinement cgroup (the kernel names a client
// socket's cgroup and owner), before that and for a tool that is not confined,
// sockets of the launcher's own user. Any other connection is closed at once,
// before anything of it is read. Under a confining policy the proxy connects
// only where the tool's own sockets may go: to a host its manifest names, at
// an address that is neither this machine's nor in a special-purpose range
// (unless the manifest names that address itself).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"
#include "trusted.hpp"

namespace proxy {

// A parsed proxy request head.
struct Request {
  std::string host;  // ASCII lower-cased, without IPv6 brackets; never empty
  std::string head;  // rewritten to origin form for upstream; empty for CONNECT
  uint16_t port = 0;
  bool connect = false;  // true for CONNECT, false for an absolute http:// request
};

// The request in `head` (the bytes up to and including the first CR LF CR LF,
// decoded as UTF-8), or nullopt when it is not a CONNECT or absolute-form http
// request with a well-formed host and port.
std::optional<Request> parse_request(std::string_view head);

// Host (ASCII lower-cased) and port of an authority such as "Host:8080" or
// "[::1]:8443"; `default_port` when none is given; nullopt when the host is
// empty or the port is not a number up to 65535.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view authority,
                                                                uint16_t default_port);

// `host` without surrounding Unicode white space, ASCII lower-cased, without trailing dots.
std::string normalize(std::string_view host);

// True for localhost, *.localhost, ::1 (brackets allowed) and 127.d.d.d
// with one to three digits in each of the last three parts.
bool is_local_host(std::string_view host);

// True when `host` is local or matches one of `patterns` (exact names, or
// "*.domain" for every host strictly below domain); false for an empty host.
bool host_allowed(std::string_view host, const std::vector<std::string>& patterns);

// The eight environment variables that point a tool at the proxy on `port`, in a fixed order.
std::vector<std::pair<std::string, std::string>> proxy_env(uint16_t port);

// True when the entry file's folder holds resources/app.asar (a regular file)
// or resources/app (a folder); false otherwise, also when a look-up fails.
bool is_electron_app(const std::filesystem::path& entry);

// How much one proxy takes on.
struct Limits {
  // Time a client has to send its first request head, from its acceptance.
  std::chrono::milliseconds head_deadline{10000};
  // Connections served at once; one more is closed at acceptance.
  std::size_t max_connections = 512;
};

// One request that reached the policy decision.
struct Attempt {
  std::string host;  // as in Request::host
  uint16_t port = 0;
  bool blocked = false;  // true when it was refused with 403
};

// The attempt list shared by the handle and every connection task; append-only.
struct AttemptList {
  mutable std::mutex mutex;
  std::vector<Attempt> items;

  // A copy of the records, taken under the lock.
  std::vector<Attempt> snapshot() const {
    std::lock_guard lock(mutex);
    return items;
  }
};

// The running proxy of one tool. Dropping it stops accepting new connections;
// connections accepted before run on until their own streams end.
class ProxyHandle {
 public:
  ProxyHandle(std::shared_ptr<AttemptList> attempts, uint16_t port, async::TaskHandle accept_loop,
              std::shared_ptr<std::atomic<std::uint64_t>> only_cgroup = nullptr)
      : attempts(std::move(attempts)),
        port(port),
        stop_(std::move(accept_loop)),
        only_cgroup_(only_cgroup ? std::move(only_cgroup) : std::make_shared<std::atomic<std::uint64_t>>(0)) {
  }
  ProxyHandle(ProxyHandle&& o) noexcept = default;
  ProxyHandle& operator=(ProxyHandle&& o) noexcept {
    if (this != &o) {
      stop_.abort();
      attempts = std::move(o.attempts);
      port = o.port;
      stop_ = std::move(o.stop_);
      only_cgroup_ = std::move(o.only_cgroup_);
    }
    return *this;
  }
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;
  ~ProxyHandle() { stop_.abort(); }

  // From now on, serves only client sockets of the cgroup with this id (the
  // inode number of its folder): the tool's confinement.
  void serve_only_cgroup(std::uint64_t id) { only_cgroup_->store(id); }

  std::shared_ptr<AttemptList> attempts;
  uint16_t port = 0;  // the loopback port the system chose

 private:
  // Never used to send: aborting the accept loop when the handle goes is the stop signal.
  async::TaskHandle stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> only_cgroup_;
};

// The TCP socket at the other end of an accepted connection.
struct PeerSocket {
  std::uint32_t uid = 0;                // the user who made it
  std::optional<std::uint64_t> cgroup;  // the id of its cgroup
};
// Finds the sockets at the other end of accepted connections, each with one
// exact sock_diag look-up, over a netlink socket kept open between them (the
// check runs before every connection is served). For one thread at a time.
class PeerFinder {
 public:
  // The socket at the other end of the accepted connection whose ends are
  // `local` and `remote`; none when the kernel does not report it.
  std::optional<PeerSocket> find(const async::tcp::endpoint& local, const async::tcp::endpoint& remote);

 private:
  UniqueFd diag_;
  std::uint32_t seq_ = 0;
};

// Binds a listener on 127.0.0.1 with a port the system chooses and starts the
// accept loop on a loop of the proxy's own (async::Loop), where every
// connection is served from its acceptance to its end; that thread ends with
// the proxy's last connection. Completes once the listener is bound. Fails
// with "start thread: {reason}" or the listener's error ("bind 127.0.0.1:0:
// {reason}", "listen ...").
async::Task<Result<ProxyHandle>> start(trusted::NetworkPolicy policy, std::string slug, Limits limits = {});

}  // namespace proxy

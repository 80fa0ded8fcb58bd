#include "proxy.hpp"

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "netguard_dns.hpp"
#include "platform/logger.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace proxy {

namespace {

constexpr const char* kTarget = "launcher_lib::proxy";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxHead = 16384;
constexpr auto kConnectLimit = std::chrono::seconds(15);
// When accept fails (descriptors exhausted, say), waiting a little keeps the
// loop from spinning at full CPU while the condition lasts.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(50);

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::optional<uint16_t> parse_port(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

using async::tcp;
using async::use_tuple;

struct Head {
  std::string text;  // decoded head; empty when the client sent too much without an end of head
  std::string rest;  // raw bytes that came after the head
};

// What reading the first request head came to: the error code when a read
// failed; else the head, or nullopt when the client ended its stream first.
using HeadRead = std::tuple<asio::error_code, std::optional<Head>>;

// The head once `buf` holds all of it, or an empty one once it holds more
// than kMaxHead bytes without its end; nullopt while neither. Searches from
// the start, so that a terminator split between two reads is found.
std::optional<Head> complete_head(const std::string& buf) {
  auto pos = buf.find("\r\n\r\n");
  if (pos != std::string::npos)
    return Head{utf8::lossy(std::string_view(buf).substr(0, pos + 4)), buf.substr(pos + 4)};
  if (buf.size() > kMaxHead) return Head{};
  return std::nullopt;
}

// Reads what the client has sent so far, without waiting, in the pieces
// read_head reads: how reading the head came out, or nullopt while the head
// is still incomplete. A client sends its head with its connection, so most
// heads are whole here and need no time limit set up for them.
std::optional<HeadRead> head_sent_so_far(tcp::socket& client, std::string& buf) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    ssize_t n = ::recv(client.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0) return HeadRead{asio::error_code{}, std::nullopt};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return HeadRead{asio::error_code(errno, asio::system_category()), std::nullopt};
    }
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    if (auto head = complete_head(buf)) return HeadRead{asio::error_code{}, std::move(head)};
  }
}

// The rest of the first request head of the connection, after the bytes in `buf`.
async::Task<HeadRead> read_head(tcp::socket& client, std::string buf) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec == asio::error::eof) co_return HeadRead{asio::error_code{}, std::nullopt};
    if (ec) co_return HeadRead{ec, std::nullopt};
    buf.append(chunk.data(), n);
    if (auto head = complete_head(buf)) co_return HeadRead{asio::error_code{}, std::move(head)};
  }
}

// Writes a complete plain-text answer in one go; the outcome of the write.
async::Task<asio::error_code> reply(tcp::socket& client, std::string_view status, std::string_view body) {
  std::string text = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, body.size(), body);
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(text), use_tuple);
  if (!ec && n == 0) ec = asio::error::broken_pipe;
  co_return ec;
}

using netguard_dns::IpAddr;

IpAddr ip_of(const asio::ip::address& a) {
  if (a.is_v4()) return IpAddr::v4_from(a.to_v4().to_bytes());
  return IpAddr::v6_from(a.to_v6().to_bytes());
}

// The addresses of this machine's interfaces, now; empty when they cannot be read.
std::vector<IpAddr> own_addresses() {
  std::vector<IpAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.push_back(IpAddr::v4_from(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.push_back(IpAddr::v6_from(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// What a confined tool's request comes to once its host's addresses are known.
struct Upstream {
  std::optional<tcp::socket> socket;  // connected
  bool refused = false;               // every address is one the tool may not reach
};

// Resolves once and connects to the first address that accepts. Under a
// confining policy only to addresses the tool may reach itself: none on this
// machine, in loopback or in the special-purpose ranges, unless the manifest
// names that very address; the checked addresses are the ones connected to,
// so a name that changes its answers in between gains nothing.
async::Task<Upstream> connect_upstream(std::string host, uint16_t port,
                                       const trusted::NetworkPolicy* confining) {
  auto eps = co_await async::resolve(host, port);
  if (!eps.ok()) co_return Upstream{};
  std::vector<tcp::endpoint> targets = std::move(*eps);
  if (confining) {
    std::vector<IpAddr> named;
    for (const auto& pattern : confining->hosts) {
      std::string p = normalize(pattern);
      if (p.size() > 2 && p.front() == '[' && p.back() == ']') p = p.substr(1, p.size() - 2);
      if (auto a = netguard_dns::parse_ip(p)) named.push_back(*a);
    }
    std::optional<std::vector<IpAddr>> own;  // read only when a public address needs it
    std::erase_if(targets, [&](const tcp::endpoint& ep) {
      IpAddr a = ip_of(ep.address());
      if (std::find(named.begin(), named.end(), a) != named.end()) return false;
      if (!netguard_dns::is_public(a)) return true;
      if (!own) own = own_addresses();
      return std::find(own->begin(), own->end(), a) != own->end();
    });
    if (targets.empty()) co_return Upstream{std::nullopt, true};
  }
  auto [ec, sock] = co_await async::connect(std::move(targets));
  if (ec) co_return Upstream{};
  co_return Upstream{std::optional<tcp::socket>(std::move(sock)), false};
}

// One of the proxy's threads, with the connections it serves.
struct Lane {
  explicit Lane(async::Loop l) : loop(std::move(l)) {}
  async::Loop loop;
  std::atomic<std::size_t> open{0};
};

// At most as many threads for one tool's connections as the shared runtime
// has for everything, so that its tunnels together still move as much.
const std::size_t kMaxLanes = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);

struct Shared {
  explicit Shared(async::Loop home) { lanes.push_back(std::make_unique<Lane>(std::move(home))); }
  // The proxy's threads, each a loop of its own. A connection is served on one
  // of them from its acceptance to its end, where its sockets' wake-ups are
  // seen: no step of it is handed to another thread. The first accepts; the
  // others start when connections overlap (see pick_lane). Only the accept
  // loop touches the list.
  std::vector<std::unique_ptr<Lane>> lanes;
  trusted::NetworkPolicy policy;
  std::string slug;
  Limits limits;
  std::shared_ptr<std::atomic<std::uint64_t>> only_cgroup;  // 0: the launcher's own user is served
  std::shared_ptr<std::atomic<bool>> refusal_logged;
  uid_t own_uid = ::geteuid();       // the launcher's user, which never changes while it runs
  std::atomic<std::size_t> open{0};  // connections being served
};

// One connection's share of the proxy's cap and of its lane, given back when its task ends.
class Slot {
 public:
  Slot(const std::shared_ptr<Shared>& shared, Lane& lane) : shared_(shared), lane_(lane) {}
  ~Slot() {
    lane_.open.fetch_sub(1);
    shared_->open.fetch_sub(1);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::shared_ptr<Shared> shared_;  // keeps the lane too
  Lane& lane_;
};

// Records the request; true when it is the first refusal of its host and port.
bool record(AttemptList& attempts, const Request& req, bool blocked) {
  std::lock_guard lock(attempts.mutex);
  bool first_refusal = true;
  if (blocked) {
    for (const auto& a : attempts.items)
      if (a.blocked && a.host == req.host && a.port == req.port) {
        first_refusal = false;
        break;
      }
  }
  attempts.items.push_back(Attempt{req.host, req.port, blocked});
  return first_refusal;
}

async::Task<void> refuse(tcp::socket& client, const Shared& shared, const Request& req, bool first_refusal) {
  if (first_refusal)
    logger::warn(kTarget, "proxy blocked tool={} host={}:{}", shared.slug, req.host, req.port);
  else
    logger::info(kTarget, "proxy blocked again tool={} host={}:{}", shared.slug, req.host, req.port);
  std::string body = fmt::format(
      "Tanvo blocked a connection to {} - this host is not on the app's network allowlist.", req.host);
  co_await reply(client, "403 Forbidden", body);
}

// Serves one accepted connection to its end. Nobody reads its outcome.
async::Task<void> handle(tcp::socket client, std::shared_ptr<Shared> shared, Lane& lane,
                         std::shared_ptr<AttemptList> attempts) {
  Slot slot(shared, lane);
  std::string buf;
  auto got = head_sent_so_far(client, buf);
  if (!got) {
    // A client that sends no complete head in time is dropped, so idle connections cannot pile up.
    auto waited =
        co_await async::with_timeout(shared->limits.head_deadline, read_head(client, std::move(buf)));
    if (!waited) co_return;
    got = std::move(*waited);
  }
  auto& [rec, head] = *got;
  if (rec || !head) co_return;

  auto req = parse_request(head->text);
  if (!req) {
    co_await reply(client, "400 Bad Request", "Tanvo network proxy: unsupported request");
    co_return;
  }

  const auto& policy = shared->policy;
  const bool confines = policy.confines();
  // For a confined tool a local host is no exception: only what its manifest names.
  const bool allowed =
      confines ? netguard_dns::host_matches(req->host, policy.hosts) : host_allowed(req->host, policy.hosts);
  if (confines && !allowed) {
    co_await refuse(client, *shared, *req, record(*attempts, *req, true));
    co_return;
  }
  if (!allowed)
    logger::info(kTarget, "proxy undeclared tool={} host={}:{}", shared->slug, req->host, req->port);

  auto upstream = co_await async::with_timeout(
      kConnectLimit, connect_upstream(req->host, req->port, confines ? &policy : nullptr));
  if (upstream && upstream->refused) {
    co_await refuse(client, *shared, *req, record(*attempts, *req, true));
    co_return;
  }
  record(*attempts, *req, false);
  if (!upstream || !upstream->socket) {
    co_await reply(client, "502 Bad Gateway", "Tanvo network proxy: host not reachable");
    co_return;
  }
  tcp::socket server = std::move(*upstream->socket);

  if (req->connect) {
    std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(established), use_tuple);
    if (ec) co_return;
  } else {
    auto [ec, n] = co_await asio::async_write(server, asio::buffer(req->head), use_tuple);
    if (ec) co_return;
  }
  if (!head->rest.empty()) {
    auto [ec, n] = co_await asio::async_write(server, asio::buffer(head->rest), use_tuple);
    if (ec) co_return;
  }
  co_await async::copy_bidirectional(client, server);
}

// One exact sock_diag look-up on `fd` under the sequence number `seq`.
std::optional<PeerSocket> look_up(int fd, std::uint32_t seq, const tcp::endpoint& local,
                                  const tcp::endpoint& remote) {
  // One exact look-up (no dump): the peer's socket is the one whose source is
  // our remote end and whose destination is our local end.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(remote.port());
  msg.req.id.idiag_dport = htons(local.port());
  auto put = [](const asio::ip::address& a, __be32* out) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      std::memcpy(out, b.data(), b.size());
    } else {
      auto b = a.to_v6().to_bytes();
      std::memcpy(out, b.data(), b.size());
    }
  };
  put(remote.address(), msg.req.id.idiag_src);
  put(local.address(), msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_seq != seq)
    return std::nullopt;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
  if (d->id.idiag_sport != msg.req.id.idiag_sport || d->id.idiag_dport != msg.req.id.idiag_dport)
    return std::nullopt;
  PeerSocket out;
  out.uid = d->idiag_uid;
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* a = reinterpret_cast<rtattr*>(d + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(a) >= sizeof(std::uint64_t)) {
      std::uint64_t id;
      std::memcpy(&id, RTA_DATA(a), sizeof(id));
      out.cgroup = id;
    }
  }
  return out;  // a kernel without the cgroup attribute: no id to compare, so no confined client is served
}

// True when the client is one this proxy serves: a socket of the tool's
// confinement once it is confined, else one of the launcher's own user.
// `local` is the listener's address, which every connection it accepts has at its end.
bool own_client(tcp::socket& client, const tcp::endpoint& local, PeerFinder& peers, Shared& shared) {
  asio::error_code rec;
  auto remote = client.remote_endpoint(rec);
  auto peer = rec ? std::nullopt : peers.find(local, remote);
  bool own = false;
  if (std::uint64_t want = shared.only_cgroup->load(); want != 0)
    own = peer && peer->cgroup == want;
  else
    own = peer && peer->uid == shared.own_uid;
  if (!own && !shared.refusal_logged->exchange(true))
    logger::warn(kTarget, "proxy refused a client that is not its app's tool={}", shared.slug);
  return own;
}

// The lane for a new connection: the first while it serves none, so that a
// lone connection never changes threads; otherwise the one serving fewest, or
// a new one while there is room and every lane serves some. A long tunnel then
// holds up neither the set-up of the next connection nor the other tunnels.
Lane& pick_lane(Shared& shared) {
  auto& lanes = shared.lanes;
  Lane* best = lanes.front().get();
  for (const auto& l : lanes)
    if (l->open.load() < best->open.load()) best = l.get();
  if (best->open.load() > 0 && lanes.size() < kMaxLanes) {
    if (auto loop = async::Loop::start(); loop.ok()) {
      lanes.push_back(std::make_unique<Lane>(std::move(*loop)));
      best = lanes.back().get();
    }
  }
  return *best;
}

async::Task<void> accept_loop(tcp::acceptor listener, tcp::endpoint local, std::shared_ptr<Shared> shared,
                              std::shared_ptr<AttemptList> attempts) {
  PeerFinder peers;
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) break;
    auto [ec, sock] = co_await async::accept(listener);
    if (ec == asio::error::operation_aborted) break;  // the handle was dropped
    if (ec) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptFailurePause);
      auto [sec] = co_await pause.async_wait(use_tuple);
      if (sec == asio::error::operation_aborted) break;
      continue;
    }
    // Someone else's connection is closed before anything of it is read, and
    // one over the cap at once: neither holds a descriptor for long.
    if (!own_client(sock, local, peers, *shared) || shared->open.load() >= shared->limits.max_connections) {
      asio::error_code ignored;
      sock.close(ignored);
      continue;
    }
    Lane& lane = pick_lane(*shared);
    if (&lane != shared->lanes.front().get()) {
      auto moved = async::move_to(std::move(sock), lane.loop.context());
      if (!moved.ok()) continue;  // closed: as when accepting fails
      sock = std::move(*moved);
    }
    shared->open.fetch_add(1);
    lane.open.fetch_add(1);
    lane.loop.spawn(handle(std::move(sock), shared, lane, attempts));
  }
  asio::error_code ignored;
  listener.close(ignored);
}

}  // namespace

std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view authority,
                                                                uint16_t default_port) {
  std::string_view host;
  uint16_t port = default_port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      auto p = parse_port(authority.substr(close + 2));
      if (!p) return std::nullopt;
      port = *p;
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = authority;
    } else {
      host = authority.substr(0, colon);
      auto p = parse_port(authority.substr(colon + 1));
      if (!p) return std::nullopt;
      port = *p;
    }
  }
  if (host.empty()) return std::nullopt;
  return std::pair{ascii_lower(host), port};
}

std::optional<Request> parse_request(std::string_view head) {
  auto lines = split(head, "\r\n");
  // A request line must itself end in CR LF; a head of bare LF line ends is not one.
  if (lines.size() < 2 || lines[0].find('\n') != std::string_view::npos) return std::nullopt;
  auto parts = split(lines[0], " ");
  if (parts.size() < 3) return std::nullopt;
  std::string_view method = parts[0], target = parts[1], version = parts[2];
  if (version.substr(0, 5) != "HTTP/") return std::nullopt;

  if (method.size() == 7 && starts_with_nocase(method, "CONNECT")) {
    auto hp = split_host_port(target, 443);
    if (!hp) return std::nullopt;
    return Request{std::move(hp->first), std::string(), hp->second, true};
  }

  if (!starts_with_nocase(target, "http://")) return std::nullopt;
  std::string_view body = target.substr(7);
  auto end = body.find_first_of("/?");
  std::string_view authority = end == std::string_view::npos ? body : body.substr(0, end);
  std::string path(end == std::string_view::npos ? std::string_view() : body.substr(end));
  if (path.empty())
    path = "/";
  else if (path[0] == '?')
    path.insert(0, "/");

  auto hp = split_host_port(authority, 80);
  if (!hp) return std::nullopt;

  std::string out = fmt::format("{} {} {}\r\n", method, path, version);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string lower = ascii_lower(lines[i]);
    if (lower.rfind("proxy-connection:", 0) == 0 || lower.rfind("proxy-authorization:", 0) == 0) continue;
    out.append(lines[i]);
    out.append("\r\n");
  }
  while (out.size() >= 6 && std::string_view(out).substr(out.size() - 6) == "\r\n\r\n\r\n")
    out.resize(out.size() - 2);
  return Request{std::move(hp->first), std::move(out), hp->second, false};
}

std::string normalize(std::string_view host) {
  return netguard_dns::normalize_host(host);
}

bool is_local_host(std::string_view host) {
  std::string h = normalize(host);
  std::string_view v = h;
  while (!v.empty() && v.front() == '[') v.remove_prefix(1);
  while (!v.empty() && v.back() == ']') v.remove_suffix(1);
  constexpr std::string_view kSuffix = ".localhost";
  if (v == "localhost" || v == "::1") return true;
  if (v.size() >= kSuffix.size() && v.substr(v.size() - kSuffix.size()) == kSuffix) return true;
  auto parts = split(v, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (std::size_t i = 1; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 3) return false;
    for (char c : parts[i])
      if (c < '0' || c > '9') return false;
  }
  return true;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& patterns) {
  std::string h = normalize(host);
  if (h.empty()) return false;
  if (is_local_host(h)) return true;
  return netguard_dns::host_matches(h, patterns);
}

std::vector<std::pair<std::string, std::string>> proxy_env(uint16_t port) {
  std::string u = fmt::format("http://127.0.0.1:{}", port);
  std::string no_proxy = "localhost,127.0.0.1,::1";
  return {
      {"HTTP_PROXY", u},
      {"HTTPS_PROXY", u},
      {"http_proxy", u},
      {"https_proxy", u},
      {"NO_PROXY", no_proxy},
      {"no_proxy", no_proxy},
      {"JAVA_TOOL_OPTIONS",
       fmt::format("-Dhttp.proxyHost=127.0.0.1 -Dhttp.proxyPort={0} -Dhttps.proxyHost=127.0.0.1 "
                   "-Dhttps.proxyPort={0} -Dhttp.nonProxyHosts=localhost|127.0.0.1",
                   port)},
      {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", fmt::format("--proxy-server={}", u)},
  };
}

bool is_electron_app(const std::filesystem::path& entry) {
  auto folder = entry.parent_path();
  if (folder.empty()) return false;
  std::error_code ec;
  auto resources = folder / "resources";
  if (std::filesystem::is_regular_file(resources / "app.asar", ec)) return true;
  ec.clear();
  return std::filesystem::is_directory(resources / "app", ec) && !ec;
}

std::optional<PeerSocket> PeerFinder::find(const async::tcp::endpoint& local,
                                           const async::tcp::endpoint& remote) {
  if (local.address().is_v4() != remote.address().is_v4()) return std::nullopt;
  if (!diag_.valid()) {
    diag_ = UniqueFd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag_.valid()) return std::nullopt;
    timeval limit{1, 0};  // the kernel answers at once; never hang a connection on it
    setsockopt(diag_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  auto peer = look_up(diag_.get(), ++seq_, local, remote);
  // After anything but a plain answer (an error, an answer that came late) the next look-up takes a
  // fresh socket, so that it never reads what was meant for this one.
  if (!peer) diag_.reset();
  return peer;
}

async::Task<Result<ProxyHandle>> start(trusted::NetworkPolicy policy, std::string slug, Limits limits) {
  auto loop = async::Loop::start();
  if (!loop.ok()) co_return Err{std::move(loop).error()};
  auto listener = async::listen(loop->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!listener.ok()) co_return Err{std::move(listener).error()};
  asio::error_code ec;
  auto local = listener->local_endpoint(ec);
  if (ec) co_return err("local address: {}", ec.message());
  auto attempts = std::make_shared<AttemptList>();
  auto only_cgroup = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto shared = std::make_shared<Shared>(*loop);
  shared->policy = std::move(policy);
  shared->slug = std::move(slug);
  shared->limits = limits;
  shared->only_cgroup = only_cgroup;
  shared->refusal_logged = std::make_shared<std::atomic<bool>>(false);
  auto accepting = loop->spawn(accept_loop(std::move(*listener), local, shared, attempts));
  co_return ProxyHandle(std::move(attempts), local.port(), std::move(accepting), std::move(only_cgroup));
}

}  // namespace proxy

#include "service/dns_forwarder.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/errno_text.hpp"

namespace dns_forwarder {

using netguard_dns::IpAddr;

struct Forwarder::Tool {
  UniqueFd v4, v6;
  std::uint16_t port = 0;
  std::vector<std::string> hosts;  // under the forwarder's mutex
};

namespace {

// Lowest port tried for a tool; the ports from here to 1023 are root's, and
// few services bind UDP on loopback there.
constexpr std::uint16_t kLowPort = 600;

// A UDP socket bound to the loopback address of its family at `port`; the errno on failure.
int bind_loopback(bool v6, std::uint16_t port, UniqueFd& out) {
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;
  int rc;
  if (v6) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return errno;
  out = std::move(fd);
  return 0;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The addresses the resolver found for `name` within kFresh, from its cache;
// none when it resolved the name longer ago or never.
std::optional<std::vector<IpAddr>> fresh_from_cache(netguard_dns::Resolver& resolver,
                                                    const std::string& name) {
  const auto now = resolver.clock();
  std::lock_guard lock(resolver.cache_mutex);
  auto entry = resolver.address_cache.find(name);
  if (entry == resolver.address_cache.end()) return std::nullopt;
  bool fresh = false;
  std::vector<IpAddr> out;
  for (const auto& [addr, kept] : entry->second) {
    if (kept.until <= now) continue;
    fresh = fresh || now - kept.seen < kFresh;
    out.push_back(addr);
  }
  if (!fresh) return std::nullopt;
  return out;
}

void send_to(int fd, const std::vector<std::uint8_t>& msg, const sockaddr_storage& to, socklen_t len) {
  ::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), len);
}

}  // namespace

// Both loopback sockets of a tool on one port. The same port on ::1 must be
// ours too, or whoever held it would get the tool's IPv6 queries; where the
// machine has no IPv6 loopback, nobody can have it.
Result<void> Forwarder::open_ports(Tool& tool) {
  std::random_device seed;
  const std::uint16_t span = 1024 - kLowPort;
  const auto first = static_cast<std::uint16_t>(seed() % span);
  int last_error = 0;
  // Root's ports first; any free port (0) when none of them is to be had.
  for (std::uint32_t i = 0; i <= span; ++i) {
    const auto port =
        i == span ? std::uint16_t{0} : static_cast<std::uint16_t>(kLowPort + (first + i) % span);
    UniqueFd v4, v6;
    int e = bind_loopback(false, port, v4);
    if (e != 0) {
      last_error = e;
      continue;
    }
    const std::uint16_t chosen = bound_port(v4.get());
    e = bind_loopback(true, chosen, v6);
    if (e == EADDRINUSE) {
      last_error = e;
      continue;
    }
    tool.v4 = std::move(v4);
    tool.v6 = std::move(v6);  // stays closed without IPv6 loopback
    tool.port = chosen;
    return ok_result();
  }
  return err("dns: {}", errno_text(last_error));
}

Forwarder::Forwarder(netguard_dns::Resolver& resolver)
    : resolver_(resolver), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

Forwarder::~Forwarder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // Resolutions still running use the resolver and the tools' sockets.
  std::unique_lock lock(mutex_);
  resolved_.wait(lock, [this] { return resolving_ == 0; });
}

void Forwarder::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

Result<std::uint16_t> Forwarder::serve(const std::string& id, std::vector<std::string> hosts) {
  std::lock_guard lock(mutex_);
  auto& tool = tools_[id];
  if (!tool) {
    auto made = std::make_shared<Tool>();
    auto opened = open_ports(*made);
    if (!opened) {
      tools_.erase(id);
      return err(std::move(opened).error());
    }
    tool = std::move(made);
    wake();
  }
  tool->hosts = std::move(hosts);
  return tool->port;
}

void Forwarder::stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (tools_.erase(id)) wake();
}

void Forwarder::run() {
  for (;;) {
    std::vector<std::shared_ptr<Tool>> tools;
    std::vector<pollfd> fds = {{wake_.get(), POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const auto& [id, tool] : tools_) {
        for (const UniqueFd* fd : {&tool->v4, &tool->v6}) {
          if (!fd->valid()) continue;
          fds.push_back({fd->get(), POLLIN, 0});
          tools.push_back(tool);  // keeps the sockets open while they are polled
        }
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wake_.get(), &v, sizeof v);
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) answer(tools[i - 1], fds[i].fd);
  }
}

void Forwarder::answer(const std::shared_ptr<Tool>& tool, int fd) {
  // A bounded number of datagrams per socket and round: one busy tool cannot starve the others.
  for (int round = 0; round < 64; ++round) {
    std::array<std::uint8_t, 4096> buf;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return;
    std::span<const std::uint8_t> msg(buf.data(), static_cast<std::size_t>(n));
    auto query = netguard_dns::decode_query(msg);
    if (!query) continue;  // no question to answer
    bool declared;
    {
      std::lock_guard lock(mutex_);
      declared = netguard_dns::host_matches(query->name, tool->hosts);
    }
    auto reply = [&](std::uint8_t rcode, const std::vector<IpAddr>& addresses) {
      send_to(fd, netguard_dns::encode_reply(*query, rcode, addresses, kAnswerTtl), from, from_len);
    };
    const bool wants_addresses = query->qclass == 1 && (query->qtype == netguard_dns::kTypeA ||
                                                        query->qtype == netguard_dns::kTypeAaaa);
    if (!declared) {
      reply(netguard_dns::kRefused, {});
      continue;
    }
    if (!wants_addresses) {
      reply(netguard_dns::kNoError, {});  // declared, but no question the tool's sets could follow
      continue;
    }
    if (auto cached = fresh_from_cache(resolver_, query->name)) {
      reply(netguard_dns::kNoError, *cached);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (resolving_ >= kMaxResolutions) {
        reply(netguard_dns::kServFail, {});
        continue;
      }
      ++resolving_;
    }
    // A resolution waits for name servers: on a thread of its own, so other queries go on meanwhile.
    std::vector<std::uint8_t> copy(msg.begin(), msg.end());
    auto work = [this, tool, fd, copy = std::move(copy), from, from_len] {
      auto q = netguard_dns::decode_query(copy);
      auto found = netguard_dns::resolve_hosts(resolver_, q->name);
      send_to(fd, netguard_dns::encode_reply(*q, netguard_dns::kNoError, found, kAnswerTtl), from, from_len);
      std::lock_guard lock(mutex_);
      --resolving_;
      resolved_.notify_all();
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        --resolving_;
      }
      reply(netguard_dns::kServFail, {});
    }
  }
}

}  // namespace dns_forwarder

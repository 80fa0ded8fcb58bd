/*
 * Gives tests real sockets in throwaway network namespaces and a scripted UDP DNS server to query.
 * A NetNs makes the namespace, InNetNs moves the thread into it, and a DnsServer built there binds
 * its sockets there. The server's own thread records each datagram, passes it to the handler and
 * sends the replies the handler returns; dns_zone builds such a handler from the wire-format
 * helpers. A failed namespace or bind step shows in ok().
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/spawn.hpp"

namespace test_support {
namespace {

// Tries IPv4 first, then IPv6, both as views of the same zeroed storage. `len` becomes the size of
// the matching family's structure, which bind needs; on false it is left unset.
bool parse_sockaddr(const std::string& address, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// "addr:port" or "[v6]:port".
bool split_host_port(const std::string& text, std::string& host, std::uint16_t& port) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:5353"
  // splits into "[::1]" and 5353, then loses its brackets. The port must be a number, or std::stoi
  // throws.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
  return true;
}

// Returns a descriptor the caller must close, or -1. The socket family follows from the form of
// the address.
int bound_udp(const std::string& address, std::uint16_t port) {
  sockaddr_storage sa;
  socklen_t len;
  if (!parse_sockaddr(address, port, sa, len)) return -1;
  int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// `error_output` gets the launch error when there is no result, otherwise the program's stderr,
// which is stored on success too.
bool run_ok(const std::vector<std::string>& argv, std::string* error_output) {
  spawn::Options o;
  o.argv = argv;
  o.search_path = true;
  auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::seconds(60)});
  if (!r) {
    if (error_output) *error_output = r.error();
    return false;
  }
  if (error_output) *error_output = r->err;
  return r->status.success();
}

std::string nft_unavailable_reason() {
  if (geteuid() != 0) return "needs root";
  if (!run_ok({"nft", "--version"})) return "nft is not installed";
  return {};
}

NetNs::NetNs(std::string name) : name_(std::move(name)) {
  run_ok({"ip", "netns", "del", name_});  // a leftover of a crashed run
  ok_ = run_ok({"ip", "netns", "add", name_}) && ip({"link", "set", "lo", "up"});
}

NetNs::~NetNs() {
  run_ok({"ip", "netns", "del", name_});
}

bool NetNs::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_ok(argv);
}

InNetNs::InNetNs(const std::string& name) {
  // A network namespace belongs to a thread, so this reads thread-self; /proc/self would give the
  // main thread's. It must be opened before setns, as it is the only way back.
  old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (old_ >= 0 && fd >= 0) ok_ = ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
}

InNetNs::~InNetNs() {
  // setns acts on the calling thread only, so the object has to be destroyed on the thread that
  // made it. After a failed entry there is nothing to switch back.
  if (old_ >= 0) {
    if (ok_) ::setns(old_, CLONE_NEWNET);
    ::close(old_);
  }
}

// The main socket goes in first and the extra sources follow in order, so DnsReply::source can
// index fds_ directly. Any early return leaves ok_ false and no thread running; the destructor
// still closes what was opened.
DnsServer::DnsServer(const std::string& address, Handler handler, std::vector<std::string> extra_sources,
                     std::uint16_t port)
    : handler_(std::move(handler)) {
  v6_ = address.find(':') != std::string::npos;
  int fd = bound_udp(address, port);
  if (fd < 0) return;
  fds_.push_back(fd);
  for (const auto& src : extra_sources) {
    std::string host;
    std::uint16_t p;
    if (!split_host_port(src, host, p)) return;
    int e = bound_udp(host, p);
    if (e < 0) return;
    fds_.push_back(e);
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  ok_ = true;
  // Started last, because serve() reads fds_ and the pipe without a lock; neither may change while
  // it runs.
  thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
  // The byte wakes the endless poll. The join has to come before the closes, or the thread could
  // still use a closed descriptor.
  if (thread_.joinable()) {
    char b = 'x';
    (void)!::write(stop_pipe_[1], &b, 1);
    thread_.join();
  }
  for (int fd : fds_) ::close(fd);
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
}

std::vector<std::vector<std::uint8_t>> DnsServer::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void DnsServer::serve() {
  // Larger than any UDP payload, so a query is not cut short.
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    // Only the main socket is read; the extra ones just send.
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fds_[0], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    std::vector<std::uint8_t> query(buf.begin(), buf.begin() + n);
    {
      // Recorded before the handler runs, so a test that has its reply also finds the query in
      // queries(). The lock ends with this block, so a handler may call queries() itself.
      std::lock_guard lock(mutex_);
      queries_.push_back(query);
    }
    // The handler runs on the server thread. An empty list means no reply at all; several entries
    // are sent in order.
    for (const auto& reply : handler_(query)) {
      // An index past the end falls back to the last socket: with two sockets, source 5 uses
      // fds_[1].
      int fd = fds_[std::min(reply.source, fds_.size() - 1)];
      ::sendto(fd, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

std::vector<std::uint8_t> a_record_data(const std::string& ipv4) {
  std::vector<std::uint8_t> b(4);
  inet_pton(AF_INET, ipv4.c_str(), b.data());
  return b;
}

std::vector<std::uint8_t> aaaa_record_data(const std::string& ipv6) {
  std::vector<std::uint8_t> b(16);
  inet_pton(AF_INET6, ipv6.c_str(), b.data());
  return b;
}

std::vector<std::uint8_t> dns_response(const std::vector<std::uint8_t>& query,
                                       const std::vector<DnsRecord>& answers, std::uint8_t rcode) {
  if (query.size() < 12) return {};
  // header and the one question
  std::size_t end = 12;
  while (end < query.size() && query[end] != 0) end += query[end] + 1;
  // Skips the zero byte that ends the name, then two bytes each of type and class. For "a.test"
  // the zero is at offset 19, so the question ends at 24.
  end += 5;
  if (end > query.size()) return {};
  // Whatever follows the first question, such as an EDNS record, is dropped here; the authority
  // and additional counts are therefore zeroed below.
  std::vector<std::uint8_t> r(query.begin(), query.begin() + static_cast<long>(end));
  r[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // QR, RD echoed
  r[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0F));     // RA, RCODE
  r[6] = static_cast<std::uint8_t>(answers.size() >> 8);
  r[7] = static_cast<std::uint8_t>(answers.size());
  r[8] = r[9] = r[10] = r[11] = 0;
  for (const auto& rec : answers) {
    // The default owner C0 0C is a compression pointer to offset 12, where the copied question
    // name starts.
    r.insert(r.end(), rec.owner.begin(), rec.owner.end());
    // Type, class IN, TTL and data length, all big-endian: a TTL of 60 becomes 0 0 0 60.
    const std::uint8_t fixed[] = {static_cast<std::uint8_t>(rec.type >> 8),
                                  static_cast<std::uint8_t>(rec.type),
                                  0,
                                  1,
                                  static_cast<std::uint8_t>(rec.ttl >> 24),
                                  static_cast<std::uint8_t>(rec.ttl >> 16),
                                  static_cast<std::uint8_t>(rec.ttl >> 8),
                                  static_cast<std::uint8_t>(rec.ttl),
                                  static_cast<std::uint8_t>(rec.data.size() >> 8),
                                  static_cast<std::uint8_t>(rec.data.size())};
    r.insert(r.end(), std::begin(fixed), std::end(fixed));
    r.insert(r.end(), rec.data.begin(), rec.data.end());
  }
  return r;
}

// A trailing dot changes nothing, as "a.test." ends the loop just like "a.test". An empty string
// gives the single zero byte of the root name.
std::vector<std::uint8_t> dns_name(const std::string& dotted) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

std::pair<std::string, std::uint16_t> dns_question(const std::vector<std::uint8_t>& query) {
  std::string name;
  std::size_t p = 12;
  while (p < query.size() && query[p] != 0) {
    std::size_t len = query[p];
    if (p + 1 + len > query.size()) return {"", 0};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(query.data() + p + 1), len);
    p += 1 + len;
  }
  // Needs the name's zero byte and both type bytes. It also catches a name that ran to the end
  // without a zero, and a query shorter than its header.
  if (p + 3 > query.size()) return {"", 0};
  return {name, static_cast<std::uint16_t>(query[p + 1] << 8 | query[p + 2])};
}

DnsServer::Handler dns_zone(std::map<std::string, std::vector<std::string>> zone) {
  std::map<std::string, std::vector<std::string>> lower;
  for (auto& [k, v] : zone) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    lower[key] = v;
  }
  // The lambda holds its own copy of the table, so the handler can outlive this call and run on
  // the server thread.
  return [lower](const std::vector<std::uint8_t>& query) -> std::vector<DnsReply> {
    auto [name, type] = dns_question(query);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    auto it = lower.find(name);
    // Only an unknown name gets NXDOMAIN (3). A known name without an address of the asked type
    // gets a success reply with no answers, so an AAAA question for an IPv4-only name does not
    // deny the name.
    if (it == lower.end()) return {{dns_response(query, {}, 3)}};
    std::vector<DnsRecord> answers;
    for (const auto& a : it->second) {
      bool v6 = a.find(':') != std::string::npos;
      if (type == 1 && !v6) answers.push_back({1, a_record_data(a)});
      if (type == 28 && v6) answers.push_back({28, aaaa_record_data(a)});
    }
    return {{dns_response(query, answers)}};
  };
}

}  // namespace test_support

// Host patterns of a tool's network policy turned into addresses.
//
// One pattern is resolved from two kinds of source at once: the C library's
// lookup, and a small DNS client of our own that asks every upstream name server
// of the resolver files directly over UDP (so the servers behind a local stub
// resolver are asked too). Only addresses of the name asked and of its CNAME
// chain count, and none in loopback, private, link-local or other
// special-purpose ranges unless the pattern is itself such an address: whoever
// runs a declared name's DNS must not decide which machines of the user's own
// network a tool reaches. Each address is kept as long as its TTL says (at least
// a minute, at most 24 hours), at most 120 per host, because tools connect to
// whatever address their own lookup returned a little earlier. A resolution
// never fails: a source that fails contributes nothing.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace netguard_dns {

// An IPv4 or IPv6 address. Sorts every IPv4 address before every IPv6 address,
// within a family by the address bytes.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static IpAddr v4_from(std::span<const std::uint8_t, 4> b);
  static IpAddr v6_from(std::span<const std::uint8_t, 16> b);
  auto operator<=>(const IpAddr&) const = default;
};

// The whole text as an IPv4 or IPv6 address; none for anything else (zone
// suffixes and trailing text included).
std::optional<IpAddr> parse_ip(std::string_view text);
// Standard text form: dotted decimal, or compressed lower-case IPv6.
std::string to_string(const IpAddr& a);
// `a` with port 53 as a socket address text: "1.2.3.4:53" or "[::1]:53".
std::string server_text(const IpAddr& a);

// An address of an answer and how long it may be kept.
struct TimedAddr {
  IpAddr addr;
  std::chrono::seconds ttl{0};
  auto operator<=>(const TimedAddr&) const = default;
};

// True when a declared host name may resolve to `a`: false for the unspecified,
// "this network", loopback, private, shared (100.64/10), link-local,
// documentation, benchmarking, multicast and reserved IPv4 ranges, and for every
// IPv6 address outside global unicast (2000::/3) or in its special blocks
// (2001::/23, 2001:db8::/32, 3fff::/20), IPv4-mapped and -compatible forms
// included; NAT64 (64:ff9b::/96) and 6to4 (2002::/16) are judged by the IPv4
// address inside.
bool is_public(const IpAddr& a);

using Clock = std::chrono::steady_clock;

// What the cache holds for one address of a host.
struct Kept {
  Clock::time_point seen;   // the last resolution that returned it
  Clock::time_point until;  // when it is dropped
  auto operator<=>(const Kept&) const = default;
};

// The resolver state of the service: its sources and the per-host address cache.
// One per service process, shared by the threads of a resolution.
struct Resolver {
  std::function<std::vector<IpAddr>()> upstream_servers;
  std::function<Result<std::vector<TimedAddr>>(const IpAddr& server, std::string_view name)> dns_query;
  std::function<Clock::time_point()> clock;
  // The C library's lookup; a field beside the others so tests never reach a
  // real name server.
  std::function<std::vector<IpAddr>(std::string_view host)> system_lookup;

  std::mutex cache_mutex;
  std::map<std::string, std::map<IpAddr, Kept>> address_cache;

  // The service's resolver: the production functions below and an empty cache.
  Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
};

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr auto kMaxAge = std::chrono::seconds(86'400);
// Shortest time an address is kept, also for the system lookup, which gives no TTL.
inline constexpr auto kMinTtl = std::chrono::seconds(60);
inline constexpr std::size_t kMaxAddressesPerHost = 120;

// Addresses for one host pattern ("*." prefixes dropped, blanks trimmed), sorted
// and without duplicates: the public ones (and the pattern itself when it is an
// address) of this resolution and those of earlier resolutions of the same host
// text whose TTL (60 s to 24 h) has not run out, at most 120. Never fails.
std::vector<IpAddr> resolve_hosts(Resolver& resolver, std::string_view pattern);

// Name servers of a resolver file's text, in file order.
std::vector<IpAddr> nameservers_in(std::string_view resolv_conf);
// Upstream name servers: those of `stub_file` when it is readable and lists any,
// else those of `main_file`. Possibly empty.
std::vector<IpAddr> upstream_servers(
    const std::filesystem::path& stub_file = "/run/systemd/resolve/resolv.conf",
    const std::filesystem::path& main_file = "/etc/resolv.conf");

// The query message for `name` (one trailing dot dropped). Fails with
// "invalid name {name}" unless the name is 1 to 253 bytes of labels of 1 to 63
// ASCII letters, digits, "_" or "-".
Result<std::vector<std::uint8_t>> encode_query(std::uint16_t id, std::string_view name, std::uint16_t qtype);

// Reads a datagram as the answer to our question (id, name, qtype). None when it
// is no such answer: shorter than a header, another id, not a response, or a
// question section other than exactly our one question. Otherwise the A and AAAA
// addresses of its class IN answer records owned by `name` or by a name its
// CNAME records lead to from there, each with the smallest TTL on its way;
// empty when a record is cut off or malformed.
std::optional<std::vector<TimedAddr>> decode_answer(std::span<const std::uint8_t> msg, std::uint16_t id,
                                                    std::string_view name, std::uint16_t qtype);

// A question a client sent: the one question of a standard query.
struct Query {
  std::uint16_t id = 0;
  bool recursion_desired = false;
  std::string name;  // ASCII lower-cased, dotted, without a trailing dot; empty for the root
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::span<const std::uint8_t> question;  // the question's bytes as sent (name, type, class)
};

// Reads a datagram as a standard query (opcode 0, not a response) with exactly
// one question, no answer or authority records and at most one additional one
// (an EDNS option). None for anything else, compression pointers in the
// question included. `question` points into `msg`.
std::optional<Query> decode_query(std::span<const std::uint8_t> msg);

inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kFormErr = 1;
inline constexpr std::uint8_t kServFail = 2;
inline constexpr std::uint8_t kRefused = 5;
// Most bytes of an answer: the size every client takes without EDNS.
inline constexpr std::size_t kMaxReply = 512;

// The answer to `query` with `rcode` and, for an A or AAAA question, those of
// `addresses` of its family as records of the question's name with `ttl`, as
// many as fit into kMaxReply bytes.
std::vector<std::uint8_t> encode_reply(const Query& query, std::uint8_t rcode,
                                       const std::vector<IpAddr>& addresses, std::chrono::seconds ttl);

// True when the host name (compared ASCII lower-cased, without blanks at the
// ends or trailing dots) is one a policy's host patterns name: an exact name,
// or "*." and a domain for every host strictly below that domain. An empty
// host matches nothing.
bool host_matches(std::string_view host, const std::vector<std::string>& patterns);
// `host` without Unicode white space at the ends, ASCII lower-cased, without trailing dots.
std::string normalize_host(std::string_view host);

// Steps over one encoded name at `offset`; the offset after it, or none when the
// name runs past `length` or a compression pointer does not point backwards.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> msg, std::size_t length,
                                     std::size_t offset);

// Asks `server` port 53 eight times for A and AAAA records of `name` and collects
// the addresses of every matching answer (duplicates and arrival order kept).
// Errors: "udp: {}", "invalid name {}", "dns {server}: {}", "dns {server}: no answer".
Result<std::vector<TimedAddr>> dns_query(const IpAddr& server, std::string_view name);

// The C library's addresses for `host` (an address literal is itself); empty on
// any failure.
std::vector<IpAddr> system_lookup(std::string_view host);

}  // namespace netguard_dns

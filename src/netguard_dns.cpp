/*
 * Resolves a host pattern by running the system lookup and one DNS exchange per upstream server on
 * parallel workers, then filters the results by address range and merges them into a per-host
 * cache under a mutex. The client side builds questions with encode_query and lets decode_answer
 * decide which datagrams count. The serving side pairs decode_query with encode_reply, which
 * copies the question bytes that the parsed query still points to in the received message. Both
 * sides work on raw message bytes, so each read follows a length check. The host pattern match
 * needs no lookup at all.
 */
#include "netguard_dns.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace netguard_dns {
namespace {

constexpr std::uint16_t kPort = 53;
// Each pass sends an A and an AAAA question, so 8 passes leave 16 ids waiting for answers.
constexpr int kPasses = 8;
// One window for all answers of a server, counted from after the last question is sent, not per
// question.
constexpr auto kReceiveWindow = std::chrono::milliseconds(500);
constexpr std::size_t kReceiveBuffer = 4096;

// Length of a Unicode white-space character (UTF-8) at the start of `s`, 0 if none.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::string_view kWide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                               "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                               "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

// Tries the last 1, 2 and 3 bytes and accepts only when one white-space character fills that
// suffix exactly. Three is enough because no sequence known to space_at_front is longer.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// The labels of a name we may ask for (one trailing dot dropped), or none.
std::optional<std::vector<std::string_view>> name_labels(std::string_view name) {
  // Only one dot goes: "a.b." gives the labels a and b, while "a.b.." keeps an empty last label
  // and is refused below.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The 63-byte limit also keeps the top two bits of the length byte clear on the wire, where
    // both bits set would mean a compression pointer. An empty label covers leading and doubled
    // dots.
    if (label.empty() || label.size() > 63) return std::nullopt;
    for (unsigned char c : label)
      if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return std::nullopt;
    labels.push_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels;
}

// Reads two bytes, high byte first: 0x01 0x2C gives 300. It checks no bounds, so the caller must
// know that `at + 1` lies inside the message.
std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// DNS names compare without regard to ASCII case, so a server that echoes the question in other
// letter case still matches.
bool ascii_iequal(std::span<const std::uint8_t> a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(std::tolower(a[i]));
    auto y = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b[i])));
    if (x != y) return false;
  }
  return true;
}

// The name at `offset`, lower-cased and dotted, following compression pointers
// (each must point backwards, at most 128 of them); none when malformed.
std::optional<std::string> read_name(std::span<const std::uint8_t> msg, std::size_t offset) {
  std::string out;
  // Only pointers count as jumps. Labels after a backward jump can lead forward to the same
  // pointer again, and this limit together with the length limit below ends such a loop.
  for (int jumps = 0; jumps <= 128;) {
    if (offset >= msg.size()) return std::nullopt;
    std::uint8_t c = msg[offset];
    if (c == 0) return out;
    if ((c & 0xC0) == 0xC0) {
      if (offset + 1 >= msg.size()) return std::nullopt;
      // The pointer's low 14 bits are an offset from the start of the message: 0xC0 0x0C gives 12,
      // the first byte after the header.
      std::size_t target = static_cast<std::size_t>(c & 0x3F) * 256 + msg[offset + 1];
      if (target >= offset) return std::nullopt;
      offset = target;
      ++jumps;
      continue;
    }
    // The top bits 01 and 10 are neither a plain label nor a pointer, so the name counts as
    // malformed. The second test keeps the whole label inside the message.
    if ((c & 0xC0) != 0 || offset + 1 + c > msg.size()) return std::nullopt;
    if (!out.empty()) out += '.';
    for (std::size_t i = 0; i < c; ++i)
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(msg[offset + 1 + i])));
    if (out.size() > 255) return std::nullopt;
    offset += 1 + static_cast<std::size_t>(c);
  }
  return std::nullopt;
}

// Yields the same form as read_name, so the name asked and the owners read from records can be
// compared as map keys.
std::string lower_name(std::vector<std::string_view> labels) {
  std::string out;
  for (auto l : labels) {
    if (!out.empty()) out += '.';
    for (unsigned char c : l) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

bool in_v4(const std::uint8_t* b, std::uint32_t net, int bits) {
  std::uint32_t v = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                    static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

// Reads exactly four bytes in network order. is_public also passes pointers into the middle of an
// IPv6 address, where an IPv4 address is embedded.
bool public_v4(const std::uint8_t* b) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  // The IPv4 special-purpose ranges that are not globally reachable, and multicast.
  static constexpr Net kSpecial[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local, cloud metadata among it
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0586300, 24},  // 6to4 relay anycast
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const auto& n : kSpecial)
    if (in_v4(b, n.net, n.bits)) return false;
  return true;
}

// Compares the first `bits` bits, whole bytes first and then the remaining high bits of the last
// one. The list must cover all of `bits`, since bytes beyond its end are not compared.
bool has_prefix(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> prefix, int bits) {
  int i = 0;
  for (std::uint8_t p : prefix) {
    int take = std::min(8, bits - 8 * i);
    if (take <= 0) break;
    // With 3 bits the mask is 0xE0, so a prefix byte of 0x20 matches first bytes 0x20 to 0x3F.
    // With 23 bits the third byte is compared under 0xFE.
    std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((b[i] & mask) != (p & mask)) return false;
    ++i;
  }
  return true;
}

// Copies only the address bytes, which stay in network order as IpAddr holds them. Other address
// families give none, and the caller skips them.
std::optional<IpAddr> from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IpAddr::v4_from(b);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IpAddr::v6_from(b);
  }
  return std::nullopt;
}

// Runs `work` on a new thread; when no thread can be started it runs here, so a
// resolution still goes on, only slower.
template <typename T>
struct Worker {
  // Stays empty when the thread could not be started and the work ran in the caller.
  std::optional<std::thread> thread;
  // Written by the worker thread without a lock, so it may be read only after join().
  T result{};

  template <typename F>
  void start(F work) {
    // The body holds `this`, so a Worker must stay at its address from start() until join().
    auto body = [this, work]() {
      // An exception that leaves a thread's function ends the whole process, so it has to stop
      // here.
      try {
        result = work();
      } catch (...) {
        result = T{};  // a worker that failed abnormally contributes nothing
      }
    };
    try {
      thread.emplace(body);
    } catch (...) {
      body();
    }
  }
  // Must run before a started Worker is destroyed, because destroying a joinable std::thread
  // terminates the process. After an inline run it does nothing.
  void join() {
    if (thread && thread->joinable()) thread->join();
  }
};

}  // namespace

// The twelve unused bytes stay zero, which lets the defaulted comparison treat equal IPv4
// addresses as equal.
IpAddr IpAddr::v4_from(std::span<const std::uint8_t, 4> b) {
  IpAddr a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddr IpAddr::v6_from(std::span<const std::uint8_t, 16> b) {
  IpAddr a;
  a.v6 = true;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  // inet_pton reads a C string and would stop at an embedded NUL, accepting an address followed by
  // arbitrary bytes.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1)
    return IpAddr::v4_from(std::span<const std::uint8_t, 4>(buf.data(), 4));
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return IpAddr::v6_from(buf);
  return std::nullopt;
}

std::string to_string(const IpAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::string server_text(const IpAddr& a) {
  return a.v6 ? fmt::format("[{}]:{}", to_string(a), kPort) : fmt::format("{}:{}", to_string(a), kPort);
}

// The order matters: the NAT64 prefix lies outside 2000::/3, so it has to be judged before the
// global unicast test turns everything else there away.
bool is_public(const IpAddr& a) {
  if (!a.v6) return public_v4(a.bytes.data());
  const auto& b = a.bytes;
  // NAT64's well-known prefix reaches the IPv4 address it carries in its last four bytes.
  if (has_prefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return public_v4(b.data() + 12);
  if (!has_prefix(b, {0x20}, 3)) return false;  // only global unicast
  if (has_prefix(b, {0x20, 0x01, 0x00}, 23)) return false;
  if (has_prefix(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;
  if (has_prefix(b, {0x3f, 0xff, 0x00}, 20)) return false;
  if (has_prefix(b, {0x20, 0x02}, 16)) return public_v4(b.data() + 2);  // 6to4
  return true;
}

std::vector<IpAddr> nameservers_in(std::string_view text) {
  std::vector<IpAddr> out;
  std::size_t start = 0;
  // With `<=` a text that ends in a newline gets one last empty line, which matches nothing and
  // ends the loop.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Trimming also takes the carriage return of a CRLF line, which would otherwise make the
    // address unparsable.
    line = trim(line);
    if (line.starts_with("nameserver")) {
      // The rest of the line must be one whole address. A line with a zone suffix or trailing text
      // is skipped, and the scan goes on.
      if (auto ip = parse_ip(trim(line.substr(10)))) out.push_back(*ip);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<IpAddr> upstream_servers(const std::filesystem::path& stub_file,
                                     const std::filesystem::path& main_file) {
  const auto read = [](const std::filesystem::path& p) { return file_io::read_optional(p); };
  auto stub = read(stub_file);
  std::string main = read(main_file).value_or("");
  // A stub file that can be read but yields no usable server falls through to the main file, just
  // like a missing one.
  if (stub) {
    auto servers = nameservers_in(*stub);
    if (!servers.empty()) return servers;
  }
  return nameservers_in(main);
}

Result<std::vector<std::uint8_t>> encode_query(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  auto labels = name_labels(name);
  if (!labels) return err("invalid name {}", name);
  // The header holds the id, then flags with only "recursion desired" set, then a question count
  // of 1 and three zero counts.
  std::vector<std::uint8_t> m = {
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label goes out behind its length byte and a zero byte ends the name: "a.io" becomes 01 61
  // 02 69 6f 00, which makes a message of 12 + 6 + 4 = 22 bytes.
  for (auto label : *labels) {
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
  }
  m.push_back(0);
  m.push_back(static_cast<std::uint8_t>(qtype >> 8));
  m.push_back(static_cast<std::uint8_t>(qtype));
  // The question's class is 1, Internet, which decode_answer expects to see echoed.
  m.push_back(0);
  m.push_back(1);
  return m;
}

std::optional<std::size_t> skip_name(std::span<const std::uint8_t> msg, std::size_t length,
                                     std::size_t offset) {
  // Clamping keeps the reads below inside the message even when the caller passes a larger length.
  length = std::min(length, msg.size());
  while (offset < length) {
    std::uint8_t c = msg[offset];
    if (c == 0) return offset + 1;
    if ((c & 0xC0) == 0xC0) {
      if (offset + 1 >= length) return std::nullopt;
      std::size_t target = static_cast<std::size_t>(c & 0x3F) * 256 + msg[offset + 1];
      if (target >= offset) return std::nullopt;
      // A pointer is always the last part of a name, so the name takes two bytes here no matter
      // how long its target is. The target is not followed; decode_answer has read_name do that
      // from the same offset.
      return offset + 2;
    }
    offset += static_cast<std::size_t>(c) + 1;
  }
  return std::nullopt;
}

std::optional<std::vector<TimedAddr>> decode_answer(std::span<const std::uint8_t> msg, std::uint16_t id,
                                                    std::string_view name, std::uint16_t qtype) {
  // Only a reply to exactly our question counts: a stray or forged datagram must
  // neither add addresses nor use up one of our ids.
  if (msg.size() < 12 || be16(msg, 0) != id || !(msg[2] & 0x80)) return std::nullopt;
  if (be16(msg, 4) != 1) return std::nullopt;
  auto labels = name_labels(name);
  if (!labels) return std::nullopt;
  std::size_t p = 12;
  // Compares the echoed question with ours label by label. A compressed name cannot pass, because
  // its first byte would have to equal a label length of at most 63.
  for (auto label : *labels) {
    if (p >= msg.size() || msg[p] != label.size() || p + 1 + label.size() > msg.size()) return std::nullopt;
    if (!ascii_iequal(msg.subspan(p + 1, label.size()), label)) return std::nullopt;
    p += 1 + label.size();
  }
  // Five bytes must remain: the zero that ends the name, then two each for type and class.
  if (p + 5 > msg.size() || msg[p] != 0) return std::nullopt;
  if (be16(msg, p + 1) != qtype || be16(msg, p + 3) != 1) return std::nullopt;
  p += 5;

  struct Record {
    std::string owner;
    std::uint16_t type;
    std::chrono::seconds ttl;
    // An offset into the message rather than a copy, since the name inside a CNAME record may
    // point back to earlier parts of the message.
    std::size_t data;
    std::size_t length;
  };
  std::vector<Record> records;
  std::uint16_t ancount = be16(msg, 6);
  for (std::uint16_t i = 0; i < ancount; ++i) {
    auto owner = read_name(msg, p);
    auto after = skip_name(msg, msg.size(), p);
    // Ten fixed bytes follow the owner: type, class, a four-byte TTL and the data length. A
    // cut-off record gives an empty list instead of none, so dns_query still counts the reply as
    // an answer and retires its id.
    if (!owner || !after || *after + 9 >= msg.size()) return std::vector<TimedAddr>{};
    p = *after;
    std::uint16_t type = be16(msg, p);
    std::uint16_t rclass = be16(msg, p + 2);
    std::uint32_t ttl = static_cast<std::uint32_t>(be16(msg, p + 4)) << 16 | be16(msg, p + 6);
    if (ttl & 0x80000000u) ttl = 0;  // such a TTL is read as zero
    std::size_t rdlength = be16(msg, p + 8);
    std::size_t end = p + 10 + rdlength;
    if (end > msg.size()) return std::vector<TimedAddr>{};
    // Records of other classes are left out but still stepped over, since the next record starts
    // after their data.
    if (rclass == 1)
      records.push_back(Record{std::move(*owner), type, std::chrono::seconds(ttl), p + 10, rdlength});
    p = end;
  }

  // The names that count: the one asked, then every CNAME target reached from
  // it, each with the smallest TTL along the way.
  std::map<std::string, std::chrono::seconds> chain;
  // The largest value leaves the first real TTL as the minimum: an address owned directly by the
  // name asked keeps its record's own TTL.
  chain[lower_name(*labels)] = std::chrono::seconds::max();
  // CNAME records may come in any order, so the scan repeats until nothing is added. With b to c
  // listed before a to b, a question for a adds b in the first round and c in the second.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : records) {
      if (r.type != 5) continue;
      auto from = chain.find(r.owner);
      if (from == chain.end()) continue;
      // The view ends with this record's data, so the target cannot run on into the next record,
      // while backward pointers still work.
      auto target = read_name(msg.first(r.data + r.length), r.data);
      // Each name enters the chain once, which also ends the scan for CNAME records that form a
      // circle.
      if (!target || chain.contains(*target)) continue;
      chain[*target] = std::min(from->second, r.ttl);
      grew = true;
    }
  }

  std::vector<TimedAddr> out;
  for (const auto& r : records) {
    auto owner = chain.find(r.owner);
    if (owner == chain.end()) continue;
    // With a to b at 300 s, b to c at 60 s and an address of c at 120 s, the address gets 60 s.
    auto ttl = std::min(owner->second, r.ttl);
    if (r.type == kTypeA && r.length == 4)
      out.push_back({IpAddr::v4_from(std::span<const std::uint8_t, 4>(msg.data() + r.data, 4)), ttl});
    else if (r.type == kTypeAaaa && r.length == 16)
      out.push_back({IpAddr::v6_from(std::span<const std::uint8_t, 16>(msg.data() + r.data, 16)), ttl});
  }
  return out;
}

std::optional<Query> decode_query(std::span<const std::uint8_t> msg) {
  if (msg.size() < 12) return std::nullopt;
  // A standard query (QR clear, opcode 0) with one question and nothing else
  // but possibly one additional record, the EDNS option most clients add.
  if ((msg[2] & 0x80) || (msg[2] & 0x78)) return std::nullopt;
  // An additional record is accepted by its count alone; its bytes are not read.
  if (be16(msg, 4) != 1 || be16(msg, 6) != 0 || be16(msg, 8) != 0 || be16(msg, 10) > 1) return std::nullopt;
  Query q;
  q.id = be16(msg, 0);
  q.recursion_desired = (msg[2] & 0x01) != 0;
  std::size_t p = 12;
  for (;;) {
    if (p >= msg.size()) return std::nullopt;
    std::uint8_t len = msg[p];
    if (len == 0) break;
    if (len > 63) return std::nullopt;  // a pointer, or a label type nobody sends
    if (p + 1 + len > msg.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    for (std::size_t i = 0; i < len; ++i)
      q.name += static_cast<char>(std::tolower(static_cast<unsigned char>(msg[p + 1 + i])));
    p += 1 + static_cast<std::size_t>(len);
    // Counts the encoded form, length bytes included, from the start of the question.
    if (p - 12 > 255) return std::nullopt;
  }
  if (p + 5 > msg.size()) return std::nullopt;
  q.qtype = be16(msg, p + 1);
  q.qclass = be16(msg, p + 3);
  // A view, not a copy: the message buffer must live and stay unchanged until encode_reply has
  // used the query.
  q.question = msg.subspan(12, p + 5 - 12);
  return q;
}

std::vector<std::uint8_t> encode_reply(const Query& query, std::uint8_t rcode,
                                       const std::vector<IpAddr>& addresses, std::chrono::seconds ttl) {
  std::vector<std::uint8_t> m;
  m.reserve(kMaxReply);
  auto put16 = [&m](std::uint16_t v) {
    m.push_back(static_cast<std::uint8_t>(v >> 8));
    m.push_back(static_cast<std::uint8_t>(v));
  };
  put16(query.id);
  m.push_back(static_cast<std::uint8_t>(0x80 | (query.recursion_desired ? 0x01 : 0)));  // QR, RD as asked
  m.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0F)));                        // RA, RCODE
  put16(1);                                                                             // the question
  put16(0);  // answers, filled in below
  put16(0);
  put16(0);
  // The question goes back byte for byte, with the client's letter case, and must directly follow
  // the 12-byte header because the records below point to offset 12.
  m.insert(m.end(), query.question.begin(), query.question.end());
  const bool v6 = query.qtype == kTypeAaaa;
  // For any other type or class, or an error code, the reply ends after the question with an
  // answer count of 0.
  if (rcode != kNoError || query.qclass != 1 || (query.qtype != kTypeA && !v6)) return m;
  // Keeps the TTL's top bit clear; decode_answer, for one, reads a TTL with that bit set as zero.
  const auto seconds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ttl.count(), 0, 0x7FFFFFFF));
  const std::size_t data_size = v6 ? 16 : 4;
  std::uint16_t count = 0;
  for (const auto& a : addresses) {
    if (a.v6 != v6) continue;
    // A record takes 12 fixed bytes plus the address. After a 22-byte header and question for
    // "a.io", 30 IPv4 records of 16 bytes fit (502 bytes), or 17 IPv6 records of 28 bytes (498
    // bytes).
    if (m.size() + 12 + data_size > kMaxReply) break;
    put16(0xC00C);  // the owner is the question's name, by a pointer to it
    put16(query.qtype);
    put16(1);
    put16(static_cast<std::uint16_t>(seconds >> 16));
    put16(static_cast<std::uint16_t>(seconds));
    put16(static_cast<std::uint16_t>(data_size));
    m.insert(m.end(), a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(data_size));
    ++count;
  }
  // Bytes 6 and 7 are the answer count, known only now that the size limit has decided how many
  // records went in.
  m[6] = static_cast<std::uint8_t>(count >> 8);
  m[7] = static_cast<std::uint8_t>(count);
  return m;
}

// Only ASCII letters are folded; other bytes stay as they are. A host made of dots alone becomes
// empty, which host_matches refuses.
std::string normalize_host(std::string_view host) {
  std::string out(utf8::trim(host));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool host_matches(std::string_view host, const std::vector<std::string>& patterns) {
  const std::string h = normalize_host(host);
  if (h.empty()) return false;
  for (const auto& raw : patterns) {
    const std::string p = normalize_host(raw);
    if (p.size() >= 2 && p[0] == '*' && p[1] == '.') {
      // The suffix keeps its dot: "*.example.com" matches "a.example.com", but neither
      // "example.com" nor "badexample.com". A "*" anywhere else in a pattern has no special
      // meaning and is compared literally.
      std::string_view suffix = std::string_view(p).substr(1);
      if (h.size() > suffix.size() && std::string_view(h).ends_with(suffix)) return true;
    } else if (p == h) {
      return true;
    }
  }
  return false;
}

Result<std::vector<TimedAddr>> dns_query(const IpAddr& server, std::string_view name) {
  sockaddr_storage target{};
  socklen_t target_len;
  // Stays zero apart from the family, so bind takes any local address and lets the system choose
  // the port.
  sockaddr_storage local{};
  if (server.v6) {
    auto* t = reinterpret_cast<sockaddr_in6*>(&target);
    t->sin6_family = AF_INET6;
    t->sin6_port = htons(kPort);
    std::memcpy(&t->sin6_addr, server.bytes.data(), 16);
    target_len = sizeof(sockaddr_in6);
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_family = AF_INET6;
  } else {
    auto* t = reinterpret_cast<sockaddr_in*>(&target);
    t->sin_family = AF_INET;
    t->sin_port = htons(kPort);
    std::memcpy(&t->sin_addr, server.bytes.data(), 4);
    target_len = sizeof(sockaddr_in);
    reinterpret_cast<sockaddr_in*>(&local)->sin_family = AF_INET;
  }
  UniqueFd sock(::socket(server.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return err("udp: {}", errno_text(errno));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), target_len) != 0)
    return err("udp: {}", errno_text(errno));

  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Takes bits 8 to 23 of the nanoseconds within the current second, so 512 ns gives 2. A clock
  // before the epoch gives 0.
  std::uint16_t base = ns < 0 ? 0 : static_cast<std::uint16_t>(((ns % 1'000'000'000) >> 8) & 0xFFFF);

  std::map<std::uint16_t, std::uint16_t> pending;  // id -> question type
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int t = 0; t < 2; ++t) {
      std::uint16_t qtype = t == 0 ? kTypeA : kTypeAaaa;
      // The 16 ids are consecutive and wrap around at 65536, so they stay distinct: from a base of
      // 65530 the seventh id is 0.
      auto id = static_cast<std::uint16_t>(base + 2 * pass + t);
      // An invalid name fails in the first round, before anything has been sent.
      auto msg = TRY(encode_query(id, name, qtype));
      if (::sendto(sock.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&target), target_len) <
          0)
        return err("dns {}: {}", server_text(server), errno_text(errno));
      pending[id] = qtype;
    }
  }

  auto deadline = Clock::now() + kReceiveWindow;
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  int answered = 0;
  std::vector<TimedAddr> addresses;
  while (!pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Poll rather than a socket time limit: a limit that rounds to zero would wait forever.
    pollfd pfd{sock.get(), POLLIN, 0};
    // Rounds up to whole milliseconds: with 300 microseconds left it waits 1 ms, where rounding
    // down would give 0 and make the loop spin until the deadline.
    int wait_ms = static_cast<int>((left.count() + 999) / 1000);
    int r = ::poll(&pfd, 1, wait_ms);
    // After a signal the remaining time is worked out again from the fixed deadline, so
    // interruptions do not lengthen the window.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return err("udp: {}", errno_text(errno));
    if (r == 0) break;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n =
        ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A failed receive ends the collecting but keeps the addresses gathered so far.
    if (n < 0) break;

    // The socket is not connected and takes datagrams from any sender, so address and port are
    // compared with the server's here.
    bool from_server = false;
    if (server.v6 && from.ss_family == AF_INET6) {
      auto* f = reinterpret_cast<sockaddr_in6*>(&from);
      from_server = f->sin6_port == htons(kPort) && f->sin6_flowinfo == 0 && f->sin6_scope_id == 0 &&
                    std::memcmp(&f->sin6_addr, server.bytes.data(), 16) == 0;
    } else if (!server.v6 && from.ss_family == AF_INET) {
      auto* f = reinterpret_cast<sockaddr_in*>(&from);
      from_server = f->sin_port == htons(kPort) && std::memcmp(&f->sin_addr, server.bytes.data(), 4) == 0;
    }
    if (!from_server || n < 2) continue;
    std::span<const std::uint8_t> msg(buf.data(), static_cast<std::size_t>(n));
    std::uint16_t id = be16(msg, 0);
    auto it = pending.find(id);
    // Covers unknown ids as well as a second copy of a reply whose id is already retired.
    if (it == pending.end()) continue;
    auto got = decode_answer(msg, id, name, it->second);
    // The id stays pending, so a datagram that fails the checks does not shut out the real answer
    // that may follow.
    if (!got) continue;
    pending.erase(it);
    ++answered;
    addresses.insert(addresses.end(), got->begin(), got->end());
  }
  // A reply without addresses still counts as an answer, so the result can be a successful empty
  // list; the error means that no acceptable reply arrived.
  if (answered == 0) return err("dns {}: no answer", server_text(server));
  return addresses;
}

std::vector<IpAddr> system_lookup(std::string_view host) {
  if (auto ip = parse_ip(host)) return {*ip};
  if (host.find('\0') != std::string_view::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  if (::getaddrinfo(h.c_str(), "443", &hints, &res) != 0) return {};
  std::vector<IpAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (auto ip = from_sockaddr(ai->ai_addr)) out.push_back(*ip);
  ::freeaddrinfo(res);
  return out;
}

// The qualified names are needed inside the lambdas, where the plain names would mean the members
// being set.
Resolver::Resolver()
    : upstream_servers([] { return netguard_dns::upstream_servers(); }),
      dns_query([](const IpAddr& s, std::string_view n) { return netguard_dns::dns_query(s, n); }),
      clock([] { return Clock::now(); }),
      system_lookup([](std::string_view h) { return netguard_dns::system_lookup(h); }) {}

std::vector<IpAddr> resolve_hosts(Resolver& resolver, std::string_view pattern) {
  std::string_view trimmed = trim(pattern);
  while (trimmed.starts_with("*.")) trimmed.remove_prefix(2);
  // This text is also the cache key, exactly as trimmed, so spellings that differ in letter case
  // have separate entries.
  std::string host(trimmed);

  std::vector<IpAddr> servers = resolver.upstream_servers();
  // std::unique removes only neighbouring duplicates, so the sort has to come first. A server
  // listed twice is then asked once.
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());

  Worker<std::vector<IpAddr>> lookup;
  // The workers hold references to `host` and `resolver`, so each must be joined before this
  // function returns.
  lookup.start([&resolver, &host] { return resolver.system_lookup(host); });
  // Created at full size before any start, because growing the vector would move Workers that
  // running threads point to.
  std::vector<Worker<std::vector<TimedAddr>>> queries(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    queries[i].start([&resolver, &host, server = servers[i]] {
      auto r = resolver.dns_query(server, host);
      return r.ok() ? std::move(r).value() : std::vector<TimedAddr>{};
    });
  }
  // A pattern that is itself an address may be any address; a name only a public one.
  const auto literal = parse_ip(host);
  auto usable = [&literal](const IpAddr& a) { return is_public(a) || (literal && a == *literal); };
  std::map<IpAddr, std::chrono::seconds> fresh;  // the longest TTL seen for each
  auto add = [&](const IpAddr& a, std::chrono::seconds ttl) {
    if (!usable(a)) return;
    // A TTL of 5 s becomes 60 s, 300 s stays, and 200000 s becomes 86400 s.
    ttl = std::clamp<std::chrono::seconds>(ttl, kMinTtl, kMaxAge);
    auto [it, inserted] = fresh.emplace(a, ttl);
    if (!inserted) it->second = std::max(it->second, ttl);
  };
  lookup.join();
  for (const auto& a : lookup.result) add(a, kMinTtl);
  for (auto& q : queries) {
    q.join();
    for (const auto& t : q.result) add(t.addr, t.ttl);
  }

  auto now = resolver.clock();
  // Taken only after all lookups have finished, so slow name servers do not hold up other users of
  // the cache.
  std::lock_guard lock(resolver.cache_mutex);
  auto& entry = resolver.address_cache[host];
  // Expired addresses go first, so they neither appear in the result nor count towards the limit.
  std::erase_if(entry, [now](const auto& kv) { return kv.second.until <= now; });
  for (const auto& [a, ttl] : fresh) {
    auto until = now + ttl;
    auto it = entry.find(a);
    // An earlier answer that promised longer still holds.
    if (it != entry.end()) until = std::max(until, it->second.until);
    // `seen` moves to now even when the older expiry wins. An address kept for another 200 s and
    // answered again with 60 s keeps its 200 s but counts as fresh for the limit below.
    entry[a] = Kept{now, until};
  }
  if (entry.size() > kMaxAddressesPerHost) {
    std::vector<std::pair<IpAddr, Kept>> pairs(entry.begin(), entry.end());
    // Most recently seen addresses come first and ties go by address, so the cut drops those that
    // recent resolutions no longer returned before it touches current ones.
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
      if (x.second.seen != y.second.seen) return x.second.seen > y.second.seen;
      return x.first < y.first;
    });
    pairs.resize(kMaxAddressesPerHost);
    entry = std::map<IpAddr, Kept>(pairs.begin(), pairs.end());
  }
  std::vector<IpAddr> out;
  out.reserve(entry.size());
  // The map is ordered by address, so the list comes out sorted and free of duplicates.
  for (const auto& kv : entry) out.push_back(kv.first);
  return out;
}

}  // namespace netguard_dns

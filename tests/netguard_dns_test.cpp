// Host-pattern resolution: the DNS message codec, the resolver files, the
// per-host cache, and the UDP client against real servers inside a network
// namespace of the test's own (port 53 there belongs to nobody else).
#include "netguard_dns.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>

#include "support/netns.hpp"
#include "support/temp_home.hpp"

using namespace netguard_dns;
using test_support::DnsRecord;
using test_support::DnsReply;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests name resolution from single addresses up to the merged, cached result. The first groups
// are tables over functions without state: address parsing and filtering, query encoding, answer
// decoding and resolver files. FakeSources then scripts the servers, the system lookup and the
// clock of a Resolver, so merging and expiry can be checked without waiting. The last group sends
// real UDP queries to DnsServer inside a network namespace, which needs root and is skipped
// without it. Small helpers turn text into addresses and back, so the expected values can be read
// as plain strings.
IpAddr ip(const char* text) {
  auto a = parse_ip(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddr{});
}

std::vector<std::string> texts(const std::vector<IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(to_string(a));
  return out;
}

// "address/ttl" for each.
std::vector<std::string> texts(const std::vector<TimedAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(to_string(a.addr) + "/" + std::to_string(a.ttl.count()));
  return out;
}

// The default of 300 s lies between the cache's floor of a minute and its ceiling of a day, so it
// is kept as given.
std::vector<TimedAddr> timed(std::initializer_list<const char*> list, int ttl = 300) {
  std::vector<TimedAddr> out;
  for (const char* a : list) out.push_back({ip(a), std::chrono::seconds(ttl)});
  return out;
}

// Records a failure and returns an empty message if the name is refused, since a fatal assertion
// cannot stand in a function that returns a value.
Bytes query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  auto q = encode_query(id, name, type);
  EXPECT_TRUE(q.ok()) << name;
  return q.ok() ? q.value() : Bytes{};
}

// --- addresses ----------------------------------------------------------------

TEST(IpAddrTest, ParsesOnlyWholeAddressesAndPrintsStandardForm) {
  // Input with anything around the address is refused, a zone suffix too. Printing shortens the
  // longest run of zero groups: 2001:db8:0:1:0:0:0:1 has a run of one and a run of three, and only
  // the three become a double colon.
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::1", "::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"fe80::1%eth0", nullptr},
      {"192.0.2.1 # home", nullptr},
      {"192.0.2", nullptr},
      {"", nullptr},
      {"example.test", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_ip(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(to_string(*a), c.out);
  }
  // IPv6 goes into brackets so that the colon before the port can be told from those of the
  // address.
  EXPECT_EQ(server_text(ip("192.0.2.1")), "192.0.2.1:53");
  EXPECT_EQ(server_text(ip("2001:db8::1")), "[2001:db8::1]:53");
}

TEST(IpAddrTest, SortsIpv4BeforeIpv6ThenByBytes) {
  std::vector<IpAddr> v = {ip("::1"), ip("10.0.0.2"), ip("2001:db8::1"), ip("9.255.255.255"), ip("10.0.0.1")};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(texts(v),
            (std::vector<std::string>{"9.255.255.255", "10.0.0.1", "10.0.0.2", "::1", "2001:db8::1"}));
}

TEST(IpAddrTest, OnlyPublicAddressesAreUsableForNames) {
  struct Case {
    const char* addr;
    bool usable;
  } cases[] = {
      {"8.8.8.8", true},
      {"11.0.0.1", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.5", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"169.254.169.254", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2a00:1450::1", true},
      {"2606:4700::1111", true},
      {"::", false},
      {"::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", false},
      {"::8.8.8.8", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"100::1", false},
      {"2001::1", false},
      {"2001:1ff:ffff::1", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"3fff::1", false},
      {"3fff:1000::1", true},
      {"2002:0808:0808::1", true},
      {"2002:0a00:0001::1", false},
      {"2002:a9fe:a9fe::1", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b::169.254.169.254", false},
      {"64:ff9b:1::8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public(ip(c.addr)), c.usable) << c.addr;
}

// --- query encoding -------------------------------------------------------------

TEST(DnsCodecTest, QueryMessageLayout) {
  // Twelve header bytes come first: the id, flags with only recursion desired set, a count of one
  // question and three zero counts. Then each label follows its length, a zero byte ends the name,
  // and type 28 (AAAA) and class 1 (IN) close the message.
  Bytes expect = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0, 0,   0,   0,  //
                  7,    'a',  'l',  'l',  'o', 'w', 'e', 'd', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1};
  EXPECT_EQ(query(0x1234, "allowed.test", kTypeAaaa), expect);
  // one trailing dot is dropped; letters go out unchanged
  EXPECT_EQ(query(0x1234, "allowed.test.", kTypeAaaa), expect);
  Bytes upper = query(1, "Allowed.TEST", kTypeA);
  // The header takes bytes 0 to 11 and the first length byte 12, so the first label starts at 13.
  // Its seven letters end at 19, the next length is at 20, and the second label starts at 21.
  EXPECT_EQ(upper[13], 'A');
  EXPECT_EQ(upper[21], 'T');
}

TEST(DnsCodecTest, InvalidNamesAreRefusedWithTheNameAsGiven) {
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters, and 61 more make 253. With length
  // bytes and the final zero that is 255 bytes in the message, the most DNS allows.
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  struct Case {
    std::string name;
    // The longest name stays valid with a dot at its end, because that dot is dropped before the
    // length counts. One letter more, or a label of 64, is too long. A wildcard has to be stripped
    // before this point, as the star is refused here.
    bool valid;
  } cases[] = {
      {"n.test", true},
      {"_sip._udp.n-1.test", true},
      {"192.0.2.1", true},
      {label63 + ".test", true},
      {long_name, true},
      {long_name + ".", true},
      {long_name + "b", false},
      {std::string(64, 'a') + ".test", false},
      {"", false},
      {".", false},
      {"n.test..", false},
      {"a..b", false},
      {".n.test", false},
      {"a b.test", false},
      {"*.n.test", false},
      {"b\xc3\xbcro.test", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto q = encode_query(7, c.name, kTypeA);
    EXPECT_EQ(q.ok(), c.valid) << c.name;
    if (!q.ok()) {
      EXPECT_EQ(q.error(), "invalid name " + c.name);
    }
  }
}

// --- answer decoding ------------------------------------------------------------

Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  // The message is taken by value, so the caller's copy stays as it was and can serve for several
  // cases.
  b[at] = value;
  return b;
}

TEST(DnsCodecTest, DecodeAnswerTable) {
  const std::string name = "n.test";
  // The cases below are answers to this query, id 0x0101, unless they alter the id, the name or
  // the type on purpose.
  const Bytes q = query(0x0101, name, kTypeA);
  const Bytes one_a = test_support::dns_response(q, {{1, test_support::a_record_data("192.0.2.7")}});
  // a CNAME first, then the addresses of the name asked
  Bytes cname_data = {3, 'c', 'd', 'n', 0xC0, 0x0C};
  // The alias data ends in a pointer to offset 12, where the question's name starts, so it reads
  // cdn.n.test. The two addresses belong to the name asked and count in spite of the alias; the
  // AAAA one counts although the question was for A.
  const Bytes cname = test_support::dns_response(q, {{5, cname_data},
                                                     {1, test_support::a_record_data("192.0.2.8")},
                                                     {28, test_support::aaaa_record_data("2001:db8::8")}});
  // only the name asked and its CNAME chain own addresses that count; each takes
  // the smallest TTL on its way there
  const auto owner = [](const char* n) { return test_support::dns_name(n); };
  // The records are out of order on purpose. n.test leads to cdn.test with 200 s, and that to
  // edge.cdn.test with 100 s. So .21 gets the smallest of 200, 100 and 300, which is 100, and .22
  // the smaller of 200 and 400, which is 200. .23 belongs to the name itself, and its TTL with the
  // top bit set counts as 0. loop.test points to n.test, but nothing leads to loop.test.
  const Bytes chain = test_support::dns_response(
      q, {{1, test_support::a_record_data("192.0.2.20"), owner("other.test"), 300},
          {1, test_support::a_record_data("192.0.2.21"), owner("edge.cdn.test"), 300},
          {5, owner("cdn.test"), {0xC0, 0x0C}, 200},
          {5, owner("Edge.CDN.test"), owner("cdn.test"), 100},
          {5, owner("n.test"), owner("loop.test"), 50},
          {1, test_support::a_record_data("192.0.2.22"), owner("cdn.test"), 400},
          {1, test_support::a_record_data("192.0.2.23"), owner("N.Test"), 0x80000001u},
          {1, test_support::a_record_data("192.0.2.24"), owner("nn.test"), 300},
          {1, test_support::a_record_data("192.0.2.25"), owner("test"), 300}});
  // a record of another class does not count
  Bytes chaos = test_support::dns_response(q, {{1, test_support::a_record_data("192.0.2.26")}});
  // The answer starts with a two-byte owner pointer and a two-byte type, so offset 5 is the low
  // byte of the class.
  chaos[q.size() + 5] = 3;
  // three records, the third cut off in its data
  Bytes cut = test_support::dns_response(q, {{1, test_support::a_record_data("192.0.2.1")},
                                             {1, test_support::a_record_data("192.0.2.2")},
                                             {1, test_support::a_record_data("192.0.2.3")}});
  // The two whole records before the cut are not kept either: a malformed message gives an empty
  // list, though it still counts as an answer.
  cut.resize(cut.size() - 2);
  // an A record of the wrong length is stepped over
  const Bytes odd =
      test_support::dns_response(q, {{1, {1, 2, 3, 4, 5}}, {1, test_support::a_record_data("192.0.2.9")}});
  // an answer whose owner is a forward pointer is malformed
  Bytes forward = one_a;
  // A pointer may only lead back. This one names offset 255, past the end of the message.
  forward[q.size()] = 0xC0;
  forward[q.size() + 1] = 0xFF;
  // the question echoed with other letter case still is our question
  Bytes upper_q = query(0x0101, "N.TEST", kTypeA);
  const Bytes upper = test_support::dns_response(upper_q, {{1, test_support::a_record_data("192.0.2.10")}});
  const Bytes other_name = test_support::dns_response(query(0x0101, "m.test", kTypeA),
                                                      {{1, test_support::a_record_data("192.0.2.11")}});
  const Bytes other_type = test_support::dns_response(query(0x0101, name, kTypeAaaa),
                                                      {{1, test_support::a_record_data("192.0.2.12")}});
  Bytes no_question = one_a;
  // Byte 5 is the low half of the header's question count. Only a count of exactly one is
  // accepted.
  no_question[5] = 0;
  Bytes two_questions = one_a;
  two_questions[5] = 2;
  // Response code 3 says that the name does not exist. That is an answer with no addresses, not a
  // missing answer.
  const Bytes nxdomain = test_support::dns_response(q, {}, 3);
  // A header followed by a question whose name is nothing but a pointer to offset 0. The question
  // has to be spelled out, so this does not count as ours.
  Bytes compressed_question = {0x01, 0x01, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0, 1, 0, 1};

  struct Case {
    const char* what;
    Bytes msg;
    // Empty means that the message does not answer our question and is ignored. An empty list
    // means that it does, but holds no address that counts. The UDP client depends on the
    // difference: one leaves it waiting, the other is a reply.
    std::optional<std::vector<std::string>> result;
  } cases[] = {
      {"one A record", one_a, std::vector<std::string>{"192.0.2.7/60"}},
      {"CNAME then addresses", cname, std::vector<std::string>{"192.0.2.8/60", "2001:db8::8/60"}},
      {"CNAME chain and other owners", chain,
       std::vector<std::string>{"192.0.2.21/100", "192.0.2.22/200", "192.0.2.23/0"}},
      {"another class", chaos, std::vector<std::string>{}},
      {"third record cut off", cut, std::vector<std::string>{}},
      {"wrong record length", odd, std::vector<std::string>{"192.0.2.9/60"}},
      {"forward pointer", forward, std::vector<std::string>{}},
      {"question in capitals", upper, std::vector<std::string>{"192.0.2.10/60"}},
      {"name does not exist", nxdomain, std::vector<std::string>{}},
      {"wrong id", with(one_a, 1, 0x02), std::nullopt},
      {"QR bit clear", with(one_a, 2, 0x01), std::nullopt},
      {"shorter than a header", Bytes(one_a.begin(), one_a.begin() + 11), std::nullopt},
      {"another name", other_name, std::nullopt},
      {"another type", other_type, std::nullopt},
      {"question of another class", with(one_a, q.size() - 1, 3), std::nullopt},
      {"no question", no_question, std::nullopt},
      {"two questions", two_questions, std::nullopt},
      {"compressed question", compressed_question, std::nullopt},
      {"question cut off", Bytes(one_a.begin(), one_a.begin() + 16), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_answer(c.msg, 0x0101, name, kTypeA);
    // Compares presence first, so that a rejected message is not mistaken for an empty answer.
    ASSERT_EQ(got.has_value(), c.result.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(texts(*got), *c.result) << c.what;
    }
  }
}

TEST(DnsCodecTest, SkipNameTable) {
  struct Case {
    const char* what;
    Bytes msg;
    std::size_t offset;
    // The offset right after the name at the place where it started. The labels "a" and "bc" take
    // 2 + 3 + 1 bytes and end at 6. A pointer ends the name after its own two bytes, so one at 3
    // gives 5, wherever it leads. A pointer to itself would never end, so only earlier offsets are
    // accepted.
    std::optional<std::size_t> end;
  } cases[] = {
      {"labels", {1, 'a', 2, 'b', 'c', 0, 9}, 0, 6},
      {"root name", {0}, 0, 1},
      {"backward pointer", {1, 'a', 0, 0xC0, 0x00}, 3, 5},
      {"pointer to itself", {1, 'a', 0, 0xC0, 0x03}, 3, std::nullopt},
      {"forward pointer", {0xC0, 0x05, 0, 0, 0, 0, 0}, 0, std::nullopt},
      {"pointer without its second byte", {1, 'a', 0, 0xC0}, 3, std::nullopt},
      {"label past the end", {5, 'a', 'b'}, 0, std::nullopt},
      {"no end", {1, 'a'}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_name(c.msg, c.msg.size(), c.offset), c.end) << c.what;
}

// --- resolver files -------------------------------------------------------------

TEST(ResolverFilesTest, NameserverLines) {
  auto servers = nameservers_in(
      "# comment\n  nameserver 192.0.2.1  \nnameserver 2001:db8::53\nnameserver 192.0.2.2 # office\n"
      "nameserver fe80::1%eth0\nsearch example.test\nnameserver 127.0.0.53\nnameserver\tnot-an-ip\n"
      "nameserver 192.0.2.1");
  EXPECT_EQ(texts(servers),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::53", "127.0.0.53", "192.0.2.1"}));
}

TEST(ResolverFilesTest, StubFileWinsOnlyWhenItListsServers) {
  test_support::TempDir dir;
  auto stub = dir.path() / "stub.conf";
  auto main = dir.path() / "resolv.conf";
  test_support::write_file(main, "nameserver 127.0.0.53\n");
  EXPECT_EQ(texts(upstream_servers(stub, main)), std::vector<std::string>{"127.0.0.53"})
      << "stub file missing";
  test_support::write_file(stub, "# no servers here\n");
  EXPECT_EQ(texts(upstream_servers(stub, main)), std::vector<std::string>{"127.0.0.53"})
      << "stub without servers";
  test_support::write_file(stub, "nameserver 192.0.2.9\nnameserver 192.0.2.8\n");
  EXPECT_EQ(texts(upstream_servers(stub, main)), (std::vector<std::string>{"192.0.2.9", "192.0.2.8"}));
  // Missing files give an empty list and no error.
  EXPECT_TRUE(upstream_servers(dir.path() / "none", dir.path() / "none2").empty());
}

// --- resolve_hosts with scripted sources ----------------------------------------

struct FakeSources {
  std::vector<IpAddr> servers;
  // A server without an entry here fails with a no answer error, which is how a test scripts a
  // dead server.
  std::map<std::string, std::vector<TimedAddr>> by_server;  // server text -> answer
  std::vector<IpAddr> system;
  // Moved by hand in the tests, so a day can pass without waiting.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  // Guards the two logs below, so the query and lookup functions may be called from several
  // threads at once.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> queries;  // server, name
  std::vector<std::string> lookups;

  // The functions capture this object and read its members when they are called. A test can
  // therefore change servers, answers or the time between two resolutions, but the object has to
  // outlive the Resolver.
  std::unique_ptr<Resolver> resolver() {
    auto r = std::make_unique<Resolver>();
    r->upstream_servers = [this] { return servers; };
    r->dns_query = [this](const IpAddr& s, std::string_view name) -> Result<std::vector<TimedAddr>> {
      std::lock_guard l(m);
      queries.emplace_back(to_string(s), std::string(name));
      auto it = by_server.find(to_string(s));
      if (it == by_server.end()) return err("dns {}: no answer", server_text(s));
      return it->second;
    };
    r->system_lookup = [this](std::string_view host) {
      std::lock_guard l(m);
      lookups.emplace_back(host);
      return system;
    };
    r->clock = [this] { return now; };
    return r;
  }
};

TEST(ResolveHostsTest, PatternsAndCacheKeys) {
  struct Case {
    const char* pattern;
    // White space at both ends goes, Unicode spaces included, and then each leading "*." in turn.
    // Letter case and a trailing dot stay, so N.Test and n.test. have entries of their own.
    const char* key;
  } cases[] = {
      {"*.n.test", "n.test"},
      {"  *.n.test \t", "n.test"},
      {"*.*.n.test", "n.test"},
      {"N.Test", "N.Test"},
      {"n.test.", "n.test."},
      {"", ""},
      {"\xc2\xa0n.test\xe3\x80\x80", "n.test"},
  };
  for (const auto& c : cases) {
    FakeSources f;
    f.system = {ip("11.0.2.1")};
    auto r = f.resolver();
    EXPECT_EQ(texts(resolve_hosts(*r, c.pattern)), std::vector<std::string>{"11.0.2.1"}) << c.pattern;
    ASSERT_EQ(r->address_cache.size(), 1u);
    EXPECT_EQ(r->address_cache.begin()->first, c.key) << c.pattern;
    // The text used as the cache key is also the one handed to the system lookup.
    EXPECT_EQ(f.lookups, std::vector<std::string>{c.key});
  }
}

TEST(ResolveHostsTest, UnionOfAllSourcesSortedWithoutDuplicates) {
  FakeSources f;
  f.servers = {ip("192.0.2.53"), ip("2001:db8::53"), ip("192.0.2.53"), ip("192.0.2.54")};
  f.by_server["192.0.2.53"] = timed({"11.51.100.2", "11.51.100.1", "11.51.100.2"});
  f.by_server["2001:db8::53"] = timed({"2a00:db8::7", "11.51.100.1"});
  // 192.0.2.54 answers with an error: it contributes nothing
  f.system = {ip("2a00:db8::7"), ip("11.51.100.3")};
  auto r = f.resolver();
  EXPECT_EQ(texts(resolve_hosts(*r, "n.test")),
            (std::vector<std::string>{"11.51.100.1", "11.51.100.2", "11.51.100.3", "2a00:db8::7"}));
  // Collected in a set, so the test does not depend on the order in which the servers are asked.
  std::set<std::string> asked;
  for (auto& [s, n] : f.queries) {
    asked.insert(s);
    EXPECT_EQ(n, "n.test");
  }
  EXPECT_EQ(f.queries.size(), 3u) << "a server listed twice is asked once";
  EXPECT_EQ(asked, (std::set<std::string>{"192.0.2.53", "192.0.2.54", "2001:db8::53"}));
}

TEST(ResolveHostsTest, SpecialAddressesOnlyForAPatternThatIsOne) {
  const std::vector<const char*> special = {"10.0.0.5",   "127.0.0.1",       "169.254.169.254", "192.168.1.1",
                                            "100.64.0.1", "224.0.0.1",       "0.0.0.0",         "::1",
                                            "fd00::1",    "::ffff:10.0.0.5", "fe80::1"};
  FakeSources f;
  f.servers = {ip("192.0.2.53")};
  f.by_server["192.0.2.53"] = timed({"11.0.0.1"});
  for (const char* a : special) {
    f.by_server["192.0.2.53"].push_back({ip(a), std::chrono::seconds(300)});
    f.system.push_back(ip(a));
  }
  auto r = f.resolver();
  // The eleven special addresses come from the DNS server and from the system lookup, and are
  // dropped from both.
  EXPECT_EQ(texts(resolve_hosts(*r, "n.test")), std::vector<std::string>{"11.0.0.1"});
  // A pattern that is itself an address keeps that one address, and no other special one.
  for (const char* a : special) {
    std::vector<IpAddr> want = {ip(a), ip("11.0.0.1")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(texts(resolve_hosts(*r, a)), texts(want)) << a;
  }
}

TEST(ResolveHostsTest, AddressesLastAsLongAsTheirTtlBetweenAMinuteAndADay) {
  using std::chrono::hours;
  using std::chrono::seconds;
  FakeSources f;
  f.servers = {ip("192.0.2.53")};
  f.by_server["192.0.2.53"] = {{ip("11.0.0.1"), seconds(5)},            // raised to 60 s
                               {ip("11.0.0.2"), seconds(300)},          //
                               {ip("11.0.0.3"), seconds(30 * 86'400)},  // cut to 24 h
                               {ip("11.0.0.4"), seconds(0)},            // raised to 60 s
                               {ip("11.0.0.5"), seconds(100)}};
  f.system = {ip("11.0.0.6")};  // no TTL: 60 s
  auto r = f.resolver();
  EXPECT_EQ(resolve_hosts(*r, "n.test").size(), 6u);
  // A shorter TTL later does not cut short what an earlier answer promised.
  f.by_server["192.0.2.53"] = {{ip("11.0.0.5"), seconds(10)}};
  f.system = {};
  struct Step {
    Clock::duration after;  // since the first resolution
    std::vector<std::string> left;
  } steps[] = {
      {seconds(59), {"11.0.0.1", "11.0.0.2", "11.0.0.3", "11.0.0.4", "11.0.0.5", "11.0.0.6"}},
      {seconds(60), {"11.0.0.2", "11.0.0.3", "11.0.0.5"}},
      {seconds(99), {"11.0.0.2", "11.0.0.3", "11.0.0.5"}},
      {seconds(299), {"11.0.0.2", "11.0.0.3", "11.0.0.5"}},
      {seconds(300), {"11.0.0.3", "11.0.0.5"}},
  };
  // Kept because the steps count from the first resolution and not from the step before.
  const auto start = f.now;
  for (const auto& s : steps) {
    f.now = start + s.after;
    EXPECT_EQ(texts(resolve_hosts(*r, "n.test")), s.left)
        << std::chrono::duration_cast<seconds>(s.after).count() << " s";
  }
  // 11.0.0.5 was last seen at 300 s with 10 s, so 60 s: gone a minute later.
  f.by_server["192.0.2.53"] = {};
  f.now = start + seconds(359);
  EXPECT_EQ(texts(resolve_hosts(*r, "n.test")), (std::vector<std::string>{"11.0.0.3", "11.0.0.5"}));
  f.now = start + seconds(360);
  EXPECT_EQ(texts(resolve_hosts(*r, "n.test")), std::vector<std::string>{"11.0.0.3"});
  // The TTL of 30 days was cut to 24 hours: the address is there one second before that and gone
  // on the second.
  f.now = start + hours(24) - seconds(1);
  EXPECT_EQ(texts(resolve_hosts(*r, "n.test")), std::vector<std::string>{"11.0.0.3"});
  f.now = start + hours(24);
  EXPECT_TRUE(resolve_hosts(*r, "n.test").empty());
  // another host text is another entry
  EXPECT_TRUE(resolve_hosts(*r, "N.TEST").empty());
}

TEST(ResolveHostsTest, KeepsThe120SeenLastAndTheLowerOnesOnATie) {
  FakeSources f;
  auto r = f.resolver();
  auto addr = [](int i) {
    std::array<std::uint8_t, 4> b = {11, 0, static_cast<std::uint8_t>(i / 256),
                                     static_cast<std::uint8_t>(i % 256)};
    return IpAddr::v4_from(b);
  };
  for (int i = 0; i < 5; ++i) f.system.push_back(addr(200 + i));
  resolve_hosts(*r, "n.test");  // 5 older addresses
  // One second makes the first five older than the next 120 but leaves them well within their
  // minute. What removes them is the limit on the count, not expiry.
  f.now += std::chrono::seconds(1);
  f.system.clear();
  for (int i = 0; i < 120; ++i) f.system.push_back(addr(i));
  auto got = resolve_hosts(*r, "n.test");
  ASSERT_EQ(got.size(), 120u);
  EXPECT_EQ(got.front(), addr(0));
  EXPECT_EQ(got.back(), addr(119));

  // 125 seen at one instant: the 120 lowest stay
  FakeSources g;
  auto r2 = g.resolver();
  for (int i = 0; i < 125; ++i) g.system.push_back(addr(i));
  got = resolve_hosts(*r2, "n.test");
  ASSERT_EQ(got.size(), 120u);
  EXPECT_EQ(got.back(), addr(119));
}

TEST(ResolveHostsTest, SystemLookupOfLiterals) {
  // Calls the real system lookup. A literal address needs no name server, so the result does not
  // depend on the machine's network.
  EXPECT_EQ(texts(system_lookup("192.0.2.1")), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(texts(system_lookup("2001:db8::1")), std::vector<std::string>{"2001:db8::1"});
}

// --- the UDP client against real servers in a namespace -------------------------

class DnsQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root the pointer stays null, and SetUp skips each test before using it.
    if (geteuid() != 0) return;
    // One namespace serves the whole suite. The process id in its name keeps test processes that
    // run side by side apart.
    ns_ = new test_support::NetNs("tnv-dns-" + std::to_string(getpid()));
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when no namespace was made.
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(ns_ && ns_->ok());
    in_ns_.emplace(ns_->name());
    ASSERT_TRUE(in_ns_->ok());
  }
  // Leaves the namespace after each test, and so before the suite deletes it.
  void TearDown() override { in_ns_.reset(); }

  static inline test_support::NetNs* ns_ = nullptr;
  std::optional<test_support::InNetNs> in_ns_;
};

std::vector<DnsReply> answer_all(const Bytes& q) {
  auto [name, type] = test_support::dns_question(q);
  // Whatever is not an A question is answered as AAAA, because the client asks for just these two
  // types.
  if (type == kTypeA)
    return {{test_support::dns_response(q, {{1, test_support::a_record_data("192.0.2.7")}})}};
  return {{test_support::dns_response(q, {{28, test_support::aaaa_record_data("2001:db8::7")}})}};
}

TEST_F(DnsQueryTest, SixteenQuestionsAndEveryAnswerCollected) {
  test_support::DnsServer server("127.0.0.1", answer_all);
  ASSERT_TRUE(server.ok());
  auto start = std::chrono::steady_clock::now();
  auto got = dns_query(ip("127.0.0.1"), "n.test.");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error();
  // Eight questions of each type, each answered once. dns_query returns every copy; removing
  // duplicates is left to resolve_hosts.
  EXPECT_EQ(std::count(got->begin(), got->end(), TimedAddr{ip("192.0.2.7"), std::chrono::seconds(60)}), 8);
  EXPECT_EQ(std::count(got->begin(), got->end(), TimedAddr{ip("2001:db8::7"), std::chrono::seconds(60)}), 8);
  // The full window is about half a second, as SilentServerEndsAfterTheWindow shows, so less than
  // 450 ms means that waiting ended with the last answer.
  EXPECT_LT(took, std::chrono::milliseconds(450)) << "all answered: the window ends early";

  auto queries = server.queries();
  ASSERT_EQ(queries.size(), 16u);
  std::set<std::uint16_t> ids;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto [name, type] = test_support::dns_question(queries[i]);
    EXPECT_EQ(name, "n.test");
    // The types alternate and begin with A.
    EXPECT_EQ(type, i % 2 == 0 ? kTypeA : kTypeAaaa);
    ids.insert(static_cast<std::uint16_t>(queries[i][0] << 8 | queries[i][1]));
    // The ids count up from the first one. The outer cast makes the sum wrap as 16 bits do: a
    // first id of 65,530 gives 65,535 for the sixth question and 0 for the seventh.
    EXPECT_EQ(static_cast<std::uint16_t>(queries[i][0] << 8 | queries[i][1]),
              static_cast<std::uint16_t>((queries[0][0] << 8 | queries[0][1]) + i));
  }
  EXPECT_EQ(ids.size(), 16u);
}

TEST_F(DnsQueryTest, IPv6Server) {
  test_support::DnsServer server("::1", answer_all);
  ASSERT_TRUE(server.ok());
  auto got = dns_query(ip("::1"), "n.test");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), 16u);
}

TEST_F(DnsQueryTest, OnlyAnswersFromTheServerToOurQuestionsCount) {
  using Handler = test_support::DnsServer::Handler;
  // The address handler returns exactly one reply per question, so index 0 is that reply.
  auto good = [](const Bytes& q) { return answer_all(q)[0].bytes; };
  struct Case {
    const char* what;
    Handler handler;
    // A reply that is ignored leaves the wait open and ends in no answer, while a reply that says
    // the name does not exist counts and gives ok:0.
    std::string expect;  // "ok:<count>" or the error text
  } cases[] = {
      {"from another port",
       [&](const Bytes& q) {
         return std::vector<DnsReply>{{good(q), 1}};
       },
       "dns 127.0.0.1:53: no answer"},
      {"from another address",
       [&](const Bytes& q) {
         return std::vector<DnsReply>{{good(q), 2}};
       },
       "dns 127.0.0.1:53: no answer"},
      {"with an id never sent",
       [&](const Bytes& q) {
         auto b = good(q);
         // Changes the top bit of the id and so moves it by 32,768, far outside the run of 16 ids
         // that were sent.
         b[0] ^= 0x80;
         return std::vector<DnsReply>{{b}};
       },
       "dns 127.0.0.1:53: no answer"},
      {"for another name",
       [&](const Bytes& q) {
         auto b = good(q);
         // Byte 12 is the length of the first label and byte 13 its letter, so the echoed question
         // becomes m.test.
         b[12 + 1] = 'm';
         return std::vector<DnsReply>{{b}};
       },
       "dns 127.0.0.1:53: no answer"},
      {"too short", [&](const Bytes&) { return std::vector<DnsReply>{{Bytes{0x00}}}; },
       "dns 127.0.0.1:53: no answer"},
      {"nothing", [&](const Bytes&) { return std::vector<DnsReply>{}; }, "dns 127.0.0.1:53: no answer"},
      // a forged reply first, then the real one: the real one still counts
      {"forged then real",
       [&](const Bytes& q) {
         auto f = good(q);
         f[12 + 1] = 'm';
         return std::vector<DnsReply>{{f}, {good(q)}};
       },
       "ok:16"},
      // each id counts once
      {"every answer twice",
       [&](const Bytes& q) {
         return std::vector<DnsReply>{{good(q)}, {good(q)}};
       },
       "ok:16"},
      {"name does not exist",
       [&](const Bytes& q) { return std::vector<DnsReply>{{test_support::dns_response(q, {}, 3)}}; }, "ok:0"},
  };
  for (auto& c : cases) {
    // The two extra addresses are the other senders: a reply marked 1 leaves from port 5353 of the
    // same address, one marked 2 from 127.0.0.2.
    test_support::DnsServer server("127.0.0.1", c.handler, {"127.0.0.1:5353", "127.0.0.2:53"});
    ASSERT_TRUE(server.ok()) << c.what;
    auto got = dns_query(ip("127.0.0.1"), "n.test");
    std::string result = got.ok() ? "ok:" + std::to_string(got->size()) : got.error();
    EXPECT_EQ(result, c.expect) << c.what;
  }
}

TEST_F(DnsQueryTest, InvalidNameSendsNothing) {
  test_support::DnsServer server("127.0.0.1", answer_all);
  ASSERT_TRUE(server.ok());
  auto got = dns_query(ip("127.0.0.1"), "n.test..");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "invalid name n.test..");
  // Gives a packet that was sent after all time to arrive, since the log would be empty right
  // after the call in either case.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server.queries().empty());
}

TEST_F(DnsQueryTest, SilentServerEndsAfterTheWindow) {
  auto start = std::chrono::steady_clock::now();
  // Nothing listens on port 53 of ::1 in this test. The result is still no answer after the full
  // window, and not an earlier error.
  auto got = dns_query(ip("::1"), "n.test");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "dns [::1]:53: no answer");
  // The lower bound leaves 10 ms for rounding; the upper one is wide, for slow machines.
  EXPECT_GE(took, std::chrono::milliseconds(490));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(DnsQueryTest, UnreachableServerIsASendError) {
  // the namespace has no route anywhere but loopback
  auto got = dns_query(ip("192.0.2.1"), "n.test");
  ASSERT_FALSE(got.ok());
  // A failed send carries the system's text, so it can be told from a server that stays silent.
  EXPECT_EQ(got.error(), "dns 192.0.2.1:53: Network is unreachable");
}

TEST_F(DnsQueryTest, ResolveHostsAsksTheRealClientAndMergesAnswers) {
  test_support::DnsServer server("127.0.0.1", [](const Bytes& q) {
    auto [name, type] = test_support::dns_question(q);
    if (type == kTypeA)
      return std::vector<DnsReply>{
          {test_support::dns_response(q, {{1, test_support::a_record_data("11.0.0.7")}})}};
    return std::vector<DnsReply>{
        {test_support::dns_response(q, {{28, test_support::aaaa_record_data("2a00::7")}})}};
  });
  ASSERT_TRUE(server.ok());
  Resolver r;
  // The same server twice: 16 queries in the log and not 32 show that it was asked once.
  r.upstream_servers = [] { return std::vector<IpAddr>{*parse_ip("127.0.0.1"), *parse_ip("127.0.0.1")}; };
  r.system_lookup = [](std::string_view) { return std::vector<IpAddr>{}; };
  // The wildcard is stripped before the query, and the 16 answers shrink to one address per type.
  EXPECT_EQ(texts(resolve_hosts(r, "*.n.test")), (std::vector<std::string>{"11.0.0.7", "2a00::7"}));
  EXPECT_EQ(server.queries().size(), 16u);
}

// The author of a declared name answers with addresses of the user's own
// network, the cloud metadata service, records of other names and a short TTL.
TEST_F(DnsQueryTest, HostileAnswersReachOnlyTheNameAndPublicAddressesForTheirTtl) {
  const auto name = [](const char* n) { return test_support::dns_name(n); };
  const auto a = test_support::a_record_data;
  const auto aaaa = test_support::aaaa_record_data;
  test_support::DnsServer server("127.0.0.1", [&](const Bytes& q) {
    auto [qname, type] = test_support::dns_question(q);
    std::vector<DnsRecord> records;
    if (type == kTypeA) {
      records = {{1, a("11.0.0.1"), {0xC0, 0x0C}, 3600},
                 {1, a("10.0.0.5")},
                 {1, a("192.168.1.1")},
                 {1, a("169.254.169.254")},
                 {1, a("127.0.0.1")},
                 {1, a("11.0.0.66"), name("elsewhere.test"), 3600},  // off the name
                 {5, name("cdn.test"), {0xC0, 0x0C}, 3600},
                 {1, a("11.0.0.2"), name("cdn.test"), 5},  // a short TTL: kept a minute
                 {1, a("172.16.0.9"), name("cdn.test"), 3600}};
    } else {
      records = {{28, aaaa("2a00::1"), {0xC0, 0x0C}, 3600},
                 {28, aaaa("fd00::1")},
                 {28, aaaa("fe80::1")},
                 {28, aaaa("::ffff:169.254.169.254")},
                 {28, aaaa("::1")},
                 {28, aaaa("2a00::66"), name("elsewhere.test"), 3600}};
    }
    return std::vector<DnsReply>{{test_support::dns_response(q, records)}};
  });
  ASSERT_TRUE(server.ok());
  // Read once and then moved by hand; the clock function below refers to this variable, so adding
  // 61 s is enough to let a minute pass.
  auto now = Clock::now();
  Resolver r;
  r.upstream_servers = [] { return std::vector<IpAddr>{*parse_ip("127.0.0.1")}; };
  // The C library's lookup would ask the machine's own resolver: only literals here.
  r.system_lookup = [](std::string_view h) {
    auto lit = parse_ip(h);
    return lit ? std::vector<IpAddr>{*lit} : std::vector<IpAddr>{};
  };
  r.clock = [&now] { return now; };
  EXPECT_EQ(texts(resolve_hosts(r, "n.test")), (std::vector<std::string>{"11.0.0.1", "11.0.0.2", "2a00::1"}));
  // Without answers, the short TTL runs out after its minute; the others stay.
  r.upstream_servers = [] { return std::vector<IpAddr>{}; };
  now += std::chrono::seconds(61);
  EXPECT_EQ(texts(resolve_hosts(r, "n.test")), (std::vector<std::string>{"11.0.0.1", "2a00::1"}));
  // A pattern that is itself such an address stays reachable.
  EXPECT_EQ(texts(resolve_hosts(r, "169.254.169.254")), std::vector<std::string>{"169.254.169.254"});
  // No server is asked any more at this point. The address comes from the lookup function above,
  // which returns a literal as itself, so the list holds that one entry.
  EXPECT_EQ(texts(resolve_hosts(r, "10.0.0.5")), std::vector<std::string>{"10.0.0.5"});
}

}  // namespace

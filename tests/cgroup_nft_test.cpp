// The guard's nft scripts as text: the base table, one tool's chain and sets,
// its removal, and the rebuild of the verdict maps.
#include "service/cgroup_nft.hpp"

#include <gtest/gtest.h>

#include "netguard_dns.hpp"

using cgroup_nft::IpAddr;
using netguard_dns::parse_ip;

namespace {

// Compares the generated nft scripts with expected text; nothing here is handed to nft. The
// expected output of applying, removing and rebuilding begins with the same base script, so each
// is tested as a script that can stand alone. Apply and remove are compared in full, because the
// order of their lines matters, while the sparse and rebuild cases check chosen pieces plus the
// ending.
IpAddr ip(const char* t) {
  // The parse result is dereferenced unchecked, so callers must pass a valid address literal.
  return *parse_ip(t);
}

// This prefix can run again over a live table: adding a table, chain or map that exists is no
// error, and flushing each chain before its one rule keeps that rule from piling up. The maps are
// not flushed, so entries of other tools survive. The nat chain at priority -100 runs before the
// filter chain at 0, so the filter sees DNS packets after their redirect.
const std::string kBase =
    "add table inet tanvo_netguard\n"
    "add chain inet tanvo_netguard output { type filter hook output priority 0 ; policy accept ; }\n"
    "add map inet tanvo_netguard tools { type cgroupsv2 : verdict ; }\n"
    "flush chain inet tanvo_netguard output\n"
    "add rule inet tanvo_netguard output socket cgroupv2 level 2 vmap @tools\n"
    "add chain inet tanvo_netguard dns { type nat hook output priority -100 ; policy accept ; }\n"
    "add map inet tanvo_netguard dns_tools { type cgroupsv2 : verdict ; }\n"
    "flush chain inet tanvo_netguard dns\n"
    "add rule inet tanvo_netguard dns socket cgroupv2 level 2 vmap @dns_tools\n";

TEST(ConfineScriptTest, ApplyScriptNamesOnlyItsOwnTool) {
  cgroup_nft::ToolRules in;
  in.id = "0123456789abcdef";
  in.allowed_v4 = {ip("192.0.2.1"), ip("198.51.100.7")};
  in.allowed_v6 = {ip("2001:db8::1")};
  in.proxy_port = 40123;
  in.dns_port = 853;
  EXPECT_EQ(cgroup_nft::base_script(), kBase);
  // Rule order decides the outcome, since accept and reject end the chain. The loopback accepts
  // precede the reject of local addresses, which precedes the address sets, so a local address
  // listed in a set is still refused. The map entries come last because the chains they jump to
  // must exist. Flushing the sets first drops addresses left by an earlier apply.
  EXPECT_EQ(
      cgroup_nft::apply_script(in),
      kBase +
          "add set inet tanvo_netguard v4_0123456789abcdef { type ipv4_addr ; }\n"
          "add set inet tanvo_netguard v6_0123456789abcdef { type ipv6_addr ; }\n"
          "flush set inet tanvo_netguard v4_0123456789abcdef\n"
          "flush set inet tanvo_netguard v6_0123456789abcdef\n"
          "add element inet tanvo_netguard v4_0123456789abcdef { 192.0.2.1, 198.51.100.7 }\n"
          "add element inet tanvo_netguard v6_0123456789abcdef { 2001:db8::1 }\n"
          "add chain inet tanvo_netguard dns_0123456789abcdef\n"
          "flush chain inet tanvo_netguard dns_0123456789abcdef\n"
          "add rule inet tanvo_netguard dns_0123456789abcdef meta l4proto udp th dport 53 redirect to :853\n"
          "add chain inet tanvo_netguard app_0123456789abcdef\n"
          "flush chain inet tanvo_netguard app_0123456789abcdef\n"
          "add rule inet tanvo_netguard app_0123456789abcdef ip daddr 127.0.0.1 tcp dport 40123 accept\n"
          "add rule inet tanvo_netguard app_0123456789abcdef ip daddr 127.0.0.1 udp dport 853 accept\n"
          "add rule inet tanvo_netguard app_0123456789abcdef ip6 daddr ::1 udp dport 853 accept\n"
          "add rule inet tanvo_netguard app_0123456789abcdef fib daddr type local reject\n"
          "add rule inet tanvo_netguard app_0123456789abcdef ip daddr @v4_0123456789abcdef accept\n"
          "add rule inet tanvo_netguard app_0123456789abcdef ip6 daddr @v6_0123456789abcdef accept\n"
          "add rule inet tanvo_netguard app_0123456789abcdef reject\n"
          "add element inet tanvo_netguard tools { \"tanvo-netguard/0123456789abcdef\" : jump "
          "app_0123456789abcdef }\n"
          "add element inet tanvo_netguard dns_tools { \"tanvo-netguard/0123456789abcdef\" : jump "
          "dns_0123456789abcdef }\n");
}

TEST(ConfineScriptTest, ApplyScriptWithoutAddressesForwarderOrProxy) {
  cgroup_nft::ToolRules in;
  in.id = "aaaaaaaaaaaaaaaa";
  std::string s = cgroup_nft::apply_script(in);
  // The search text stops at "v" and so covers both the v4 and the v6 set: an empty list writes no
  // element line.
  EXPECT_EQ(s.find("add element inet tanvo_netguard v"), std::string::npos);
  EXPECT_EQ(s.find("dport"), std::string::npos) << "no proxy, no forwarder: no port at all, 53 neither";
  EXPECT_EQ(s.find("127.0.0.0/8"), std::string::npos);
  // The set itself is still declared when it has no addresses.
  EXPECT_NE(s.find("add set inet tanvo_netguard v4_aaaaaaaaaaaaaaaa { type ipv4_addr ; }\n"),
            std::string::npos);
  // The DNS chain is created even with no redirect in it, because the script's last line jumps to
  // it.
  EXPECT_NE(s.find("add chain inet tanvo_netguard dns_aaaaaaaaaaaaaaaa\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("dns_tools { \"tanvo-netguard/aaaaaaaaaaaaaaaa\" : jump dns_aaaaaaaaaaaaaaaa }\n"));
}

// Each object is added before it is deleted, so removing a tool that was never applied does not
// fail on a missing name, which would make nft reject the whole script. Map entries go before the
// chains they jump to, and sets go after the chains whose rules may name them, since nft refuses
// to delete what is still referenced.
TEST(ConfineScriptTest, RemoveScriptDropsOnlyItsOwnTool) {
  EXPECT_EQ(cgroup_nft::remove_script("0123456789abcdef"),
            kBase +
                "add chain inet tanvo_netguard app_0123456789abcdef\n"
                "add chain inet tanvo_netguard dns_0123456789abcdef\n"
                "add element inet tanvo_netguard tools { \"tanvo-netguard/0123456789abcdef\" : jump "
                "app_0123456789abcdef }\n"
                "add element inet tanvo_netguard dns_tools { \"tanvo-netguard/0123456789abcdef\" : jump "
                "dns_0123456789abcdef }\n"
                "delete element inet tanvo_netguard tools { \"tanvo-netguard/0123456789abcdef\" }\n"
                "delete element inet tanvo_netguard dns_tools { \"tanvo-netguard/0123456789abcdef\" }\n"
                "delete chain inet tanvo_netguard app_0123456789abcdef\n"
                "delete chain inet tanvo_netguard dns_0123456789abcdef\n"
                "add set inet tanvo_netguard v4_0123456789abcdef { type ipv4_addr ; }\n"
                "delete set inet tanvo_netguard v4_0123456789abcdef\n"
                "add set inet tanvo_netguard v6_0123456789abcdef { type ipv6_addr ; }\n"
                "delete set inet tanvo_netguard v6_0123456789abcdef\n");
}

TEST(ConfineScriptTest, RebuildRefillsTheMapWithExactlyTheGivenTools) {
  cgroup_nft::ToolRules a, b;
  a.id = "aaaaaaaaaaaaaaaa";
  b.id = "bbbbbbbbbbbbbbbb";
  std::string s = cgroup_nft::rebuild_script({a, b});
  // Both flushes follow the base script, which makes sure the maps exist. They drop the entry of a
  // tool that is not in the given list.
  EXPECT_TRUE(
      s.starts_with(kBase + "flush map inet tanvo_netguard tools\nflush map inet tanvo_netguard dns_tools\n"))
      << s;
  EXPECT_NE(s.find("add chain inet tanvo_netguard app_aaaaaaaaaaaaaaaa\n"), std::string::npos);
  EXPECT_NE(s.find("add chain inet tanvo_netguard app_bbbbbbbbbbbbbbbb\n"), std::string::npos);
  // The four map lines stand together at the end, in the order the tools were given, so the chains
  // of both tools are created before the first entry is added.
  EXPECT_TRUE(
      s.ends_with("tools { \"tanvo-netguard/aaaaaaaaaaaaaaaa\" : jump app_aaaaaaaaaaaaaaaa }\n"
                  "add element inet tanvo_netguard dns_tools { \"tanvo-netguard/aaaaaaaaaaaaaaaa\" : jump "
                  "dns_aaaaaaaaaaaaaaaa }\n"
                  "add element inet tanvo_netguard tools { \"tanvo-netguard/bbbbbbbbbbbbbbbb\" : jump "
                  "app_bbbbbbbbbbbbbbbb }\n"
                  "add element inet tanvo_netguard dns_tools { \"tanvo-netguard/bbbbbbbbbbbbbbbb\" : jump "
                  "dns_bbbbbbbbbbbbbbbb }\n"));
}

}  // namespace

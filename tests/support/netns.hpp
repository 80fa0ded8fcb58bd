// Network namespaces and a small DNS server for tests that need real sockets
// without any traffic leaving the machine: every address lives inside a
// namespace the test made, and everything is removed at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Runs a program (searched on PATH) to its end; true when it exited with 0.
bool run_ok(const std::vector<std::string>& argv, std::string* error_output = nullptr);

// Why a test of real nftables rules cannot run here ("needs root", "nft is not
// installed"), or empty when it can.
std::string nft_unavailable_reason();

// A network namespace ("ip netns add") with its loopback up; deleted at the end.
class NetNs {
 public:
  explicit NetNs(std::string name);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Runs `ip -n <name> <args...>`.
  bool ip(const std::vector<std::string>& args) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread into a namespace for the length of a scope. Sockets
// made meanwhile stay in that namespace; threads and children started
// meanwhile inherit it.
class InNetNs {
 public:
  explicit InNetNs(const std::string& name);
  ~InNetNs();
  InNetNs(const InNetNs&) = delete;
  InNetNs& operator=(const InNetNs&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

// One datagram a DNS test server sends back: the bytes, and from which of its
// sockets (0: the one the query came to; 1 and on: the extra sources).
struct DnsReply {
  std::vector<std::uint8_t> bytes;
  std::size_t source = 0;
};

// A UDP server on one address (port 53 unless given), one thread, in the
// network namespace of the thread that constructs it.
class DnsServer {
 public:
  using Handler = std::function<std::vector<DnsReply>(const std::vector<std::uint8_t>& query)>;
  // `extra_sources`: further "address:port" sockets replies may come from.
  DnsServer(const std::string& address, Handler handler, std::vector<std::string> extra_sources = {},
            std::uint16_t port = 53);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;
  bool ok() const { return ok_; }
  // Every query received so far.
  std::vector<std::vector<std::uint8_t>> queries() const;

 private:
  void serve();
  Handler handler_;
  std::vector<int> fds_;
  bool v6_ = false;
  bool ok_ = false;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> queries_;
  std::thread thread_;
};

// One answer record: its type (1 A, 28 AAAA, 5 CNAME), data bytes, owner name
// (encoded; by default a pointer to the question's name) and TTL.
struct DnsRecord {
  std::uint16_t type = 1;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> owner = {0xC0, 0x0C};
  std::uint32_t ttl = 60;
};
// A name in DNS wire form ("a.test" -> 1 'a' 4 't' 'e' 's' 't' 0).
std::vector<std::uint8_t> dns_name(const std::string& dotted);
std::vector<std::uint8_t> a_record_data(const std::string& ipv4);
std::vector<std::uint8_t> aaaa_record_data(const std::string& ipv6);

// A response to `query`: its id and question copied, QR and RA set, the records
// as answers.
std::vector<std::uint8_t> dns_response(const std::vector<std::uint8_t>& query,
                                       const std::vector<DnsRecord>& answers, std::uint8_t rcode = 0);

// The question name (dotted, as sent) and type of a query; empty name when unreadable.
std::pair<std::string, std::uint16_t> dns_question(const std::vector<std::uint8_t>& query);

// A handler answering A and AAAA questions from a table of name -> addresses
// (names compared without letter case), NXDOMAIN for unknown names.
DnsServer::Handler dns_zone(std::map<std::string, std::vector<std::string>> zone);

}  // namespace test_support

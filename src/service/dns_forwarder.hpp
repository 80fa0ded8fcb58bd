// The name service of confined tools. Each confined tool's port-53 traffic is
// redirected by its rules to a UDP port of its own on 127.0.0.1 and ::1, where
// the service answers it: a name its manifest declares (exact, or below a
// "*." pattern) gets the addresses the service's resolver finds for it, with
// the same filtering as the tool's own address sets (no special-purpose
// ranges); any other name is refused and never leaves the machine, so a query
// name cannot carry data to a domain's name server.
//
// The ports are taken below 1024 where the service may (as root), so that
// while the service is down no ordinary user can take a tool's port and read
// its queries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netguard_dns.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace dns_forwarder {

// Resolutions running at once for all tools; a query beyond them gets SERVFAIL.
inline constexpr std::size_t kMaxResolutions = 16;
// A name resolved this recently is answered from the resolver's cache.
inline constexpr auto kFresh = std::chrono::seconds(10);
// How long a client may keep an answer.
inline constexpr auto kAnswerTtl = std::chrono::seconds(60);

class Forwarder {
 public:
  // Serves with `resolver`, which must outlive the forwarder.
  explicit Forwarder(netguard_dns::Resolver& resolver);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The tool's port (opened at the first call, the same one afterwards); from
  // now on it answers the names of `hosts`. "dns: {error}" when no port could
  // be opened.
  Result<std::uint16_t> serve(const std::string& id, std::vector<std::string> hosts);
  // Closes the tool's port; nothing when it has none.
  void stop(const std::string& id);

 private:
  struct Tool;
  static Result<void> open_ports(Tool& tool);
  void run();
  void answer(const std::shared_ptr<Tool>& tool, int fd);
  void wake();

  netguard_dns::Resolver& resolver_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Tool>> tools_;
  std::size_t resolving_ = 0;
  std::condition_variable resolved_;
  bool stopping_ = false;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace dns_forwarder

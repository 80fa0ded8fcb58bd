/*
 * Turns one request line into one JSON answer and keeps confinements in repair between requests.
 * The handler and a detached upkeep thread share one GuardContext through a shared_ptr, so it
 * lives as long as either of them. The guard_state functions take its lock themselves.
 */
#include "service/dispatch.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "netguard_dns.hpp"
#include "package_update.hpp"
#include "service/cgroup_nft.hpp"
#include "service/guard_state.hpp"
#include "service/update_installer.hpp"

namespace dispatch {
namespace {

// The confinement state for the life of the process; its lock is taken inside
// apply_request, around the kernel changes but not the name resolution.
struct GuardContext {
  GuardContext(const std::filesystem::path& cgroup_root, const std::filesystem::path& state_file)
      : state(cgroup_root, std::make_unique<netguard_dns::Resolver>(), state_file) {}
  guard_state::GuardState state;
  // Stored by the upkeep thread after each round, so keep_alive reads it without waiting for the
  // state's lock. It can lag by a round, and stays false when no upkeep thread runs.
  std::atomic<bool> busy{false};
};

}  // namespace

std::string answer_line(std::string_view line, const server::Peer& peer, const service_config::Config& config,
                        const std::optional<std::string>& environment_problem, const GuardFn& guard) {
  if (auto update = package_update::decode_request(line)) {
    const auto& install = std::get<package_update::InstallUpdate>(*update);
    return package_update::encode(update_installer::handle_update_request(config, install, peer));
  }
  auto request = netguard::decode_request(line);
  if (!request)
    return netguard::encode(netguard::GuardResponse{netguard::Error{"bad request: " + request.error()}});
  // A ping reaches the guard even with a problem set, so the caller still learns the service
  // version.
  if (!std::holds_alternative<netguard::Ping>(*request) && environment_problem) {
    return netguard::encode(netguard::GuardResponse{netguard::Error{*environment_problem}});
  }
  return netguard::encode(guard(*request, peer));
}

Service make_service(const service_config::Config& config, std::optional<std::string> environment_problem) {
  // Building the context already loads the state file and reopens forwarder ports, whether or not
  // there is an environment problem.
  auto ctx = std::make_shared<GuardContext>(config.cgroup_root, config.state_file);
  GuardFn guard = [ctx](const netguard::GuardRequest& request, const server::Peer& peer) {
    return guard_state::apply_request(ctx->state, cgroup_nft::linux_system(), request, peer.uid, peer.pid);
  };
  Service out;
  // Config and problem text are captured by value because the handler outlives this call's
  // arguments.
  out.handler = [config, environment_problem, guard](std::string_view line, const server::Peer& peer) {
    return std::optional<std::string>(answer_line(line, peer, config, environment_problem, guard));
  };
  if (!environment_problem) {
    // Upkeep: empty confinements go, outside changes are repaired within a second.
    std::thread([ctx, period = config.upkeep_period] {
      // Runs on this thread so that make_service returns without waiting for it; requests arriving
      // meanwhile take turns with it on the state's lock.
      guard_state::clean_up_at_start(ctx->state, cgroup_nft::linux_system());
      for (;;) {
        ctx->busy.store(
            guard_state::maintain(ctx->state, cgroup_nft::linux_system(), std::chrono::steady_clock::now()));
        std::this_thread::sleep_for(period);
      }
    }).detach();
  }
  out.keep_alive = [ctx] { return ctx->busy.load(); };
  return out;
}

server::Handler make_handler(const service_config::Config& config,
                             std::optional<std::string> environment_problem) {
  return make_service(config, std::move(environment_problem)).handler;
}

}  // namespace dispatch

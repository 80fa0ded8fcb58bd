#include "service/dispatch.hpp"

#include <memory>
#include <mutex>

#include "netguard_dns.hpp"
#include "package_update.hpp"
#include "service/cgroup_nft.hpp"
#include "service/guard_state.hpp"
#include "service/update_installer.hpp"

namespace dispatch {
namespace {

// The confinement state and the guard lock around it, for the life of the process.
struct GuardContext {
  explicit GuardContext(const std::filesystem::path& cgroup_root)
      : state(cgroup_root, std::make_unique<netguard_dns::Resolver>()) {}
  std::mutex lock;
  guard_state::GuardState state;
};

// Held for the whole request, name resolution and nft runs included.
netguard::GuardResponse apply_locked(GuardContext& ctx, const netguard::GuardRequest& request,
                                     const server::Peer& peer) {
  std::lock_guard<std::mutex> held(ctx.lock);
  return guard_state::apply_request(ctx.state, cgroup_nft::linux_system(), request, peer.uid, peer.pid);
}

}  // namespace

std::string answer_line(std::string_view line, const server::Peer& peer, const service_config::Config& config,
                        const std::optional<std::string>& environment_problem, const GuardFn& guard) {
  if (auto update = package_update::decode_request(line)) {
    const auto& install = std::get<package_update::InstallUpdate>(*update);
    return package_update::encode(update_installer::handle_update_request(config, install, peer.uid));
  }
  auto request = netguard::decode_request(line);
  if (!request)
    return netguard::encode(netguard::GuardResponse{netguard::Error{"bad request: " + request.error()}});
  if (!std::holds_alternative<netguard::Ping>(*request) && environment_problem) {
    return netguard::encode(netguard::GuardResponse{netguard::Error{*environment_problem}});
  }
  return netguard::encode(guard(*request, peer));
}

server::Handler make_handler(const service_config::Config& config,
                             std::optional<std::string> environment_problem) {
  auto ctx = std::make_shared<GuardContext>(config.cgroup_root);
  GuardFn guard = [ctx](const netguard::GuardRequest& request, const server::Peer& peer) {
    return apply_locked(*ctx, request, peer);
  };
  return [config, environment_problem = std::move(environment_problem), guard](std::string_view line,
                                                                               const server::Peer& peer) {
    return std::optional<std::string>(answer_line(line, peer, config, environment_problem, guard));
  };
}

}  // namespace dispatch

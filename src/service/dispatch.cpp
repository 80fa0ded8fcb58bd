#include "service/dispatch.hpp"

#include <memory>
#include <mutex>

#include "package_update.hpp"
#include "service/update_installer.hpp"

namespace dispatch {
namespace {

// The request state of the confinement code, used only under the guard lock.
struct GuardContext {
  std::mutex lock;
};

netguard::GuardResponse apply_locked(GuardContext& ctx, const netguard::GuardRequest& request,
                                     const server::Peer& peer) {
  std::lock_guard<std::mutex> held(ctx.lock);
  (void)peer;
  if (std::holds_alternative<netguard::Ping>(request)) {
    return netguard::Pong{std::string(netguard::service_version), {}};
  }
  return netguard::Error{"tool confinement is not available in this service build"};
}

}  // namespace

std::string answer_line(std::string_view line, const server::Peer& peer, const service_config::Config& config,
                        const std::optional<std::string>& environment_problem, const GuardFn& guard) {
  if (auto update = package_update::decode_request(line)) {
    const auto& install = std::get<package_update::InstallUpdate>(*update);
    return package_update::encode(update_installer::handle_update_request(config, install, peer.uid));
  }
  auto request = netguard::decode_request(line);
  if (!request) return netguard::encode(netguard::GuardResponse{netguard::Error{"bad request: " + request.error()}});
  if (!std::holds_alternative<netguard::Ping>(*request) && environment_problem) {
    return netguard::encode(netguard::GuardResponse{netguard::Error{*environment_problem}});
  }
  return netguard::encode(guard(*request, peer));
}

server::Handler make_handler(const service_config::Config& config, std::optional<std::string> environment_problem) {
  auto ctx = std::make_shared<GuardContext>();
  GuardFn guard = [ctx](const netguard::GuardRequest& request, const server::Peer& peer) {
    return apply_locked(*ctx, request, peer);
  };
  return [config, environment_problem = std::move(environment_problem), guard](std::string_view line,
                                                                              const server::Peer& peer) {
    return std::optional<std::string>(answer_line(line, peer, config, environment_problem, guard));
  };
}

}  // namespace dispatch

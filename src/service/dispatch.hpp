// What the socket server calls for each request line: decoding (update
// request first, then guard request), and handing the request to the update
// installer or, under the guard lock, to the confinement code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "netguard.hpp"
#include "service/config.hpp"
#include "service/server.hpp"

namespace dispatch {

// What service mode runs: the request handler, and whether any confinement
// holds a process (no idle exit then). Starts the upkeep thread of the
// confinements unless the environment cannot confine.
struct Service {
  server::Handler handler;
  std::function<bool()> keep_alive;
};
Service make_service(const service_config::Config& config, std::optional<std::string> environment_problem);

// Builds the process-wide request state and the handler for the server.
// `environment_problem` is check_environment's result: when set, apply and
// remove are answered with it, ping and update requests are served anyway.
server::Handler make_handler(const service_config::Config& config,
                             std::optional<std::string> environment_problem);

// The compact JSON answer to one trimmed request line.
using GuardFn = std::function<netguard::GuardResponse(const netguard::GuardRequest&, const server::Peer&)>;
std::string answer_line(std::string_view line, const server::Peer& peer, const service_config::Config& config,
                        const std::optional<std::string>& environment_problem, const GuardFn& guard);

}  // namespace dispatch

#include "framework/ipc.hpp"

#include <fmt/format.h>

#include <atomic>

#include "platform/result.hpp"

namespace framework {

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  bool take() { return !answered.exchange(true); }

  ~State() {
    // The last copy is gone and nobody answered: reject rather than leave the page waiting.
    if (take() && deliver) deliver(false, fmt::format("command {} was dropped without an answer", command));
  }
};

Responder::Responder(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Responder::resolve(Json value) const {
  if (state_->take() && state_->deliver) state_->deliver(true, std::move(value));
}

void Responder::reject(Json error) const {
  if (state_->take() && state_->deliver) state_->deliver(false, std::move(error));
}

bool Responder::answered() const {
  return state_->answered.load();
}

std::string command_failure(std::string_view command, std::exception_ptr e) {
  return fmt::format("{}: {}", command, exception_text(e));
}

}  // namespace framework

#include "framework/emitter.hpp"

#include "framework/app.hpp"

namespace framework {

// The send runs under the gate's lock, so close() cannot finish while one is
// half done; App::emit only queues work, so the lock is held briefly.
void Emitter::emit(std::string name, Json payload) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->app) state_->app->emit(std::move(name), std::move(payload));
}

void Emitter::emit_to(std::string label, std::string name, Json payload) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->app) state_->app->emit_to(std::move(label), std::move(name), std::move(payload));
}

void Emitter::post(std::function<void(App&)> fn) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->app) return;
  state_->app->post_to_main([state = state_, fn = std::move(fn)] {
    // Checked again on the GUI thread: the loop may have ended meanwhile. The
    // gate closes on this thread, so the app stays valid while fn runs; the
    // lock is not held then, so fn may send events itself.
    App* app = nullptr;
    {
      std::lock_guard lock(state->mu);
      app = state->app;
    }
    if (app) fn(*app);
  });
}

bool Emitter::with_app(const std::function<void(App&)>& fn) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (!state_->app) return false;
  fn(*state_->app);
  return true;
}

bool Emitter::open() const {
  return state_ && gate_open(*state_);
}

EmitGate::EmitGate(App& app) : state_(std::make_shared<EmitGateState>()) {
  state_->app = &app;
}

void EmitGate::close() {
  std::lock_guard lock(state_->mu);
  state_->app = nullptr;
}

bool gate_open(const EmitGateState& state) {
  std::lock_guard lock(state.mu);
  return state.app != nullptr;
}

}  // namespace framework

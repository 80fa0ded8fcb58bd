// Sending events from workers that may outlive the application: a download's
// progress, a tool's exit, the sign-in listener. The application closes its
// gate when its event loop ends; every later send is dropped instead of
// reaching a destroyed object. Engine-neutral, safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/ipc.hpp"

namespace framework {

class App;

// The shared state between an application and its emitters.
struct EmitGateState {
  mutable std::mutex mu;
  App* app = nullptr;  // null once closed
};

// A copyable handle to an application's events. Any thread.
class Emitter {
 public:
  Emitter() = default;  // sends nowhere
  explicit Emitter(std::shared_ptr<EmitGateState> state) : state_(std::move(state)) {}

  // Sends to every listening window; dropped once the application has closed.
  void emit(std::string name, Json payload) const;
  // The same for one window.
  void emit_to(std::string label, std::string name, Json payload) const;
  // Runs fn with the application on the GUI thread when it is still open by then.
  void post(std::function<void(App&)> fn) const;
  // Runs fn with the application on this thread when it is still open, and
  // keeps it open meanwhile: the end of the event loop waits for fn, so fn
  // must be brief and must not use an Emitter. False when it did not run.
  bool with_app(const std::function<void(App&)>& fn) const;
  // Whether the application is still open.
  bool open() const;

 private:
  std::shared_ptr<EmitGateState> state_;
};

// The application's side of the gate. The owner closes it on the thread that
// runs its posted work (the GUI thread) before it goes away.
class EmitGate {
 public:
  explicit EmitGate(App& app);
  ~EmitGate() { close(); }
  EmitGate(const EmitGate&) = delete;
  EmitGate& operator=(const EmitGate&) = delete;

  Emitter emitter() const { return Emitter(state_); }
  // Drops every later send; waits for a send in progress to finish.
  void close();
  // For the application's own posted work: the gate's state to check on the GUI thread.
  std::shared_ptr<EmitGateState> state() const { return state_; }

 private:
  std::shared_ptr<EmitGateState> state_;
};

// Whether the gate is still open (reads under its lock). Any thread.
bool gate_open(const EmitGateState& state);

}  // namespace framework

// tanvo-launcher as main builds it, with one extra command for the GUI tests:
// "test_emit_from_worker" emits "test://worker" from a thread of its own,
// which shows that events reach the page from any thread. Built only for the
// tests, with the fixture page as its embedded frontend.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "command_table.hpp"
#include "framework/plugins/process.hpp"
#include "lib.hpp"
#include "netguard_linux_client.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = netguard_linux_client::run_gate(args)) return *status;
  framework::Options options;
  options.devtools = true;
  std::vector<std::string> kept = launcher_lib::take_automation_flag(std::move(args), options);
  auto handler = [](framework::App& app, framework::Call call, framework::Responder r) {
    if (call.command != "test_emit_from_worker")
      return command_table::invoke_handler(app, std::move(call), std::move(r));
    framework::Json payload = call.args.value("payload", framework::Json(nullptr));
    std::thread([&app, payload, r] {
      app.emit("test://worker", payload);
      r.resolve(nullptr);
    }).detach();
    return true;
  };
  int status = launcher_lib::run(std::move(kept), std::move(options), handler);
  std::fflush(nullptr);
  framework::process::run_pending_restart();
  std::_Exit(status);  // as main does: no static destructors racing the runtime's threads
}

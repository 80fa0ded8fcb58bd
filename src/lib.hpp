// The launcher put together: start-up, the hooks given to the framework, and
// the command table the page calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/result.hpp"

namespace run {

// The compiled application context: settings, window "main", policy,
// capability and the embedded assets. Fails only when the compiled values are
// unusable (an empty asset table is allowed: the window then shows a 404).
Result<framework::Context> inner();

}  // namespace run

namespace launcher_lib {

using framework::Json;

// Builds and runs the application; returns the exit status once it has quit.
// `argv` is the command line (program path first) without main's own flags.
// Ends the process with 101 when the context or the application cannot be built.
// `handler` answers the page's commands (main passes invoke_handler).
int run(std::vector<std::string> argv, framework::Options options, framework::InvokeHandler handler);

// Development builds: "--automation" after the program path lets WebKitWebDriver
// drive window "main"; it sets `options.automation` and leaves the arguments.
std::vector<std::string> take_automation_flag(std::vector<std::string> argv, framework::Options& options);

// The setup hook: store files, tray, start-time age signal, deep-link
// registration on AppImage installs, and the window unless "--minimized".
Result<void> setup_app(framework::App& app);

// A close request on any window hides it instead.
void window_event_hook(framework::Window& window, framework::WindowEvent& event);

// A second start: brings window "main" to the front (argv and cwd unused).
void on_second_instance(framework::App& app, std::vector<std::string> argv, std::string cwd);

// Whether a log record also goes to the page: errors and warnings whose target
// does not begin with "webview".
bool log_target_filter(logger::Level level, std::string_view target);

// True for deb and rpm installs, false otherwise.
bool package_update_mode(framework::bundle_type::BundleType type);

// --- the command table ------------------------------------------------------

// The call a command's arguments are read from, held ahead of the reader
// that refers to it.
struct HeldCall {
  framework::Call call;
};

// A command's arguments, read in the command wording of framework::Args
// ("invalid args `{key}` for command `{cmd}`: {reason}"), in the order the
// command asks for them; the first failure is the call's error. Holds its own
// copy of the call.
class Args : private HeldCall, public framework::Args {
 public:
  explicit Args(framework::Call call)
      : HeldCall{std::move(call)}, framework::Args(framework::Args::for_command(HeldCall::call)) {}
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  const framework::Call& call() const { return HeldCall::call; }
};

enum class Runs { main_thread, task };

// A main-thread command: decodes its arguments and runs, on the GUI thread.
using MainCommand = std::function<Result<Json>(framework::App&, const Args&)>;
// A task command, called inside its task: decodes its arguments (TRY works
// here) and returns the command's awaitable, which the task then runs to its
// end. The awaitable must own its inputs: pass values, never references to
// the Args.
using TaskCommand = std::function<Result<async::Task<Result<Json>>>(framework::App&, const Args&)>;

struct Command {
  std::string_view name;
  Runs runs;
  MainCommand main;  // set for main_thread
  TaskCommand task;  // set for task
};

// The table, in the order of the command list.
const std::vector<Command>& commands();

// Answers a call from `table`: main-thread rows at once on this thread, task
// rows from a new task of the shared runtime. False when no row has the name.
bool dispatch(const std::vector<Command>& table, framework::App& app, framework::Call call,
              framework::Responder respond);

// The framework's invoke handler: true when the name is one of the table's
// (matched exactly) and the call is then answered, now or from its task.
bool invoke_handler(framework::App& app, framework::Call call, framework::Responder respond);

}  // namespace launcher_lib

// The application as the executable starts it when the start is no gate: what
// main did before it loaded this library (SIGPIPE ignored, the development
// flags, run), then the process ends with run's status. Never returns.
extern "C" int tanvo_launcher_main(int argc, char** argv);

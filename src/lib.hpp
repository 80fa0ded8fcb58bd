// The launcher put together: start-up and the hooks given to the framework.
// The commands the page calls are in command_table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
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
// `handler` answers the page's commands (main passes command_table::invoke_handler).
int run(std::vector<std::string> argv, framework::Options options, framework::InvokeHandler handler);

// Development builds: "--automation" after the program path lets WebKitWebDriver
// drive window "main"; it sets `options.automation` and leaves the arguments.
std::vector<std::string> take_automation_flag(std::vector<std::string> argv, framework::Options& options);

// The setup hook: store files, tray, start-time age signal, deep-link
// registration on AppImage installs, and the window unless "--minimized".
Result<void> setup_app(framework::App& app);

// A close request on any window hides it instead while a tray shows the
// icon; without one it ends the application with status 0.
void window_event_hook(framework::Window& window, framework::WindowEvent& event);

// A second start: brings window "main" to the front (argv and cwd unused).
void on_second_instance(framework::App& app, std::vector<std::string> argv, std::string cwd);

// Whether a log record also goes to the page: errors and warnings whose target
// does not begin with "webview".
bool log_target_filter(logger::Level level, std::string_view target);

}  // namespace launcher_lib

// The application as the executable starts it when the start is no gate: what
// main did before it loaded this library (SIGPIPE ignored, the development
// flags, run), then the process ends with run's status. Never returns.
extern "C" int tanvo_launcher_main(int argc, char** argv);

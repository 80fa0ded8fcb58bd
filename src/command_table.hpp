// The launcher's command table: the commands the page calls by name
// (`invoke(cmd, args)`), how each one's arguments are read, and on which
// thread it runs.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"

namespace command_table {

using framework::Json;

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
// A task command, called on the GUI thread when the call comes: decodes its
// arguments (TRY works here), takes what it needs of the app, and returns the
// command's awaitable, which a task then runs to its end. The awaitable must
// own its inputs: pass values, never references to the Args or the App (the
// application may end, and its object go, while the task still runs).
using TaskCommand = std::function<Result<async::Task<Result<Json>>>(framework::App&, const Args&)>;

struct Command {
  std::string_view name;
  Runs runs;
  MainCommand main;  // set for main_thread
  TaskCommand task;  // set for task
};

// The table: one row for each command the page may call by name.
const std::vector<Command>& commands();

// Answers a call from `table`: main-thread rows at once on this thread, task
// rows from a new task of the shared runtime (their row runs here first). False when no row has the name.
bool dispatch(const std::vector<Command>& table, framework::App& app, framework::Call call,
              framework::Responder respond);

// The framework's invoke handler: true when the name is one of the table's
// (matched exactly) and the call is then answered, now or from its task.
bool invoke_handler(framework::App& app, framework::Call call, framework::Responder respond);

// True for deb and rpm installs, false otherwise.
bool package_update_mode(framework::bundle_type::BundleType type);

}  // namespace command_table

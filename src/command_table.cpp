#include "command_table.hpp"

#include "age_signal/age_signal.hpp"
#include "commands/build_install.hpp"
#include "commands/download.hpp"
#include "commands/install.hpp"
#include "commands/launch.hpp"
#include "commands/launcher_update.hpp"
#include "commands/remove_data.hpp"
#include "netguard_linux_client.hpp"
#include "oauth_loopback.hpp"
#include "platform/logger.hpp"
#include "tanvo_config.hpp"
#include "tray.hpp"
#include "trusted.hpp"

namespace command_table {
namespace {

// Answers a call with a command's result or its error text.
void answer(const framework::Responder& r, Result<Json> result) {
  if (result) {
    r.resolve(std::move(result).value());
  } else {
    r.reject(std::move(result).error());
  }
}

// The boundary of a command: an exception that escapes it is its answer
// (logged), never the end of the launcher.
void answer_failure(const framework::Responder& r, std::string_view name, std::exception_ptr e) {
  std::string text = framework::command_failure(name, e);
  logger::error("launcher_lib::command_table", "{}", text);
  r.reject(std::move(text));
}

// One task command, from its awaitable to the answer. It holds no App: the
// application may end while the task still runs.
async::Task<void> run_task(std::string name, async::Task<Result<Json>> started, framework::Responder r) {
  std::exception_ptr failure;
  try {
    answer(r, co_await std::move(started));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) answer_failure(r, name, failure);
}

// A command's blocking body, run on the blocking pool: file work never holds
// the GUI thread or a thread of the runtime.
async::Task<Result<Json>> on_blocking_pool(std::function<Result<Json>()> body) {
  co_return co_await async::run_blocking(std::move(body));
}

// What an installation needs of the running launcher.
build_install::InstallEnv install_env(framework::App& app) {
  build_install::InstallEnv env;
  env.local_data = app.paths().local_data;
  env.web_origin = std::string(config::web_origin);
  env.trust_keys = trusted::trusted_keys();
  // The installation may outlive the application (quit from the tray mid-download).
  env.emit = [events = app.emitter()](std::string name, Json payload) {
    events.emit(std::move(name), std::move(payload));
  };
  env.start_age_signal = [folder = app.paths().local_data] {
    if (!folder.empty()) async::spawn(age_signal::request_in(folder, age_signal::Trigger::download));
  };
  return env;
}

// The record folder; empty when the local data folder is unknown.
std::filesystem::path manifests_of(framework::App& app) {
  const auto& local = app.paths().local_data;
  return local.empty() ? std::filesystem::path() : install::manifests_dir(local);
}

// What a launch needs of the running launcher.
launch::LaunchEnv launch_env(framework::App& app) {
  launch::LaunchEnv env;
  env.manifests = manifests_of(app);
  env.trust_keys = trusted::trusted_keys();
  // env.age_signal is read by the row itself, off the runtime's threads.
  // A tool's exit may come after the application has quit.
  env.emit = [events = app.emitter()](std::string name, Json payload) {
    events.emit(std::move(name), std::move(payload));
  };
  // The running image itself: after a package update has replaced the file on
  // disk, its old path reads "... (deleted)" and could not be started as the gate.
  env.gate_program = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    if (!std::filesystem::exists("/proc/self/exe", ec))
      return err("cannot find the launcher's own executable");
    return std::filesystem::path("/proc/self/exe");
  };
  return env;
}

// The sign-in listener's port as the command's answer.
async::Task<Result<Json>> oauth_port(oauth_loopback::Hooks hooks) {
  oauth_loopback::Options options;
  auto port = co_await oauth_loopback::start_oauth_listener(std::move(hooks), std::move(options));
  if (!port) co_return Err{std::move(port).error()};
  co_return Json(*port);
}

Command main_row(std::string_view name, MainCommand fn) {
  return Command{name, Runs::main_thread, std::move(fn), {}};
}
Command task_row(std::string_view name, TaskCommand fn) {
  return Command{name, Runs::task, {}, std::move(fn)};
}

std::vector<Command> build_table() {
  // One row per command. A row reads its arguments one after the other, and
  // the first that fails is the answer. Task rows return the command's
  // awaitable; pass owned values into it, never references to `a` or `app`.
  std::vector<Command> t;
  t.push_back(
      task_row("age_bracket", [](framework::App& app, const Args&) -> Result<async::Task<Result<Json>>> {
        return [](async::Task<std::string> bracket) -> async::Task<Result<Json>> {
          co_return Json(co_await std::move(bracket));
        }(age_signal::age_bracket(app));
      }));
  t.push_back(
      task_row("launch_tool", [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
        auto id = TRY(a.text("toolId"));
        auto slug = TRY(a.text("toolSlug"));
        return [](launch::LaunchEnv env, std::filesystem::path local, std::string id,
                  std::string slug) -> async::Task<Result<Json>> {
          env.age_signal = co_await age_signal::stored_env_value_off_runtime(std::move(local));
          auto pid = co_await launch::start_tool(std::move(env), std::move(id), std::move(slug));
          if (!pid) co_return Err{std::move(pid).error()};
          co_return Json(*pid);
        }(launch_env(app), app.paths().local_data, std::move(id), std::move(slug));
      }));
  t.push_back(main_row("list_running", [](framework::App&, const Args&) -> Result<Json> {
    return Json(launch::list_running());
  }));
  t.push_back(
      task_row("install_build", [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
        build_install::InstallArgs args;
        args.tool_id = TRY(a.text("toolId"));
        args.manifest_url = TRY(a.text("manifestUrl"));
        args.auth_token = TRY(a.optional_text("authToken"));
        args.device_token = TRY(a.optional_text("deviceToken"));
        args.install_root_override = TRY(a.optional_text("installRootOverride"));
        return build_install::install_build(install_env(app), std::move(args));
      }));
  t.push_back(main_row("set_tray_user", [](framework::App& app, const Args& a) -> Result<Json> {
    auto name = TRY(a.optional_text("name"));
    tray::set_tray_user(app, std::move(name));
    return Json(nullptr);
  }));
  t.push_back(
      task_row("list_manifests", [](framework::App& app, const Args&) -> Result<async::Task<Result<Json>>> {
        return on_blocking_pool([local = app.paths().local_data]() -> Result<Json> {
          auto list = TRY(install::list_manifests(local));
          Json out = Json::array();
          for (const auto& m : list) out.push_back(install::to_json(m));
          return out;
        });
      }));
  t.push_back(
      task_row("uninstall_tool", [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
        auto id = TRY(a.text("toolId"));
        // It waits for an installation of the same tool to end: never on the GUI thread.
        return on_blocking_pool([local = app.paths().local_data, id]() -> Result<Json> {
          TRY(install::uninstall_tool(
              local, id, [](const std::filesystem::path& dir) { netguard_linux_client::unprotect(dir); }));
          return Json(nullptr);
        });
      }));
  t.push_back(main_row("cancel_download", [](framework::App&, const Args& a) -> Result<Json> {
    auto id = TRY(a.text("toolId"));
    TRY(download::cancel_download(id));
    return Json(nullptr);
  }));
  t.push_back(main_row("set_tray_running", [](framework::App& app, const Args& a) -> Result<Json> {
    auto names = TRY(a.text_list("names"));
    tray::set_tray_running(app, std::move(names));
    return Json(nullptr);
  }));
  t.push_back(task_row("remove_local_data",
                       [](framework::App& app, const Args&) -> Result<async::Task<Result<Json>>> {
                         // It waits for running installations and deletes whole trees.
                         return on_blocking_pool([env = remove_data::env_of(app)]() -> Result<Json> {
                           return Json(TRY(remove_data::remove_local_data(env)));
                         });
                       }));
  t.push_back(main_row("package_update_mode", [](framework::App& app, const Args&) -> Result<Json> {
    return Json(package_update_mode(app.bundle_type()));
  }));
  t.push_back(main_row("default_install_root", [](framework::App& app, const Args&) -> Result<Json> {
    return Json(TRY(download::default_install_root(app)));
  }));
  t.push_back(task_row("start_oauth_listener",
                       [](framework::App& app, const Args&) -> Result<async::Task<Result<Json>>> {
                         oauth_loopback::Hooks hooks;
                         // The listener keeps waiting on its own thread, also after a quit.
                         hooks.emit = [events = app.emitter()](std::string link) {
                           events.emit("oauth://callback", Json(std::move(link)));
                         };
                         hooks.show_main = [events = app.emitter()] {
                           events.post([](framework::App& a) { tray::show_main(a); });
                         };
                         return oauth_port(std::move(hooks));
                       }));
  t.push_back(task_row("install_package_update",
                       [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
                         auto rid = TRY(a.rid());
                         return launcher_update::install_package_update(app, a.call().window, rid);
                       }));
  t.push_back(task_row("setup_network_protection",
                       [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
                         auto id = TRY(a.text("toolId"));
                         auto slug = TRY(a.text("toolSlug"));
                         launch::SetupEnv env;
                         env.manifests = manifests_of(app);
                         return [](launch::SetupEnv env, std::string id,
                                   std::string slug) -> async::Task<Result<Json>> {
                           auto done = co_await launch::setup_network_protection(
                               std::move(env), std::move(id), std::move(slug));
                           if (!done) co_return Err{std::move(done).error()};
                           co_return Json(nullptr);
                         }(std::move(env), std::move(id), std::move(slug));
                       }));
  return t;
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = build_table();
  return table;
}

bool dispatch(const std::vector<Command>& table, framework::App& app, framework::Call call,
              framework::Responder respond) {
  const Command* row = nullptr;
  for (auto& c : table) {
    if (c.name == call.command) {
      row = &c;
      break;
    }
  }
  if (!row) return false;
  if (row->runs == Runs::main_thread) {
    try {
      Args args(std::move(call));
      answer(respond, row->main(app, args));
    } catch (...) {
      answer_failure(respond, row->name, std::current_exception());
    }
    return true;
  }
  // The row reads its arguments and whatever it needs of the app here, on the
  // GUI thread while the app certainly lives; nobody waits for the task, which
  // answers when it ends.
  std::optional<async::Task<Result<Json>>> started;
  try {
    Args args(std::move(call));
    auto made = row->task(app, args);
    if (!made) {
      respond.reject(std::move(made).error());
      return true;
    }
    started.emplace(std::move(made).value());
  } catch (...) {
    answer_failure(respond, row->name, std::current_exception());
    return true;
  }
  async::spawn(run_task(std::string(row->name), std::move(*started), std::move(respond)));
  return true;
}

bool invoke_handler(framework::App& app, framework::Call call, framework::Responder respond) {
  return dispatch(commands(), app, std::move(call), std::move(respond));
}

bool package_update_mode(framework::bundle_type::BundleType type) {
  using framework::bundle_type::BundleType;
  return type == BundleType::deb || type == BundleType::rpm;
}

}  // namespace command_table

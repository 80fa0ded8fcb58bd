#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "age_signal/age_signal.hpp"
#include "commands/build_install.hpp"
#include "commands/download.hpp"
#include "commands/install.hpp"
#include "commands/launcher_update.hpp"
#include "commands/remove_data.hpp"
#include "commands/launch.hpp"
#include "framework/log_plugin.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/builtins.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/process.hpp"
#include "framework/plugins/sql.hpp"
#include "framework/plugins/store.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/single_instance.hpp"
#include "linux_env.hpp"
#include "oauth_loopback.hpp"
#include "netguard_linux_client.hpp"
#include "protected_stores.hpp"
#include "tray.hpp"
#include "tanvo_config.hpp"
#include "trusted.hpp"

namespace run {

Result<framework::Context> inner() {
  framework::Context c;
  c.identifier = std::string(config::app_identifier);
  c.product_name = std::string(config::product_name);
  c.version = std::string(config::version);
  c.content_security_policy = std::string(config::content_security_policy);
  for (auto name : config::capability) c.capability.emplace_back(name);
  if (c.identifier.empty()) return err("configuration: empty application identifier");

  framework::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(config::product_name);
  main.width = 1200;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  main.visible = false;  // shown by setup_app unless "--minimized"
  main.decorations = false;
  main.resizable = true;
  main.focus = true;
  main.background_rgba = config::window_background;
  c.windows.push_back(main);

  c.assets = asset_table::all();

  // The default window icon, 32 x 32: the tray's drawing averaged down.
  auto big = tray::icon_rgba();
  int big_size = 1;
  while (static_cast<std::size_t>(big_size) * big_size * 4 < big.size()) ++big_size;
  if (big_size % 32 == 0 && static_cast<std::size_t>(big_size) * big_size * 4 == big.size()) {
    int f = big_size / 32;
    c.icon_size = 32;
    c.icon_rgba.assign(32 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        for (int ch = 0; ch < 4; ++ch) {
          unsigned sum = 0;
          for (int dy = 0; dy < f; ++dy) {
            for (int dx = 0; dx < f; ++dx) sum += big[((y * f + dy) * big_size + (x * f + dx)) * 4 + ch];
          }
          c.icon_rgba[(y * 32 + x) * 4 + ch] = static_cast<unsigned char>(sum / (f * f));
        }
      }
    }
  }
  return c;
}

}  // namespace run

namespace launcher_lib {
namespace {

constexpr std::string_view kTarget = "launcher_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Brings window "main" to the front from any thread.
void show_main(framework::App& app) { tray::show_main(app); }

// A JSON value as the decoder's reasons name it.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Result<std::string> as_text(const Json& v) {
  if (!v.is_string()) return err("{}", invalid_type(v, "a string"));
  return v.get<std::string>();
}

// One task command, from decoding to the answer.
async::Task<void> run_task(framework::App& app, TaskCommand fn, framework::Call call, framework::Responder r) {
  Args args(call);
  auto started = fn(app, args);
  if (!started) {
    r.reject(std::move(started).error());
    co_return;
  }
  auto result = co_await std::move(started).value();
  if (result) {
    r.resolve(std::move(result).value());
  } else {
    r.reject(std::move(result).error());
  }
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
  env.age_signal = age_signal::stored_env_value(app);
  // A tool's exit may come after the application has quit.
  env.emit = [events = app.emitter()](std::string name, Json payload) {
    events.emit(std::move(name), std::move(payload));
  };
  // The running image itself: after a package update has replaced the file on
  // disk, its old path reads "... (deleted)" and could not be started as the gate.
  env.gate_program = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    if (!std::filesystem::exists("/proc/self/exe", ec)) return err("cannot find the launcher's own executable");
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

Command main_row(std::string_view name, MainCommand fn) { return Command{name, Runs::main_thread, std::move(fn), {}}; }
[[maybe_unused]] Command task_row(std::string_view name, TaskCommand fn) {
  return Command{name, Runs::task, {}, std::move(fn)};
}

std::vector<Command> build_table() {
  // One row per command, in the order of the command list. Arguments are read
  // in the order of the list's argument column; the first failure answers.
  // Task rows return the command's awaitable (decoding happens inside the task);
  // pass owned values into it, never references to `a`.
  std::vector<Command> t;
  t.push_back(task_row("age_bracket", [](framework::App& app, const Args&) -> Result<async::Task<Result<Json>>> {
    return [](framework::App& app) -> async::Task<Result<Json>> {
      co_return Json(co_await age_signal::age_bracket(app));
    }(app);
  }));
  t.push_back(task_row("launch_tool", [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
    auto id = TRY(a.text("toolId"));
    auto slug = TRY(a.text("toolSlug"));
    return [](launch::LaunchEnv env, std::string id, std::string slug) -> async::Task<Result<Json>> {
      auto pid = co_await launch::start_tool(std::move(env), std::move(id), std::move(slug));
      if (!pid) co_return Err{std::move(pid).error()};
      co_return Json(*pid);
    }(launch_env(app), std::move(id), std::move(slug));
  }));
  t.push_back(main_row("list_running", [](framework::App&, const Args&) -> Result<Json> {
    return Json(launch::list_running());
  }));
  t.push_back(task_row("install_build", [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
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
  t.push_back(main_row("list_manifests", [](framework::App& app, const Args&) -> Result<Json> {
    auto list = TRY(install::list_manifests(app.paths().local_data));
    Json out = Json::array();
    for (const auto& m : list) out.push_back(install::to_json(m));
    return out;
  }));
  t.push_back(main_row("uninstall_tool", [](framework::App& app, const Args& a) -> Result<Json> {
    auto id = TRY(a.text("toolId"));
    TRY(install::uninstall_tool(app.paths().local_data, id,
                                [](const std::filesystem::path& dir) { netguard_linux_client::unprotect(dir); }));
    return Json(nullptr);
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
  t.push_back(main_row("remove_local_data", [](framework::App& app, const Args&) -> Result<Json> {
    auto failures = TRY(remove_data::remove_local_data(app));
    return Json(failures);
  }));
  t.push_back(main_row("package_update_mode", [](framework::App& app, const Args&) -> Result<Json> {
    return Json(package_update_mode(app.bundle_type()));
  }));
  t.push_back(main_row("default_install_root", [](framework::App& app, const Args&) -> Result<Json> {
    return Json(TRY(download::default_install_root(app)));
  }));
  t.push_back(task_row("start_oauth_listener", [](framework::App& app, const Args&) -> Result<async::Task<Result<Json>>> {
    oauth_loopback::Hooks hooks;
    // The listener keeps waiting on its own thread, also after a quit.
    hooks.emit = [events = app.emitter()](std::string link) {
      events.emit("oauth://callback", Json(std::move(link)));
    };
    hooks.show_main = [events = app.emitter()] { events.post([](framework::App& a) { show_main(a); }); };
    return oauth_port(std::move(hooks));
  }));
  t.push_back(
      task_row("install_package_update", [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
        auto rid = TRY(a.u32("rid"));
        return launcher_update::install_package_update(app, a.call().window, rid);
      }));
  t.push_back(task_row("setup_network_protection",
                       [](framework::App& app, const Args& a) -> Result<async::Task<Result<Json>>> {
                         auto id = TRY(a.text("toolId"));
                         auto slug = TRY(a.text("toolSlug"));
                         launch::SetupEnv env;
                         env.manifests = manifests_of(app);
                         return [](launch::SetupEnv env, std::string id, std::string slug) -> async::Task<Result<Json>> {
                           auto done = co_await launch::setup_network_protection(std::move(env), std::move(id),
                                                                                 std::move(slug));
                           if (!done) co_return Err{std::move(done).error()};
                           co_return Json(nullptr);
                         }(std::move(env), std::move(id), std::move(slug));
                       }));
  return t;
}

// The context thread's work and its outcome.
struct ContextJob {
  std::optional<Result<framework::Context>> result;
};

void* context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  job->result.emplace(run::inner());
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
framework::Context build_context_or_exit() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t th;
  int rc = pthread_create(&th, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create the context thread with an 8 MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(th, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(101);
  }
  return std::move(*job.result).value();
}

}  // namespace

// --- Args ----------------------------------------------------------------

Err Args::invalid(std::string_view key, std::string reason) const {
  return err("invalid args `{}` for command `{}`: {}", key, call_.command, reason);
}

Result<std::optional<Json>> Args::lookup(std::string_view key) const {
  if (call_.raw_payload) {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    call_.command, key));
  }
  if (!call_.args.is_object()) return std::optional<Json>{};
  auto it = call_.args.find(std::string(key));
  if (it == call_.args.end()) return std::optional<Json>{};
  return std::optional<Json>{*it};
}

Result<std::string> Args::text(std::string_view key) const {
  auto v = TRY(lookup(key));
  if (!v) return invalid(key, fmt::format("command {} missing required key {}", call_.command, key));
  auto t = as_text(*v);
  if (!t) return invalid(key, std::move(t).error());
  return std::move(t).value();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto v = TRY(lookup(key));
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto t = as_text(*v);
  if (!t) return invalid(key, std::move(t).error());
  return std::optional<std::string>{std::move(t).value()};
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  auto v = TRY(lookup(key));
  if (!v) return invalid(key, fmt::format("command {} missing required key {}", call_.command, key));
  if (!v->is_array()) return invalid(key, invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  for (auto& e : *v) {
    auto t = as_text(e);
    if (!t) return invalid(key, std::move(t).error());
    out.push_back(std::move(t).value());
  }
  return out;
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  auto v = TRY(lookup(key));
  if (!v) return invalid(key, fmt::format("command {} missing required key {}", call_.command, key));
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > UINT32_MAX) return invalid(key, fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX)) {
      return invalid(key, fmt::format("invalid value: integer `{}`, expected u32", n));
    }
    return static_cast<std::uint32_t>(n);
  }
  return invalid(key, invalid_type(*v, "u32"));
}

// --- the table -----------------------------------------------------------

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
    Args args(call);
    auto r = row->main(app, args);
    if (r) {
      respond.resolve(std::move(r).value());
    } else {
      respond.reject(std::move(r).error());
    }
    return true;
  }
  // Nobody waits for the task; it answers when it ends.
  async::spawn(run_task(app, row->task, std::move(call), std::move(respond)));
  return true;
}

bool invoke_handler(framework::App& app, framework::Call call, framework::Responder respond) {
  return dispatch(commands(), app, std::move(call), std::move(respond));
}

// --- start-up --------------------------------------------------------------

bool log_target_filter(logger::Level level, std::string_view target) {
  bool serious = level == logger::Level::error || level == logger::Level::warn;
  bool from_page = target.size() >= 7 && target.substr(0, 7) == "webview";
  return serious && !from_page;
}

bool package_update_mode(framework::bundle_type::BundleType type) {
  using framework::bundle_type::BundleType;
  return type == BundleType::deb || type == BundleType::rpm;
}

void window_event_hook(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind != framework::WindowEventKind::close_requested) return;
  event.prevent_close = true;
  window.hide();
}

void on_second_instance(framework::App& app, std::vector<std::string> argv, std::string cwd) {
  (void)argv, (void)cwd;
  show_main(app);
}

Result<void> setup_app(framework::App& app) {
  if (auto r = protected_stores::open(app); !r) logger::error(kTarget, "protected stores: {}", r.error());
  TRY(tray::init(app));
  async::spawn(age_signal::request_at_start(app));  // runs on its own; age_bracket waits for it
  if (app.bundle_type() == framework::bundle_type::BundleType::appimage) deep_link::register_in_background(app);
  bool minimized = false;
  for (std::size_t i = 1; i < app.args().size(); ++i) {
    if (app.args()[i] == "--minimized") minimized = true;
  }
  if (!minimized) show_main(app);
  return ok_result();
}

std::vector<std::string> take_automation_flag(std::vector<std::string> argv, framework::Options& options) {
  std::vector<std::string> kept;
  for (auto& a : argv) {
    if (a == "--automation" && !kept.empty()) {
      options.automation = true;
    } else {
      kept.push_back(std::move(a));
    }
  }
  return kept;
}

int run(std::vector<std::string> argv, framework::Options options, framework::InvokeHandler handler) {
  linux_env::apply();

  framework::Builder b;
  // Plugins in their fixed order; each is added here when its module lands.
  b.plugins.push_back(framework::single_instance::make(on_second_instance));  // 1 single instance
  framework::log_plugin::Settings log;                                         // 2 logging
  log.frontend_filter = log_target_filter;
  b.plugins.push_back(framework::log_plugin::make(log));
  b.plugins.push_back(opener::make());  // 3 opener, link interception on
  b.plugins.push_back(dialog::make());  // 4 dialog
  b.plugins.push_back(store::make());   // 5 store
  b.plugins.push_back(sql::make());     // 6 sql, no migrations
  // 7 updater: the configured feed endpoint and update key
  b.plugins.push_back(updater::make({std::string(config::update_endpoint), std::string(config::update_pubkey)}));
  b.plugins.push_back(process::make());  // 8 process
  b.plugins.push_back(deep_link::make({std::string(config::deep_link_scheme)}));  // 9 deep link
  b.plugins.push_back(autostart::make({.args = {"--minimized"}}));                // 10 autostart
  // The framework's own command sets the page calls (app, window, webview, resources).
  for (auto& p : builtins::make_all()) b.plugins.push_back(std::move(p));
  b.setup = setup_app;
  b.window_event = window_event_hook;
  b.invoke_handler = std::move(handler);

  framework::Context ctx = build_context_or_exit();

  auto status = framework::run(std::move(b), std::move(ctx), std::move(argv), std::move(options));
  if (!status) {
    std::fprintf(stderr, "running the application failed: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}

}  // namespace launcher_lib

#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "age_signal/age_signal.hpp"
#include "command_table.hpp"
#include "commands/launcher_update.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/builtins.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/log_plugin.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/process.hpp"
#include "framework/plugins/sql.hpp"
#include "framework/plugins/store.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/single_instance.hpp"
#include "linux_env.hpp"
#include "platform/errno_text.hpp"
#include "protected_stores.hpp"
#include "tanvo_config.hpp"
#include "tray.hpp"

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

  c.icon_size = tray::kWindowIconSize;
  c.icon_rgba = tray::window_icon();
  return c;
}

}  // namespace run

namespace launcher_lib {
namespace {

constexpr std::string_view kTarget = "launcher_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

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
    std::fprintf(stderr, "unable to create the context thread with an 8 MiB stack: %s\n",
                 errno_text(rc).c_str());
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

bool log_target_filter(logger::Level level, std::string_view target) {
  bool serious = level == logger::Level::error || level == logger::Level::warn;
  bool from_page = target.size() >= 7 && target.substr(0, 7) == "webview";
  return serious && !from_page;
}

void window_event_hook(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind != framework::WindowEventKind::close_requested) return;
  event.prevent_close = true;
  // A hidden window comes back through the tray. Where no tray shows the icon
  // (a desktop without a tray host), nothing could bring it back, and closing
  // it ends the launcher as "Quit" does.
  if (tray::shown_by_host())
    window.hide();
  else
    window.app().exit(0);
}

void on_second_instance(framework::App& app, std::vector<std::string> argv, std::string cwd) {
  (void)argv, (void)cwd;
  tray::show_main(app);
}

// Opens the protected stores on the store registry's thread, ahead of any store
// command of the page (which runs there after it, so the page finds them
// registered); the window never waits for their files.
void open_protected_stores(framework::App& app) {
  auto* registry = framework::store::registry_of(app);
  if (!registry) return logger::error(kTarget, "protected stores: the store plugin is not registered");
  registry->post([registry] {
    if (auto r = protected_stores::open(*registry); !r)
      logger::error(kTarget, "protected stores: {}", r.error());
  });
}

Result<void> setup_app(framework::App& app) {
  open_protected_stores(app);
  TRY(tray::init(app));
  async::spawn(age_signal::request_at_start(app));  // runs on its own; age_bracket waits for it
  if (app.bundle_type() == framework::bundle_type::BundleType::appimage)
    framework::deep_link::register_in_background(app);
  bool minimized = false;
  for (std::size_t i = 1; i < app.args().size(); ++i) {
    if (app.args()[i] == "--minimized") minimized = true;
  }
  if (!minimized) tray::show_main(app);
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
  linux_env::raise_descriptor_limit();

  framework::Builder b;
  // Plugins start in this order and stop in the reverse one. The single
  // instance comes first, so that a second start hands itself over before any
  // other plugin starts; logging next, so that the others' start-up is logged.
  b.plugins.push_back(framework::single_instance::make(on_second_instance));
  framework::log_plugin::Settings log;
  log.frontend_filter = log_target_filter;
  b.plugins.push_back(framework::log_plugin::make(log));
  b.plugins.push_back(framework::opener::make());  // links meant for a new window go to the system browser
  b.plugins.push_back(framework::dialog::make());
  b.plugins.push_back(framework::store::make());
  b.plugins.push_back(framework::sql::make());  // without migrations
  b.plugins.push_back(
      framework::updater::make({std::string(config::update_endpoint), std::string(config::update_pubkey),
                                launcher_update::unfinished_version}));
  b.plugins.push_back(framework::process::make());
  b.plugins.push_back(framework::deep_link::make({std::string(config::deep_link_scheme)}));
  b.plugins.push_back(framework::autostart::make({.args = {"--minimized"}}));
  // The framework's own command sets the page calls (app, window, webview, resources).
  for (auto& p : framework::builtins::make_all()) b.plugins.push_back(std::move(p));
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

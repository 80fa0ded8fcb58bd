// A small application on the real framework with the launcher's plugins, for
// tests that need real processes: the tray under Xvfb, a second start handing
// over a deep link, and a restart. The scenario comes from PLUGIN_HOST_SCENARIO;
// each host appends lines to the file PLUGIN_HOST_OUT.
#include <brotli/encode.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "command_table.hpp"
#include "framework/app.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/builtins.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/process.hpp"
#include "framework/plugins/sql.hpp"
#include "framework/plugins/store.hpp"
#include "framework/single_instance.hpp"
#include "platform/spawn.hpp"
#include "protected_stores.hpp"
#include "tanvo_config.hpp"
#include "tray.hpp"

namespace fs = std::filesystem;

namespace {

// The fallback is for a variable that is not set; one set to nothing gives the empty text.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Several host processes write to the same file. Each line is opened, appended and closed by
// itself, and goes out in one write with its line feed, so lines of different processes follow
// each other instead of overwriting. If the file cannot be opened, the line is dropped.
void out(const std::string& line) {
  std::string path = env_or("PLUGIN_HOST_OUT", "/dev/stdout");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

// Hands a command straight to the plugin, past the router and the capability check that the page's
// calls go through. The answer is stored in a local variable by reference, so use this for
// commands that answer before handle returns; with no answer by then the result is the text "no
// answer". A refusal comes back as an object with the key error. The plugin must be registered
// under this name.
framework::Json call_plugin(framework::App& app, const char* plugin, const char* cmd,
                            framework::Json args = {}) {
  framework::Json result = "no answer";
  // Left out, the arguments are null; the command then gets an empty object.
  framework::Call c{fmt::format("plugin:{}|{}", plugin, cmd),
                    args.is_null() ? framework::Json::object() : args};
  app.plugin(plugin)->handle(app, cmd, c, framework::Responder(c.command, [&](bool ok, framework::Json v) {
                               result = ok ? v : framework::Json{{"error", v}};
                             }));
  return result;
}

// Runs `fn` once on the main loop after `ms` milliseconds. The function is moved to the heap
// because the caller has returned by then, and GLib's destroy callback deletes it when the source
// goes away. What `fn` captures by reference must live that long: `app` does, locals of a scenario
// do not, so those are captured by value.
void after(int ms, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        // Without this the timer would fire again every `ms` milliseconds.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Pid of the bus name's owner (0 when none).
unsigned owner_pid(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  // Asks the bus itself. The call fails when nobody owns the name or after 5 s; the result is then
  // null and the pid 0.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Drops our reference; the session connection is shared, so it is not closed here.
  g_object_unref(bus);
  if (!r) return 0;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return pid;
}

// Does what a click on the item would do. The label must match exactly, and a label that is not in
// the menu does nothing, so a test notices it by the missing effect.
void activate_item(GtkWidget* menu, const char* label) {
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l; l = l->next) {
    // A separator is a menu item to GTK as well, so it has to be left out by its own check.
    if (!GTK_IS_MENU_ITEM(l->data) || GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
    const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
    if (t && std::string_view(t) == label) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
  }
  // Frees the list; the items still belong to the menu.
  g_list_free(items);
}

// Prints the tray menu item by item, then uses it: Show at once, Quit 1.5 s later. User and
// running names are set before build_menu, so the menu printed is built with them in place.
Result<void> tray_scenario(framework::App& app) {
  auto r = tray::init(app);
  out(r ? "tray ok" : "tray error: " + r.error());
  if (!r) return r;
  tray::set_tray_user(app, "Ada");
  tray::set_tray_running(app, {"Pixel Forge"});
  auto menu = tray::build_menu(app);
  if (!menu) return Err{menu.error()};
  auto* m = static_cast<GtkWidget*>(*menu);
  GList* items = gtk_container_get_children(GTK_CONTAINER(m));
  for (GList* l = items; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out("item ---");
    } else {
      out(fmt::format("item {} {}", gtk_menu_item_get_label(GTK_MENU_ITEM(w)),
                      gtk_widget_get_sensitive(w) ? "enabled" : "disabled"));
    }
  }
  g_list_free(items);
  // The window is configured as hidden in main, so this line and the one after Show make a before
  // and after pair.
  out(fmt::format("visible before {}", app.is_window_visible("main")));
  activate_item(m, "Show Tanvo");
  // The wait lets the main loop and the window system deal with the show request before visibility
  // is read. Quit comes last because nothing can be reported once the host has ended.
  after(1500, [&app, m] {
    out(fmt::format("visible after show {}", app.is_window_visible("main")));
    activate_item(m, "Quit");
  });
  return ok_result();
}

// Runs twice, in two processes. The mark file tells them apart: the first finds none, writes it
// and asks for a restart; the second finds it, reports and exits. A mark left from an earlier run
// would make the first process act as the second, so the file must be absent at the start.
Result<void> restart_scenario(framework::App& app) {
  fs::path mark = env_or("PLUGIN_HOST_MARK", "/tmp/plugin-host-mark");
  std::string name = framework::single_instance::bus_name(app.context().identifier);
  if (!fs::exists(mark)) {
    { std::ofstream(mark) << getpid(); }
    // Pid and owner are equal when this process holds the single instance name. The second process
    // prints the same pair, which shows whether the name passed on with the restart.
    out(fmt::format("first pid={} owner={}", getpid(), owner_pid(name)));
    // Delayed so that setup can return and the main loop is running when the restart is asked for.
    after(200, [&app] { call_plugin(app, "process", "restart"); });
    return ok_result();
  }
  after(200, [&app, name] {
    out(fmt::format("second pid={} owner={} window={}", getpid(), owner_pid(name),
                    app.window("main") != nullptr));
    app.exit(0);
  });
  return ok_result();
}

// Answers the open dialog the way a user would: picks the folder it shows, or cancels.
void answer_dialog(const char* title, int response) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    // Other windows of the host are in this list too. The title check after this one keeps an
    // answer meant for one dialog from reaching another.
    if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data)) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (!t || std::string_view(t) != title) continue;
    // GTK returns a copy that is ours to free, or null when there is no current folder; the dash
    // stands for null in the output.
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(l->data));
    out(fmt::format("dialog shows {} in {}", t, folder ? folder : "-"));
    g_free(folder);
    gtk_dialog_response(GTK_DIALOG(l->data), response);
  }
  g_list_free(tops);
}

// Opens two dialogs one after the other. The first is asked for at 0 s and accepted at 1.5 s, the
// second is asked for at 3 s and cancelled at 4.5 s, and the host exits at 6 s. The steps are on
// fixed timers, so a changed delay must keep this order.
Result<void> dialog_scenario(framework::App& app) {
  std::string start = env_or("PLUGIN_HOST_FOLDER", "/tmp");
  auto ask = [&app](const std::string& title, const std::string& folder, int response) {
    framework::Call c{"plugin:dialog|open", {{"directory", true}, {"defaultPath", folder}, {"title", title}}};
    app.plugin("dialog")->handle(app, "open", c,
                                 framework::Responder(c.command, [title](bool ok, framework::Json v) {
                                   out(fmt::format("dialog {} answered {} {}", title, ok, v.dump()));
                                 }));
    // Printed as soon as handle returns. Its place before the "answered" line shows that opening a
    // dialog does not hold up the host until the user has chosen.
    out("dialog " + title + " asked");
    after(1500, [title, response] { answer_dialog(title.c_str(), response); });
  };
  ask("Pick a folder", start, GTK_RESPONSE_ACCEPT);
  // `ask` is copied into the timer, since the local one is gone when it fires.
  after(3000, [ask, start] { ask("Cancel it", start, GTK_RESPONSE_CANCEL); });
  after(6000, [&app] { app.exit(0); });
  return ok_result();
}

// Starts a first host with a link, then a second start with another link.
int deeplink_driver(const std::string& self) {
  // The hosts inherit this variable and append to the same file, which is how the driver follows
  // their progress.
  std::string outfile = env_or("PLUGIN_HOST_OUT", "/dev/stdout");
  auto wait_for = [&](const std::string& needle) {
    // Reads the whole file again every 50 ms and gives up after 60 s, so a host that hangs ends
    // the driver with an error instead of blocking it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(outfile);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  spawn::Options first;
  first.argv = {self, "tanvo://product/first"};
  first.env = spawn::current_environment();
  // The inherited entry says deeplink-driver. It is taken out before the new one is added, or the
  // list would hold two and the child might start as a driver itself.
  std::erase_if(*first.env, [](const std::string& e) { return e.rfind("PLUGIN_HOST_SCENARIO=", 0) == 0; });
  first.env->push_back("PLUGIN_HOST_SCENARIO=deeplink");
  auto c1 = spawn::start(first);
  if (!c1) return out("driver: " + c1.error()), 1;
  // The first host prints this after its page has been told to listen. A second start before that
  // could send its link to a page that is not listening yet.
  if (!wait_for("ready")) return out("driver: first host never got ready"), 1;
  spawn::Options second = first;
  second.argv = {self, "tanvo://cart"};
  // Started where there is no display (a link opened from a plain terminal).
  if (env_or("PLUGIN_HOST_SECOND_NO_DISPLAY", "") == "1")
    std::erase_if(*second.env, [](const std::string& e) {
      return e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0;
    });
  // Waits for the second process to end, which it does by itself when it hands its link over to
  // the first.
  auto r2 = spawn::run_capture(second, {.input = std::nullopt, .timeout = std::chrono::seconds(60)});
  out(r2 ? "second exit " + r2->status.describe() : "second error " + r2.error());
  // The first host exits once its page has reported the links it got. Both statuses go to the
  // output and the driver returns 0 whatever they are, so a test has to read the lines.
  auto s1 = c1->wait();
  out(s1 ? "first exit " + s1->describe() : "first wait error");
  return 0;
}

// One page of our own, so the bridge is tested without the frontend's own calls.
std::span<const asset_table::Asset> host_assets() {
  // The table keeps bare pointers into the packed bytes and is returned as a span, so all of it is
  // static and is built once, on the first call.
  static const std::string page = "<!doctype html><html><head><title>host</title></head><body></body></html>";
  static std::vector<unsigned char> packed = [] {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(page.size()));
    // Goes in as the room available, the worst case for this page, and comes out as the bytes
    // used; the buffer is then cut to that size.
    size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                          reinterpret_cast<const uint8_t*>(page.data()), &n, out.data());
    out.resize(n);
    return out;
  }();
  static const asset_table::Asset table[] = {{"/index.html", packed.data(), packed.size(), page.size()}};
  return table;
}

// Every call goes through the page's bridge, the router and the capability check.
constexpr const char* kBridgeScript = R"JS(
while (!window.__TANVO_IPC__) await new Promise((res) => setTimeout(res, 50));
const ipc = window.__TANVO_IPC__;
const call = async (cmd, args) => { try { return { ok: await ipc.invoke(cmd, args) }; } catch (e) { return { err: e }; } };
const r = {};
const s = await call('plugin:store|load', { path: 'settings.json' });
r.settingsRidIsNumber = typeof s.ok === 'number';
r.set = await call('plugin:store|set', { rid: s.ok, key: 'install_path', value: '/opt/tools' });
r.get = await call('plugin:store|get', { rid: s.ok, key: 'install_path' });
r.getMissing = await call('plugin:store|get', { rid: s.ok, key: 'nope' });
r.has = await call('plugin:store|has', { rid: s.ok, key: 'install_path' });
r.keys = await call('plugin:store|keys', { rid: s.ok });
r.save = await call('plugin:store|save', { rid: s.ok });
const a1 = await call('plugin:store|load', { path: 'auth.json' });
const a2 = await call('plugin:store|load', { path: 'auth.json' });
r.authSameRid = typeof a1.ok === 'number' && a1.ok === a2.ok;
r.authSet = await call('plugin:store|set', { rid: a1.ok, key: 'session', value: { token: 't' } });
r.authSave = await call('plugin:store|save', { rid: a1.ok });
r.escape = await call('plugin:store|load', { path: '../../escape.json' });
const db = 'sqlite:launcher.db';
r.sqlLoad = await call('plugin:sql|load', { db });
r.sqlCreate = await call('plugin:sql|execute', { db, query: 'CREATE TABLE IF NOT EXISTS bridge_t (a TEXT, b TEXT)', values: [] });
r.sqlInsert = await call('plugin:sql|execute', { db, query: 'INSERT INTO bridge_t (a, b) VALUES ($2, $1)', values: ['one', 'two'] });
r.sqlSelect = await call('plugin:sql|select', { db, query: 'SELECT a, b FROM bridge_t WHERE a = $1', values: ['two'] });
r.sqlBad = await call('plugin:sql|execute', { db, query: 'SELEC 1', values: [] });
r.sqlClose = await call('plugin:sql|close', { db });
r.openerRefused = await call('plugin:opener|open_url', { url: 'file:///etc/passwd' });
r.notAllowed = await call('plugin:window|set_size', { label: 'main' });
r.deepLink = await call('plugin:deep-link|get_current', {});
r.version = await call('plugin:app|version', {});
r.name = await call('plugin:app|name', {});
r.identifier = await call('plugin:app|identifier', {});
r.bundleType = await call('plugin:app|bundle_type', {});
r.autostartBefore = await call('plugin:autostart|is_enabled', {});
r.autostartEnable = await call('plugin:autostart|enable', {});
r.autostartAfter = await call('plugin:autostart|is_enabled', {});
r.trayUser = await call('set_tray_user', { name: 'Ada' });
r.trayBad = await call('set_tray_user', { name: 5 });
r.trayRunning = await call('set_tray_running', { names: ['A', 'B'] });
r.isVisible = await call('plugin:window|is_visible', { label: 'main' });
r.isMaximized = await call('plugin:window|is_maximized', { label: 'main' });
r.clear = await call('plugin:webview|clear_all_browsing_data', { label: 'main' });
r.badPosition = await call('plugin:window|set_position', { label: 'main', value: { Physical: { x: 'a', y: 1 } } });
r.badLabel = await call('plugin:window|is_visible', { label: 7 });
r.badRid = await call('plugin:store|get', { rid: 'x', key: 'k' });
r.badOpen = await call('plugin:opener|open_url', { url: 5 });
r.allWindows = await call('plugin:window|get_all_windows', {});
r.title = await call('plugin:window|title', { label: 'main' });
r.decorated = await call('plugin:window|is_decorated', { label: 'main' });
r.scale = await call('plugin:window|scale_factor', { label: 'main' });
const size = await call('plugin:window|inner_size', { label: 'main' });
r.sizeShape = typeof size.ok.width === 'number' && typeof size.ok.height === 'number';
r.closeHides = await call('plugin:window|close', { label: 'main' });
r.visibleAfterClose = await call('plugin:window|is_visible', { label: 'main' });
r.mobileOnly = await call('plugin:window|activity_name', { label: 'main' });
let last = null;
window.addEventListener('click', (e) => { last = e.defaultPrevented; e.preventDefault(); });
const fire = (el, init) => {
  last = null;
  el.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, composed: true, button: 0 }, init)));
  return last;
};
const click = (html, init, sel) => { document.body.innerHTML = html; return fire(document.querySelector(sel || 'a'), init); };
r.links = [
  click('<a href="https://x.test/blank" target="_blank">x</a>', {}),
  click('<a href="https://x.test/plain">x</a>', {}),
  click('<a href="https://x.test/ctrl">x</a>', { ctrlKey: true }),
  click('<a href="https://x.test/alt" target="_blank">x</a>', { altKey: true }),
  click('<a href="https://x.test/meta" target="_blank">x</a>', { metaKey: true }),
  click('<a href="https://x.test/middle" target="_blank">x</a>', { button: 1 }),
  click('<a href="file:///etc/passwd" target="_blank">x</a>', {}),
  click('<a target="_blank">x</a>', {}),
  click('<a href="https://x.test/child" target="_blank"><span id="c">x</span></a>', {}, '#c'),
  click('<a href="mailto:a@b.test">x</a>', { shiftKey: true }),
  (() => {
    document.body.innerHTML = '<div id="h"></div>';
    const root = document.getElementById('h').attachShadow({ mode: 'open' });
    root.innerHTML = '<a href="https://x.test/shadow" target="_blank"><span>x</span></a>';
    return fire(root.querySelector('span'), {});
  })(),
];
return JSON.stringify(r);
)JS";

void on_bridge_done(GObject* view, GAsyncResult* res, gpointer data) {
  auto* app = static_cast<framework::App*>(data);
  GError* e = nullptr;
  // Gives a value or an error. A script that throws ends in the error branch, so the output has a
  // bridge line either way.
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &e);
  if (!v) {
    out(fmt::format("bridge error {}", e ? e->message : "?"));
    if (e) g_error_free(e);
  } else {
    char* text = jsc_value_to_string(v);
    out(fmt::format("bridge {}", text));
    g_free(text);
    g_object_unref(v);
  }
  // The script set the user to Ada, then tried the number 5 as a name, and gave two running names.
  // This line shows what reached the host's side, next to the answers the page got.
  auto st = tray::current_state();
  out(fmt::format("tray user={} running={}", st.user.value_or("-"), st.running.size()));
  after(1500, [app] { app->exit(0); });  // lets the opened links reach their handler
}

Result<void> bridge_scenario(framework::App& app) {
  // A failure here is printed and the scenario goes on, while a tray that cannot start ends the
  // setup with its error.
  if (auto r = protected_stores::open(app); !r) out("protected stores: " + r.error());
  TRY(tray::init(app));
  auto reg = framework::deep_link::register_all(app);
  out(reg ? "register ok" : "register error: " + reg.error());
  auto* view = WEBKIT_WEB_VIEW(app.window("main")->native_webview());
  // Our document first: a call made into the blank page before it would die with it.
  static gulong handler = 0;
  // The callback is a plain C function pointer and cannot capture, so the handler's id is kept in
  // a static variable. That works because a host process runs one scenario and connects once.
  handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer a) {
        if (ev != WEBKIT_LOAD_FINISHED) return;
        // Disconnected on the first finished load, so a later load cannot start the script a
        // second time.
        g_signal_handler_disconnect(v, handler);
        // The length -1 means the text ends at its null byte. WebKit runs it as the body of an
        // async function, which is why the script can use await and return at its top level.
        webkit_web_view_call_async_javascript_function(v, kBridgeScript, -1, nullptr, nullptr, nullptr,
                                                       nullptr, on_bridge_done, a);
      }),
      &app);
  return ok_result();
}

// Runs a script in the page and hands its text result to `done`.
void page_eval(framework::App& app, const char* body, std::function<void(std::string)> done) {
  auto* view = WEBKIT_WEB_VIEW(app.window("main")->native_webview());
  // Kept on the heap until the page answers. The callback runs once, for success and failure
  // alike, and deletes it there. `done` therefore always gets a text; a failed script gives one
  // that starts with "error".
  auto* heap = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* v, GAsyncResult* res, gpointer d) {
        auto* fn = static_cast<std::function<void(std::string)>*>(d);
        GError* e = nullptr;
        JSCValue* val = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &e);
        std::string text = "error";
        if (val) {
          char* t = jsc_value_to_string(val);
          text = t;
          g_free(t);
          g_object_unref(val);
        } else if (e) {
          text = std::string("error ") + e->message;
          g_error_free(e);
        }
        (*fn)(text);
        delete fn;
      },
      heap);
}

// The page listens for new links; the host says "ready" once it does.
Result<void> deeplink_scenario(framework::App& app) {
  // Read during setup, before the page has loaded, so it shows the link this process was started
  // with without the page's help.
  out("current " + call_plugin(app, "deep-link", "get_current").dump());
  auto* view = WEBKIT_WEB_VIEW(app.window("main")->native_webview());
  static gulong handler = 0;
  handler = g_signal_connect(view, "load-changed",
                             G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer a) {
                               if (ev != WEBKIT_LOAD_FINISHED) return;
                               g_signal_handler_disconnect(v, handler);
                               // The script waits for the bridge, which may appear after the load
                               // has finished, and returns once listen has been confirmed. The
                               // ready line is printed after that, in the same write as the page's
                               // answer; the driver holds back the second start until it appears.
                               page_eval(*static_cast<framework::App*>(a), R"JS(
while (!window.__TANVO_IPC__) await new Promise((res) => setTimeout(res, 50));
window.__links = [];
await window.__TANVO_IPC__.listen('deep-link://new-url', (p) => window.__links.push(p));
return 'listening';
)JS",
                                         [](std::string t) { out("page " + t + "\nready"); });
                             }),
                             &app);
  return ok_result();
}

}  // namespace

// One program for all the scenarios: the driver branch just starts other copies of itself, and the
// rest build the same application and differ in what setup runs. The scenario name is copied into
// the callbacks, because they run later, inside the framework.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string scenario = env_or("PLUGIN_HOST_SCENARIO", "tray");
  // Resolved through /proc, so the children start from a full path whatever argv[0] says or the
  // working folder is.
  if (scenario == "deeplink-driver") return deeplink_driver(fs::canonical("/proc/self/exe").string());

  framework::Builder b;
  b.plugins.push_back(framework::single_instance::make(
      [scenario](framework::App& app, std::vector<std::string> argv, std::string) {
        // Runs in the first process, with the arguments of the start that was handed over. Each
        // one gets a space in front, so the line reads "second start", the arguments, then
        // "current" and the link the plugin now holds.
        std::string joined;
        for (auto& a : argv) joined += " " + a;
        out("second start" + joined + " current " + call_plugin(app, "deep-link", "get_current").dump());
        tray::show_main(app);
        // Other scenarios just show the window and go on. Here the host waits 500 ms, so that the
        // window and the link event can arrive, then prints what the page collected and exits; the
        // driver is waiting for that exit.
        if (scenario == "deeplink")
          after(500, [&app] {
            out(fmt::format("visible {}", app.is_window_visible("main")));
            page_eval(app, "return JSON.stringify(window.__links);", [&app](std::string t) {
              out("page got " + t);
              app.exit(0);
            });
          });
      }));
  b.plugins.push_back(framework::opener::make());
  b.plugins.push_back(framework::dialog::make());
  b.plugins.push_back(framework::store::make());
  b.plugins.push_back(framework::sql::make());
  b.plugins.push_back(framework::process::make());
  b.plugins.push_back(framework::deep_link::make({"tanvo"}));
  b.plugins.push_back(framework::autostart::make({.args = {"--minimized"}}));
  for (auto& p : framework::builtins::make_all()) b.plugins.push_back(std::move(p));
  // A name that matches none of these runs the deep link scenario; with no name at all, main has
  // already chosen tray.
  b.setup = [scenario](framework::App& app) -> Result<void> {
    if (scenario == "tray") return tray_scenario(app);
    if (scenario == "restart") return restart_scenario(app);
    if (scenario == "bridge") return bridge_scenario(app);
    if (scenario == "dialog") return dialog_scenario(app);
    if (scenario == "exit") {
      // 7 differs from a normal end (0) and from a failed run (101), so the process status shows
      // whether the code was passed through.
      after(200, [&app] { call_plugin(app, "process", "exit", {{"code", 7}}); });
      return ok_result();
    }
    return deeplink_scenario(app);
  };
  b.invoke_handler = command_table::invoke_handler;
  b.window_event = [](framework::Window& w, framework::WindowEvent& e) {
    // Closing hides the window and keeps the host alive. The bridge script relies on it: it closes
    // the main window and then still asks whether it is visible.
    if (e.kind == framework::WindowEventKind::close_requested) e.prevent_close = true, w.hide();
  };

  framework::Context ctx;
  ctx.identifier = "dev.tanvo.pluginhost";
  ctx.product_name = "Plugin Host";
  ctx.version = "0.0.1";
  framework::WindowConfig main;
  main.label = "main";
  main.visible = false;
  ctx.windows.push_back(main);
  // The launcher's own list of allowed commands, so what the bridge script is allowed and refused
  // follows the real configuration.
  for (auto name : config::capability) ctx.capability.emplace_back(name);
  // These two scenarios run scripts in the page and need one that makes no calls of its own; the
  // others load the launcher's real assets.
  ctx.assets = scenario == "bridge" || scenario == "deeplink" ? host_assets() : asset_table::all();

  // Returns when the application ends, with its exit status. Builder and context are moved in and
  // must not be used afterwards.
  auto status = framework::run(std::move(b), std::move(ctx), args, framework::Options{});
  if (!status) {
    out("run failed: " + status.error());
    return 101;
  }
  return *status;
}

// The GTK/WebKit side of the application: the event loop, windows with their
// webviews, the asset scheme, the bridge's message handler and event delivery.
// Every GTK and WebKit call here runs on the GUI thread.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "framework/app.hpp"
#include "framework/asset_scheme.hpp"
#include "framework/bridge.hpp"
#include "framework/events.hpp"
#include "framework/router.hpp"
#include "platform/logger.hpp"

namespace framework {
namespace {

constexpr std::string_view kTarget = "framework";

// Queues fn on the GUI thread's main context. Needs no App, so an answer that
// arrives while the application is going away does not touch it.
void post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // Always queued, also on the GUI thread itself: callers rely on not re-entering.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

class GtkApp;

// Keeps a GObject signal connection and drops it before the object goes.
struct Connection {
  gpointer instance = nullptr;
  gulong id = 0;
};

class WebWindow final : public Window {
 public:
  WebWindow(GtkApp& app, const WindowConfig& cfg, WebKitWebContext* ctx, WebKitWebsiteDataManager* data,
            bool automation, bool devtools);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const override { return label_; }
  App& app() override;
  void show() override;
  void hide() override;
  void set_focus() override;
  void minimize() override { gtk_window_iconify(window_); }
  void toggle_maximize() override {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  }
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool is_maximized() const override { return gtk_window_is_maximized(window_); }
  bool is_minimized() const override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
  }
  bool is_focused() const override { return gtk_window_is_active(window_); }
  void close() override { gtk_window_close(window_); }
  void* native_window() override { return window_; }
  void* native_webview() override { return view_; }
  void start_dragging() override;

  void load(std::string_view url) { webkit_web_view_load_uri(view_, std::string(url).c_str()); }
  bool shows_own_page() const;
  // Delivers one event to the page's bridge.
  void deliver(const std::string& name, const std::string& payload_text);
  WebKitWebView* view() { return view_; }

 private:
  void connect(gpointer instance, const char* signal, GCallback cb);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_visibility(GtkWidget*, gpointer self);
  void window_event(WindowEvent& e);

  GtkApp& app_;
  std::string label_;
  bool automation_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::vector<Connection> connections_;
  int last_w_ = -1, last_h_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
  // The last primary press inside the view: a move drag starts from it.
  guint press_button_ = 0;
  int press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = GDK_CURRENT_TIME;
};

class GtkApp final : public App {
 public:
  GtkApp(Builder b, Context ctx, paths::Paths p, std::vector<std::string> argv, Options opts)
      : builder_(std::move(b)),
        ctx_(std::move(ctx)),
        paths_(std::move(p)),
        args_(std::move(argv)),
        opts_(std::move(opts)),
        capability_(ctx_.capability),
        bundle_(bundle_type::current()),
        main_thread_(std::this_thread::get_id()) {}
  ~GtkApp() override {
    gate_.close();
    windows_.clear();
    if (automation_handler_) g_signal_handler_disconnect(web_ctx_, automation_handler_);
    if (web_ctx_) g_object_unref(web_ctx_);
    if (data_) g_object_unref(data_);
    if (loop_) g_main_loop_unref(loop_);
  }
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  const Context& context() const override { return ctx_; }
  const paths::Paths& paths() const override { return paths_; }
  const std::vector<std::string>& args() const override { return args_; }
  bundle_type::BundleType bundle_type() const override { return bundle_; }
  Resources& resources() override { return resources_; }
  bool automation() const override { return opts_.automation; }
  // Our own pages: the embedded frontend, or in a development build the development server's.
  bool is_own_url(std::string_view url) const {
    if (asset_scheme::is_own_url(url)) return true;
    std::string_view dev = opts_.dev_server;  // ends with "/"
    return !dev.empty() && (url.starts_with(dev) || url == dev.substr(0, dev.size() - 1));
  }
  // Where a window's start page is: its asset path, or the development server's root.
  std::string start_url(std::string_view asset_path) const {
    return opts_.dev_server.empty() ? asset_scheme::url_for(asset_path) : opts_.dev_server;
  }

  Plugin* plugin(std::string_view name) override {
    for (auto& p : builder_.plugins) {
      if (p->name() == name) return p.get();
    }
    return nullptr;
  }
  std::vector<Plugin*> plugins() override {
    std::vector<Plugin*> out;
    for (auto& p : builder_.plugins) out.push_back(p.get());
    return out;
  }

  void post_to_main(std::function<void()> fn) override { post_main(std::move(fn)); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void emit(std::string name, Json payload) override {
    if (!events::check_name(name)) return;
    auto text = bridge::encode_payload(payload);
    post_alive([this, name = std::move(name), text = std::move(text)] {
      for (auto& label : events_.listeners(name)) {
        if (auto* w = find(label)) w->deliver(name, text);
      }
    });
  }
  void emit_to(std::string label, std::string name, Json payload) override {
    if (!events::check_name(name)) return;
    auto text = bridge::encode_payload(payload);
    post_alive([this, label = std::move(label), name = std::move(name), text = std::move(text)] {
      if (!events_.listens(label, name)) return;
      if (auto* w = find(label)) w->deliver(name, text);
    });
  }
  Emitter emitter() override { return gate_.emitter(); }

  Window* window(std::string_view label) override { return find(label); }
  std::vector<Window*> windows() override {
    std::vector<Window*> out;
    for (auto& [l, w] : windows_) out.push_back(w.get());
    return out;
  }

  void show_window(std::string label) override {
    post_alive([this, label = std::move(label)] {
      if (auto* w = find(label)) w->show();
    });
  }
  void hide_window(std::string label) override {
    post_alive([this, label = std::move(label)] {
      if (auto* w = find(label)) w->hide();
    });
  }
  void focus_window(std::string label) override {
    post_alive([this, label = std::move(label)] {
      if (auto* w = find(label)) w->set_focus();
    });
  }
  bool is_window_visible(std::string_view label) const override {
    std::lock_guard lock(visible_mu_);
    auto it = visible_.find(std::string(label));
    return it != visible_.end() && it->second;
  }

  void exit(int code) override {
    exit_code_.store(code);
    exit_requested_.store(true);
    post_alive([this] {
      if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
    });
  }

  // Queues work that uses this object: it is skipped when it runs after the
  // loop has ended (the gate is closed then, on this same thread).
  void post_alive(std::function<void()> fn) {
    post_main([state = gate_.state(), fn = std::move(fn)] {
      if (gate_open(*state)) fn();
    });
  }

  // --- used by run() and the windows ---
  Result<int> run_loop();
  void set_visible(const std::string& label, bool v) {
    std::lock_guard lock(visible_mu_);
    visible_[label] = v;
  }
  void route(Call call, Responder r) { router::dispatch(*this, routes_, std::move(call), std::move(r)); }
  void forget_listeners(const std::string& label) { events_.forget_window(label); }
  const WindowEventHook& window_event_hook() const { return builder_.window_event; }
  std::string page_scripts() const {
    std::string s;
    for (auto& p : builder_.plugins) {
      auto ps = p->page_script();
      if (!ps.empty()) s += "\n;(() => {\n" + ps + "\n})();\n";
    }
    return s;
  }
  WebWindow* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

 private:
  void create_web_context();
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  Builder builder_;
  Context ctx_;
  paths::Paths paths_;
  std::vector<std::string> args_;
  Options opts_;
  Resources resources_;
  router::Capability capability_;
  events::Registry events_;
  router::Routes routes_;
  bundle_type::BundleType bundle_;
  std::thread::id main_thread_;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  mutable std::mutex visible_mu_;
  std::map<std::string, bool> visible_;
  WebKitWebContext* web_ctx_ = nullptr;
  WebKitWebsiteDataManager* data_ = nullptr;
  gulong automation_handler_ = 0;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};
  std::optional<std::string> setup_error_;
  EmitGate gate_{*this};
};

// --- WebWindow ---------------------------------------------------------------

WebWindow::WebWindow(GtkApp& app, const WindowConfig& cfg, WebKitWebContext* ctx,
                     WebKitWebsiteDataManager* data, bool automation, bool devtools)
    : app_(app), label_(cfg.label), automation_(automation) {
  (void)data;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, cfg.title.c_str());
  gtk_window_set_default_size(window_, cfg.width, cfg.height);
  if (cfg.min_width || cfg.min_height) {
    GdkGeometry geom{};
    geom.min_width = cfg.min_width.value_or(0);
    geom.min_height = cfg.min_height.value_or(0);
    gtk_window_set_geometry_hints(window_, nullptr, &geom, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window_, cfg.decorations);
  gtk_window_set_resizable(window_, cfg.resizable);
  gtk_window_set_focus_on_map(window_, cfg.focus);
  gtk_window_set_accept_focus(window_, TRUE);
  {
    // The window itself wears the page's colour, so no theme colour shows
    // before the webview's first frame.
    auto c = cfg.background_rgba;
    std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", (c >> 24) & 0xff,
                                   (c >> 16) & 0xff, (c >> 8) & 0xff, (c & 0xff) / 255.0);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  ucm_ = webkit_user_content_manager_new();
  // The bridge goes into our top frame only, before the page's own scripts.
  std::string boot = bridge::script() + app.page_scripts();
  WebKitUserScript* us =
      webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, bridge::kHandlerName.data(),
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm_,
                                       "settings", settings, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  GdkRGBA bg{((cfg.background_rgba >> 24) & 0xff) / 255.0, ((cfg.background_rgba >> 16) & 0xff) / 255.0,
             ((cfg.background_rgba >> 8) & 0xff) / 255.0, (cfg.background_rgba & 0xff) / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  connect(window_, "delete-event", G_CALLBACK(on_delete));
  connect(window_, "configure-event", G_CALLBACK(on_configure));
  connect(window_, "focus-in-event", G_CALLBACK(on_focus_in));
  connect(window_, "focus-out-event", G_CALLBACK(on_focus_out));
  connect(window_, "show", G_CALLBACK(on_visibility));
  connect(window_, "hide", G_CALLBACK(on_visibility));
  connect(view_, "button-press-event", G_CALLBACK(on_button_press));
  connect(view_, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(view_, "load-changed", G_CALLBACK(on_load_changed));
  connect(view_, "close", G_CALLBACK(on_view_close));
  std::string msg_signal = "script-message-with-reply-received::" + std::string(bridge::kHandlerName);
  connect(ucm_, msg_signal.c_str(), G_CALLBACK(on_message));

  app_.set_visible(label_, false);
}

WebWindow::~WebWindow() {
  WindowEvent gone{WindowEventKind::destroyed};
  window_event(gone);
  for (auto& c : connections_) g_signal_handler_disconnect(c.instance, c.id);
  connections_.clear();
  webkit_user_content_manager_unregister_script_message_handler(ucm_, bridge::kHandlerName.data());
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(ucm_);
}

App& WebWindow::app() {
  return app_;
}

void WebWindow::connect(gpointer instance, const char* signal, GCallback cb) {
  connections_.push_back({instance, g_signal_connect(instance, signal, cb, this)});
}

void WebWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void WebWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}

void WebWindow::set_focus() {
  if (!is_visible()) gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void WebWindow::start_dragging() {
  if (press_button_ == 0) return;
  gtk_window_begin_move_drag(window_, press_button_, press_x_, press_y_, press_time_);
}

bool WebWindow::shows_own_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && app_.is_own_url(uri);
}

void WebWindow::window_event(WindowEvent& e) {
  if (auto& hook = app_.window_event_hook()) hook(*this, e);
}

void WebWindow::deliver(const std::string& name, const std::string& payload_text) {
  if (!shows_own_page()) return;  // events are for our own page only
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  webkit_web_view_call_async_javascript_function(view_, bridge::kDispatchBody.data(),
                                                 bridge::kDispatchBody.size(), g_variant_builder_end(&b),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent e{WindowEventKind::close_requested};
  w->window_event(e);
  return e.prevent_close ? TRUE : FALSE;
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (ev->width != w->last_w_ || ev->height != w->last_h_) {
    w->last_w_ = ev->width;
    w->last_h_ = ev->height;
    WindowEvent e{WindowEventKind::resized};
    e.width = ev->width;
    e.height = ev->height;
    w->window_event(e);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window_));
    w->app_.emit_to(w->label_, "window://resized",
                    Json{{"width", ev->width * scale}, {"height", ev->height * scale}});
  }
  if (ev->x != w->last_x_ || ev->y != w->last_y_) {
    w->last_x_ = ev->x;
    w->last_y_ = ev->y;
    WindowEvent e{WindowEventKind::moved};
    e.x = ev->x;
    e.y = ev->y;
    w->window_event(e);
  }
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent e{WindowEventKind::focus_changed};
  e.focused = true;
  w->window_event(e);
  w->app_.emit_to(w->label_, "window://focus-changed", true);
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent e{WindowEventKind::focus_changed};
  e.focused = false;
  w->window_event(e);
  w->app_.emit_to(w->label_, "window://focus-changed", false);
  return FALSE;
}

void WebWindow::on_visibility(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->app_.set_visible(w->label_, gtk_widget_get_visible(widget));
}

gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) {
    w->press_button_ = ev->button;
    w->press_x_ = static_cast<int>(ev->x_root);
    w->press_y_ = static_cast<int>(ev->y_root);
    w->press_time_ = ev->time;
  }
  return FALSE;  // the page still gets the press
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // Only our own page may call: the view's main frame must show our scheme right now.
  if (!w->shows_own_page()) {
    webkit_script_message_reply_return_error_message(
        reply, "ipc: calls are accepted only from the application's own page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "ipc: malformed call");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  auto call = bridge::parse_call(raw ? raw : "", w->label_);
  g_free(raw);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().c_str());
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* jsc = jsc_value_get_context(value);
  g_object_ref(jsc);
  GtkApp* app = &w->app_;
  std::string command = call->command;
  // The reply is answered on the GUI thread, whichever thread answers the call.
  Responder responder(command, [reply, jsc](bool ok, Json value) {
    auto text = bridge::encode_reply(ok, value);
    post_main([reply, jsc, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(jsc, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  });
  app->route(std::move(call).value(), std::move(responder));
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // no second window from the page
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  if (w->app_.is_own_url(u)) return FALSE;
  // Leaving our origin is never done in the view; web and mail links the user
  // follows go to the system's handler instead.
  webkit_policy_decision_ignore(decision);
  bool external = u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0 || u.rfind("mailto:", 0) == 0 ||
                  u.rfind("tel:", 0) == 0;
  if (external && webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      logger::warn(kTarget, "open link: {}", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  }
  return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  // A new document has its own handlers; the old page's listeners are gone.
  if (ev == WEBKIT_LOAD_STARTED)
    static_cast<WebWindow*>(self)->app_.forget_listeners(static_cast<WebWindow*>(self)->label_);
}

void WebWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // Only the automation driver closes views; ending its session ends this instance.
  if (w->automation_) w->app_.exit(0);
}

// --- GtkApp ------------------------------------------------------------------

void GtkApp::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  asset_scheme::Response r;
  if (!uri || !asset_scheme::is_own_url(uri)) {
    r.status = 404;
    r.reason = "Not Found";
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "Not Found";
  } else {
    const char* path = webkit_uri_scheme_request_get_path(req);
    r = asset_scheme::serve(app->ctx_.assets, path ? path : "/", app->ctx_.content_security_policy);
  }
  // The stream reads the body where it lies, without a copy: the largest
  // assets are several hundred KiB, read while the page loads.
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(resp, r.status, r.reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [k, v] : r.headers) {
    soup_message_headers_append(headers, k.c_str(), v.c_str());
    if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(resp, v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->ctx_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver asks for a browsing context: it gets window "main"'s view.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                     auto* a = static_cast<GtkApp*>(s);
                     auto* w = a->find("main");
                     if (!w) return nullptr;
                     w->show();
                     return w->view();
                   }),
                   app);
}

void GtkApp::create_web_context() {
  auto data_dir = paths_.local_data / "webview";
  auto cache_dir = paths_.cache / "webview";
  std::error_code ec_data, ec_cache;
  std::filesystem::create_directories(data_dir, ec_data);
  std::filesystem::create_directories(cache_dir, ec_cache);
  if (ec_data || ec_cache) {
    // The sandboxed web process cannot start without its folders; the page
    // then keeps its storage in memory for this run instead.
    logger::error(kTarget, "webview data folder {}: {}", (ec_data ? data_dir : cache_dir).string(),
                  (ec_data ? ec_data : ec_cache).message());
    data_ = webkit_website_data_manager_new_ephemeral();
  } else {
    data_ = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                            cache_dir.c_str(), nullptr);
  }
  web_ctx_ = webkit_web_context_new_with_website_data_manager(data_);
  webkit_web_context_set_sandbox_enabled(web_ctx_, TRUE);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_ctx_);
  std::string scheme(asset_scheme::kScheme);
  // Secure, so Web Crypto works; CORS-enabled, so module scripts with crossorigin load.
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_ctx_, scheme.c_str(), on_scheme_request, this, nullptr);
  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    automation_handler_ =
        g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

Result<int> GtkApp::run_loop() {
  routes_.capability = &capability_;
  for (auto& p : builder_.plugins) routes_.plugins.push_back(p.get());
  routes_.events = &events_;
  routes_.invoke_handler = &builder_.invoke_handler;
  routes_.emit = [this](std::string n, Json p) { emit(std::move(n), std::move(p)); };
  routes_.emit_to = [this](std::string l, std::string n, Json p) {
    emit_to(std::move(l), std::move(n), std::move(p));
  };

  // Plugins in registration order; the single-instance plugin may end a second start here.
  std::size_t inited = 0;
  std::optional<std::string> init_error;
  for (auto& p : builder_.plugins) {
    auto r = p->init(*this);
    if (!r) {
      init_error = fmt::format("plugin {}: {}", p->name(), r.error());
      break;
    }
    ++inited;
    if (exit_requested_) break;
  }
  auto teardown = [&] {
    for (std::size_t i = inited; i-- > 0;) builder_.plugins[i]->teardown(*this);
  };
  if (init_error) {
    teardown();
    return Err{*init_error};
  }
  if (exit_requested_) {
    teardown();
    return exit_code_.load();
  }

  if (ctx_.icon_size > 0 &&
      ctx_.icon_rgba.size() == static_cast<std::size_t>(ctx_.icon_size) * ctx_.icon_size * 4) {
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(ctx_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon_size,
                                 ctx_.icon_size, ctx_.icon_size * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);  // GTK keeps its own reference; the bytes live in the context
    g_object_unref(icon);
  }

  loop_ = g_main_loop_new(nullptr, FALSE);
  // Windows and the setup hook come once the loop runs.
  post_to_main([this] {
    create_web_context();
    for (auto& cfg : ctx_.windows) {
      auto w = std::make_unique<WebWindow>(*this, cfg, web_ctx_, data_, opts_.automation, opts_.devtools);
      w->load(start_url(cfg.url));
      if (cfg.visible) w->show();
      windows_.emplace(cfg.label, std::move(w));
    }
    for (auto& p : builder_.plugins) p->on_ready(*this);
    if (builder_.setup) {
      auto r = builder_.setup(*this);
      if (!r) {
        setup_error_ = r.error();
        g_main_loop_quit(loop_);
      }
    }
  });
  if (!exit_requested_) g_main_loop_run(loop_);
  // Workers still running (a download, a tool, the sign-in listener) may send
  // events from now on; they are dropped.
  gate_.close();
  teardown();
  windows_.clear();
  if (setup_error_) return err("Failed to setup app: {}", *setup_error_);
  return exit_code_.load();
}

}  // namespace

Result<int> run(Builder builder, Context context, std::vector<std::string> argv, Options options) {
  for (auto& p : builder.plugins)
    if (auto status = p->before_display(context, argv, options)) return *status;
  if (!gtk_init_check(nullptr, nullptr)) return err("gtk: cannot open the display");
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  auto p = TRY(paths::resolve(context.identifier, options.env));
  GtkApp app(std::move(builder), std::move(context), std::move(p), std::move(argv), std::move(options));
  return app.run_loop();
}

}  // namespace framework

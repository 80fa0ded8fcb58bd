#include "framework/plugins/builtins.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.hpp"
#include "framework/args.hpp"

namespace framework::builtins {
namespace {

using framework::Json;

const char* kFrameworkVersion = "1.0.0";

// The window a call names with `label`, else the calling window's label.
std::string label_of(const framework::Call& call) {
  return framework::Args(call.args, call.command).given_text("label").value_or(call.window);
}

framework::Window* target_window(framework::App& app, const framework::Call& call) {
  return app.window(label_of(call));
}

// A number argument; anything else counts as `fallback`.
double number_arg(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", {{"width", g.width * s}, {"height", g.height * s}}},
              {"position", {{"x", g.x * s}, {"y", g.y * s}}},
              {"workArea",
               {{"position", {{"x", wa.x * s}, {"y", wa.y * s}}},
                {"size", {{"width", wa.width * s}, {"height", wa.height * s}}}}},
              {"scaleFactor", s}};
}

class AppPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "app"; }
  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    const auto& ctx = app.context();
    if (cmd == "version") return respond.resolve(ctx.version);
    if (cmd == "name") return respond.resolve(ctx.product_name);
    if (cmd == "identifier") return respond.resolve(ctx.identifier);
    if (cmd == "framework_version") return respond.resolve(kFrameworkVersion);
    if (cmd == "bundle_type") {
      auto t = app.bundle_type();
      if (t == framework::bundle_type::BundleType::unknown) return respond.resolve(nullptr);
      return respond.resolve(std::string(framework::bundle_type::name(t)));
    }
    if (cmd == "supports_multiple_windows") return respond.resolve(false);
    // Application-level events (a mobile back button) do not occur on this desktop.
    if (cmd == "register_listener" || cmd == "remove_listener") return respond.resolve(nullptr);
    respond.reject(fmt::format("Command {} not found", call.command));
  }
};

class WindowPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "window"; }
  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "get_all_windows") {
      Json labels = Json::array();
      for (auto* w : app.windows()) labels.push_back(w->label());
      return respond.resolve(labels);
    }
    if (cmd == "available_monitors") {
      Json list = Json::array();
      GdkDisplay* d = gdk_display_get_default();
      for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
      return respond.resolve(list);
    }
    if (cmd == "primary_monitor") {
      GdkDisplay* d = gdk_display_get_default();
      return respond.resolve(d ? monitor_json(gdk_display_get_primary_monitor(d)) : Json(nullptr));
    }
    if (cmd == "monitor_from_point") {
      GdkDisplay* d = gdk_display_get_default();
      int x = static_cast<int>(number_arg(call.args, "x", 0)),
          y = static_cast<int>(number_arg(call.args, "y", 0));
      return respond.resolve(d ? monitor_json(gdk_display_get_monitor_at_point(d, x, y)) : Json(nullptr));
    }
    if (cmd == "cursor_position") {
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (ptr) gdk_device_get_position(ptr, nullptr, &x, &y);
      return respond.resolve(Json{{"x", x}, {"y", y}});
    }
    if (cmd == "activity_name" || cmd == "scene_identifier") {
      return respond.reject(fmt::format("{} is not available on this platform", cmd));
    }

    framework::Window* w = target_window(app, call);
    if (!w) return respond.reject(fmt::format("window {} not found", label_of(call)));
    auto* gw = GTK_WINDOW(w->native_window());
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
    if (cmd == "minimize") return w->minimize(), respond.resolve(nullptr);
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize")
      return w->toggle_maximize(), respond.resolve(nullptr);
    if (cmd == "close") return w->close(), respond.resolve(nullptr);
    if (cmd == "start_dragging") return w->start_dragging(), respond.resolve(nullptr);
    if (cmd == "is_maximized") return respond.resolve(w->is_maximized());
    if (cmd == "is_minimized") return respond.resolve(w->is_minimized());
    if (cmd == "is_visible") return respond.resolve(w->is_visible());
    if (cmd == "is_focused") return respond.resolve(w->is_focused());
    if (cmd == "is_decorated") return respond.resolve(static_cast<bool>(gtk_window_get_decorated(gw)));
    if (cmd == "is_resizable") return respond.resolve(static_cast<bool>(gtk_window_get_resizable(gw)));
    if (cmd == "is_closable") return respond.resolve(static_cast<bool>(gtk_window_get_deletable(gw)));
    if (cmd == "is_enabled")
      return respond.resolve(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(gw))));
    // GTK has no switch for these; our window never turns them off or on.
    if (cmd == "is_maximizable" || cmd == "is_minimizable") return respond.resolve(true);
    if (cmd == "is_always_on_top") return respond.resolve(false);
    if (cmd == "is_fullscreen") {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
      return respond.resolve(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    }
    if (cmd == "title") {
      const char* t = gtk_window_get_title(gw);
      return respond.resolve(t ? t : "");
    }
    if (cmd == "scale_factor") return respond.resolve(scale);
    if (cmd == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return respond.resolve(dark ? "dark" : "light");
    }
    if (cmd == "inner_size") {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(gw));
      GtkAllocation a{};
      gtk_widget_get_allocation(child ? child : GTK_WIDGET(gw), &a);
      return respond.resolve(Json{{"width", a.width * scale}, {"height", a.height * scale}});
    }
    if (cmd == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(gw, &width, &height);
      return respond.resolve(Json{{"width", width * scale}, {"height", height * scale}});
    }
    if (cmd == "inner_position" || cmd == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(gw, &x, &y);
      return respond.resolve(Json{{"x", x * scale}, {"y", y * scale}});
    }
    if (cmd == "current_monitor") {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
      GdkDisplay* d = gdk_display_get_default();
      return respond.resolve(gdk && d ? monitor_json(gdk_display_get_monitor_at_window(d, gdk))
                                      : Json(nullptr));
    }
    if (cmd == "set_position") {
      // {value: {Physical: {x, y}}} or {value: {Logical: {x, y}}}
      auto v = call.args.find("value");
      if (v == call.args.end() || !v->is_object())
        return respond.reject("set_position: value must be a position");
      bool physical = v->contains("Physical");
      auto pos = v->find(physical ? "Physical" : "Logical");
      if (pos == v->end() || !pos->is_object() || !pos->contains("x") || !pos->contains("y") ||
          !(*pos)["x"].is_number() || !(*pos)["y"].is_number()) {
        return respond.reject("set_position: value must be a position");
      }
      double x = (*pos)["x"].get<double>(), y = (*pos)["y"].get<double>();
      if (physical) x /= scale, y /= scale;
      gtk_window_move(gw, static_cast<int>(x), static_cast<int>(y));
      return respond.resolve(nullptr);
    }
    respond.reject(fmt::format("Command {} not found", call.command));
  }
};

struct Clearing {
  framework::Responder respond;
};

class WebviewPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "get_all_webviews") {
      Json list = Json::array();
      for (auto* w : app.windows()) list.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
      return respond.resolve(list);
    }
    if (cmd == "create_webview_window")
      return respond.reject("create_webview_window: this application has one window");
    framework::Window* w = target_window(app, call);
    if (!w) return respond.reject(fmt::format("webview {} not found", label_of(call)));
    auto* view = WEBKIT_WEB_VIEW(w->native_webview());
    if (cmd == "clear_all_browsing_data") {
      WebKitWebsiteDataManager* m = webkit_web_view_get_website_data_manager(view);
      webkit_website_data_manager_clear(
          m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            auto* c = static_cast<Clearing*>(data);
            GError* e = nullptr;
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res, &e)) {
              c->respond.resolve(nullptr);
            } else {
              c->respond.reject(fmt::format("clear_all_browsing_data: {}", e ? e->message : "failed"));
              if (e) g_error_free(e);
            }
            delete c;
          },
          new Clearing{std::move(respond)});
      return;
    }
    if (cmd == "webview_close") return w->close(), respond.resolve(nullptr);
    if (cmd == "webview_size" || cmd == "webview_position") {
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(view), &a);
      int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
      if (cmd == "webview_size")
        return respond.resolve(Json{{"width", a.width * s}, {"height", a.height * s}});
      return respond.resolve(Json{{"x", a.x * s}, {"y", a.y * s}});
    }
    if (cmd == "internal_toggle_devtools") {
      WebKitSettings* st = webkit_web_view_get_settings(view);
      if (webkit_settings_get_enable_developer_extras(st))
        webkit_web_inspector_show(webkit_web_view_get_inspector(view));
      return respond.resolve(nullptr);
    }
    respond.reject(fmt::format("Command {} not found", call.command));
  }
};

class ResourcesPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "close") {
      auto rid = framework::Args(call.args, cmd).rid();
      if (!rid) return respond.reject(std::move(rid).error());
      app.resources().close(*rid);
      return respond.resolve(nullptr);
    }
    respond.reject(fmt::format("Command {} not found", call.command));
  }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_app() {
  return std::make_unique<AppPlugin>();
}
std::unique_ptr<framework::Plugin> make_window() {
  return std::make_unique<WindowPlugin>();
}
std::unique_ptr<framework::Plugin> make_webview() {
  return std::make_unique<WebviewPlugin>();
}
std::unique_ptr<framework::Plugin> make_resources() {
  return std::make_unique<ResourcesPlugin>();
}

std::vector<std::unique_ptr<framework::Plugin>> make_all() {
  std::vector<std::unique_ptr<framework::Plugin>> v;
  v.push_back(make_app());
  v.push_back(make_window());
  v.push_back(make_webview());
  v.push_back(make_resources());
  return v;
}

}  // namespace framework::builtins

#include "tray.hpp"

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/logger.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace tray {
namespace {

constexpr std::string_view kTarget = "launcher_lib::tray";
constexpr const char* kTooltip = "Tanvo Launcher";
constexpr int kIconSize = 128;

struct Locked {
  std::mutex mu;
  TrayState state;
};
Locked& STATE() {
  static Locked s;
  return s;
}

// The few entry points of the indicator library we use, declared by us and
// looked up at run time, so there is no link-time dependency on it.
struct IndicatorApi {
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* self, int status) = nullptr;
  void (*set_menu)(void* self, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(void* self, const char* path) = nullptr;
  void (*set_icon_full)(void* self, const char* icon_name, const char* desc) = nullptr;
  void (*set_title)(void* self, const char* title) = nullptr;
};
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

Result<IndicatorApi> load_indicator() {
  const char* names[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
  std::string errors;
  for (const char* n : names) {
    void* h = ::dlopen(n, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      if (!errors.empty()) errors += "; ";
      errors += ::dlerror();
      continue;
    }
    IndicatorApi api;
    api.indicator_new = reinterpret_cast<decltype(api.indicator_new)>(::dlsym(h, "app_indicator_new"));
    api.set_status = reinterpret_cast<decltype(api.set_status)>(::dlsym(h, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<decltype(api.set_menu)>(::dlsym(h, "app_indicator_set_menu"));
    api.set_icon_theme_path =
        reinterpret_cast<decltype(api.set_icon_theme_path)>(::dlsym(h, "app_indicator_set_icon_theme_path"));
    api.set_icon_full =
        reinterpret_cast<decltype(api.set_icon_full)>(::dlsym(h, "app_indicator_set_icon_full"));
    api.set_title = reinterpret_cast<decltype(api.set_title)>(::dlsym(h, "app_indicator_set_title"));
    if (api.indicator_new && api.set_status && api.set_menu && api.set_icon_theme_path && api.set_icon_full) {
      return api;  // the handle stays open for the life of the process
    }
    ::dlclose(h);
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{}: missing entry points", n);
  }
  return err("no tray library: {}", errors);
}

// The one icon, id "main"; it lives until the process ends.
struct Icon {
  framework::App* app = nullptr;
  IndicatorApi api;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;  // the menu now shown (we hold a reference)
};
Icon* g_icon = nullptr;

void on_item(GtkMenuItem* item, gpointer) {
  if (!g_icon) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
  if (!id) return;
  std::string_view which = id;
  if (which == "tray_show") {
    show_main(*g_icon->app);
  } else if (which == "tray_quit") {
    g_icon->app->exit(0);
  }
}

// The indicator reports when a status-notifier host takes the icon or lets it
// go; whether closing the window hides it or ends the launcher depends on it.
void on_connection(GObject*, gboolean connected, gpointer) {
  logger::info(kTarget, "tray host: {}", connected ? "connected" : "none");
}

}  // namespace

Result<fs::path> write_icon(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("create {}: {}", dir.string(), ec.message());
  auto* bytes = new std::vector<unsigned char>(icon_rgba());
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(
      bytes->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4,
      [](guchar*, gpointer d) { delete static_cast<std::vector<unsigned char>*>(d); }, bytes);
  fs::path file = dir / "tanvo-tray.png";
  GError* e = nullptr;
  gchar* png = nullptr;
  gsize png_size = 0;
  bool ok = gdk_pixbuf_save_to_buffer(pb, &png, &png_size, "png", &e, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string msg = e ? e->message : "failed";
    if (e) g_error_free(e);
    return err("write {}: {}", file.string(), msg);
  }
  // The icon is the same at every start: a file that already holds it is
  // left alone, so that start-up neither rewrites nor syncs it before the
  // window shows.
  if (auto old = file_io::read_optional(file); old && *old == std::string_view(png, png_size)) {
    g_free(png);
    return file;
  }
  file_io::WriteFailure why;
  auto written = file_io::write_replace(file, {png, png_size}, {.mode = std::nullopt}, &why);
  g_free(png);
  if (!written)
    return err("{} {}: {}", why.step == file_io::WriteFailure::Step::rename ? "rename" : "write",
               file.string(), errno_text(why.error));
  return file;
}

std::vector<MenuItem> menu_items(const TrayState& s) {
  std::string header = s.user && !utf8::trim(*s.user).empty() ? *s.user : "Not signed in";
  std::string status;
  if (s.running.empty())
    status = "No tools running";
  else if (s.running.size() == 1)
    status = fmt::format("{} is running", s.running.front());
  else
    status = fmt::format("{} tools running", s.running.size());
  return {
      {"tray_header", header, false, false},    {"tray_status", status, false, false}, {"", "", false, true},
      {"tray_show", "Show Tanvo", true, false}, {"tray_quit", "Quit", true, false},
  };
}

TrayState current_state() {
  std::lock_guard lk(STATE().mu);
  return STATE().state;
}

Result<void*> build_menu(framework::App&) {
  std::vector<MenuItem> items;
  {
    std::lock_guard lk(STATE().mu);
    items = menu_items(STATE().state);
  }
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return err("gtk_menu_new failed");
  for (const auto& it : items) {
    GtkWidget* w =
        it.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(it.text.c_str());
    if (!w) {
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return err("menu item {} could not be created", it.id);
    }
    if (!it.separator) {
      // The ids are the static texts of menu_items' table, copied into the item.
      g_object_set_data_full(G_OBJECT(w), "tray-id", g_strdup(it.id.c_str()), g_free);
      gtk_widget_set_sensitive(w, it.enabled);
      if (it.enabled) g_signal_connect(w, "activate", G_CALLBACK(on_item), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  return static_cast<void*>(menu);
}

Result<void> init(framework::App& app) {
  auto api = TRY(load_indicator());
  auto menu = TRY(build_menu(app));
  // The indicator takes its image by name from a folder; without a writable
  // cache the tray still comes up, with the desktop's generic program icon.
  auto icon_file = write_icon(app.paths().cache / "tray");
  if (!icon_file) logger::warn(kTarget, "tray icon file: {}", icon_file.error());
  const char* icon_name = icon_file ? "tanvo-tray" : "application-x-executable";
  std::string id = app.context().identifier.empty() ? "main" : app.context().identifier;
  void* ind = api.indicator_new(id.c_str(), icon_name, kCategoryApplicationStatus);
  if (!ind) {
    g_object_unref(menu);
    return err("tray icon could not be created");
  }
  if (icon_file) api.set_icon_theme_path(ind, icon_file->parent_path().c_str());
  api.set_icon_full(ind, icon_name, kTooltip);
  if (api.set_title) api.set_title(ind, kTooltip);
  api.set_status(ind, kStatusActive);
  api.set_menu(ind, GTK_MENU(menu));
  if (g_signal_lookup("connection-changed", G_OBJECT_TYPE(ind)))
    g_signal_connect(ind, "connection-changed", G_CALLBACK(on_connection), nullptr);
  g_icon = new Icon{&app, api, ind, static_cast<GtkWidget*>(menu)};
  return ok_result();
}

bool has_icon() {
  return g_icon != nullptr;
}

namespace {

// An X11 system-tray manager on the window's screen, which embeds the
// indicator's fallback icon. libX11 is looked up in the process (GDK's X11
// backend has loaded it), so the launcher does not link it itself.
bool x11_tray_manager() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  static auto owner =
      reinterpret_cast<decltype(&XGetSelectionOwner)>(::dlsym(RTLD_DEFAULT, "XGetSelectionOwner"));
  if (!owner) return false;
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  Atom selection =
      gdk_x11_get_xatom_by_name_for_display(display, fmt::format("_NET_SYSTEM_TRAY_S{}", screen).c_str());
  return owner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
}

}  // namespace

bool shown_by_host() {
  if (!g_icon) return false;
  // The indicator's own word on whether a status-notifier host took it.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(g_icon->indicator), "connected")) {
    gboolean connected = FALSE;
    g_object_get(g_icon->indicator, "connected", &connected, nullptr);
    if (connected) return true;
  }
  return x11_tray_manager();
}

void rebuild(framework::App& app) {
  if (!g_icon) return;
  auto menu = build_menu(app);
  if (!menu) {
    logger::warn(kTarget, "tray build_menu failed: {}", menu.error());
    return;
  }
  g_icon->api.set_menu(g_icon->indicator, GTK_MENU(*menu));
  if (g_icon->menu) g_object_unref(g_icon->menu);
  g_icon->menu = static_cast<GtkWidget*>(*menu);
}

void set_tray_user(framework::App& app, std::optional<std::string> name) {
  {
    std::lock_guard lk(STATE().mu);
    STATE().state.user = std::move(name);
  }
  rebuild(app);
}

void set_tray_running(framework::App& app, std::vector<std::string> names) {
  {
    std::lock_guard lk(STATE().mu);
    STATE().state.running = std::move(names);
  }
  rebuild(app);
}

void show_main(framework::App& app) {
  // Both requests go to the event loop and ignore an unknown label; showing
  // presents the window, which also brings it out of the minimised state.
  app.show_window("main");
  app.focus_window("main");
}

std::vector<unsigned char> icon_rgba() {
  // The product's mark: a rounded tile in the brand's deep blue with a light "T".
  std::vector<unsigned char> px(kIconSize * kIconSize * 4);
  const double r = 26.0, lo = 4.0, hi = kIconSize - 4.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double cx = std::clamp<double>(x + 0.5, lo + r, hi - r),
             cy = std::clamp<double>(y + 0.5, lo + r, hi - r);
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      double cover = std::clamp(r + 0.5 - d, 0.0, 1.0);
      bool bar = y >= 30 && y < 48 && x >= 28 && x < 100;
      bool stem = y >= 30 && y < 100 && x >= 55 && x < 73;
      unsigned char* p = &px[(y * kIconSize + x) * 4];
      if (bar || stem) {
        p[0] = 0xf2, p[1] = 0xf5, p[2] = 0xfb;
      } else {
        double t = static_cast<double>(y) / kIconSize;
        p[0] = static_cast<unsigned char>(0x1d + t * (0x0e - 0x1d));
        p[1] = static_cast<unsigned char>(0x4e + t * (0x17 - 0x4e));
        p[2] = static_cast<unsigned char>(0xd8 + t * (0x29 - 0xd8));
      }
      p[3] = static_cast<unsigned char>(cover * 255.0);
    }
  }
  return px;
}

std::vector<unsigned char> window_icon() {
  static_assert(kIconSize % kWindowIconSize == 0, "the window icon averages whole blocks of the tray icon");
  constexpr int f = kIconSize / kWindowIconSize;
  auto big = icon_rgba();
  std::vector<unsigned char> px(kWindowIconSize * kWindowIconSize * 4);
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        unsigned sum = 0;
        for (int dy = 0; dy < f; ++dy) {
          for (int dx = 0; dx < f; ++dx) sum += big[((y * f + dy) * kIconSize + (x * f + dx)) * 4 + ch];
        }
        px[(y * kWindowIconSize + x) * 4 + ch] = static_cast<unsigned char>(sum / (f * f));
      }
    }
  }
  return px;
}

}  // namespace tray

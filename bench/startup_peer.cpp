// The peer of the start-up benchmark: a bare GTK window with one WebKitGTK
// view showing the launcher's own page, the built frontend that the launcher
// embeds, read here from its folder. It shows it as the launcher does (same
// scheme, secure and CORS-enabled, the same content security policy, window
// colour and size, the web process sandbox on) and does none of the launcher's
// other work: no plugins, no bridge, no asset table, no bus name, no tray.
//
//   bench_startup_peer [page folder, default the frontend the build embeds]
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "tanvo_config.hpp"

namespace {

constexpr const char* kScheme = "tanvo-app";
std::string page_folder = PEER_PAGE_FOLDER;

const char* content_type(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {{".html", "text/html; charset=utf-8"},
                                                              {".js", "text/javascript; charset=utf-8"},
                                                              {".css", "text/css; charset=utf-8"},
                                                              {".svg", "image/svg+xml"},
                                                              {".woff2", "font/woff2"},
                                                              {".woff", "font/woff"},
                                                              {".png", "image/png"},
                                                              {".json", "application/json"}};
  for (auto& [ext, type] : types) {
    std::string e = ext;
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return type;
  }
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* body = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((page_folder + path).c_str(), &body, &size, nullptr)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const char* type = content_type(path);
  webkit_uri_scheme_response_set_content_type(resp, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  if (g_str_has_prefix(type, "text/html"))
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(config::content_security_policy).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 1) page_folder = argv[1];
  auto c = config::window_background;
  GdkRGBA bg{((c >> 24) & 0xff) / 255.0, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0,
             (c & 0xff) / 255.0};

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  std::string rule = "window { background-color: rgb(" + std::to_string((c >> 24) & 0xff) + "," +
                     std::to_string((c >> 16) & 0xff) + "," + std::to_string((c >> 8) & 0xff) + "); }";
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  webkit_web_context_register_uri_scheme(ctx, kScheme, serve, nullptr, nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kScheme) + "://localhost/index.html").c_str());
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

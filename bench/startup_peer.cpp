// The peer of the start-up benchmark: a bare GTK window with one WebKitGTK
// view showing the same marker as the launcher's fixture page, with none of
// the launcher's work (no plugins, no bridge, no asset table, no bus name).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      "<!doctype html><html><body style=\"margin:0;background:#0e1729\">"
      "<div style=\"position:absolute;left:0;top:0;width:120px;height:120px;background:#ff7f00\">"
      "</div></body></html>",
      "about:blank");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

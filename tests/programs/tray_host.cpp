// A desktop panel's tray host on the session bus, for the GUI tests: it owns
// the status-notifier watcher name, says that a host is registered, and takes
// the registrations of tray items. Prints "ready" once the name is its own and
// "item {service}" for each item that registers; ends when its standard input
// closes (the test that started it ends or drops the pipe).
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

std::vector<std::string> items;
GMainLoop* loop = nullptr;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* what = nullptr;
    g_variant_get(params, "(&s)", &what);
    // An item names either its bus name or only its object path (then the sender is the service).
    std::string service = what && what[0] == '/' ? std::string(sender) + what : std::string(what ? what : "");
    items.push_back(service);
    g_dbus_method_invocation_return_value(call, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service.c_str()), nullptr);
    say("item " + service);
    return;
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer info) {
  GError* e = nullptr;
  if (!g_dbus_connection_register_object(bus, kPath, static_cast<GDBusInterfaceInfo*>(info), &kVtable,
                                         nullptr, nullptr, &e)) {
    say(std::string("register: ") + (e ? e->message : "failed"));
    g_main_loop_quit(loop);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  say("ready");
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
  say("name lost");
  g_main_loop_quit(loop);
}

gboolean on_stdin(gint, GIOCondition, gpointer) {
  char buf[64];
  if (read(0, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* e = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &e);
  if (!node) return 1;
  loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost,
                 node->interfaces[0], nullptr);
  g_main_loop_run(loop);
  return 0;
}

/*
 * Lets one running instance per identifier take over the command lines of later starts, using a
 * name on the D-Bus session bus. The owner of the name exports an object with one method; a later
 * start calls it with its arguments and working directory, then ends with status 0. before_display
 * tries this early, and init makes the binding decision by requesting the name. On the receiving
 * side on_call copies the arguments and posts them to the main thread, where the plugins and then
 * the hook see them. conn_ tells whether there is anything to release.
 */
#include "framework/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "platform/logger.hpp"

namespace framework::single_instance {
namespace {

constexpr std::string_view kTarget = "framework::single_instance";
constexpr const char* kMethod = "HandOver";
// Replies of org.freedesktop.DBus.RequestName.
constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;

// Only dots need replacing, because bus_name leaves nothing but letters, digits, underscores and
// dots: "com.example.app.SingleInstance" becomes "/com/example/app/SingleInstance".
std::string object_path(const std::string& name) {
  std::string p = "/" + name;
  for (char& c : p) {
    if (c == '.') c = '/';
  }
  return p;
}

// The signature declared here, "as" then "s", must match what hand_over packs and what on_call
// unpacks.
std::string introspection(const std::string& iface) {
  return "<node><interface name='" + iface + "'><method name='" + kMethod +
         "'><arg type='as' name='argv' direction='in'/><arg type='s' name='cwd' direction='in'/>"
         "</method></interface></node>";
}

// An empty string stands for a directory that cannot be read or does not fit the buffer.
std::string current_dir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceHook hook) : hook_(std::move(hook)) {}
  ~SingleInstance() override { release(); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  std::string_view name() const override { return "single-instance"; }

  // A second start hands over before GTK needs a display, so a link opened
  // where there is none (a terminal without DISPLAY) still reaches the first.
  // When the name has no owner, or anything fails, init decides as before.
  std::optional<int> before_display(const Context& context, const std::vector<std::string>& argv,
                                    const Options& options) override {
    if (options.automation) return std::nullopt;
    name_ = bus_name(context.identifier);
    // hand_over works on conn_ and name_, so both are set before it is called.
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!conn_) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    // Stays empty when the hand-over fails, so the start goes on and init tries again.
    std::optional<int> status;
    if (owned) {
      auto handed = hand_over(argv, current_dir());
      if (handed)
        status = 0;
      else
        logger::warn(kTarget, "{}", handed.error());
    }
    // Nothing is registered or owned yet, so dropping the connection is enough; init fetches it
    // anew.
    g_object_unref(conn_);
    conn_ = nullptr;
    return status;
  }

  Result<void> init(App& app) override {
    app_ = &app;
    name_ = bus_name(app.context().identifier);
    GError* error = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!conn_) {
      // Without a session bus every start runs on its own; nothing to hand over to.
      logger::warn(kTarget, "no session bus, starting without single instance: {}",
                   error ? error->message : "");
      if (error) g_error_free(error);
      return ok_result();
    }
    // Register the object first, so a second start finds it the moment we own the name.
    node_ = g_dbus_node_info_new_for_xml(introspection(name_).c_str(), nullptr);
    static const GDBusInterfaceVTable vtable{&SingleInstance::on_call, nullptr, nullptr, {}};
    // The object gets a bare `this` and no free function, so it must be unregistered before this
    // instance dies; release, also run by the destructor, does that.
    reg_id_ = g_dbus_connection_register_object(conn_, object_path(name_).c_str(), node_->interfaces[0],
                                                &vtable, this, nullptr, &error);
    if (!reg_id_) {
      auto msg =
          fmt::format("single instance: register {}: {}", object_path(name_), error ? error->message : "");
      if (error) g_error_free(error);
      return err("{}", msg);
    }
    // The request settles who is first, even if another start took the name after before_display
    // looked. With DO_NOT_QUEUE a taken name is answered at once with a code that is neither 1 nor
    // 4, and this start does not wait in line for it.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      auto msg = fmt::format("single instance: request name {}: {}", name_, error ? error->message : "");
      if (error) g_error_free(error);
      return err("{}", msg);
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code == kPrimaryOwner || code == kAlreadyOwner) {
      owns_ = true;
      return ok_result();
    }
    // Another instance runs. An automation instance goes on by itself.
    if (app.automation()) {
      logger::warn(kTarget, "another instance owns {}; running without single instance", name_);
      return ok_result();
    }
    // A failed hand-over fails init, so this start does not carry on as a second instance. owns_
    // stays false here, and release then leaves the other instance's name alone.
    TRY(hand_over(app.args(), current_dir()));
    app.exit(0);
    return ok_result();
  }

  void handle(App&, std::string_view, const Call& call, Responder respond) override {
    respond.reject(fmt::format("Command {} not found", call.command));
  }

  void teardown(App&) override { release(); }

 private:
  // Succeeds once the running instance has replied, which on_call does before its plugins and hook
  // have seen the arguments.
  Result<void> hand_over(const std::vector<std::string>& argv, const std::string& cwd) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& a : argv) {
      // Bus strings must be UTF-8; an argument that is not cannot be a link or a flag of ours.
      if (g_utf8_validate(a.data(), static_cast<gssize>(a.size()), nullptr)) {
        g_variant_builder_add(&b, "s", a.c_str());
      } else {
        // Invalid bytes are replaced, so the argument keeps its place in the list. The builder
        // copies the string, which is why it can be freed right after.
        gchar* fixed = g_utf8_make_valid(a.c_str(), static_cast<gssize>(a.size()));
        g_variant_builder_add(&b, "s", fixed);
        g_free(fixed);
      }
    }
    // A repaired path would name a different directory, so one that is not UTF-8 is sent as empty.
    std::string dir = g_utf8_validate(cwd.c_str(), -1, nullptr) ? cwd : std::string();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, name_.c_str(), object_path(name_).c_str(), name_.c_str(), kMethod,
        g_variant_new("(ass)", &b, dir.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      auto msg = fmt::format("single instance: hand-over to the running instance failed: {}",
                             error ? error->message : "");
      if (error) g_error_free(error);
      return err("{}", msg);
    }
    g_variant_unref(reply);
    return ok_result();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<SingleInstance*>(self);
    (void)sender;
    if (std::string_view(method) != kMethod) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
      return;
    }
    std::vector<std::string> argv;
    GVariantIter* it = nullptr;
    const gchar* cwd = nullptr;
    // The iterator is allocated here and must be freed, while the "&s" strings are borrowed from
    // `params` and must be copied.
    g_variant_get(params, "(as&s)", &it, &cwd);
    const gchar* a = nullptr;
    while (g_variant_iter_next(it, "&s", &a)) argv.emplace_back(a);
    g_variant_iter_free(it);
    std::string dir = cwd ? cwd : "";
    // Replying gives up the invocation and with it the borrowed strings, so argv and dir are
    // filled before this. It also frees the caller, blocked in hand_over, without waiting for the
    // main thread.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The session bus only lets our own user's processes call (its default policy);
    // the arguments are treated as untrusted text by whoever reads them.
    App* app = s->app_;
    app->post_to_main([s, app, argv = std::move(argv), dir = std::move(dir)] {
      // Each plugin is told, this one included, and the hook comes last.
      for (auto* p : app->plugins()) p->on_second_instance(*app, argv, dir);
      if (s->hook_) s->hook_(*app, argv, dir);
    });
  }

  // Runs from teardown and again from the destructor; the second run finds conn_ null and returns.
  // It also cleans up after an init that stopped halfway, since each step checks its own field.
  void release() {
    if (!conn_) return;
    if (reg_id_) g_dbus_connection_unregister_object(conn_, reg_id_);
    reg_id_ = 0;
    if (owns_) {
      // The session connection is shared within the process and may outlive our reference, so the
      // name is given back explicitly. The two-second limit keeps a silent bus from holding up the
      // exit for long.
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      owns_ = false;
    }
    if (node_) g_dbus_node_info_unref(node_);
    node_ = nullptr;
    g_object_unref(conn_);
    conn_ = nullptr;
  }

  SecondInstanceHook hook_;
  App* app_ = nullptr;
  std::string name_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint reg_id_ = 0;
  bool owns_ = false;
};

}  // namespace

// Maps an identifier to a valid bus name, for example "com.example.9app-x" to
// "com.example._9app_x.SingleInstance". Different identifiers can meet in one name: "a-b" and
// "a_b" both give "a_b.SingleInstance".
std::string bus_name(std::string_view identifier) {
  std::string n;
  bool element_start = true;
  for (char c : identifier) {
    bool digit = c >= '0' && c <= '9';
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit || c == '_' || c == '.';
    // A bus name element may not begin with a digit.
    if (element_start && digit) n += '_';
    n += ok ? c : '_';
    // True only right after a dot, so "app9" keeps its digit as it is.
    element_start = c == '.';
  }
  return n + ".SingleInstance";
}

std::unique_ptr<Plugin> make(SecondInstanceHook hook) {
  return std::make_unique<SingleInstance>(std::move(hook));
}

}  // namespace framework::single_instance

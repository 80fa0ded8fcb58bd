#include "framework/plugins/dialog.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/args.hpp"

namespace fs = std::filesystem;

namespace framework::dialog {
namespace {

bool bool_arg(const framework::Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

GtkWindow* parent_of(framework::App& app, const framework::Call& call) {
  auto* w = app.window(call.window);
  return w ? GTK_WINDOW(w->native_window()) : nullptr;
}

// Owns the responder until the dialog answers; freed in the response handler.
struct Pending {
  framework::Responder respond;
  bool multiple = false;
};

framework::Json chosen(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    char* f = gtk_file_chooser_get_filename(chooser);
    if (!f) return nullptr;
    std::string s = f;
    g_free(f);
    return s;
  }
  framework::Json list = framework::Json::array();
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = files; l; l = l->next) {
    list.push_back(static_cast<const char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(files);
  return list;
}

void on_file_response(GtkNativeDialog* d, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    p->respond.resolve(chosen(GTK_FILE_CHOOSER(d), p->multiple));
  } else {
    p->respond.resolve(nullptr);
  }
  delete p;
  g_object_unref(d);
}

void file_dialog(framework::App& app, const framework::Call& call, framework::Responder respond, bool save) {
  const auto& a = call.args;
  framework::Args args(a, save ? "save" : "open");
  bool directory = !save && bool_arg(a, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  auto title = args.given_text("title").value_or(save ? "Save" : directory ? "Choose a folder" : "Open");
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), parent_of(app, call), action,
                                                        save ? "_Save" : "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(d);
  bool multiple = !save && bool_arg(a, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto def = args.given_text("defaultPath")) {
    std::error_code ec;
    fs::path p(*def);
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (fs::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    } else if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  g_signal_connect(d, "response", G_CALLBACK(on_file_response), (new Pending{std::move(respond), multiple}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

void on_message_response(GtkDialog* d, gint, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->respond.resolve(true);
  delete p;
  gtk_widget_destroy(GTK_WIDGET(d));
}

void message_dialog(framework::App& app, const framework::Call& call, framework::Responder respond) {
  framework::Args args(call.args, "message");
  auto message = args.text("message");
  if (!message) return respond.reject(std::move(message).error());
  auto kind = args.given_text("kind").value_or("info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  GtkWidget* d = gtk_message_dialog_new(parent_of(app, call), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                        message->c_str());
  if (auto title = args.given_text("title")) gtk_window_set_title(GTK_WINDOW(d), title->c_str());
  g_signal_connect(d, "response", G_CALLBACK(on_message_response), (new Pending{std::move(respond), false}));
  gtk_widget_show_all(d);
}

class Plugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "open") return file_dialog(app, call, std::move(respond), false);
    if (cmd == "save") return file_dialog(app, call, std::move(respond), true);
    if (cmd == "message") return message_dialog(app, call, std::move(respond));
    respond.reject(fmt::format("Command {} not found", call.command));
  }
};

}  // namespace

std::unique_ptr<framework::Plugin> make() {
  return std::make_unique<Plugin>();
}

}  // namespace framework::dialog

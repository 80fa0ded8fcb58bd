// The tray icon and its menu: who is signed in, which tools run, "Show Tanvo"
// and "Quit". The page keeps the state current through set_tray_user and
// set_tray_running; every change rebuilds the menu from the state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "platform/result.hpp"

namespace tray {

// The menu's data.
struct TrayState {
  std::vector<std::string> running;  // names of the running tools, as the page sent them
  std::optional<std::string> user;   // the signed-in user's display name
};

// One line of the menu; a separator has an empty id and text.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = false;
  bool separator = false;
  bool operator==(const MenuItem&) const = default;
};

// The menu for a state, top to bottom: "tray_header", "tray_status", a
// separator, "tray_show" "Show Tanvo", "tray_quit" "Quit".
std::vector<MenuItem> menu_items(const TrayState& state);

// A copy of the process-wide state.
TrayState current_state();

// Creates the tray icon ("Tanvo Launcher") with the menu; fails when no tray
// library can be loaded or the icon cannot be made. Libraries tried, in order:
// libayatana-appindicator3, libappindicator3 (loaded at run time).
Result<void> init(framework::App& app);

// A fresh GTK menu (GtkMenu*) built from the state.
Result<void*> build_menu(framework::App& app);

// Replaces the icon's menu; without an icon it does nothing. Failures are logged.
void rebuild(framework::App& app);

// The commands set_tray_user {name?} and set_tray_running {names}: replace
// the field and rebuild. They never fail.
void set_tray_user(framework::App& app, std::optional<std::string> name);
void set_tray_running(framework::App& app, std::vector<std::string> names);

// Shows window "main": restored, shown, focused. Any thread; never fails.
void show_main(framework::App& app);

// The built-in 128 x 128 icon, RGBA, 65,536 bytes.
std::vector<unsigned char> icon_rgba();

// The default window icon: the built-in icon averaged down to 32 x 32 (each
// pixel the mean of a 4 x 4 block), RGBA, 4,096 bytes.
inline constexpr int kWindowIconSize = 32;
std::vector<unsigned char> window_icon();

// The built-in icon as "tanvo-tray.png" in `dir` (made when missing), where
// the indicator finds it by name; a file that already holds it is left as it
// is. Fails with "create {dir}: {reason}", "write {file}: {reason}" or
// "rename {file}: {reason}".
Result<std::filesystem::path> write_icon(const std::filesystem::path& dir);

// Whether init created the icon.
bool has_icon();

// Whether a tray shows the icon now: the indicator is registered with the
// desktop's status-notifier watcher, or, where it falls back to the older
// system-tray protocol, an X11 tray manager is there to embed it. GUI thread.
bool shown_by_host();

}  // namespace tray

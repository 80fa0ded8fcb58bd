/*
 * Pins the tray from plain data up to a live indicator: the menu built from a state, the shared
 * state that commands change, the pixels of both icons, and the icon file on disk. The earlier
 * tests call the tray functions in the test process itself. The last one starts plugin_host in a
 * GuiSession and compares the text file it leaves behind, so the menu lines expected there must
 * agree with the model in the first test.
 */
#include "tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/gui_session.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace {

using tray::MenuItem;
using tray::TrayState;

// A state lists the running tools first and the user second. A name of nothing but blanks, Unicode
// spaces included, counts as signed out, yet a name with other characters is shown untrimmed. The
// status line has three forms: none, the single tool's name, or a count from two upwards.
TEST(TrayMenu, ModelForSignedInSignedOutAndRunningTools) {
  struct Case {
    const char* name;
    TrayState state;
    std::string header;
    std::string status;
  } cases[] = {
      {"at start", {}, "Not signed in", "No tools running"},
      {"signed in", {{}, "Ada"}, "Ada", "No tools running"},
      {"blanks around the name are kept", {{}, "  Ada Lovelace \t"}, "  Ada Lovelace \t", "No tools running"},
      {"only blanks", {{}, " \t\n "}, "Not signed in", "No tools running"},
      {"empty name", {{}, ""}, "Not signed in", "No tools running"},
      {"only no-break and ideographic spaces",
       {{}, "\u00a0\u3000 \u00a0"},
       "Not signed in",
       "No tools running"},
      {"a name between Unicode spaces is kept as stored",
       {{}, "\u3000Ada\u00a0"},
       "\u3000Ada\u00a0",
       "No tools running"},
      {"signed out", {{}, std::nullopt}, "Not signed in", "No tools running"},
      {"one tool", {{"Pixel Forge"}, "Ada"}, "Ada", "Pixel Forge is running"},
      {"two tools", {{"A", "B"}, std::nullopt}, "Not signed in", "2 tools running"},
      {"twelve tools", {std::vector<std::string>(12, "x"), "Ada"}, "Ada", "12 tools running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two flags are enabled and separator, in that order. Header and status only inform, so
    // they are disabled, and the third row is the separator, with neither id nor label.
    std::vector<MenuItem> expect = {
        {"tray_header", c.header, false, false},
        {"tray_status", c.status, false, false},
        {"", "", false, true},
        {"tray_show", "Show Tanvo", true, false},
        {"tray_quit", "Quit", true, false},
    };
    EXPECT_EQ(tray::menu_items(c.state), expect);
  }
}

TEST(TrayMenu, CommandsChangeTheStateEvenWithoutAnIcon) {
  test_support::TestApp app;
  ASSERT_FALSE(tray::has_icon());
  tray::set_tray_user(app, "Ada");
  tray::set_tray_running(app, {"One", "Two"});
  auto s = tray::current_state();
  EXPECT_EQ(s.user, std::optional<std::string>("Ada"));
  EXPECT_EQ(s.running, (std::vector<std::string>{"One", "Two"}));
  // The state outlives the app object and is read back through a free function, so clearing it is
  // tested here and also leaves nothing behind for later tests in the same process.
  tray::set_tray_user(app, std::nullopt);
  tray::set_tray_running(app, {});
  s = tray::current_state();
  EXPECT_FALSE(s.user.has_value());
  EXPECT_TRUE(s.running.empty());
}

TEST(TrayIcon, BuiltInImageIs128SquareRgba) {
  auto px = tray::icon_rgba();
  EXPECT_EQ(px.size(), 65536u);
  EXPECT_EQ(px[3], 0);                          // a transparent corner
  // Four bytes per pixel, alpha last: row 64, column 64 is pixel 8256, whose alpha is byte 33027.
  EXPECT_EQ(px[(64 * 128 + 64) * 4 + 3], 255);  // an opaque middle
}

TEST(TrayIcon, WindowIconAveragesBlocksOfTheBuiltInImage) {
  auto big = tray::icon_rgba();
  auto small = tray::window_icon();
  ASSERT_EQ(small.size(), 32u * 32u * 4u);
  // Pixels at the rim (partly covered corners), in the mark and in the tile.
  for (auto [x, y] :
       {std::pair{0, 0}, std::pair{1, 1}, std::pair{16, 10}, std::pair{16, 20}, std::pair{31, 31}}) {
    for (int ch = 0; ch < 4; ++ch) {
      unsigned sum = 0;
      for (int dy = 0; dy < 4; ++dy) {
        for (int dx = 0; dx < 4; ++dx) sum += big[((y * 4 + dy) * 128 + (x * 4 + dx)) * 4 + ch];
      }
      // Each small pixel covers 4 by 4 big ones, so (16, 10) averages columns 64 to 67 of rows 40
      // to 43. The division truncates: a sum of 4079 gives 254, and a rounding version would fail
      // here.
      EXPECT_EQ(small[(y * 32 + x) * 4 + ch], sum / 16) << x << "," << y << " channel " << ch;
    }
  }
}

// The icon file the indicator reads: written when missing or different, and
// left as it is (not replaced by a new file) when it already holds the icon.
TEST(TrayIcon, IconFileWrittenOnlyWhenItDiffers) {
  test_support::TempDir dir;
  auto first = tray::write_icon(dir.path() / "tray");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, dir.path() / "tray/tanvo-tray.png");
  std::string png = test_support::read_file(*first);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  struct stat before {};
  ASSERT_EQ(stat(first->c_str(), &before), 0);

  ASSERT_TRUE(tray::write_icon(dir.path() / "tray").ok());
  struct stat after {};
  ASSERT_EQ(stat(first->c_str(), &after), 0);
  // A new file renamed over the old one would have another inode number, because both exist at
  // once. Equal content alone could not show that.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged icon file was replaced";
  EXPECT_EQ(test_support::read_file(*first), png);

  test_support::write_file(*first, "not a png");
  ASSERT_TRUE(tray::write_icon(dir.path() / "tray").ok());
  EXPECT_EQ(test_support::read_file(*first), png);
}

}  // namespace

namespace {

// The real indicator library on a real display, in a real process: the icon
// is created, the GTK menu shows the state, "Show Tanvo" shows the window and
// "Quit" ends the process with status 0.
TEST(TrayIcon, InitialisesUnderXvfbAndQuitEndsWithZero) {
  // The second round proves that the icon file is optional: the indicator must still come up, with
  // the same menu.
  for (bool cache_writable : {true, false}) {
    SCOPED_TRACE(cache_writable ? "icon file written" : "icon file cannot be written");
    test_support::TempHome home;
    test_support::GuiSession gui;
    ASSERT_FALSE(gui.display().empty());
    auto out = home.path() / "out.txt";
    std::vector<std::string> env{"PLUGIN_HOST_SCENARIO=tray", "PLUGIN_HOST_OUT=" + out.string()};
    // A plain file where the icon's folder would go.
    if (!cache_writable) test_support::write_file(home.path() / "home/.cache/dev.tanvo.pluginhost/tray", "x");
    auto r = gui.run({(test_support::binary_dir() / "plugin_host").string()}, env);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string lines = test_support::read_file(out);
    EXPECT_TRUE(r->status.success()) << r->status.describe() << "\n" << lines;
    // Compared as a whole, so an extra, missing or reordered menu item fails too. The window
    // starts hidden and becomes visible through the menu item.
    EXPECT_EQ(lines,
              "tray ok\n"
              "item Ada disabled\n"
              "item Pixel Forge is running disabled\n"
              "item ---\n"
              "item Show Tanvo enabled\n"
              "item Quit enabled\n"
              "visible before false\n"
              "visible after show true\n");
    if (!cache_writable) {
      EXPECT_NE(r->out.find("tray icon file: create "), std::string::npos) << r->out;
    }
  }
}

}  // namespace

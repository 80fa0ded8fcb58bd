// The plugins as the page reaches them: a real window under Xvfb whose page
// calls through the bridge, the router and the capability check, and clicks
// links that the opener's page script hands to the desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/gui_session.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;

namespace {

// Returns the permission bits without the file type. A failed stat gives 0, which equals none of
// the modes expected below, so a missing file fails the check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets up a fake browser, runs the plugin_host program in a virtual display, and then checks two
// kinds of evidence. The first is the output file, where the host writes what the page got back
// from its calls. The second is what the calls left on disk: stores, database, desktop entries and
// opened links. The page's answers alone would not show that a null result had any effect.
TEST(PluginBridge, EveryPluginAnswersThePageThroughTheBridge) {
  test_support::TempHome home;
  // The desktop's default https handler records what it is asked to open.
  fs::path opened = home.path() / "opened.txt";
  fs::path handler = home.path() / "handler.sh";
  // Appends one line for each call, so several opened links add up instead of replacing each
  // other.
  test_support::write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + opened.string() + "\n");
  ::chmod(handler.c_str(), 0755);
  test_support::write_file(home.path() / "home/.local/share/applications/test-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + handler.string() +
                               " %u\nMimeType=x-scheme-handler/https;\n");
  // Names the fake browser as the default for https only. This must be in place before the host
  // starts and its page clicks the links.
  test_support::write_file(home.path() / "home/.config/mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");

  test_support::GuiSession gui;
  ASSERT_FALSE(gui.display().empty());
  fs::path out = home.path() / "out.txt";
  auto run = gui.run({(test_support::binary_dir() / "plugin_host").string()},
                     {"PLUGIN_HOST_SCENARIO=bridge", "PLUGIN_HOST_OUT=" + out.string()});
  ASSERT_TRUE(run.ok()) << run.error();
  // Read before the status is checked, so that a failing run shows how far the page got.
  std::string lines = read_file(out);
  ASSERT_TRUE(run->status.success()) << run->status.describe() << "\n" << lines << run->err;

  json r;
  std::istringstream in(lines);
  for (std::string l; std::getline(in, l);) {
    // The prefix "bridge " is 7 characters long and the rest of the line is one JSON object. Other
    // lines, such as "register ok", are skipped here and searched for later as plain text.
    if (l.rfind("bridge ", 0) == 0) r = json::parse(l.substr(7));
  }
  // r stays null when the host wrote no bridge line, and the lookups below need an object.
  ASSERT_TRUE(r.is_object()) << lines;

  // The page reports a call that succeeded as {"ok": value} and a refused one as {"err": text}.
  // Entries in the table without either wrapper are values the page worked out itself.
  auto ok = [](json v) { return json{{"ok", v}}; };
  auto error = [](const char* text) { return json{{"err", text}}; };
  const std::pair<const char*, json> expect[] = {
      {"settingsRidIsNumber", true},
      {"set", ok(nullptr)},
      {"get", ok(json::array({"/opt/tools", true}))},
      {"getMissing", ok(json::array({nullptr, false}))},
      {"has", ok(true)},
      {"keys", ok(json::array({"install_path"}))},
      {"save", ok(nullptr)},
      {"authSameRid", true},
      {"authSave", ok(nullptr)},
      {"escape", error("store path ../../escape.json must not contain ..")},
      {"sqlLoad", ok("sqlite:launcher.db")},
      {"sqlInsert", ok(json::array({1, 1}))},
      {"sqlSelect", ok(json::array({{{"a", "two"}, {"b", "one"}}}))},
      {"sqlBad", error("near \"SELEC\": syntax error")},
      {"sqlClose", ok(true)},
      {"openerRefused", error("open_url: file:///etc/passwd is not allowed")},
      {"notAllowed", error("plugin:window|set_size not allowed by the capability of window main")},
      {"deepLink", ok(nullptr)},
      {"version", ok("0.0.1")},
      {"name", ok("Plugin Host")},
      {"identifier", ok("dev.tanvo.pluginhost")},
      {"bundleType", ok(nullptr)},
      {"autostartBefore", ok(false)},
      {"autostartEnable", ok(nullptr)},
      {"autostartAfter", ok(true)},
      {"trayUser", ok(nullptr)},
      {"trayBad",
       error(
           "invalid args `name` for command `set_tray_user`: invalid type: integer `5`, expected a string")},
      {"trayRunning", ok(nullptr)},
      {"isVisible", ok(false)},
      {"clear", ok(nullptr)},
      // Arguments of the wrong type are answered, never thrown.
      {"badPosition", error("set_position: value must be a position")},
      {"badLabel", ok(false)},  // a label that is no text means the calling window
      {"badRid", error("get: rid must be a resource number")},
      {"badOpen", error("open_url: url must be a text")},
      {"allWindows", ok(json::array({"main"}))},
      {"title", ok("")},
      {"decorated", ok(true)},
      {"scale", ok(1)},
      {"sizeShape", true},
      {"closeHides", ok(nullptr)},
      {"visibleAfterClose", ok(false)},
      {"mobileOnly", error("activity_name is not available on this platform")},
      // blank, plain, ctrl, alt, meta, middle button, file:, no address, child of the link, mailto+shift,
      // shadow DOM
      {"links", json::array({true, false, true, false, false, false, false, false, true, true, true})},
  };
  // Looking up a missing key yields null, which equals none of the expected values, so a call the
  // page never reported fails under its own name.
  for (const auto& [key, value] : expect) EXPECT_EQ(r[key], value) << key;
  // Both tray calls answer only null; this line from the host shows that their values arrived.
  EXPECT_NE(lines.find("tray user=Ada running=2\n"), std::string::npos) << lines;
  // The scheme registration an AppImage install runs at start, through the real plugin.
  EXPECT_NE(lines.find("register ok\n"), std::string::npos) << lines;
  std::string entry =
      read_file(home.path() / "home/.local/share/applications/tanvo-launcher-handler.desktop");
  EXPECT_NE(entry.find("\nExec=" + (test_support::binary_dir() / "plugin_host").string() + " %u\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tanvo;\n"), std::string::npos) << entry;
  // The registration works on the same file that was written above for the https default.
  EXPECT_NE(read_file(home.path() / "home/.config/mimeapps.list")
                .find("x-scheme-handler/tanvo=tanvo-launcher-handler.desktop"),
            std::string::npos);

  fs::path data = home.path() / "home/.local/share/dev.tanvo.pluginhost";
  EXPECT_EQ(mode_of(data), 0700u);
  // This store is written with two-space indentation and no line break at the end, while auth.json
  // below is compact. The comparison is byte for byte, so a change of format fails here.
  EXPECT_EQ(read_file(data / "settings.json"), "{\n  \"install_path\": \"/opt/tools\"\n}");
  EXPECT_EQ(read_file(data / "auth.json"), R"({"session":{"token":"t"}})");
  // The file holds the session token, so only its owner may read or write it.
  EXPECT_EQ(mode_of(data / "auth.json"), 0600u);
  EXPECT_EQ(read_file(data / "device.json"), "{}");
  EXPECT_FALSE(fs::exists(home.path() / "escape.json"));
  // The database lives in the config folder, not in the data folder with the stores.
  EXPECT_TRUE(fs::exists(home.path() / "home/.config/dev.tanvo.pluginhost/launcher.db"));
  EXPECT_NE(read_file(home.path() / "home/.config/autostart/tanvo-launcher.desktop").find(" --minimized\n"),
            std::string::npos);

  // A set, because the handler runs as a separate process for each link and the order of its lines
  // is not fixed. Duplicates collapse, so this shows which links were opened but not how often.
  std::set<std::string> urls;
  std::istringstream o(read_file(opened));
  for (std::string l; std::getline(o, l);) urls.insert(l);
  // The mailto link counts as handled in the page's list above, yet it is missing here because the
  // fake browser is registered for https alone.
  EXPECT_EQ(urls, (std::set<std::string>{"https://x.test/blank", "https://x.test/ctrl",
                                         "https://x.test/child", "https://x.test/shadow"}));
}

}  // namespace

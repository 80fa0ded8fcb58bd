/*
 * Tests the desktop files that start the launcher at login and open its links. exec_arg and
 * launch_target decide what goes into an Exec line, the autostart and deep link code build whole
 * entries, and the later tests write those entries under a temporary home. The autostart plugin is
 * driven through its commands, while the link handler is registered and then looked up with the
 * real xdg-mime tool.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/plugins/autostart.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/desktop_entry.hpp"
#include "framework/plugins/process.hpp"
#include "platform/spawn.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace fs = std::filesystem;
using test_support::read_file;

namespace {

// An argument with special characters is escaped twice, once for the quotes of the Exec line and
// once for the string value of the desktop file. So $ gets two backslashes before it, and a single
// backslash becomes four. A space or an apostrophe only needs the quotes, and % is doubled without
// quotes because it starts a field code. An empty argument must become a quoted pair, or it would
// vanish from the line.
TEST(DesktopEntry, ExecArgumentQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/tanvo-launcher", "/usr/bin/tanvo-launcher"},
      {"--minimized", "--minimized"},
      {"/home/a b/Tanvo.AppImage", "\"/home/a b/Tanvo.AppImage\""},
      {"/x/it's", "\"/x/it's\""},
      {"/x/$HOME", "\"/x/\\\\$HOME\""},
      {"/x/a\"b", "\"/x/a\\\\\"b\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
      {"/x/100%", "/x/100%%"},
      {"/x/a`b`", "\"/x/a\\\\`b\\\\`\""},
      {"", "\"\""},
  };
  for (auto [in, out] : cases) {
    auto r = framework::desktop_entry::exec_arg(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, out) << in;
  }
  // A line break would end the Exec line and let the rest be read as another key, so it is
  // refused. The message shows it escaped and stays on one line.
  auto bad = framework::desktop_entry::exec_arg("/x/new\nline");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "argument \"/x/new\\nline\" holds a control character");
}

// An AppImage runs from a mount point that is gone after it exits, so an entry must name the
// AppImage file instead. Other installs ignore that path even when it is given, and a null or
// empty one falls back to the executable.
TEST(DesktopEntry, LaunchTargetPrefersTheAppImageFileOnAppImageInstalls) {
  EXPECT_EQ(
      framework::desktop_entry::launch_target("/tmp/.mount_x/usr/bin/t", true, "/home/u/Tanvo.AppImage"),
      "/home/u/Tanvo.AppImage");
  EXPECT_EQ(framework::desktop_entry::launch_target("/usr/bin/t", false, "/home/u/Tanvo.AppImage"),
            "/usr/bin/t");
  EXPECT_EQ(framework::desktop_entry::launch_target("/tmp/.mount_x/usr/bin/t", true, nullptr),
            "/tmp/.mount_x/usr/bin/t");
  EXPECT_EQ(framework::desktop_entry::launch_target("/tmp/.mount_x/usr/bin/t", true, ""),
            "/tmp/.mount_x/usr/bin/t");
}

TEST(Autostart, EntryStartsTheExecutableMinimized) {
  auto text = framework::autostart::entry_text("Tanvo Launcher", "/opt/Tanvo Launcher/tanvo-launcher",
                                               {"--minimized"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tanvo Launcher\n"
            "Comment=Tanvo Launcher startup script\n"
            "Exec=\"/opt/Tanvo Launcher/tanvo-launcher\" --minimized\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
}

// The plugin's commands over a real config folder.
TEST(Autostart, EnableDisableThroughThePlugin) {
  test_support::TempHome home;
  framework::Context ctx;
  ctx.product_name = "Tanvo Launcher";
  ctx.identifier = "dev.tanvo.launcher";
  framework::paths::Paths paths;
  paths.config = home.path() / "home/.config/dev.tanvo.launcher";
  for (auto bundle :
       {framework::bundle_type::BundleType::deb, framework::bundle_type::BundleType::appimage}) {
    SCOPED_TRACE(std::string(framework::bundle_type::name(bundle)));
    // Set for both bundle types: the deb pass must ignore it and the AppImage pass must use it.
    setenv("APPIMAGE", "/home/u/Apps/Tanvo Launcher.AppImage", 1);
    test_support::TestApp app(ctx, paths, {"tanvo-launcher"}, bundle);
    auto plugin = framework::autostart::make({.args = {"--minimized"}});
    ASSERT_TRUE(plugin->init(app).ok());
    // Sends one command the way the router would, with the full name in the Call and the short one
    // as cmd, then waits for the answer. The result pairs success with the JSON value.
    auto call = [&](const char* cmd) {
      test_support::Answer a;
      framework::Call c{std::string("plugin:autostart|") + cmd};
      plugin->handle(app, cmd, c, a.responder(c.command));
      return a.wait();
    };
    fs::path entry = home.path() / "home/.config/autostart/tanvo-launcher.desktop";
    // Also checks the clean start of the second pass, which relies on the first one having
    // disabled the entry again.
    EXPECT_EQ(call("is_enabled"), std::make_pair(true, framework::Json(false)));
    EXPECT_EQ(call("enable"), std::make_pair(true, framework::Json(nullptr)));
    EXPECT_EQ(call("is_enabled"), std::make_pair(true, framework::Json(true)));
    std::string text = read_file(entry);
    // The AppImage path is written out quoted because it holds a space. The other path depends on
    // where the tests were built, so exec_arg decides whether it needs quotes.
    std::string exe =
        bundle == framework::bundle_type::BundleType::appimage
            ? "\"/home/u/Apps/Tanvo Launcher.AppImage\""
            : *framework::desktop_entry::exec_arg(framework::process::recorded_executable().string());
    // The line breaks on both sides pin the whole Exec line, so an extra argument would fail the
    // test.
    EXPECT_NE(text.find("\nExec=" + exe + " --minimized\n"), std::string::npos) << text;
    EXPECT_EQ(call("disable"), std::make_pair(true, framework::Json(nullptr)));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call("disable"), std::make_pair(true, framework::Json(nullptr)));  // already gone is fine
    EXPECT_EQ(call("is_enabled"), std::make_pair(true, framework::Json(false)));
    unsetenv("APPIMAGE");
  }
}

TEST(DeepLinkEntry, HandlerEntryAndRealXdgMimeRegistration) {
  test_support::TempHome home;
  auto text =
      framework::deep_link::handler_entry_text("Tanvo Launcher", "/home/u/My Apps/Tanvo.AppImage", {"tanvo"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tanvo Launcher\n"
            "Exec=\"/home/u/My Apps/Tanvo.AppImage\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/tanvo;\n");
  fs::path data_home = home.path() / "home/.local/share";
  auto r = framework::deep_link::register_schemes(data_home, "Tanvo Launcher",
                                                  "/home/u/My Apps/Tanvo.AppImage", {"tanvo"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(data_home / "applications/tanvo-launcher-handler.desktop"), *text);
  // Asks the desktop's own tool instead of reading the file that registration wrote, so the test
  // needs xdg-mime on the PATH.
  spawn::Options q;
  q.argv = {"xdg-mime", "query", "default", "x-scheme-handler/tanvo"};
  q.search_path = true;
  auto out = spawn::run_capture(q);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "tanvo-launcher-handler.desktop\n");
}

// The last argument replaces the registration tool. /bin/false prints nothing and exits with 1, so
// the error has to be made from the command and its exit status.
TEST(DeepLinkEntry, FailingRegistrationReportsTheToolsError) {
  test_support::TempHome home;
  auto r = framework::deep_link::register_schemes(home.path() / "home/.local/share", "Tanvo Launcher", "/x",
                                                  {"tanvo"}, "/bin/false");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "/bin/false default tanvo: exit status 1");
}

}  // namespace

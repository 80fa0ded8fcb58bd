// The folder chooser on a real display: shown on the GUI thread at the asked
// folder and answered when the user picks or cancels.
#include <gtest/gtest.h>

#include "support/gui_session.hpp"
#include "support/temp_home.hpp"

namespace {

TEST(DialogPlugin, FolderChooserAnswersThePathOrNull) {
  test_support::TempHome home;
  test_support::GuiSession gui;
  ASSERT_FALSE(gui.display().empty());
  auto folder = home.path() / "Games Folder";
  std::filesystem::create_directories(folder);
  auto out = home.path() / "out.txt";
  auto r = gui.run({(test_support::binary_dir() / "plugin_host").string()},
                   {"PLUGIN_HOST_SCENARIO=dialog", "PLUGIN_HOST_OUT=" + out.string(),
                    "PLUGIN_HOST_FOLDER=" + folder.string()});
  ASSERT_TRUE(r.ok()) << r.error();
  std::string lines = test_support::read_file(out);
  EXPECT_TRUE(r->status.success()) << lines;
  EXPECT_EQ(lines,
            "dialog Pick a folder asked\n"
            "dialog shows Pick a folder in " +
                folder.string() +
                "\n"
                "dialog Pick a folder answered true \"" +
                folder.string() +
                "\"\n"
                "dialog Cancel it asked\n"
                "dialog shows Cancel it in " +
                folder.string() +
                "\n"
                "dialog Cancel it answered true null\n");
}

}  // namespace

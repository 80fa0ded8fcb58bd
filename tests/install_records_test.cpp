#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "commands/install.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::string record_json(const std::string& tool, const std::string& dir, const std::string& extra = "") {
  return fmt::format(
      R"({{"tool_id":"{}","version":"1.0","install_dir":"{}","installed_at":-5,"size_bytes":3{}}})", tool,
      dir, extra);
}

TEST(InstallRecords, ListingKeepsOnlyReadableRecords) {
  TempDir dir;
  fs::path m = dir.path() / "manifests";
  EXPECT_TRUE(install::list_manifests(dir.path())->empty()) << "a missing folder lists as empty";
  write_file(m / "a.json", record_json("a", "/t/a/1.0/install", R"(,"extra":{"x":[1]})"));
  write_file(m / "b.json", "{not json");
  write_file(m / "c.txt", record_json("c", "/t/c/1.0/install"));
  write_file(m / "d.signed.json", R"({"manifest":"","sig":""})");
  write_file(m / "e.json.part", record_json("e", "/t/e/1.0/install"));
  write_file(m / "f.json",
             R"({"tool_id":"f","version":"1","install_dir":"/x","size_bytes":1})");      // no installed_at
  write_file(m / "g.json", record_json("g", "/t/g/1.0/install", R"(,"size_bytes":4)"));  // duplicate key
  write_file(m / "signed.json", record_json("other-name", "/t/s/1.0/install"));
  auto list = install::list_manifests(dir.path());
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (auto& r : *list) ids.push_back(r.tool_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "other-name"}));
  for (auto& r : *list) {
    if (r.tool_id == "a") {
      EXPECT_EQ(r.installed_at, -5);
      EXPECT_TRUE(r.files.empty());
    }
  }

  write_file(dir.path() / "file-not-folder" / "manifests", "x");
  EXPECT_FALSE(install::list_manifests(dir.path() / "file-not-folder").ok());
}

// Entries that cannot be read as a record never stop the listing: the records
// beside them (whatever the folder's order) are all listed, and at once.
TEST(InstallRecords, UnreadableEntriesAreSkippedAndTheListingGoesOn) {
  TempDir dir;
  fs::path m = dir.path() / "manifests";
  write_file(m / "a.json", record_json("a", "/t/a/1.0/install"));
  write_file(m / "z.json", record_json("z", "/t/z/1.0/install"));
  ASSERT_EQ(mkfifo((m / "pipe.json").c_str(), 0644), 0);  // no writer ever comes
  fs::create_directories(m / "folder.json");
  fs::create_symlink(m / "gone", m / "dangling.json");
  write_file(m / "bad-utf8.json", record_json("b\xff", "/t/b/1.0/install"));
  write_file(m / "locked.json", record_json("locked", "/t/l/1.0/install"));
  chmod((m / "locked.json").c_str(), 0);
  write_file(m / std::string("name-\xff.json"), record_json("n", "/t/n/1.0/install"));

  // A reader stuck on the pipe is let go (a writer opens and closes it), so a
  // failing run ends instead of hanging.
  auto release_pipe = [&] {
    int w = open((m / "pipe.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) close(w);
  };
  auto listing = std::async(std::launch::async, [&] { return install::list_manifests(dir.path()); });
  bool listed_at_once = listing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!listed_at_once) release_pipe();
  EXPECT_TRUE(listed_at_once) << "the listing hangs on a pipe";
  auto list = listing.get();
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> ids;
  for (auto& r : *list) ids.push_back(r.tool_id);
  std::sort(ids.begin(), ids.end());
  // As root the locked file is still readable; as anyone else it is skipped.
  std::vector<std::string> want = {"a", "z"};
  if (geteuid() == 0) want.insert(want.begin() + 1, "locked");
  EXPECT_EQ(ids, want);

  // The one-record read skips a pipe the same way.
  auto one = std::async(std::launch::async, [&] { return install::read_install_manifest_in(m, "pipe"); });
  bool read_at_once = one.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!read_at_once) release_pipe();
  EXPECT_TRUE(read_at_once) << "the read hangs on a pipe";
  EXPECT_FALSE(one.get().has_value());
}

TEST(InstallRecords, PrettyFormAndRoundTrip) {
  install::InstallManifest m{"t", "1.0", "/r/t/1.0/install", 7, 3, {{"a/b", "ab", 3, 9}}};
  EXPECT_EQ(install::to_pretty_json(m),
            "{\n  \"tool_id\": \"t\",\n  \"version\": \"1.0\",\n  \"install_dir\": \"/r/t/1.0/install\",\n"
            "  \"installed_at\": 7,\n  \"size_bytes\": 3,\n  \"files\": [\n    {\n      \"path\": \"a/b\",\n"
            "      \"sha256\": \"ab\",\n      \"size_bytes\": 3,\n      \"mtime_secs\": 9\n    }\n  ]\n}");
  m.files.clear();
  EXPECT_NE(install::to_pretty_json(m).find("\"files\": []"), std::string::npos);
  TempDir dir;
  ASSERT_TRUE(install::write_install_manifest(dir.path(), m).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "t.json.part"));
  auto back = install::read_install_manifest_in(dir.path(), "t");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->install_dir, m.install_dir);
}

TEST(InstallRecords, UninstallRefusesFoldersOfOtherShapes) {
  struct Case {
    std::string tool;
    std::string install_dir;  // "" = no record
    const char* error;
  };
  const Case cases[] = {
      {"", "", "tool not installed"},
      {"-x", "", "tool not installed"},
      {std::string(65, 'a'), "", "tool not installed"},
      {"t", "", "tool not installed"},
      {"t", "/r/t/1.0/not-install",
       "refusing to delete /r/t/1.0/not-install: not the install folder of this app"},
      {"t", "/r/other/1.0/install",
       "refusing to delete /r/other/1.0/install: not the install folder of this app"},
      {"t", "r/t/1.0/install", "refusing to delete r/t/1.0/install: not the install folder of this app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install_dir);
    TempDir dir;
    fs::path m = dir.path() / "manifests";
    write_file(m / "keep.txt", "x");
    if (!c.install_dir.empty()) write_file(m / (c.tool + ".json"), record_json(c.tool, c.install_dir));
    bool asked = false;
    auto r = install::uninstall_tool(dir.path(), c.tool, [&](const fs::path&) { asked = true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(asked);
    if (!c.install_dir.empty()) {
      EXPECT_TRUE(fs::exists(m / (c.tool + ".json")));
    }
  }
}

TEST(InstallRecords, UninstallRemovesFolderRecordsAndEmptyVersionFolder) {
  TempDir dir;
  fs::path root = dir.path() / "tools";
  fs::path install = root / "t" / "1.0" / "install";
  write_file(install / "bin" / "run", "x");
  fs::create_symlink("/etc", install / "link-out");  // removed, never followed
  fs::path m = dir.path() / "manifests";
  write_file(m / "t.json", record_json("t", install.string()));
  write_file(m / "t.signed.json", "{}");
  std::vector<fs::path> released;
  ASSERT_TRUE(
      install::uninstall_tool(dir.path(), "t", [&](const fs::path& p) { released.push_back(p); }).ok());
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(fs::exists(root / "t" / "1.0"));
  EXPECT_TRUE(fs::exists(root / "t")) << "the tool folder stays";
  EXPECT_FALSE(fs::exists(m / "t.json"));
  EXPECT_FALSE(fs::exists(m / "t.signed.json"));
  EXPECT_EQ(released, std::vector<fs::path>{install});

  // Recorded with a trailing "/" (or "/."): the empty version folder still goes.
  for (std::string tail : {"/", "//", "/."}) {
    SCOPED_TRACE(tail);
    fs::path v = root / "w" / "3.0";
    write_file(v / "install" / "run", "x");
    write_file(m / "w.json", record_json("w", (v / "install").string() + tail));
    ASSERT_TRUE(install::uninstall_tool(dir.path(), "w", nullptr).ok());
    EXPECT_FALSE(fs::exists(v));
    EXPECT_TRUE(fs::exists(root / "w"));
    EXPECT_FALSE(fs::exists(m / "w.json"));
  }

  // Already deleted by hand, and a version folder that holds more: still succeeds.
  write_file(root / "u" / "2.0" / "notes.txt", "keep");
  write_file(m / "u.json", record_json("u", (root / "u" / "2.0" / "install").string()));
  ASSERT_TRUE(install::uninstall_tool(dir.path(), "u", nullptr).ok());
  EXPECT_TRUE(fs::exists(root / "u" / "2.0" / "notes.txt"));
  EXPECT_FALSE(fs::exists(m / "u.json"));
}

}  // namespace

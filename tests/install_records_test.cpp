#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <future>
#include <mutex>
#include <thread>

#include "commands/install.hpp"
#include "platform/logger.hpp"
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

// The virtual memory the process has mapped now, in bytes (0 when unknown).
std::uint64_t mapped_bytes() {
  std::string status = read_file("/proc/self/status");
  auto at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;
}

// A 3 GiB sparse record is refused before a byte of it is read, with a line in
// the log, and the records beside it are still listed: in a child whose memory
// is capped far below the file, as a user's memory limit would cap the launcher.
TEST(InstallRecords, AnOversizedRecordIsRefusedAndTheListingGoesOn) {
  TempDir dir;
  fs::path m = dir.path() / "manifests";
  write_file(m / "a.json", record_json("a", "/t/a/1.0/install"));
  write_file(m / "z.json", record_json("z", "/t/z/1.0/install"));
  {
    int fd = ::open((m / "big.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3ll << 30), 0);
    ::close(fd);
  }
  const std::uint64_t mapped = mapped_bytes();
  ASSERT_GT(mapped, 0u);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    rlimit cap{mapped + (512ull << 20), mapped + (512ull << 20)};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
    try {
      auto list = install::list_manifests(dir.path());
      if (!list) _exit(4);
      std::string ids;
      for (auto& r : *list) ids += r.tool_id + " ";
      if (::write(out[1], ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) _exit(5);
    } catch (...) {
      _exit(6);  // what escaped the listing would have ended the launcher
    }
    _exit(0);
  }
  ::close(out[1]);
  std::string ids;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) ids.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the listing ended the process (status " << status << ")";
  EXPECT_TRUE(ids == "a z " || ids == "z a ") << ids;

  std::vector<std::string> warnings;
  logger::add_sink([&](logger::Level level, std::string_view, std::string_view message, std::string_view) {
    if (level == logger::Level::warn) warnings.emplace_back(message);
  });
  auto list = install::list_manifests(dir.path());
  logger::clear_sinks();
  logger::add_stdout_sink();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(warnings, std::vector<std::string>{"list_manifests skipped read " + (m / "big.json").string() +
                                               ": larger than 134217728 bytes"});
  // A launch reads the same way: the oversized record is no record.
  EXPECT_FALSE(install::read_install_manifest_in(m, "big"));
}

// Two installations of one tool (into different roots) write its record side
// by side: every write that reports success was in place whole, so the record
// always reads as one of them, and no write fails for meeting the other.
TEST(InstallRecords, TwoWritersOfOneRecordNeverLoseAWriteThatSucceeded) {
  TempDir dir;
  install::InstallManifest records[2] = {{"t", "1.0", "/a/t/1.0/install", 1, 3, {}},
                                         {"t", "1.0", "/b/t/1.0/install", 2, 3, {}}};
  for (int i = 0; i < 400; ++i)
    records[0].files.push_back({fmt::format("f{}", i), std::string(64, 'a'), 1, 1});
  int failed = 0;
  std::string first_failure;
  std::mutex mu;
  for (int round = 0; round < 300; ++round) {
    std::barrier start(2);
    auto writer = [&](int w) {
      start.arrive_and_wait();
      auto r = install::write_install_manifest(dir.path(), records[w]);
      if (r) return;
      std::lock_guard lock(mu);
      if (!failed++) first_failure = r.error();
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    auto now = install::read_install_manifest_in(dir.path(), "t");
    ASSERT_TRUE(now) << "round " << round << ": the record is not whole";
    EXPECT_TRUE(now->install_dir == "/a/t/1.0/install" || now->install_dir == "/b/t/1.0/install");
  }
  EXPECT_EQ(failed, 0) << first_failure;
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"t.json"});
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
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

namespace {

// A crashed installation's staging folder is found through its note, and only
// a folder of the staging shape beside an install folder of the note's tool is
// ever removed, whatever a note names.
TEST(InstallRecords, SweepingRemovesOnlyStagingFoldersOfTheNotesTool) {
  TempDir dir;
  const fs::path m = dir.path() / "manifests", root = dir.path() / "tools";
  auto staged = install::begin_staging(m, "demo", root / "demo" / "1.0.0" / "install");
  ASSERT_TRUE(staged.ok()) << staged.error();
  write_file(staged->folder / "half" / "built", "x");
  auto other = install::begin_staging(m, "other", root / "other" / "2.0" / "install");
  ASSERT_TRUE(other.ok()) << other.error();
  const struct {
    const char* note;
    fs::path names;
  } hostile[] = {
      {"demo.staging-aaaaaa", dir.path() / "precious"},                        // not of the staging shape
      {"demo.staging-bbbbbb", root / "other" / "2.0" / ".install-keep"},       // another tool's
      {"demo.staging-cccccc", "tools/demo/1.0.0/.install-rel"},                // relative
      {"demo.staging-dddddd", root / "demo" / "1.0.0" / ".install-x" / ".."},  // not its own name
  };
  for (const auto& h : hostile) {
    fs::create_directories(h.names.is_absolute() ? h.names : dir.path() / h.names);
    write_file(m / h.note, h.names.string());
  }
  install::sweep_staging(m, "demo");
  EXPECT_FALSE(fs::exists(staged->folder));
  EXPECT_FALSE(fs::exists(staged->note));
  EXPECT_TRUE(fs::exists(other->folder)) << "another tool's installation";
  EXPECT_TRUE(fs::exists(other->note));
  for (const auto& h : hostile) {
    EXPECT_TRUE(fs::exists(h.names.is_absolute() ? h.names : dir.path() / h.names)) << h.note;
    EXPECT_FALSE(fs::exists(m / h.note)) << h.note;
  }
  install::sweep_staging(m);  // every tool's
  EXPECT_FALSE(fs::exists(other->folder));
  EXPECT_FALSE(fs::exists(root / "other" / "2.0" / ".install-keep" / "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(m), fs::directory_iterator()), 0);
}

}  // namespace

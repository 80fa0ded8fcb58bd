/*
 * Runs remove_data::remove_local_data on real folders and checks both what remains on disk and
 * which messages come back. Scene supplies temporary folders and builds the environments for
 * installing and removing from the same paths, so a removal meets what an earlier install wrote.
 * Tests that need an installed tool first register a build with Devstack, then install it through
 * its manifest address. Items that could not be removed appear as messages inside a successful
 * result, so tests check ok() and the list separately.
 */
#include "commands/remove_data.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/build_install.hpp"
#include "commands/download.hpp"
#include "framework/plugins/store.hpp"
#include "support/devstack.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_file;

// The log folder lies inside the data folder, and all paths derive from dir, so two calls of
// folders() always agree.
struct Scene {
  TempDir dir;
  remove_data::Folders folders() const {
    return {dir.path() / "data", dir.path() / "config", dir.path() / "local", dir.path() / "data" / "logs"};
  }
  // Sets no callbacks; a test that watches released folders or closed stores assigns them on its
  // own copy.
  remove_data::Env env() const {
    remove_data::Env e;
    e.folders = folders();
    e.install_wait = 3000ms;
    return e;
  }
  build_install::InstallEnv install_env(const test_support::Devstack& ds) const {
    build_install::InstallEnv e;
    e.local_data = folders().local_data;
    e.web_origin = ds.api_origin();
    e.trust_keys = trusted::trusted_keys();
    return e;
  }
  // Blocks the calling thread until the installation ends. A given root receives the tree as
  // root/tool/version, for example elsewhere/two/1.0.0.
  Result<build_install::Json> install(const test_support::Devstack& ds, const std::string& tool,
                                      std::optional<std::string> root = std::nullopt) const {
    build_install::InstallArgs a{
        tool, ds.api_origin() + "/api/tools/" + tool + "/build/1.0.0/manifest", {}, {}, root};
    return async::block_on(build_install::install_build(install_env(ds), a));
  }
  void add_files() const {
    auto f = folders();
    for (auto p :
         {f.data / "auth.json", f.data / "device.json", f.data / "settings.json", f.config / "launcher.db",
          f.config / "launcher.db-wal", f.config / "launcher.db-shm", f.local_data / "age-signal.json",
          f.local_data / "age-signal-log.jsonl", f.log / "Tanvo Launcher.log", f.log / "old.log"})
      write_file(p, "x");
    // Lies one level below the log folder and has to survive, since the removal takes only the
    // files directly inside that folder.
    write_file(f.log / "sub" / "kept.txt", "x");
  }
};

// The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes. It also
// serves as the file content, which makes the builds of "one" and "two" differ.
std::string build_spec(const std::string& tool) {
  return R"({"toolId":")" + tool +
         R"(","version":"1.0.0","entrypoint":"run","files":[{"path":"run","content":")" + tool + R"("}]})";
}

TEST(RemoveLocalData, RemovesEverythingAfterRealInstalls) {
  test_support::Devstack ds;
  Scene s;
  TempDir outside;
  for (auto tool : {"one", "two"}) ds.control("build", build_spec(tool));
  ASSERT_TRUE(s.install(ds, "one").ok());
  // This tree is outside the scene's folders, so clearing those alone would leave it behind.
  ASSERT_TRUE(s.install(ds, "two", (outside.path() / "elsewhere").string()).ok());
  // A record pointing at a folder that is no install folder is reported, not followed.
  write_file(s.folders().local_data / "manifests" / "bad.json",
             R"({"tool_id":"bad","version":"1","install_dir":"/etc","installed_at":0,"size_bytes":0})");
  s.add_files();

  std::vector<fs::path> released;
  auto env = s.env();
  env.release_guard = [&](const fs::path& p) { released.push_back(p); };
  std::vector<std::string> closed;
  env.close_store = [&](std::string_view name) { closed.emplace_back(name); };
  auto r = remove_data::remove_local_data(env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"bad: refusing to delete /etc: not the install folder of this app"});
  EXPECT_EQ(closed, (std::vector<std::string>{"auth.json", "device.json", "settings.json"}));
  // Two real installations give two releases; the refused record for /etc adds none.
  EXPECT_EQ(released.size(), 2u);
  EXPECT_FALSE(fs::exists(outside.path() / "elsewhere" / "two" / "1.0.0"));
  auto f = s.folders();
  for (auto p :
       {f.local_data / "manifests", f.local_data / "cache", f.local_data / "tools", f.data / "auth.json",
        f.data / "device.json", f.data / "settings.json", f.config / "launcher.db",
        f.config / "launcher.db-wal", f.config / "launcher.db-shm", f.local_data / "age-signal.json",
        f.local_data / "age-signal-log.jsonl", f.log / "Tanvo Launcher.log", f.log / "old.log"})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(f.log / "sub" / "kept.txt"));
  EXPECT_TRUE(fs::exists("/etc"));

  // A second run finds nothing: absent files are no failure, and the bad record went with the
  // manifests folder, so its message does not return.
  auto again = remove_data::remove_local_data(s.env());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST(RemoveLocalData, NamesExactlyTheFileThatCannotGo) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  Scene s;
  s.add_files();
  fs::path logs = s.folders().log;
  // Binding the folder onto itself makes it a mount point, which the second call can then turn
  // read-only without touching the rest of the file system. Permission bits would not do, as root
  // bypasses them.
  ASSERT_EQ(mount(logs.c_str(), logs.c_str(), nullptr, MS_BIND, nullptr), 0);
  // Declared after the scene, so it is destroyed first and the temporary folder is writable again
  // when its own cleanup runs, even if an assertion returns early.
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{logs};
  ASSERT_EQ(mount(nullptr, logs.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto r = remove_data::remove_local_data(s.env());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  std::vector<std::string> got = *r;
  // Directory order is unspecified; after sorting, the capital T comes before the lowercase o.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], (logs / "Tanvo Launcher.log").string() + ": Read-only file system");
  EXPECT_EQ(got[1], (logs / "old.log").string() + ": Read-only file system");
  // A failure in the log folder does not stop the removal of the other files.
  EXPECT_FALSE(fs::exists(s.folders().data / "auth.json"));
}

TEST(RemoveLocalData, AClosedStoreIsNotWrittenBack) {
  Scene s;
  framework::store::Registry registry(s.folders().data, 200ms);
  auto settings = registry.load("settings.json");
  ASSERT_TRUE(settings.ok());
  (*settings)->set("install_path", "/somewhere");  // an automatic save is now pending
  ASSERT_TRUE((*settings)->save_pending());
  write_file(s.folders().data / "settings.json", "{}");
  auto env = s.env();
  env.close_store = [&](std::string_view name) { registry.close(name); };
  ASSERT_TRUE(remove_data::remove_local_data(env).ok());
  // Longer than the 200ms given to the registry, so a save still pending would have recreated the
  // file by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(s.folders().data / "settings.json"));
}

// The removal waits for installations before it closes the stores, and a quit
// may end the application meanwhile: the stores are then gone with it, and the
// removal reaches neither them nor the application.
TEST(RemoveLocalData, StoresClosedAfterTheAppHasEndedLeaveTheAppAlone) {
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "open");
    test_support::TestApp app;
    // Taken while the application is still running, so in the "ended" round the callback outlives
    // it and has to notice that itself.
    auto env = remove_data::env_of(app);
    if (ended) app.end();
    env.close_store("auth.json");
    EXPECT_EQ(app.uses_after_end(), 0);
  }
}

TEST(RemoveLocalData, RunningInstallationsAreCancelledFirst) {
  test_support::Devstack ds;
  Scene s;
  ds.control("build", build_spec("slow"));
  ds.control("switch", R"({"target":"blobs","mode":"stall"})");
  // std::launch::async forces a separate thread; a deferred call would start only at get(), after
  // the removal.
  auto pending = std::async(std::launch::async, [&] { return s.install(ds, "slow"); });
  std::this_thread::sleep_for(500ms);
  auto r = remove_data::remove_local_data(s.env());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  auto installed = pending.get();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "cancelled");
  EXPECT_FALSE(fs::exists(s.folders().local_data / "manifests"));
  EXPECT_FALSE(fs::exists(s.folders().local_data / "cache"));
}

}  // namespace

namespace {

// Everything below `dir` by relative name ("" when it is not there).
std::vector<std::string> tree_of(const fs::path& dir) {
  // A missing folder sets ec and yields an empty list, the same as an empty folder; an error
  // midway ends the walk with the names found so far.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The launcher ends (killed) while it assembles a first installation into an
// install folder of the user's choice, which no record names: "Remove all
// data" removes the half-built tree all the same.
TEST(RemoveLocalData, RemovesTheHalfBuiltTreeOfAnInstallationThatNeverEnded) {
  if (!fs::exists("/proc/self/exe")) GTEST_SKIP();
  test_support::Devstack ds;
  Scene s;
  TempDir outside;
  const fs::path root = outside.path() / "tools", version_dir = root / "big" / "1.0.0";
  nlohmann::json files = nlohmann::json::array({{{"path", "run"}, {"content", "#!/bin/sh\n"}}});
  // 2000 files of 4096 bytes, about 8 MB, leave the child plenty to write after its first file.
  for (int i = 0; i < 2000; ++i)
    files.push_back({{"path", fmt::format("f{}", i)}, {"content", std::string(4096, 'x')}});
  ds.control("build", nlohmann::json(
                          {{"toolId", "big"}, {"version", "1.0.0"}, {"entrypoint", "run"}, {"files", files}})
                          .dump());
  // Every blob in the cache first, so the child's installation goes straight to its tree.
  ASSERT_TRUE(s.install(ds, "big", (outside.path() / "first").string()).ok());
  // Without its records the next installation counts as a first one, while the cache stays filled.
  fs::remove(s.folders().local_data / "manifests" / "big.json");
  fs::remove(s.folders().local_data / "manifests" / "big.signed.json");
  fs::create_directories(version_dir);

  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The folder must exist to be watched, and the watch must precede the fork or early events could
  // be missed.
  ASSERT_GE(inotify_add_watch(watch, version_dir.c_str(), IN_CREATE), 0);
  pid_t child = ::fork();
  if (child == 0) {
    build_install::InstallArgs a{
        "big", ds.api_origin() + "/api/tools/big/build/1.0.0/manifest", {}, {}, root.string()};
    (void)build_install::install_build_inner(s.install_env(ds), a,
                                             std::make_shared<std::atomic<bool>>(false));
    // Leaves without returning into the test, so the child runs neither the parent's destructors
    // nor further tests.
    _exit(0);
  }
  // The first file written into the tree that is being built ends the child, as a crash would.
  alignas(inotify_event) char buf[4096];
  bool tree_watched = false, killed = false;
  pollfd p{watch, POLLIN, 0};
  // Each wait is limited to 20 seconds; a timeout leaves killed false, which is asserted below.
  while (!killed && ::poll(&p, 1, 20000) > 0) {
    ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t off = 0; off < n && !killed;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      // Events vary in length: a fixed header followed by len bytes of name.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // inotify does not watch subfolders, so the first folder created here gets a watch of its
      // own, and a file closed in it triggers the kill.
      if (!tree_watched && (ev->mask & IN_CREATE) && (ev->mask & IN_ISDIR)) {
        tree_watched = inotify_add_watch(watch, (version_dir / ev->name).c_str(), IN_CLOSE_WRITE) >= 0;
      } else if (tree_watched && (ev->mask & IN_CLOSE_WRITE)) {
        killed = ::kill(child, SIGKILL) == 0;
      }
    }
  }
  ::close(watch);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(killed) << "the child never began its tree";
  // kill also succeeds on a child that has exited but was not yet waited for, so only the wait
  // status proves it died midway.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished its installation first";
  ASSERT_FALSE(tree_of(version_dir).empty());
  ASSERT_FALSE(fs::exists(s.folders().local_data / "manifests" / "big.json"));

  auto r = remove_data::remove_local_data(s.env());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{});
  EXPECT_EQ(tree_of(version_dir), std::vector<std::string>{}) << "the half-built tree is still there";
}

/*
 * Checks the JSON key-value stores against real files: what a store holds in memory, when that
 * reaches disk, and how refused paths, broken files and closed stores behave. A test opens a
 * registry on the fixture's data folder, gets stores from its load, changes them through the
 * handle and compares the answers with the bytes on disk. Changes are also saved without a call to
 * save, some time later, so several tests sleep or poll to see that write happen or stay away. The
 * last test drives the same registry through the page's command function, where a rid takes the
 * place of the handle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "framework/plugins/store.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::store::Json;
using test_support::read_file;
using test_support::write_file;

namespace {

// Gives the permission bits, with setuid, setgid and sticky. A path that cannot be read gives 0,
// so a missing file fails a comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Waits until `pred` holds, at most `limit`.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more try after the deadline, so a condition that came true during the last 10 ms sleep
  // still counts.
  return pred();
}

// `data` is built from `dir`, so `dir` has to be declared first. The folder itself is not created
// here. A registry local to a test body ends before the fixture does, so its last write still
// finds the temporary folder.
struct StoreTest : ::testing::Test {
  test_support::TempDir dir;
  fs::path data = dir.path() / "data";
};

TEST_F(StoreTest, OperationsOnOneStore) {
  framework::store::Registry reg(data);
  auto s = reg.load("settings.json");
  ASSERT_TRUE(s.ok());
  // The first star opens the result, the second the store handle inside it.
  auto& st = **s;
  EXPECT_EQ(st.length(), 0u);
  EXPECT_FALSE(st.get("a").has_value());
  st.set("a", 1);
  st.set("b", Json::parse(R"({"x":[true]})"));
  st.set("a", "one");  // replaces, keeps its place
  EXPECT_EQ(st.get("a"), Json("one"));
  EXPECT_TRUE(st.has("b"));
  EXPECT_EQ(st.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(st.values(), (std::vector<Json>{"one", Json::parse(R"({"x":[true]})")}));
  EXPECT_EQ(st.entries().size(), 2u);
  EXPECT_EQ(st.length(), 2u);
  EXPECT_TRUE(st.remove("a"));
  EXPECT_FALSE(st.remove("a"));
  EXPECT_FALSE(st.has("a"));
  st.clear();
  EXPECT_EQ(st.length(), 0u);
}

TEST_F(StoreTest, DefaultFormatIsIndentedAndReadBack) {
  {
    // The block ends this registry before the file is read, so the second load below has to get
    // the value from disk.
    framework::store::Registry reg(data);
    auto s = reg.load("settings.json");
    ASSERT_TRUE(s.ok());
    (*s)->set("install_path", "/opt/tools");
    ASSERT_TRUE((*s)->save().ok());
  }
  // An exact match: two spaces of indent and no line feed at the end.
  EXPECT_EQ(read_file(data / "settings.json"), "{\n  \"install_path\": \"/opt/tools\"\n}");
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  framework::store::Registry reg(data);
  auto s = reg.load("settings.json");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->get("install_path"), Json("/opt/tools"));
}

TEST_F(StoreTest, DefaultsAndReset) {
  write_file(data / "s.json", R"({"b":2})");
  framework::store::Registry reg(data);
  auto s = reg.load("s.json", std::nullopt, Json::parse(R"({"a":1,"b":0})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->get("a"), Json(1));
  EXPECT_EQ((*s)->get("b"), Json(2));  // the file wins over the default
  (*s)->set("c", 3);
  (*s)->reset();
  // Reset goes back to the defaults, not to the file: c is dropped and b goes from 2 to 0, which
  // leaves a and b.
  EXPECT_EQ((*s)->entries().size(), 2u);
  EXPECT_EQ((*s)->get("b"), Json(0));
}

TEST_F(StoreTest, LaterLoadOfSamePathReusesStoreAndRid) {
  framework::store::Registry reg(data);
  auto a = reg.load("x.json");
  auto b = reg.load("./x.json");
  auto c = reg.load("sub/../x.json");
  ASSERT_TRUE(a.ok() && b.ok());
  // Compares addresses: two spellings of one path must share one store, or two copies in memory
  // would overwrite each other's file.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_FALSE(c.ok());  // ".." is refused, even when it would stay inside
  EXPECT_EQ(reg.find("x.json"), *a);
}

TEST_F(StoreTest, PathsOutsideTheDataFolderAreRefused) {
  framework::store::Registry reg(data);
  const std::pair<const char*, const char*> cases[] = {
      {"", "store path is empty"},
      {"/etc/passwd", "store path /etc/passwd must be relative to the app data folder"},
      {"../x.json", "store path ../x.json must not contain .."},
      {"a/../../x.json", "store path a/../../x.json must not contain .."},
  };
  for (auto [name, text] : cases) {
    auto r = reg.load(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_TRUE(reg.load("sub/ok.json").ok());
}

TEST_F(StoreTest, AutomaticSaveAbout100msAfterAChange) {
  framework::store::Registry reg(data);
  auto s = reg.load("auto.json");
  ASSERT_TRUE(s.ok());
  auto t0 = std::chrono::steady_clock::now();
  (*s)->set("k", "v");
  bool early = fs::exists(data / "auto.json");
  // On a slow machine the save may rightly have happened before the check, so `early` counts only
  // if less than 90 ms have passed.
  if (std::chrono::steady_clock::now() - t0 < 90ms) {
    EXPECT_FALSE(early);
  }
  EXPECT_TRUE(eventually([&] { return read_file(data / "auto.json") == "{\n  \"k\": \"v\"\n}"; }));
  // `t0` was taken before the change, so the time measured here cannot come out shorter than the
  // save delay.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_FALSE((*s)->save_pending());
}

TEST_F(StoreTest, SteadyChangesDoNotPostponeTheSaveForever) {
  framework::store::Registry reg(data);
  auto s = reg.load("busy.json");
  ASSERT_TRUE(s.ok());
  auto t0 = std::chrono::steady_clock::now();
  bool written_while_busy = false;
  // Changes come every 30 ms, faster than the save delay. A timer restarted by each change would
  // not fire in these 1.5 s, so the file must be seen inside the loop; after it, the quiet would
  // let the save through anyway.
  for (int i = 0; std::chrono::steady_clock::now() - t0 < 1500ms; ++i) {
    (*s)->set("i", i);
    std::this_thread::sleep_for(30ms);
    if (fs::exists(data / "busy.json")) written_while_busy = true;
  }
  EXPECT_TRUE(written_while_busy);
}

TEST_F(StoreTest, CloseCancelsPendingSaveSoDeletedFileStaysDeleted) {
  framework::store::Registry reg(data);
  auto s = reg.load("auth.json");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->save().ok());
  (*s)->set("session", "secret");
  ASSERT_TRUE((*s)->save_pending());
  ASSERT_TRUE(reg.close("auth.json"));
  fs::remove(data / "auth.json");
  // Well past the save delay: a save that close had not cancelled would have created the file
  // again by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(fs::exists(data / "auth.json"));
  EXPECT_EQ(reg.find("auth.json"), nullptr);
  EXPECT_FALSE((*s)->save().ok());  // a handle kept past close writes nothing
  EXPECT_FALSE(fs::exists(data / "auth.json"));
  // A fresh load starts from a missing file.
  auto again = reg.load("auth.json");
  ASSERT_TRUE(again.ok());
  // `s` still holds the old store, so the new one cannot have been given the same address by
  // chance.
  EXPECT_NE(again->get(), s->get());
  EXPECT_EQ((*again)->length(), 0u);
}

TEST_F(StoreTest, PendingChangeIsWrittenWhenTheRegistryEnds) {
  {
    // With a delay of 10 s the timer cannot fire inside this block, so the write has to come from
    // the registry's end.
    framework::store::Registry reg(data, 10s);
    auto s = reg.load("late.json");
    ASSERT_TRUE(s.ok());
    (*s)->set("k", 1);
  }
  EXPECT_EQ(read_file(data / "late.json"), "{\n  \"k\": 1\n}");
}

TEST_F(StoreTest, ReloadOfBrokenFileFailsAndKeepsTheStore) {
  framework::store::Registry reg(data);
  auto s = reg.load("r.json");
  ASSERT_TRUE(s.ok());
  (*s)->set("k", 1);
  write_file(data / "r.json", "{oops");
  // Text that does not parse must leave the value 1 in memory; the valid file written next
  // replaces it with 2.
  EXPECT_FALSE((*s)->reload().ok());
  EXPECT_EQ((*s)->get("k"), Json(1));
  write_file(data / "r.json", R"({"k":2})");
  ASSERT_TRUE((*s)->reload().ok());
  EXPECT_EQ((*s)->get("k"), Json(2));
}

TEST_F(StoreTest, BrokenFileAtLoadIsKeptAsideAndStoreStartsEmpty) {
  write_file(data / "settings.json", "{\"a\":");
  framework::store::Registry reg(data);
  auto s = reg.load("settings.json");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->length(), 0u);
  int aside = 0;
  for (auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "{\"a\":");
    }
  }
  EXPECT_EQ(aside, 1);
  // The broken file was moved, not copied, and loading alone writes no new one.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}

TEST_F(StoreTest, SaveLeavesNoTemporaryFiles) {
  framework::store::Registry reg(data);
  auto s = reg.load("t.json");
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 5; ++i) {
    (*s)->set("i", i);
    ASSERT_TRUE((*s)->save().ok());
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"t.json"});
}

}  // namespace

namespace {

// The page's commands over a real registry and resource table.
TEST_F(StoreTest, PageCommandsAndAStoreClosedUnderThePage) {
  framework::store::Registry reg(data);
  framework::Resources res;
  auto cmd = [&](const char* c, Json args) { return framework::store::command(reg, res, c, args); };
  auto rid = cmd("load", {{"path", "auth.json"}});
  ASSERT_TRUE(rid.ok());
  EXPECT_EQ(*cmd("load", {{"path", "auth.json"}}), *rid);
  EXPECT_EQ(*cmd("get_store", {{"path", "auth.json"}}), *rid);
  // Asking for a store that is not open gives null, not an error.
  EXPECT_EQ(*cmd("get_store", {{"path", "other.json"}}), Json(nullptr));
  ASSERT_TRUE(cmd("set", {{"rid", *rid}, {"key", "session"}, {"value", "s"}}).ok());
  EXPECT_EQ(*cmd("entries", {{"rid", *rid}}), Json::parse(R"([["session","s"]])"));
  EXPECT_EQ(*cmd("values", {{"rid", *rid}}), Json::parse(R"(["s"])"));
  EXPECT_EQ(*cmd("length", {{"rid", *rid}}), Json(1));
  EXPECT_EQ(*cmd("delete", {{"rid", *rid}, {"key", "session"}}), Json(true));
  EXPECT_EQ(*cmd("delete", {{"rid", *rid}, {"key", "session"}}), Json(false));

  // Each row passes the checks before the one it tests: the rid's type, then whether that store is
  // open, then the key.
  const std::pair<Json, const char*> bad[] = {
      {Json::object(), "get: rid must be a resource number"},
      {{{"rid", "1"}}, "get: rid must be a resource number"},
      {{{"rid", 999}, {"key", "k"}}, "get: store 999 is not open"},
      {{{"rid", *rid}}, "get: key must be a text"},
  };
  for (const auto& [args, text] : bad) {
    auto r = cmd("get", args);
    ASSERT_FALSE(r.ok()) << args.dump();
    EXPECT_EQ(r.error(), text);
  }

  // All local data removed: the store is closed from our side and its file deleted.
  ASSERT_TRUE(reg.close("auth.json"));
  auto stale = cmd("set", {{"rid", *rid}, {"key", "session"}, {"value", "late"}});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), fmt::format("set: store {} is not open", rid->get<std::uint32_t>()));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(data / "auth.json"));
  auto fresh = cmd("load", {{"path", "auth.json"}});
  ASSERT_TRUE(fresh.ok());
  // A new number, so a rid the page still remembers cannot reach the new store.
  EXPECT_NE(*fresh, *rid);
  EXPECT_EQ(*cmd("length", {{"rid", *fresh}}), Json(0));
}

}  // namespace

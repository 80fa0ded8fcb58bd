/*
 * Runs protected_stores::open against real files under a temporary home and checks both what the
 * registry then holds and what is left on disk. The fixture tests share one path, data: they first
 * put it in some state, or leave it absent, then build a Registry on it, call open, and look at
 * contents, permission bits and files renamed aside. Two tests do without the fixture: one drives
 * the registry's job queue from another thread, the other calls the serialize and deserialize
 * callbacks directly.
 */
#include "protected_stores.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "support/fifo.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Gives the permission bits alone: a plain file with st_mode 0100600 yields 0600. A failed stat
// yields 0, so a missing file fails the comparisons with 0600 or 0700 instead of stopping the
// test.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Finds the renamed originals of one store file. rfind with position 0 matches only at the start,
// so "auth.json" finds "auth.json.unreadable-" plus any suffix, but not auth.json itself. The
// folder must exist, since directory_iterator throws otherwise.
std::vector<fs::path> kept_aside(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(name + ".unreadable-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

struct Fixture : ::testing::Test {
  test_support::TempHome home;
  // Built from home, so it has to stay declared after it.
  fs::path data = home.path() / "home/.local/share/dev.tanvo.launcher";
};

using ProtectedStores = Fixture;

TEST_F(ProtectedStores, FirstStartCreatesPrivateFolderAndCompactEmptyFiles) {
  framework::store::Registry reg(data);
  ASSERT_TRUE(protected_stores::open(reg).ok());
  EXPECT_EQ(mode_of(data), 0700u);
  for (auto name : {"auth.json", "device.json"}) {
    EXPECT_EQ(read_file(data / name), "{}") << name;
    EXPECT_EQ(mode_of(data / name), 0600u) << name;
  }
}

TEST_F(ProtectedStores, ExistingWideFolderIsMadePrivate) {
  // The mode create_directories gives depends on the umask, so chmod sets 0755 explicitly.
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  framework::store::Registry reg(data);
  ASSERT_TRUE(protected_stores::open(reg).ok());
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST_F(ProtectedStores, PlainFileInPlaceOfFolderFailsAndRegistersNothing) {
  write_file(data, "x");
  framework::store::Registry reg(data);
  auto r = protected_stores::open(reg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "create " + data.string() + ": Not a directory");
  // A failed open leaves neither store behind, so a caller cannot pick up half of the pair.
  EXPECT_EQ(reg.find("auth.json"), nullptr);
  EXPECT_EQ(reg.find("device.json"), nullptr);
}

// Another program of the user put a FIFO where auth.json belongs: opening the
// stores answers at once, the FIFO is put aside like any unreadable file and
// the session store starts empty, written as a plain file.
TEST_F(ProtectedStores, AFifoAtAuthJsonIsPutAsideAtOnce) {
  fs::create_directories(data);
  test_support::Fifo fifo(data / "auth.json");
  framework::store::Registry reg(data);
  // Starts as an error, so a job that never ran cannot pass for a successful open.
  Result<void> opened = err("not run");
  ASSERT_TRUE(test_support::ends_within(
      std::chrono::seconds(1), [&] { opened = protected_stores::open(reg); }, [&] { fifo.release(); }))
      << "opening the stores waits on the FIFO";
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(read_file(data / "auth.json"), "{}");
  auto aside = kept_aside(data, "auth.json");
  ASSERT_EQ(aside.size(), 1u);
  // The type shows that the FIFO itself was renamed, not replaced by a plain file with its
  // content.
  EXPECT_EQ(fs::status(aside[0]).type(), fs::file_type::fifo);
}

// The page's store commands and the launcher's own set-up of its stores run on
// the registry's thread in the order they were posted, never on the caller's.
TEST(StoreRegistry, PostedJobsRunInOrderOffTheCallersThread) {
  test_support::TempDir dir;
  framework::store::Registry reg(dir.path());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    reg.post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  reg.post([] { throw std::bad_alloc(); });  // logged; later jobs still run
  // Number 50 can only arrive if the thread outlives the exception thrown by the job before it.
  reg.post([&] {
    std::lock_guard lock(mu);
    order.push_back(50);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // 51 entries are the 50 from the loop plus the last job's. Waiting releases mu so the jobs can
  // append, and the predicate also covers jobs that finished before the wait began. The lock is
  // held again for the checks below.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 51; }));
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

// How the callbacks read what stands in auth.json at start, and what the file holds afterwards.
struct FormatCase {
  const char* name;
  std::string content;
  framework::store::Json expect_map;  // the store after open
  bool kept_aside;                    // the unreadable original is renamed beside itself
  std::string file_after;
};

TEST_F(ProtectedStores, FormatTable) {
  // One object, with or without white space around it, is accepted and rewritten compactly.
  // Everything else, valid JSON such as [1,2] included, gives an empty store and a renamed
  // original.
  const FormatCase cases[] = {
      {"indented object is rewritten compactly",
       "{\n  \"session\": {\n    \"a\": 1\n  },\n  \"k\": \"v\"\n}\n",
       framework::store::Json::parse(R"({"session":{"a":1},"k":"v"})"), false,
       R"({"session":{"a":1},"k":"v"})"},
      {"leading blank lines", "\n\n  \r\n\t{\"a\":1}", framework::store::Json::parse(R"({"a":1})"), false,
       R"({"a":1})"},
      {"trailing white space", "{\"a\":true} \n", framework::store::Json::parse(R"({"a":true})"), false,
       R"({"a":true})"},
      {"a list is read as empty", "[1,2]", framework::store::Json::object(), true, "{}"},
      {"text that is not JSON", "session=abc", framework::store::Json::object(), true, "{}"},
      {"a second object after the first", "{\"a\":1}{\"b\":2}", framework::store::Json::object(), true, "{}"},
      {"empty file", "", framework::store::Json::object(), true, "{}"},
      {"only white space", " \n ", framework::store::Json::object(), true, "{}"},
      {"a bare string", "\"x\"", framework::store::Json::object(), true, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set aside; otherwise the count of one below would fail from
    // the second unreadable case on.
    fs::remove_all(data);
    write_file(data / "auth.json", c.content);
    {
      // The inner block ends the registry before the file is read, so the checks after it see the
      // final state on disk.
      framework::store::Registry reg(data);
      ASSERT_TRUE(protected_stores::open(reg).ok());
      auto s = reg.find("auth.json");
      ASSERT_NE(s, nullptr);
      framework::store::Json map = framework::store::Json::object();
      // Gathers the entries into one object, so that a surplus key fails the comparison just as a
      // missing one does.
      for (auto& [k, v] : s->entries()) map[k] = v;
      EXPECT_EQ(map, c.expect_map);
    }
    EXPECT_EQ(read_file(data / "auth.json"), c.file_after);
    auto aside = kept_aside(data, "auth.json");
    if (c.kept_aside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(aside[0]), c.content);
      // The renamed file still holds the original bytes, so it must be readable by its owner alone
      // too.
      EXPECT_EQ(mode_of(aside[0]), 0600u);
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
}

TEST(ProtectedStoresCallbacks, SerializeIsCompactAndDeserializeNeedsOneObject) {
  auto bytes =
      protected_stores::serialize(framework::store::Json::parse(R"({"b": [1, 2], "a": {"x": null}})"));
  ASSERT_TRUE(bytes.ok());
  // Keys stay in input order, "b" before "a", and a null member is kept.
  EXPECT_EQ(*bytes, R"({"b":[1,2],"a":{"x":null}})");
  const std::pair<const char*, bool> inputs[] = {
      {"{}", true},    {" {\"a\":1}\n", true}, {"[]", false},   {"1", false},       {"", false},
      {"{} x", false}, {"{}{}", false},        {"null", false}, {"{\"a\":", false},
  };
  for (auto [in, good] : inputs) EXPECT_EQ(protected_stores::deserialize(in).ok(), good) << in;
}

TEST_F(ProtectedStores, LaterLoadReusesStoreWithItsCallbacks) {
  framework::store::Registry reg(data);
  ASSERT_TRUE(protected_stores::open(reg).ok());
  auto first = reg.find("auth.json");
  // The page loads the file with the plugin's defaults; it must get our store.
  auto again = reg.load("auth.json");
  ASSERT_TRUE(again.ok());
  // Comparing addresses proves that load returned the registered store and not a second one for
  // the same file.
  EXPECT_EQ(again->get(), first.get());
  (*again)->set("session", framework::store::Json::parse(R"({"token":"t"})"));
  ASSERT_TRUE((*again)->save().ok());
  // The compact text shows that the store still saves through the serialize callback after the
  // second load.
  EXPECT_EQ(read_file(data / "auth.json"), R"({"session":{"token":"t"}})");
  EXPECT_EQ(mode_of(data / "auth.json"), 0600u);
}

}  // namespace

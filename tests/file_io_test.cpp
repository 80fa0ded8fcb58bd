#include "platform/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Step = file_io::WriteFailure::Step;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(WriteReplace, WritesTheWholeFileWithItsModeAndLeavesNoTemporaryFile) {
  ScopedUmask mask(022);
  struct Case {
    const char* name;
    bool existing;               // an older file with mode 0666 is in the place
    std::optional<mode_t> mode;  // the option
    mode_t want;
  } cases[] = {
      {"new, default", false, 0600, 0600},
      {"replaced, default", true, 0600, 0600},
      {"replaced, 0640", true, 0640, 0640},
      {"new, executable", false, 0755, 0755},
      {"new, plain create", false, std::nullopt, 0644},
      {"replaced, plain create", true, std::nullopt, 0644},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path target = dir.path() / "sub" / "state.json";
    if (c.existing) {
      write_file(target, "old contents that are longer than the new ones");
      ::chmod(target.c_str(), 0666);
    }
    auto r = file_io::write_replace(target, "new", {.mode = c.mode});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(read_file(target), "new") << c.name;
    EXPECT_EQ(mode_of(target), c.want) << c.name;
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"}) << c.name;
  }
}

TEST(WriteReplace, AFixedTemporaryNameLeftBehindIsReplacedNotWrittenThrough) {
  TempDir dir;
  fs::path target = dir.path() / "record.json";
  fs::path temp = dir.path() / "record.json.part";
  fs::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "untouched");
  fs::create_symlink(elsewhere, temp);
  auto r = file_io::write_replace(target, "{}", {.temp = temp});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST(WriteReplace, FailuresNameTheirStepAndLeaveNothingBehind) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  fs::create_directories(dir.path() / "folder" / "inside");
  struct Case {
    const char* name;
    fs::path target;
    fs::path temp;
    Step step;
    fs::path where;
    std::string text;
  } cases[] = {
      {"folder is a file",
       dir.path() / "plain" / "f",
       {},
       Step::make_folder,
       dir.path() / "plain",
       "create " + (dir.path() / "plain").string() + ": Not a directory"},
      {"temporary file cannot be made", dir.path() / "f", dir.path() / "missing" / "f.part", Step::create,
       dir.path() / "missing" / "f.part",
       "create " + (dir.path() / "missing" / "f.part").string() + ": No such file or directory"},
      {"a folder in the place", dir.path() / "folder", dir.path() / "folder.part", Step::rename,
       dir.path() / "folder.part",
       "rename " + (dir.path() / "folder.part").string() + " to " + (dir.path() / "folder").string() +
           ": Is a directory"},
  };
  for (const auto& c : cases) {
    file_io::WriteFailure why;
    auto r = file_io::write_replace(c.target, "bytes", {.temp = c.temp}, &why);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    EXPECT_EQ(why.step, c.step) << c.name;
    EXPECT_EQ(why.where, c.where) << c.name;
    EXPECT_NE(why.error, 0) << c.name;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "plain"})) << c.name;
  }
}

}  // namespace

namespace {

// A source that never ends (/dev/zero stands for a file that grows while it is
// read) stops at the limit; a plain file is read whole; a closed descriptor
// gives the system's text alone.
TEST(ReadFd, ReadsToTheEndButNeverPastTheLimit) {
  TempDir dir;
  const std::string text(200'000, 'x');  // more than one read's buffer
  write_file(dir.path() / "f", text);

  int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  auto capped = file_io::read_fd(zero, 100'001, 10);
  ::close(zero);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->size(), 100'001u);

  int f = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(f, 0);
  auto whole = file_io::read_fd(f);
  ::close(f);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, text);

  auto bad = file_io::read_fd(f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Bad file descriptor");
}

}  // namespace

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

#include "support/fifo.hpp"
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

TEST(WriteReplace, FailuresNameTheirStepAndLeaveNothingBehind) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  fs::create_directories(dir.path() / "folder" / "inside");
  struct Case {
    const char* name;
    fs::path target;
    Step step;
    std::string where;  // the folder, or the start of the temporary file's name
    std::string text;   // the start of the error
  } cases[] = {
      {"folder is a file", dir.path() / "plain" / "f", Step::make_folder, (dir.path() / "plain").string(),
       "create " + (dir.path() / "plain").string() + ": Not a directory"},
      {"a folder in the place", dir.path() / "folder", Step::rename, (dir.path() / ".folder.tmp-").string(),
       "rename " + (dir.path() / ".folder.tmp-").string()},
  };
  for (const auto& c : cases) {
    file_io::WriteFailure why;
    auto r = file_io::write_replace(c.target, "bytes", {}, &why);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(why.step, c.step) << c.name;
    EXPECT_EQ(why.where.string().rfind(c.where, 0), 0u) << c.name << ": " << why.where;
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

namespace {

// What read() makes of each kind of thing in a file's place: a FIFO or device
// is refused at once (never waited on), a file past the limit before a byte
// is read (a 3 GiB sparse file), a missing file is told apart.
TEST(Read, RefusesAnythingButARegularFileWithinItsLimit) {
  TempDir dir;
  write_file(dir.path() / "small", "12345");
  fs::create_directories(dir.path() / "folder");
  fs::create_symlink("/dev/zero", dir.path() / "device");
  {
    int fd = ::open((dir.path() / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3ll << 30), 0);
    ::close(fd);
  }
  test_support::Fifo fifo(dir.path() / "fifo");
  const std::string d = dir.path().string();
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::optional<std::string> bytes;  // set: read whole
    file_io::ReadFailure why;
    std::string text;
  } cases[] = {
      {"small", 5, "12345", {}, ""},
      {"small", 4, std::nullopt, file_io::ReadFailure::too_large,
       "read " + d + "/small: larger than 4 bytes"},
      {"missing", 5, std::nullopt, file_io::ReadFailure::missing,
       "open " + d + "/missing: No such file or directory"},
      {"folder", 5, std::nullopt, file_io::ReadFailure::not_regular,
       "read " + d + "/folder: not a regular file"},
      {"device", 5, std::nullopt, file_io::ReadFailure::not_regular,
       "read " + d + "/device: not a regular file"},
      {"fifo", 5, std::nullopt, file_io::ReadFailure::not_regular, "read " + d + "/fifo: not a regular file"},
      {"sparse", 1 << 20, std::nullopt, file_io::ReadFailure::too_large,
       "read " + d + "/sparse: larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    file_io::ReadFailure why = file_io::ReadFailure::io;
    Result<std::string> r = err("not run");
    bool answered = test_support::ends_within(
        std::chrono::seconds(1), [&] { r = file_io::read(dir.path() / c.name, c.limit, &why); },
        [&] { fifo.release(); });
    ASSERT_TRUE(answered) << c.name << " holds the reader";
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.bytes) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_FALSE(file_io::read_optional(dir.path() / c.name, c.limit)) << c.name;
  }
}

}  // namespace

// The bundle mark: written into a copy of a real executable, read back by
// that executable itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "framework/bundle_type.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using framework::bundle_type::BundleType;

// Failures come back as ordinary text that matches no bundle kind, so a caller's comparison fails
// and shows the reason.
std::string run_and_read(const fs::path& exe) {
  std::string out;
  FILE* p = popen(exe.c_str(), "r");
  if (!p) return "popen failed";
  char buf[128];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int st = pclose(p);
  // The exit code has a meaning only after a normal exit, so WIFEXITED is asked first; a program
  // ended by a signal counts as failed too.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "failed";
  // Drops the one line end the program prints, so the result compares with the bare name.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(BundleType, NamesRoundTrip) {
  for (auto t : {BundleType::deb, BundleType::rpm, BundleType::appimage, BundleType::unknown}) {
    EXPECT_EQ(framework::bundle_type::from_name(framework::bundle_type::name(t)), t);
  }
  // Names match by exact letters, and whatever is not a known name falls back to unknown instead
  // of failing.
  EXPECT_EQ(framework::bundle_type::from_name("DEB"), BundleType::unknown);
  EXPECT_EQ(framework::bundle_type::from_name(""), BundleType::unknown);
}

TEST(BundleType, UnmarkedBuildIsUnknown) {
  EXPECT_EQ(framework::bundle_type::current(), BundleType::unknown);
}

// Checks each mark from two sides: the running program reports it, and read_file_mark finds it in
// the file without running it.
TEST(BundleType, MarkingACopyChangesWhatItReports) {
  test_support::TempDir dir;
  fs::path src = test_support::binary_dir() / "print_bundle_type";
  ASSERT_TRUE(fs::exists(src));
  fs::path exe = dir.path() / "print_bundle_type";
  fs::copy_file(src, exe);
  EXPECT_EQ(run_and_read(exe), "unknown");
  auto before = framework::bundle_type::read_file_mark(exe);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, BundleType::unknown);
  // The same copy is marked again each round, so every mark must fully replace the one before.
  // "appimage" has eight letters and "unknown" seven: without clearing the rest, the last round
  // would read "unknowne".
  for (auto t : {BundleType::deb, BundleType::rpm, BundleType::appimage, BundleType::unknown}) {
    auto name = std::string(framework::bundle_type::name(t));
    SCOPED_TRACE(name);
    ASSERT_TRUE(framework::bundle_type::mark_file(exe, t).ok());
    EXPECT_EQ(run_and_read(exe), name);
    auto read = framework::bundle_type::read_file_mark(exe);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, t);
  }
  // A mark is overwritten in place. A changed length would shift the contents of the executable
  // behind it.
  EXPECT_EQ(fs::file_size(exe), fs::file_size(src));
}

TEST(BundleType, PackagingToolMarksAnExecutable) {
  test_support::TempDir dir;
  fs::path exe = dir.path() / "print_bundle_type";
  fs::copy_file(test_support::binary_dir() / "print_bundle_type", exe);
  auto tool = (test_support::binary_dir() / "mark_bundle").string();
  EXPECT_EQ(std::system((tool + " " + exe.string() + " rpm").c_str()), 0);
  EXPECT_EQ(run_and_read(exe), "rpm");
  // An unknown kind changes nothing.
  EXPECT_NE(std::system((tool + " " + exe.string() + " snap 2>/dev/null").c_str()), 0);
  // Still the kind from the successful run, so the refused one left the file's mark alone.
  EXPECT_EQ(run_and_read(exe), "rpm");
}

TEST(BundleType, FilesWithoutOneMarkAreRefused) {
  test_support::TempDir dir;
  auto none = dir.path() / "none";
  test_support::write_file(none, "no mark here");
  auto r = framework::bundle_type::mark_file(none, BundleType::deb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "mark " + none.string() + ": no bundle mark");
  // The refusal must come before any write: the file keeps its exact contents.
  EXPECT_EQ(test_support::read_file(none), "no mark here");

  // Builds a complete mark by hand: prefix, name, then zero bytes up to kMarkSize.
  std::string one(framework::bundle_type::kMarkPrefix);
  one += "unknown";
  one.resize(framework::bundle_type::kMarkSize, '\0');
  auto two = dir.path() / "two";
  // Two whole marks with other bytes between them. Nothing tells which one the program would read,
  // so marking must refuse instead of choosing.
  test_support::write_file(two, one + "gap" + one);
  auto r2 = framework::bundle_type::mark_file(two, BundleType::deb);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "mark " + two.string() + ": more than one bundle mark");

  auto missing = framework::bundle_type::mark_file(dir.path() / "absent", BundleType::deb);
  EXPECT_FALSE(missing.ok());
}

}  // namespace

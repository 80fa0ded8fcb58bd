/*
 * Checks the verification of an installed folder, and the hashing under it, against real files in
 * temporary folders. A small build is written and turned into a list of paths, digests, sizes and
 * times; a tamper step then alters the folder or that list, and the report must equal the one
 * expected. The same table of cases runs through the default call on a watched thread and again
 * with explicit thread counts, each case in a fresh folder because the steps change it. The other
 * tests cover larger trees, descriptors, odd paths, the text forms of a report and the hash
 * functions themselves.
 */
#include "commands/integrity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/sha256.hpp"
#include "support/temp_home.hpp"

namespace integrity {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; a failed comparison then prints the report as text.
void PrintTo(const IntegrityReport& r, std::ostream* os) {
  *os << debug_text(r);
}
void PrintTo(const InstalledFile& f, std::ostream* os) {
  *os << strict_json::dump(strict_json::to_json(f));
}
}  // namespace integrity

namespace {

namespace fs = std::filesystem;
using integrity::InstalledFile;
using integrity::IntegrityReport;
using test_support::TempDir;
using test_support::write_file;

// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// E is one. The count of 7 is 1 + 3 + 3 bytes; 64 zero bytes follow, 71 in all.
const std::string kElf = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(64, '\0');

// The files of a small installed build.
const std::vector<std::pair<std::string, std::string>> kBuild = {
    {"bin/run.sh", "#!/bin/sh\necho hi\n"},
    {"bin/tool", kElf},
    {"data/a.txt", "some data"},
    {"lib/libx.so", kElf + "lib"},
};

// Installs kBuild into `folder` and returns its snapshot with real digests and times.
std::vector<InstalledFile> install(const fs::path& folder) {
  // The digests come from the content in memory, not from the files, so the list does not depend
  // on reading them back.
  std::vector<integrity::SnapshotEntry> entries;
  for (const auto& [path, content] : kBuild) {
    write_file(folder / path, content);
    // A time in the past, so that any rewrite during the test changes it.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    // Has to come before the snapshot, which records the time found on disk.
    utimensat(AT_FDCWD, (folder / path).c_str(), times, 0);
    entries.push_back({path, sha256::hash_bytes(content), content.size()});
  }
  // The list keeps the order of kBuild, so files[0] is bin/run.sh; cases in the table below count
  // on that.
  return integrity::snapshot_installed(folder, entries);
}

// Rewrites a file keeping its old modification time.
void rewrite_keep_time(const fs::path& p, std::string_view content) {
  // Read before the write, which would replace the time to be kept.
  struct stat st;
  // ASSERT macros return from the function they stand in, so this helper must return void, and a
  // failure here does not by itself stop the caller.
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  write_file(p, content);
  // The whole timespec goes back, nanoseconds included.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Leaves a socket entry on disk: bind creates the file, and closing the descriptor does not remove
// it. The path must fit in sun_path with its final NUL, as snprintf cuts anything longer.
void make_socket(const fs::path& p) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
  close(fd);
}

// Runs the check on another thread; a check that blocks fails the test and ends
// the process instead of hanging the suite.
IntegrityReport verify_promptly(const fs::path& folder, const std::vector<InstalledFile>& files) {
  // The task is shared with a detached thread and holds its own copies of the folder and list, so
  // the thread never refers to this function's stack.
  auto task = std::make_shared<std::packaged_task<IntegrityReport()>>(
      [folder, files] { return integrity::verify_install(folder, files); });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "verify_install did not return within 20 s";
    // A blocked thread cannot be joined, so the process leaves at once, without running
    // destructors of static objects while that thread is still working.
    std::_Exit(1);
  }
  return result.get();
}

// All three lists have the same type, so the compiler cannot catch a swap: the order is changed,
// missing, unexpected.
IntegrityReport report(std::vector<std::string> changed, std::vector<std::string> missing,
                       std::vector<std::string> unexpected) {
  return IntegrityReport{std::move(changed), std::move(missing), std::move(unexpected)};
}

// One case: apply alters the freshly installed folder, its list, or both, and want is the exact
// report expected afterwards.
struct Tamper {
  const char* name;
  std::function<void(const fs::path&, std::vector<InstalledFile>&)> apply;
  IntegrityReport want;
};

// The content cases show how a file is judged. Another size means changed; the same size and time
// pass without a look at the content; the same size with another time is decided by the digest.
// "some data" and "SOME DATA" are both 9 bytes, so only time and digest can tell them apart. The
// lists in each expected report are in byte order.
const Tamper kTamper[] = {
    {"intact", [](auto&, auto&) {}, report({}, {}, {})},
    {"content changed, size differs",
     [](const fs::path& d, auto&) { write_file(d / "data/a.txt", "other data, longer"); },
     report({"data/a.txt"}, {}, {})},
    {"content changed, size and time kept (not caught here)",
     [](const fs::path& d, auto&) { rewrite_keep_time(d / "data/a.txt", "SOME DATA"); }, report({}, {}, {})},
    {"content changed, size kept, time new",
     [](const fs::path& d, auto&) { write_file(d / "data/a.txt", "SOME DATA"); },
     report({"data/a.txt"}, {}, {})},
    {"touched only",
     [](const fs::path& d, auto&) { utimensat(AT_FDCWD, (d / "bin/run.sh").c_str(), nullptr, 0); },
     report({}, {}, {})},
    {"time unknown forces hashing",
     [](const fs::path& d, std::vector<InstalledFile>& files) {
       // The same rewrite passes unnoticed above. A recorded time of 0 counts as unknown, so here
       // the digest is compared and the change shows.
       rewrite_keep_time(d / "data/a.txt", "SOME DATA");
       for (auto& f : files) f.mtime_secs = 0;
     },
     report({"data/a.txt"}, {}, {})},
    {"digest compared ignoring case",
     [](const fs::path& d, std::vector<InstalledFile>& files) {
       // Writing the same bytes gives the file a new time, which forces the digest comparison;
       // with the old time the upper-cased digest would never be looked at.
       write_file(d / "bin/run.sh", "#!/bin/sh\necho hi\n");
       for (auto& c : files[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
     },
     report({}, {}, {})},
    {"deleted", [](const fs::path& d, auto&) { fs::remove(d / "bin/tool"); }, report({}, {"bin/tool"}, {})},
    {"folder gone", [](const fs::path& d, auto&) { fs::remove_all(d / "bin"); },
     report({}, {"bin/run.sh", "bin/tool"}, {})},
    {"mode changed (modes are not compared)",
     [](const fs::path& d, auto&) { fs::permissions(d / "data/a.txt", fs::perms::owner_all); },
     report({}, {}, {})},
    {"replaced by a folder",
     [](const fs::path& d, auto&) {
       // Something still exists under the listed name, so the file is reported as changed, not
       // missing.
       fs::remove(d / "data/a.txt");
       fs::create_directory(d / "data/a.txt");
     },
     report({"data/a.txt"}, {}, {})},
    {"replaced by a FIFO",
     [](const fs::path& d, auto&) {
       // Opening a FIFO for reading normally waits for a writer, and none comes here.
       fs::remove(d / "data/a.txt");
       mkfifo((d / "data/a.txt").c_str(), 0644);
     },
     report({"data/a.txt"}, {}, {})},
    {"replaced by a link to /dev/zero",
     [](const fs::path& d, auto&) {
       // Reading this device never reaches an end, so the check has to settle the case by the kind
       // of file the link leads to.
       fs::remove(d / "lib/libx.so");
       fs::create_symlink("/dev/zero", d / "lib/libx.so");
     },
     report({"lib/libx.so"}, {}, {})},
    {"replaced by a link to an equal file",
     [](const fs::path& d, auto&) {
       // Lands beside the install folder, still inside the temporary one. The link is followed and
       // its target has the listed size and digest, so the file counts as intact.
       write_file(d / "../elsewhere.txt", "some data");
       fs::remove(d / "data/a.txt");
       fs::create_symlink(d / "../elsewhere.txt", d / "data/a.txt");
     },
     report({}, {}, {})},
    {"broken link",
     [](const fs::path& d, auto&) {
       // The link itself exists but its target does not, which counts as missing.
       fs::remove(d / "data/a.txt");
       fs::create_symlink("nowhere", d / "data/a.txt");
     },
     report({}, {"data/a.txt"}, {})},
    {"unexpected executables by extension and first bytes",
     [](const fs::path& d, auto&) {
       // Either an extension, in any case, or the first bytes make a file executable here. The
       // empty x.AppImage is reported by name alone, lib/libx.so.1 by content alone.
       write_file(d / "Tool.EXE", "x");
       write_file(d / "run.SH", "x");
       // A separate file on a case-sensitive file system, yet not reported, since its lower-cased
       // name matches the listed bin/run.sh.
       write_file(d / "bin/RUN.SH", "a listed name in other case");
       write_file(d / "x.AppImage", "");
       write_file(d / "notes.txt", "hello");
       write_file(d / "data.bin", "\x01\x02\x03\x04\x05");
       write_file(d / "lib/libx.so.1", kElf);
       // The literal ends at its NUL, so this file holds just the two bytes MZ and is not
       // reported; the next one is given its length and holds four.
       write_file(d / "short", "MZ\0");
       write_file(d / "dos", std::string("MZ\0\0", 4));
       write_file(d / "classfile", "\xca\xfe\xba\xbe....");
       write_file(d / "macho", "\xcf\xfa\xed\xfe");
       write_file(d / ".sh", "hidden, no extension");
       // A backslash is an ordinary character in a Linux file name; the report shows it as a
       // slash.
       write_file(d / "back\\slash.dll", "x");
     },
     report({}, {},
            {"Tool.EXE", "back/slash.dll", "classfile", "dos", "lib/libx.so.1", "macho", "run.SH",
             "x.AppImage"})},
    {"known names compared lower-cased",
     [](const fs::path&, std::vector<InstalledFile>& files) { files[0].path = "Bin/Run.sh"; },
     report({}, {"Bin/Run.sh"}, {})},
    {"sorted by bytes",
     [](const fs::path& d, auto&) {
       // In byte order B (0x42) comes before a (0x61), so B.sh is expected first.
       write_file(d / "a.sh", "");
       write_file(d / "B.sh", "");
       fs::remove(d / "data/a.txt");
       fs::remove(d / "bin/run.sh");
     },
     report({}, {"bin/run.sh", "data/a.txt"}, {"B.sh", "a.sh"})},
    {"empty expected list", [](const fs::path&, std::vector<InstalledFile>& files) { files.clear(); },
     report({}, {}, {"bin/run.sh", "bin/tool", "lib/libx.so"})},
    // What a tool can plant: nothing of it may block or loop, and only regular
    // files are looked into.
    {"hostile tree",
     [](const fs::path& d, auto&) {
       // Two entries are expected. ext/evil.sh is found because a link to an outside folder is
       // followed, and gone.sh because a dangling link can still be judged by its name. The FIFOs,
       // the socket and the device links are left out even with an executable extension.
       mkfifo((d / "fifo").c_str(), 0644);
       mkfifo((d / "fifo.sh").c_str(), 0644);
       fs::create_symlink("/dev/zero", d / "zero");
       fs::create_symlink("/dev/zero", d / "zero.so");
       fs::create_symlink(".", d / "loop");
       // Leads from bin back to the install folder, a cycle like loop; following either again and
       // again would repeat the listed executables under new paths.
       fs::create_symlink("..", d / "bin/up");
       fs::create_symlink("dangling", d / "gone.sh");
       make_socket(d / "sock.sh");
       fs::create_directories(d / "../outside");
       write_file(d / "../outside/evil.sh", "");
       fs::create_symlink(d / "../outside", d / "ext");
     },
     report({}, {}, {"ext/evil.sh", "gone.sh"})},
};

TEST(Integrity, TamperMatrix) {
  for (const auto& t : kTamper) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    fs::path folder = dir.path() / "tools/abc/1.0/install";
    auto files = install(folder);
    t.apply(folder, files);
    // A tighter bound than the 20 s limit in verify_promptly, which is there for a check that
    // never returns; this one catches a check that is merely slow.
    auto auto_start = std::chrono::steady_clock::now();
    EXPECT_EQ(verify_promptly(folder, files), t.want);
    EXPECT_LT(std::chrono::steady_clock::now() - auto_start, std::chrono::seconds(5));
  }
}

// The files to hash are spread over threads: the report does not depend on
// how many. Every case of the matrix, and a tree of a few hundred files (every
// time unknown, so every file is hashed) with changed, missing and unexpected
// files, give the same report on one thread as on many.
TEST(Integrity, SameReportOnOneThreadAndOnMany) {
  for (const auto& t : kTamper) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    fs::path folder = dir.path() / "tools/abc/1.0/install";
    auto files = install(folder);
    t.apply(folder, files);
    // Verifying leaves the folder as it is, so one tampered tree serves every count. With four
    // listed files, 7 and 64 threads are more than there are files to hash.
    for (unsigned threads : {1u, 2u, 7u, 64u}) {
      EXPECT_EQ(integrity::verify_install(folder, files, threads), t.want) << threads << " threads";
    }
  }

  TempDir dir;
  fs::path folder = dir.path() / "install";
  std::vector<InstalledFile> files;
  for (int i = 0; i < 300; ++i) {
    std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat";
    // Sizes grow with i, from 1000 to 30003 bytes before the number is added, so the threads get
    // uneven work.
    std::string content(static_cast<std::size_t>(1000 + 97 * i), static_cast<char>('a' + i % 26));
    content += std::to_string(i);
    write_file(folder / rel, content);
    files.push_back({rel, sha256::hash_bytes(content), content.size(), 0});
  }
  IntegrityReport want;
  for (int i : {5, 17, 18, 250, 299}) {
    write_file(folder / files[static_cast<std::size_t>(i)].path, "changed " + std::to_string(i));
    want.changed.push_back(files[static_cast<std::size_t>(i)].path);
  }
  for (int i : {3, 120}) {
    fs::remove(folder / files[static_cast<std::size_t>(i)].path);
    want.missing.push_back(files[static_cast<std::size_t>(i)].path);
  }
  write_file(folder / "d2/extra.sh", "#!/bin/sh\n");
  write_file(folder / "plugin", kElf);
  want.unexpected_executables = {"d2/extra.sh", "plugin"};
  // The report is in byte order, which is not the order of the indices: 5, 17, 18, 250, 299 become
  // d3/f17, d4/f18, d5/f250, d5/f299, d5/f5.
  std::sort(want.changed.begin(), want.changed.end());
  std::sort(want.missing.begin(), want.missing.end());
  EXPECT_EQ(integrity::verify_install(folder, files, 1), want);
  for (unsigned threads : {2u, 4u, 16u, 0u}) {
    EXPECT_EQ(integrity::verify_install(folder, files, threads), want) << threads << " threads";
  }
}

// The helpers of the check open and close files in descriptor tables of their
// own; the calling thread's table, which the rest of the process shares, keeps
// every descriptor it had.
TEST(Integrity, CallersDescriptorsStayOpen) {
  TempDir dir;
  std::vector<InstalledFile> files;
  for (int i = 0; i < 64; ++i) {
    std::string content(65536, static_cast<char>(i));
    write_file(dir.path() / std::to_string(i), content);
    files.push_back({std::to_string(i), sha256::hash_bytes(content), content.size(), 0});
  }
  // Opened before the check, so the pipe would suffer if a helper closed descriptors in the shared
  // table. The zero times above make sure that every file is really opened and hashed.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  for (unsigned threads : {4u, 0u})
    EXPECT_TRUE(integrity::verify_install(dir.path(), files, threads).intact());
  // A byte that goes in at one end and comes out at the other proves that both descriptors still
  // belong to this pipe.
  EXPECT_EQ(write(p[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  close(p[0]);
  close(p[1]);
}

TEST(Sha256, HashFilesInOrderWhateverTheThreads) {
  TempDir dir;
  std::vector<fs::path> paths;
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    // From an empty file up to 1,560,000 bytes, so small files finish long before large ones and
    // results stored in order of completion would be misplaced.
    std::string content(static_cast<std::size_t>(i) * 40000, static_cast<char>(i));
    paths.push_back(dir.path() / std::to_string(i));
    write_file(paths.back(), content);
    sizes.push_back(content.size());
    want.push_back(sha256::hash_bytes(content));
  }
  // The two failing paths take slots 40 and 41, after the 40 good files; each error stays in its
  // own slot and does not spoil the other results.
  paths.push_back(dir.path() / "none");
  sizes.push_back(0);
  mkfifo((dir.path() / "fifo").c_str(), 0644);
  paths.push_back(dir.path() / "fifo");
  sizes.push_back(0);
  for (unsigned threads : {1u, 3u, 0u}) {
    SCOPED_TRACE(threads);
    auto got = sha256::hash_files(paths, sizes, threads);
    ASSERT_EQ(got.size(), paths.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(*got[i], want[i]) << i;
    EXPECT_EQ(got[40].error(), "open " + paths[40].string() + ": No such file or directory");
    EXPECT_EQ(got[41].error(), "open " + paths[41].string() + ": not a regular file");
  }
  EXPECT_TRUE(sha256::hash_files({}, {}, 4).empty());
}

TEST(Integrity, MissingFolderReportsEveryFileMissing) {
  TempDir dir;
  // Listed as b, a but reported as a, b: the missing list is sorted too.
  std::vector<InstalledFile> files = {{"b", "00", 1, 5}, {"a", "00", 1, 5}};
  EXPECT_EQ(integrity::verify_install(dir.path() / "nope", files), report({}, {"a", "b"}, {}));
}

// A listed name with a NUL must not be cut short to name another file.
TEST(Integrity, NulInAListedPathNamesNothing) {
  TempDir dir;
  write_file(dir.path() / "a", "x");
  // The length is given because the literal would otherwise stop at the NUL. Cut short, the path
  // would name the file a, whose digest matches, and the entry would wrongly pass as intact.
  const std::string nul_path("a\0b", 3);
  std::vector<InstalledFile> files = {{"a", sha256::hash_bytes("x"), 1, 0},
                                      {nul_path, sha256::hash_bytes("x"), 1, 0}};
  EXPECT_EQ(integrity::verify_install(dir.path(), files), report({}, {nul_path}, {}));
  auto snap = integrity::snapshot_installed(dir.path(), {{nul_path, "x", 1}});
  EXPECT_EQ(snap[0].mtime_secs, 0);
}

TEST(Integrity, SnapshotKeepsOrderAndNormalises) {
  TempDir dir;
  write_file(dir.path() / "x/y", "1");
  // One nanosecond short of the next second: the snapshot must drop the fraction, not round it up
  // to 1234567891.
  struct timespec times[2] = {{1234567890, 999999999}, {1234567890, 999999999}};
  utimensat(AT_FDCWD, (dir.path() / "x/y").c_str(), times, 0);
  // The status is read at the path as given; only the stored path is normalised.
  auto snap = integrity::snapshot_installed(dir.path(),
                                            {{"x/y", "ABCdef", 99}, {"missing", "AA", 1}, {"x\\y", "b", 1}});
  ASSERT_EQ(snap.size(), 3u);
  // The size of 99 is taken from the entry although the file holds one byte; only the time comes
  // from disk, and the digest is lower-cased.
  EXPECT_EQ(snap[0], (InstalledFile{"x/y", "abcdef", 99, 1234567890}));
  EXPECT_EQ(snap[1], (InstalledFile{"missing", "aa", 1, 0}));
  // No file is named x\y on disk, so the time is 0, even though the stored path equals that of the
  // first entry.
  EXPECT_EQ(snap[2], (InstalledFile{"x/y", "b", 1, 0}));
}

TEST(Integrity, ReportForms) {
  // Covers a quote, a backslash and a newline. In the raw strings below, \n is a backslash and an
  // n, which is the escaped form expected in both outputs.
  auto r = report({"a\"b"}, {}, {"c\\d", "e\nf"});
  EXPECT_EQ(integrity::to_json_text(report({}, {}, {})),
            R"({"changed":[],"missing":[],"unexpected_executables":[]})");
  EXPECT_EQ(integrity::to_json_text(r),
            R"({"changed":["a\"b"],"missing":[],"unexpected_executables":["c\\d","e\nf"]})");
  EXPECT_EQ(
      integrity::debug_text(r),
      R"(IntegrityReport { changed: ["a\"b"], missing: [], unexpected_executables: ["c\\d", "e\nf"] })");
}

TEST(Integrity, MtimeSecs) {
  struct stat st {};
  st.st_mtim = {1700000000, 900000000};
  EXPECT_EQ(integrity::mtime_secs(st), 1700000000);
  // A time before 1970 becomes 0, the same value that stands for an unknown time and leads to
  // hashing.
  st.st_mtim = {-5, 0};
  EXPECT_EQ(integrity::mtime_secs(st), 0);
}

TEST(Sha256, HashReader) {
  TempDir dir;
  // Larger than the buffer, not a multiple of it.
  std::string big(3 * sha256::buffer_size + 17, '\0');
  // i * 31 alone repeats every 256 bytes, so blocks read twice or in the wrong order could look
  // alike; the second term shifts the pattern by one every 4096 bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 12));
  write_file(dir.path() / "big", big);
  write_file(dir.path() / "abc", "xxabc");

  int fd = open((dir.path() / "abc").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Skips the two x bytes, so the digest is that of abc, the same one the Hasher gives at the end.
  lseek(fd, 2, SEEK_SET);  // from the current position on
  EXPECT_EQ(*sha256::hash_reader(fd), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  close(fd);
  EXPECT_EQ(*sha256::hash_file(dir.path() / "big"), sha256::hash_bytes(big));
  EXPECT_EQ(sha256::hash_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A directory can be opened read-only but not read, so the error comes from the read step and
  // carries no path, unlike the open errors below.
  int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(sha256::hash_reader(dfd).error(), "read: Is a directory");
  close(dfd);
  EXPECT_EQ(sha256::hash_file(dir.path() / "none").error(),
            "open " + (dir.path() / "none").string() + ": No such file or directory");

  mkfifo((dir.path() / "fifo").c_str(), 0644);
  EXPECT_EQ(sha256::hash_file(dir.path() / "fifo").error(),
            "open " + (dir.path() / "fifo").string() + ": not a regular file");
  EXPECT_EQ(sha256::hash_file("/dev/zero").error(), "open /dev/zero: not a regular file");

  // Feeding a and then bc must give the digest of abc: how the input is split does not matter.
  sha256::Hasher h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

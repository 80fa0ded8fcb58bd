// The update installer with a real tanvo-launcher .deb built by dpkg-deb and
// signed by the minisign tool in both forms. Stand-ins on PATH only for what
// cannot run here or must not touch the machine: systemctl, systemd-run and
// dpkg-query (the installed version).
#include "service/update_installer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/codec.hpp"
#include "platform/spawn.hpp"
#include "service/dispatch.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using package_update::PackageKind;
using test_support::read_file;
using test_support::write_file;

namespace {

// Set up before the first test runs, because sign() takes its default key from here.
const fs::path keys = test_support::source_dir() / "tests" / "keys";

spawn::Output run(std::vector<std::string> argv) {
  spawn::Options o;
  o.argv = std::move(argv);
  o.search_path = true;
  auto r = spawn::run_capture(o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  EXPECT_TRUE(r->status.success()) << o.argv[0] << ": " << r->err;
  return *r;
}

// Writes the script and sets mode 0755. Calling it again for the same path replaces the script,
// which is how single tests swap the dpkg-query or systemd-run that SetUp installed.
void make_executable(const fs::path& p, const std::string& text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

class UpdateInstaller : public testing::Test {
 protected:
  void SetUp() override {
    stub_ = dir_.path() / "stub";
    tools_ = dir_.path() / "tools";
    fs::create_directories(stub_);
    fs::create_directories(tools_);
    // "is-active" says active only while $STATE/active exists.
    make_executable(stub_ / "systemctl", "#!/bin/sh\necho \"$*\" >> " + state("systemctl.log") +
                                             "\n[ \"$1\" = is-active ] && [ -e " + state("active") +
                                             " ] && exit 0\nexit 3\n");
    // Writes one argument per line, so the tests can see where each argument ends. The file is
    // replaced on each call and holds only the last one. It is written before run.fail is looked
    // at, so a failing call leaves its arguments too. The blanks around "unit exists" let a test
    // see that the error text is trimmed.
    make_executable(stub_ / "systemd-run", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " +
                                               state("systemd-run.args") + "\nif [ -e " + state("run.fail") +
                                               " ]; then echo ' unit exists ' >&2; exit 1; fi\n");
    // Prints the "installed" file, or fails with exit code 1 when there is none. The arguments are
    // logged with printf '%s\n' because echo in some shells would turn the backslash and n inside
    // --showformat into a line break.
    make_executable(
        stub_ / "dpkg-query",
        "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + state("dpkg-query.args") + "\nif [ -e " + state("installed") +
            " ]; then cat " + state("installed") +
            "; else echo 'dpkg-query: no packages found matching tanvo-launcher' >&2; exit 1; fi\n");
    installed("1.2.3-1");
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    // TearDown puts this value back, since the environment belongs to the whole process and would
    // carry over into the next test.
    old_path_ = getenv("PATH");
    setenv("PATH", (stub_.string() + ":" + old_path_).c_str(), 1);

    config_.update_dir = dir_.path() / "var" / "update";
    config_.update_pubkey = read_file(keys / "update-minisign.pub.b64");
    // Package tools are looked for in this folder alone, and it starts out empty. So the choice
    // between apt-get and dpkg depends on what a test puts here and not on the machine.
    config_.program_dirs = {tools_};
    // 1.2.4-1 is newer than the installed 1.2.3-1 set above, so without further changes this
    // package is one the installer accepts.
    deb_ = build_deb("tanvo-launcher", "1.2.4-1");
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  std::string state(const std::string& name) const { return (dir_.path() / name).string(); }
  // The database's answer: "install ok installed {version}", or `line` as given.
  void installed(const std::string& version, bool whole_line = false) {
    // installed("1.2") writes "install ok installed 1.2" and a line break. With whole_line the
    // text is written untouched, so the caller supplies the status words and the line break
    // itself.
    write_file(state("installed"), whole_line ? version : "install ok installed " + version + "\n");
  }

  // Name and version are part of both the folder and the file name, so several packages can exist
  // side by side in one test. The unpacked folder stays after the build; a later test copies it to
  // make a variant of the package.
  fs::path build_deb(const std::string& name, const std::string& version) {
    fs::path root = dir_.path() / ("pkg-" + name + "-" + version);
    write_file(root / "DEBIAN" / "control", "Package: " + name + "\nVersion: " + version +
                                                "\nArchitecture: amd64\nMaintainer: Tanvo <dev@tanvo.test>\n"
                                                "Description: Tanvo Launcher\n");
    write_file(root / "usr" / "lib" / "tanvo-launcher" / "marker", "launcher " + version + "\n");
    fs::path deb = dir_.path() / (name + "_" + version + ".deb");
    run({"dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()});
    return deb;
  }

  // Base64 of the signature file the minisign tool writes for `file`.
  std::string sign(const fs::path& file, bool legacy, const fs::path& key = keys / "update-minisign.key") {
    // The two forms get different file names. Signing the same file again in the same form, even
    // with another key, overwrites the signature file, but the text returned earlier is a copy and
    // stays valid.
    fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> argv = {"minisign", "-S",          "-s", key.string(),
                                     "-m",       file.string(), "-x", sig.string()};
    // With -l the tool writes the legacy form; without it, the tests expect the prehashed one.
    if (legacy) argv.push_back("-l");
    run(argv);
    return codec::base64_encode(read_file(sig));
  }

  // Calls the installer directly, without a socket, so the caller's uid is whatever the test says.
  // The default 0 matches the owner of the files the test writes as root. No connection is passed,
  // so a request made this way cannot end by the caller hanging up.
  package_update::UpdateResponse request(const fs::path& path, const std::string& signature,
                                         PackageKind kind = PackageKind::deb, std::uint32_t uid = 0) {
    return update_installer::handle_update_request(config_, {path.string(), signature, kind}, {uid, 99});
  }

  // The copy of the last request: in a folder of its own inside the update folder.
  std::string copy_path(const std::string& kind = "deb") const {
    // The request folder's name is not known beforehand, so it is found by the copy inside it.
    // Exactly one is expected: a second would mean that an earlier request's copy was left. With
    // none the result is an empty string, so there is no access past the end of the vector.
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(config_.update_dir))
      if (fs::exists(e.path() / ("tanvo-launcher-update." + kind))) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : (found[0] / ("tanvo-launcher-update." + kind)).string();
  }

  test_support::TempDir dir_;
  fs::path stub_, tools_, deb_;
  std::string old_path_;
  service_config::Config config_;
};

// Turns either kind of answer into one string, so that a single comparison checks both kind and
// content and a failure shows the real answer. A started update reads "started 1.2.4-1".
std::string message_of(const package_update::UpdateResponse& r) {
  if (auto* e = std::get_if<package_update::Error>(&r)) return e->message;
  return "started " + std::get<package_update::Started>(r).version;
}

}  // namespace

TEST_F(UpdateInstaller, AcceptsASignedPackageInBothForms) {
  write_file(tools_ / "apt-get", "");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // What an earlier request left is replaced.
    write_file(config_.update_dir / "old-copy", "old");
    auto answer = request(deb_, sign(deb_, legacy));
    ASSERT_EQ(message_of(answer), "started 1.2.4-1");
    // The last argument is the service's own copy and not the path the caller sent. What gets
    // installed is therefore the copy, whatever the caller does with its own file after the
    // answer.
    EXPECT_EQ(read_file(state("systemd-run.args")),
              "--unit=tanvo-launcher-update\n--collect\n--quiet\n--setenv=DEBIAN_FRONTEND=noninteractive\n"
              "--setenv=NEEDRESTART_MODE=l\n--\napt-get\ninstall\n-y\n-o\nDPkg::Lock::Timeout=300\n" +
                  copy_path() + "\n");
    // The query names tanvo-launcher and asks for the status along with the version. The status is
    // needed because a removed package whose configuration was kept still has a version in the
    // database.
    EXPECT_EQ(read_file(state("dpkg-query.args")),
              "--showformat=${Status} ${Version}\\n --show tanvo-launcher\n");
    // Only root may get at the copy: the file is 0600 and both folders above it are 0700. The mask
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so these must be off
    // as well.
    struct stat st {};
    ASSERT_EQ(stat(copy_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(config_.update_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(fs::path(copy_path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(copy_path()), read_file(deb_));
    EXPECT_FALSE(fs::exists(config_.update_dir / "old-copy"));
  }
  // The log is appended to, so it covers both rounds: each request asked once whether the unit is
  // active and gave systemctl no other command.
  EXPECT_EQ(
      read_file(state("systemctl.log")),
      "is-active --quiet tanvo-launcher-update.service\nis-active --quiet tanvo-launcher-update.service\n");
}

TEST_F(UpdateInstaller, WithoutAptGetDpkgInstalls) {
  // tools_ is still empty here, so dpkg is the fallback even on a machine that has apt-get.
  auto answer = request(deb_, sign(deb_, false));
  ASSERT_EQ(message_of(answer), "started 1.2.4-1");
  EXPECT_TRUE(read_file(state("systemd-run.args")).ends_with("--\ndpkg\n-i\n" + copy_path() + "\n"));
}

TEST_F(UpdateInstaller, Refusals) {
  // A correct signature for deb_. Rows about the file itself use it, so their refusal cannot be
  // put down to a malformed signature.
  const std::string good_sig = sign(deb_, false);

  fs::path link = dir_.path() / "link.deb";
  // The target would be accepted under its own name with the same signature; being a link is the
  // only difference.
  fs::create_symlink(deb_, link);
  fs::path foreign = dir_.path() / "foreign.deb";
  fs::copy_file(deb_, foreign);
  // Same bytes as deb_ and readable by everyone. Only the owner, 65534 against the caller's 0, is
  // left as a reason for the refusal.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  fs::path empty = dir_.path() / "empty.deb";
  write_file(empty, "");
  fs::path huge = dir_.path() / "huge.deb";
  write_file(huge, "");
  // One byte over the limit: 268435456 + 1 = 268435457, the number the expected message shows.
  fs::resize_file(huge, update_installer::max_size + 1);  // sparse
  fs::path legacy_big = dir_.path() / "legacy-big.deb";
  write_file(legacy_big, "");
  // 33554432 + 1 bytes is far below the general limit, so only the rule for legacy signatures can
  // refuse this file.
  fs::resize_file(legacy_big, update_installer::max_legacy_size + 1);
  fs::path flipped = dir_.path() / "flipped.deb";
  {
    std::string bytes = read_file(deb_);
    // Flips one bit and keeps the size, so no check before the signature can notice the change.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(flipped, bytes);
  }
  fs::path fifo = dir_.path() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does. An
  // installer that opened it that way would hang; the time check in the loop below is there to
  // notice.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The terminal device exists only while this descriptor is open, so it is closed after the last
  // row. O_NOCTTY keeps it from becoming the test's controlling terminal. ptsname returns a shared
  // buffer, which is copied into a path at once.
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(grantpt(pty), 0);
  ASSERT_EQ(unlockpt(pty), 0);
  fs::path terminal = ptsname(pty);

  // Another key, made by the tool.
  run({"minisign", "-G", "-W", "-p", state("other.pub"), "-s", state("other.key")});
  // Signs the right file with the wrong key. It overwrites the signature file of good_sig, whose
  // text was already read.
  const std::string other_sig = sign(deb_, false, state("other.key"));

  // Each of these packages gets a valid signature in its row, so the request passes the signature
  // check and is judged by name and version.
  fs::path other_pkg = build_deb("tanvo-other", "1.2.4-1");
  fs::path same = build_deb("tanvo-launcher", "1.2.3-1");
  fs::path revision = build_deb("tanvo-launcher", "1.2.3-2");
  fs::path epoch = build_deb("tanvo-launcher", "1:1.2.5");

  // The rows fill the members in this order, so moving a member changes what they mean.
  // disk_untouched defaults to true; rows that get as far as the package's metadata set it to
  // false, and to do so they must also write out an empty `before`.
  struct Case {
    std::string name;
    fs::path path;
    std::string signature;
    PackageKind kind = PackageKind::deb;
    std::string message;
    std::function<void()> before = [] {};
    bool disk_untouched = true;  // refused before the update folder is replaced
  };
  // Rows also fix the order of checks. "already running" names a missing file, yet the answer is
  // about the running update, so that question comes first. An oversized file with a signature for
  // other bytes is refused for its size, so size comes before signature. The NUL row gives the
  // string length 3 because a plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"link", link, good_sig, PackageKind::deb, "update is not a regular file owned by the caller"},
      {"missing", dir_.path() / "none.deb", good_sig, PackageKind::deb,
       "update is not a regular file owned by the caller"},
      {"other user's file", foreign, good_sig, PackageKind::deb,
       "update is not a regular file owned by the caller"},
      {"empty", empty, good_sig, PackageKind::deb, "update file has an implausible size (0 bytes)"},
      {"over 256 MiB", huge, good_sig, PackageKind::deb,
       "update file has an implausible size (268435457 bytes)"},
      // The legacy form would need the whole file in the service's memory.
      {"legacy signature over 32 MiB", legacy_big, sign(deb_, true), PackageKind::deb,
       "update file of 33554433 bytes needs a prehashed signature (a legacy one covers at most 33554432 "
       "bytes)"},
      // Cut at the NUL the path would name the signed package beside it.
      {"NUL in the path", fs::path(deb_.string() + std::string("\0.x", 3)), good_sig, PackageKind::deb,
       "update file: path contains a NUL byte"},
      {"folder", dir_.path(), good_sig, PackageKind::deb, "update is not a regular file owned by the caller"},
      {"fifo", fifo, good_sig, PackageKind::deb, "update is not a regular file owned by the caller"},
      {"terminal", terminal, good_sig, PackageKind::deb, "update is not a regular file owned by the caller"},
      {"another key", deb_, other_sig, PackageKind::deb, "signature does not match"},
      {"flipped byte", flipped, good_sig, PackageKind::deb, "signature does not match"},
      {"signature not base64", deb_, "not base64!", PackageKind::deb,
       "signature: Invalid symbol 32, offset 3."},
      {"signature not UTF-8", deb_, codec::base64_encode("\xff\xfe"), PackageKind::deb,
       "signature: not UTF-8"},
      {"signature not minisign", deb_, codec::base64_encode("hello"), PackageKind::deb,
       "signature: signature file must have 4 lines, not 1"},
      {"already running", dir_.path() / "none.deb", good_sig, PackageKind::deb,
       "an update is already running", [this] { write_file(state("active"), ""); }},
      {"same version", same, sign(same, true), PackageKind::deb,
       "1.2.3-1 is not newer than the installed 1.2.3-1", [] {}, false},
      {"only the revision is newer", revision, sign(revision, false), PackageKind::deb,
       "1.2.3-2 is not newer than the installed 1.2.3-1", [] {}, false},
      {"epoch", epoch, sign(epoch, false), PackageKind::deb, "unreadable package version 1:1.2.5", [] {},
       false},
      {"another package", other_pkg, sign(other_pkg, false), PackageKind::deb,
       "package tanvo-other is not tanvo-launcher", [] {}, false},
      {"not installed", deb_, good_sig, PackageKind::deb, "tanvo-launcher is not installed as a package",
       [this] { fs::remove(state("installed")); }, false},
      {"installed version empty", deb_, good_sig, PackageKind::deb,
       "tanvo-launcher is not installed as a package", [this] { installed(" \n", true); }, false},
      {"removed, its configuration kept", deb_, good_sig, PackageKind::deb,
       "tanvo-launcher is not installed as a package",
       [this] { installed("deinstall ok config-files 1.2.3-1\n", true); }, false},
      {"installed version unreadable", deb_, good_sig, PackageKind::deb, "unreadable installed version 1.2",
       [this] { installed("1.2"); }, false},
      {"systemd-run fails", deb_, good_sig, PackageKind::deb, "systemd-run: unit exists",
       [this] { write_file(state("run.fail"), ""); }, false},
  };
  // Each row starts from the same state: 1.2.3-1 installed, nothing running, no recorded start,
  // and an update folder holding only "earlier". `before` runs last, since a reset after it would
  // undo what the row sets up.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed("1.2.3-1");
    fs::remove(state("active"));
    fs::remove(state("run.fail"));
    fs::remove(state("systemd-run.args"));
    fs::remove_all(config_.update_dir);
    write_file(config_.update_dir / "earlier", "x");
    c.before();
    // The limit is generous for a plain refusal but short enough to catch a request stuck on
    // opening the FIFO or the terminal.
    auto start = std::chrono::steady_clock::now();
    auto answer = request(c.path, c.signature, c.kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(message_of(answer), c.message);
    // Replacing the update folder removes "earlier", so the marker tells whether the refusal came
    // before or after that step.
    EXPECT_EQ(fs::exists(config_.update_dir / "earlier"), c.disk_untouched);
    EXPECT_FALSE(fs::exists(state("systemd-run.args")) && c.message != "systemd-run: unit exists");
  }
  close(pty);
}

TEST_F(UpdateInstaller, WrongKindFailsInTheMetadataToolAfterTheCopy) {
  // The bytes are a .deb with a valid signature, so only the requested kind is wrong. The
  // signature passes, the copy is named .rpm, and rpm is the first to object. The copy is still
  // there afterwards.
  auto answer = request(deb_, sign(deb_, false), PackageKind::rpm);
  std::string message = message_of(answer);
  EXPECT_TRUE(message.starts_with("rpm: ")) << message;
  EXPECT_EQ(read_file(copy_path("rpm")), read_file(deb_));
}

TEST_F(UpdateInstaller, ExactlyTheLargestSizeIsJudgedBySignature) {
  fs::path big = dir_.path() / "big.deb";
  write_file(big, "");
  // Exactly 268435456 bytes, the largest size accepted. The signature belongs to deb_, so a
  // mismatch as the answer proves that the size check let the file through.
  fs::resize_file(big, update_installer::max_size);
  EXPECT_EQ(message_of(request(big, sign(deb_, false))), "signature does not match");
}

// A caller that gives up before the installer would start: it closes its
// connection while the package tool's query runs, or its time limit passes
// while the query hangs. No installer is started either way.
TEST_F(UpdateInstaller, NoInstallerStartsForACallerThatGaveUp) {
  const std::string sig = sign(deb_, false);
  fs::path release = dir_.path() / "release";
  ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
  make_executable(stub_ / "dpkg-query", "#!/bin/sh\n: > " + state("query.started") + "\nread x < " +
                                            release.string() + "\ncat " + state("installed") + "\n");
  // sv[0] goes to the installer as the caller's connection and sv[1] plays the caller.
  // SOCK_CLOEXEC matters: a spawned query that inherited sv[1] would keep it open, and closing it
  // here would not count as hanging up.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  package_update::UpdateResponse answer;
  // The call blocks until the query is released, so it needs a thread of its own. `answer` is
  // written there and may be read only after join().
  std::thread asking([&] {
    answer = update_installer::handle_update_request(config_, {deb_.string(), sig, PackageKind::deb},
                                                     {0, 99, sv[0], std::chrono::steady_clock::now()});
  });
  // Waits for the query to begin, at most 2000 × 5 ms = 10 s of sleeping.
  for (int i = 0; i < 2000 && !fs::exists(state("query.started")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fs::exists(state("query.started"))) << "the request never reached the query";
  // The hang-up must come before the release. The other way round, the query could finish and the
  // installer start while the caller is still connected.
  close(sv[1]);  // the caller hangs up
  write_file(release, "go\n");
  asking.join();
  close(sv[0]);
  EXPECT_EQ(message_of(answer), "the caller stopped waiting; nothing was installed");
  EXPECT_FALSE(fs::exists(state("systemd-run.args")));

  // The query hangs; the request's time limit ends it.
  make_executable(stub_ / "dpkg-query", "#!/bin/sh\nexec sleep 30\n");
  // With one second allowed, the answer has to come long before the 30 s sleep ends, and its text
  // repeats the configured limit. The script uses exec, so the sleep takes the shell's place and
  // no second process is left when the query is ended.
  config_.update_deadline = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of(request(deb_, sig)), "the update took longer than 1 s; nothing was installed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(state("systemd-run.args")));
}

TEST_F(UpdateInstaller, OverTheSocketWithTheCallersCredentials) {
  // The dispatcher decodes the line and passes the peer's uid on.
  std::string line = package_update::encode(package_update::UpdateRequest{
      package_update::InstallUpdate{deb_.string(), sign(deb_, false), PackageKind::deb}});
  // The dispatcher needs a handler for guard requests too. An update line must not reach it; if it
  // did, the answer would be "unused" and the comparisons below would fail.
  auto guard = [](const netguard::GuardRequest&, const server::Peer&) {
    return netguard::GuardResponse{netguard::Error{"unused"}};
  };
  // Both calls send the same line. The file belongs to uid 0, so the peer's uid alone turns a
  // refusal into a start: the line has no say in who is asking.
  EXPECT_EQ(dispatch::answer_line(line, {65534, 99}, config_, std::nullopt, guard),
            "{\"status\":\"error\",\"message\":\"update is not a regular file owned by the caller\"}");
  // The message about cgroup v2 is passed as a fault of the system, and the update is started all
  // the same: updates do not depend on it.
  EXPECT_EQ(dispatch::answer_line(line, {0, 99}, config_,
                                  std::string("cgroup v2 is not available on this system"), guard),
            "{\"status\":\"started\",\"version\":\"1.2.4-1\"}");
}

TEST(UpdateInstallerRules, SizeAndFileChecks) {
  // Both ends are included: 1 and 268435456 pass, 0 and 268435457 do not.
  EXPECT_EQ(update_installer::check_update_size(0).error(), "update file has an implausible size (0 bytes)");
  EXPECT_TRUE(update_installer::check_update_size(1).ok());
  EXPECT_TRUE(update_installer::check_update_size(268435456).ok());
  EXPECT_EQ(update_installer::check_update_size(268435457).error(),
            "update file has an implausible size (268435457 bytes)");
  EXPECT_EQ(update_installer::check_update_file(false, 5, 0, 6).error(),
            "update is not a regular file owned by the caller");
  // Here the first argument is true, so the owner decides: 5 against the caller's 6 is refused,
  // while 6 against 6 passes below.
  EXPECT_EQ(update_installer::check_update_file(true, 5, 10, 6).error(),
            "update is not a regular file owned by the caller");
  EXPECT_TRUE(update_installer::check_update_file(true, 6, 10, 6).ok());
}

TEST(UpdateInstallerRules, PackageIdentity) {
  struct Case {
    std::string name, version;
    std::optional<std::string> installed;
    std::string error;  // empty: accepted
  };
  // Parts are compared as numbers, so 1.10.0 is above 1.9.9. What follows the hyphen does not
  // count: 1.2.3-2 is no newer than 1.2.3-1. A version with an epoch is refused as unreadable, not
  // compared. The name must match whole and in case, so the -beta package fails despite its 9.9.9.
  const Case cases[] = {
      {"tanvo-launcher", "1.10.0", "1.9.9", ""},
      {"tanvo-launcher", "1.2.4-1", "1.2.3-1", ""},
      {"tanvo-launcher", "2.0.0", "1.99.99", ""},
      {"tanvo-launcher", "1.2.3-2", "1.2.3-1", "1.2.3-2 is not newer than the installed 1.2.3-1"},
      {"tanvo-launcher", "1.2.2", "1.2.3", "1.2.2 is not newer than the installed 1.2.3"},
      {"tanvo-launcher", "1:1.2.5-1", "1.2.3", "unreadable package version 1:1.2.5-1"},
      {"tanvo-launcher", "1.2.5", std::nullopt, "tanvo-launcher is not installed as a package"},
      {"tanvo-launcher", "1.2.5", "x", "unreadable installed version x"},
      {"Tanvo-launcher", "1.2.5", "1.2.3", "package Tanvo-launcher is not tanvo-launcher"},
      {"tanvo-launcher-beta", "9.9.9", "1.2.3", "package tanvo-launcher-beta is not tanvo-launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version);
    auto r = update_installer::check_package_identity(c.name, c.version, c.installed);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      // Stops the test here if the package was accepted, because the next line needs an error to
      // read.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The formats end in a backslash and an n, which the package tools themselves turn into a line
// break. Name and version thus arrive as one line for parse_package_metadata.
TEST(UpdateInstallerRules, MetadataCommandAndOutput) {
  EXPECT_EQ(
      update_installer::package_metadata_command(PackageKind::deb, "/u/x.deb"),
      (std::vector<std::string>{"dpkg-deb", "--showformat=${Package} ${Version}\\n", "--show", "/u/x.deb"}));
  EXPECT_EQ(update_installer::package_metadata_command(PackageKind::rpm, "/u/x.rpm"),
            (std::vector<std::string>{"rpm", "-qp", "--queryformat", "%{NAME} %{VERSION}\\n", "/u/x.rpm"}));
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(update_installer::parse_package_metadata("tanvo-launcher 1.2.4-1\n"),
            P({"tanvo-launcher", "1.2.4-1"}));
  // Any run of blanks or tabs separates words, leading ones are skipped, and words after the
  // second are dropped. Fewer than two words give no result.
  EXPECT_EQ(update_installer::parse_package_metadata("  a\t\tb c d"), P({"a", "b"}));
  EXPECT_EQ(update_installer::parse_package_metadata("tanvo-launcher\n"), std::nullopt);
  EXPECT_EQ(update_installer::parse_package_metadata(""), std::nullopt);
}

TEST(UpdateInstallerRules, PackageToolChoice) {
  test_support::TempDir dir;
  // Checks the fixed part of the command, elements 0 to 6 ending in "--", and returns the rest
  // joined with blanks. Element 7 is the package tool itself. The folder is searched anew on each
  // call, so files added between calls take effect.
  auto tail = [&](PackageKind kind) {
    auto cmd = update_installer::start_installer(kind, "/f", {dir.path()});
    EXPECT_EQ(std::vector<std::string>(cmd.begin(), cmd.begin() + 7),
              (std::vector<std::string>{"systemd-run", "--unit=tanvo-launcher-update", "--collect", "--quiet",
                                        "--setenv=DEBIAN_FRONTEND=noninteractive",
                                        "--setenv=NEEDRESTART_MODE=l", "--"}));
    std::string out;
    for (size_t i = 7; i < cmd.size(); ++i) out += (i > 7 ? " " : "") + cmd[i];
    return out;
  };
  // The files pile up, which shows the order of preference. For rpm, plain rpm is the fallback,
  // zypper replaces it, and dnf wins although zypper is still there. For deb, apt-get comes before
  // dpkg.
  EXPECT_EQ(tail(PackageKind::deb), "dpkg -i /f");
  EXPECT_EQ(tail(PackageKind::rpm), "rpm -U /f");
  write_file(dir.path() / "zypper", "");
  EXPECT_EQ(tail(PackageKind::rpm), "zypper --non-interactive install --allow-unsigned-rpm /f");
  write_file(dir.path() / "dnf", "");
  EXPECT_EQ(tail(PackageKind::rpm), "dnf install -y /f");
  write_file(dir.path() / "apt-get", "");
  EXPECT_EQ(tail(PackageKind::deb), "apt-get install -y -o DPkg::Lock::Timeout=300 /f");
}

// Blanks around the text are dropped, but the closing = signs are required. "/w==" is valid base64
// for the single byte 0xff, which UTF-8 does not allow. In the key, "AAAA" decodes to three bytes,
// the length named in the message.
TEST(UpdateInstallerRules, SignatureTextDecoding) {
  EXPECT_EQ(*update_installer::decode_signature_text("  aGVsbG8=\n"), "hello");
  EXPECT_EQ(update_installer::decode_signature_text("aGVsbG8").error(), "signature: Invalid padding");
  EXPECT_EQ(update_installer::decode_signature_text("/w==").error(), "signature: not UTF-8");
  // A broken built-in key is reported as such.
  EXPECT_EQ(
      update_installer::verify_update_signature("x", "", codec::base64_encode("untrusted comment: k\nAAAA\n"))
          .error(),
      "public key: key line has a wrong length (3 bytes)");
}

TEST_F(UpdateInstaller, EndToEndOverTheSocketAsAnUnprivilegedCaller) {
  // The real service in private mount and network namespaces, asked by a client
  // running as uid 65534 for a package file of its own, and for paths it has no
  // business naming: a root-only file, a missing one beside it, a FIFO with a
  // writer waiting for someone to open it, and a device node.
  write_file(tools_ / "unused", "");
  // One signature serves every path, so the requests differ only in the file they name. It fits
  // mine.deb too, which is a plain copy of deb_.
  const std::string sig = sign(deb_, true);
  // The line ends in the two characters backslash and n, not in a line break. It is passed to the
  // script in that form through the environment and handed to the client as one argument.
  auto line = [&](const std::string& p) {
    return package_update::encode(
               package_update::UpdateRequest{package_update::InstallUpdate{p, sig, PackageKind::deb}}) +
           "\\n";
  };
  fs::path script = dir_.path() / "scenario.sh";
  // Fresh tmpfs mounts hide the machine's /run, /var/lib and /usr/local, where the socket, the
  // update folder and the client go. The wait loop looks for both a listening socket and mode 666,
  // as either alone could let the first client in too early. "active" is created last, because
  // after it a request is answered as already running.
  write_file(script, R"SH(
set -eu
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mount -t tmpfs -o mode=0755 tmpfs /usr/local
install -D -m 0755 "$CLIENT" /usr/local/bin/netguard_raw_client
install -d -m 0755 -o 65534 -g 65534 /run/u
install -m 0644 -o 65534 -g 65534 "$DEB" /run/u/mine.deb
install -d -m 0700 /run/secret
echo secret > /run/secret/file
mkfifo -m 0600 /run/u/fifo
chown 65534:65534 /run/u/fifo
mknod -m 0600 /run/u/device c 1 3
chown 65534:65534 /run/u/device
# Opens the FIFO for writing: this returns only once someone opens it for reading.
( : > /run/u/fifo; touch "$STATE/fifo.opened" ) &
writer=$!
"$BIN" --service 2> "$STATE/service.err" &
pid=$!
trap 'kill $pid $writer 2>/dev/null || true' EXIT
# The file appears at bind; the unprivileged client needs the service listening and the socket's final mode.
listening() { awk '$4 == "00010000" && $NF == "/run/tanvo-netguard.sock" { f = 1 } END { exit !f }' /proc/net/unix; }
for i in $(seq 100); do listening && [ "$(stat -c %a /run/tanvo-netguard.sock)" = 666 ] && break; sleep 0.05; done
c() { setpriv --reuid 65534 --regid 65534 --clear-groups /usr/local/bin/netguard_raw_client /run/tanvo-netguard.sock text "$1" 2>/dev/null; }
c "$FOREIGN_LINE" > "$STATE/foreign.answer"
c "$SECRET_LINE" > "$STATE/secret.answer"
c "$SECRET_MISSING_LINE" > "$STATE/secret-missing.answer"
c "$FIFO_LINE" > "$STATE/fifo.answer"
c "$DEVICE_LINE" > "$STATE/device.answer"
sleep 0.3
if [ -e "$STATE/fifo.opened" ]; then echo opened; else echo waiting; fi > "$STATE/fifo.state"
c "$MINE_LINE" > "$STATE/mine.answer"
copy=$(echo /var/lib/tanvo-netguard/update/request-*/tanvo-launcher-update.deb)
stat -c '%a %u' /var/lib/tanvo-netguard/update "$(dirname "$copy")" "$copy" > "$STATE/modes"
cmp "$copy" /run/u/mine.deb && echo same > "$STATE/cmp"
echo "$copy" > "$STATE/copy"
touch "$STATE/active"
c "$MINE_LINE" > "$STATE/again.answer"
)SH");
  spawn::Options o;
  // The shell runs in a pid namespace of its own, so the service and the FIFO's writer end with
  // it; --kill-child covers the case where unshare itself is killed. Private propagation keeps the
  // mounts away from the rest of the machine.
  o.argv = {"unshare",       "-m",      "-n",      "-p",           "--fork", "--kill-child", "--mount-proc",
            "--propagation", "private", "/bin/sh", script.string()};
  o.search_path = true;
  o.env = std::vector<std::string>{
      "PATH=" + stub_.string() + ":/usr/bin:/bin:/usr/sbin:/sbin",
      "STATE=" + dir_.path().string(),
      "BIN=" + (test_support::binary_dir() / "tanvo-netguard").string(),
      "CLIENT=" + (test_support::binary_dir() / "netguard_raw_client").string(),
      "DEB=" + deb_.string(),
      "MINE_LINE=" + line("/run/u/mine.deb"),
      "FOREIGN_LINE=" + line(deb_.string()),
      "SECRET_LINE=" + line("/run/secret/file"),
      "SECRET_MISSING_LINE=" + line("/run/secret/none"),
      "FIFO_LINE=" + line("/run/u/fifo"),
      "DEVICE_LINE=" + line("/run/u/device"),
  };
  auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << r->err;
  // One refusal for all: an answer never tells what lies where the caller cannot look.
  const std::string refused =
      "{\"status\":\"error\",\"message\":\"update is not a regular file owned by the caller\"}\n";
  // foreign exists but belongs to root, secret lies in a folder closed to the caller, and
  // secret-missing does not exist. A different wording for any of them would let a caller find out
  // which files exist.
  for (const char* name : {"foreign", "secret", "secret-missing", "fifo", "device"}) {
    EXPECT_EQ(read_file(state(std::string(name) + ".answer")), refused) << name;
  }
  // Nobody opened the FIFO: its writer still waits.
  EXPECT_EQ(read_file(state("fifo.state")), "waiting\n");
  EXPECT_EQ(read_file(state("mine.answer")), "{\"status\":\"started\",\"version\":\"1.2.4-1\"}\n");
  // In the order of the stat call: the update folder, the request's own folder, the copy.
  EXPECT_EQ(read_file(state("modes")), "700 0\n700 0\n600 0\n");
  EXPECT_EQ(read_file(state("cmp")), "same\n");
  EXPECT_EQ(read_file(state("again.answer")),
            "{\"status\":\"error\",\"message\":\"an update is already running\"}\n");
  // The recorded path comes from echo and already ends in a line break, so none is added here.
  EXPECT_TRUE(
      read_file(state("systemd-run.args"))
          .ends_with("--\napt-get\ninstall\n-y\n-o\nDPkg::Lock::Timeout=300\n" + read_file(state("copy"))));
  EXPECT_EQ(read_file(state("service.err")), "");
}

// With real packages in a package database of the test's own (DPKG_ROOT;
// maintainer scripts without chroot): an update whose configuration failed is
// left half-configured, and the same version is taken again to repair it;
// nothing older is.
TEST_F(UpdateInstaller, AnUpdateWhoseConfigurationFailedCanBeOfferedAgain) {
  fs::path root = dir_.path() / "dpkg-root";
  // The folders and the empty status file below give dpkg a database with no packages in it.
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"})
    fs::create_directories(root / d);
  write_file(root / "var/lib/dpkg/status", "");
  // Returns whether dpkg succeeded instead of failing the test, since one of the two installs is
  // meant to fail. Only dpkg not running at all counts as an error here.
  auto dpkg_install = [&](const fs::path& deb) {
    spawn::Options o;
    o.argv = {"dpkg", "--root=" + root.string(), "--force-script-chrootless", "--install", deb.string()};
    o.search_path = true;
    auto r = spawn::run_capture(o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r->status.success();
  };
  const fs::path old_deb = build_deb("tanvo-launcher", "1.2.3-1");
  ASSERT_TRUE(dpkg_install(old_deb));
  fs::path failing = dir_.path() / "failing";
  // Starts from the unpacked 1.2.4-1 that SetUp built and adds a postinst that always fails. Files
  // unpack normally and only the configuration step goes wrong.
  fs::copy(dir_.path() / "pkg-tanvo-launcher-1.2.4-1", failing, fs::copy_options::recursive);
  write_file(failing / "DEBIAN" / "postinst", "#!/bin/sh\necho 'configuration failed' >&2\nexit 1\n");
  fs::permissions(failing / "DEBIAN" / "postinst", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec);
  fs::path failing_deb = dir_.path() / "failing.deb";
  run({"dpkg-deb", "--root-owner-group", "--build", failing.string(), failing_deb.string()});
  EXPECT_FALSE(dpkg_install(failing_deb));

  fs::remove(stub_ / "dpkg-query");  // the real one, on the test's database
  ::setenv("DPKG_ROOT", root.c_str(), 1);
  auto status = run({"dpkg-query", "--showformat=${Status} ${Version}", "--show", "tanvo-launcher"}).out;
  EXPECT_EQ(status, "install ok half-configured 1.2.4-1");
  std::string again = message_of(request(failing_deb, sign(failing_deb, false)));
  std::string older = message_of(request(old_deb, sign(old_deb, false)));
  ::unsetenv("DPKG_ROOT");
  EXPECT_EQ(again, "started 1.2.4-1");
  EXPECT_EQ(older, "1.2.3-1 is not newer than the installed 1.2.4-1");
}

// The real service in private mount, network and pid namespaces, asked by a
// client of uid 65534: a package tool that is slow to answer (a stand-in for
// dpkg-query that takes 0.2 s) keeps each request open for a while.
class UpdateInstallerService : public UpdateInstaller {
 protected:
  std::string line(const std::string& path, const std::string& sig) {
    return package_update::encode(
               package_update::UpdateRequest{package_update::InstallUpdate{path, sig, PackageKind::deb}}) +
           "\\n";
  }
  // Runs `body` after mounts, the client and the service are ready; fails the test on its own failure.
  void scenario(const std::string& body, std::vector<std::string> env) {
    fs::path script = dir_.path() / "scenario.sh";
    // /var/lib is a folder of the test's own, bound into place. `body` is appended to this text
    // and can use c, $pid and $STATE. Because of set -eu, a failing command or an unset variable
    // in it ends the script with an error.
    write_file(script, R"SH(
set -eu
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /usr/local
mkdir -p "$STATE/var-lib"
mount --bind "$STATE/var-lib" /var/lib
install -D -m 0755 "$CLIENT" /usr/local/bin/netguard_raw_client
install -d -m 0755 -o 65534 -g 65534 /run/u
"$BIN" --service 2> "$STATE/service.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
listening() { awk '$4 == "00010000" && $NF == "/run/tanvo-netguard.sock" { f = 1 } END { exit !f }' /proc/net/unix; }
for i in $(seq 100); do listening && [ "$(stat -c %a /run/tanvo-netguard.sock)" = 666 ] && break; sleep 0.05; done
c() { setpriv --reuid 65534 --regid 65534 --clear-groups /usr/local/bin/netguard_raw_client /run/tanvo-netguard.sock text "$1" 2>/dev/null; }
)SH" + body);
    spawn::Options o;
    o.argv = {"unshare",       "-m",      "-n",      "-p",           "--fork", "--kill-child", "--mount-proc",
              "--propagation", "private", "/bin/sh", script.string()};
    o.search_path = true;
    // The caller's list holds the variables its own body needs; those common to all scenarios are
    // added behind it.
    env.insert(env.end(),
               {"PATH=" + stub_.string() + ":/usr/bin:/bin:/usr/sbin:/sbin", "STATE=" + dir_.path().string(),
                "BIN=" + (test_support::binary_dir() / "tanvo-netguard").string(),
                "CLIENT=" + (test_support::binary_dir() / "netguard_raw_client").string()});
    o.env = std::move(env);
    auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->status.success()) << r->err;
    EXPECT_EQ(read_file(state("service.err")), "");
  }
};

// A newer and an older signed package, sent by one user 0, 10 and 20 ms
// apart: whatever the order, the package tool reads only a version that was
// checked and answered as started; the other request is refused.
TEST_F(UpdateInstallerService, TwoRequestsAFewMillisecondsApart) {
  fs::path older = build_deb("tanvo-launcher", "1.2.2-1");
  // At 0.2 s the query takes ten times the longest gap of 20 ms, so the second request arrives
  // while the first is still being checked.
  make_executable(stub_ / "dpkg-query", "#!/bin/sh\nsleep 0.2\necho 'install ok installed 1.2.3-1'\n");
  // The package tool reads the copy it was given, when it was given it.
  make_executable(stub_ / "systemd-run",
                  "#!/bin/sh\nfor f; do :; done\n: > \"$STATE/active\"\n"
                  "dpkg-deb --showformat='${Version}\\n' --show \"$f\" >> \"$STATE/tool-read\"\n");
  scenario(R"SH(
install -m 0644 -o 65534 -g 65534 "$NEW" /run/u/new.deb
install -m 0644 -o 65534 -g 65534 "$OLD" /run/u/old.deb
for gap in 0 0.01 0.02; do
  rm -f "$STATE/active"
  c "$NEW_LINE" > "$STATE/new.$gap" & a=$!
  sleep $gap
  c "$OLD_LINE" > "$STATE/old.$gap" & b=$!
  wait $a $b
done
)SH",
           {"NEW=" + deb_.string(), "OLD=" + older.string(),
            "NEW_LINE=" + line("/run/u/new.deb", sign(deb_, false)),
            "OLD_LINE=" + line("/run/u/old.deb", sign(older, false))});
  const std::string started = "{\"status\":\"started\",\"version\":\"1.2.4-1\"}\n";
  const std::string busy = "{\"status\":\"error\",\"message\":\"an update is already running\"}\n";
  const std::string not_newer =
      "{\"status\":\"error\",\"message\":\"1.2.2-1 is not newer than the installed 1.2.3-1\"}\n";
  int runs = 0;
  for (const char* gap : {"0", "0.01", "0.02"}) {
    SCOPED_TRACE(gap);
    std::string a = read_file(state(std::string("new.") + gap)),
                b = read_file(state(std::string("old.") + gap));
    // Which request comes first is not fixed, so each has two permitted answers. The older package
    // is never started: it meets either a running update or the version check.
    EXPECT_TRUE(a == started || a == busy) << a;
    EXPECT_TRUE(b == busy || b == not_newer) << b;
    runs += a == started;
  }
  // Only the checked version ever reached the package tool, once per started answer.
  std::string read = read_file(state("tool-read"));
  // Builds the expected log from the number of started answers. With two of them it is the line
  // "1.2.4-1" twice, so an extra run or another version would show.
  EXPECT_EQ(read, [&] {
    std::string s;
    for (int i = 0; i < runs; ++i) s += "1.2.4-1\n";
    return s;
  }()) << read;
}

// Eight requests side by side, each naming a file of 256 MiB: one at a time is
// streamed through a small buffer, the others are refused as busy, and the
// service's peak resident memory stays far below one file's size.
TEST_F(UpdateInstallerService, EightRequestsOf256MiBKeepTheServiceSmall) {
  // The file has exactly the largest size accepted, so it is read and checked in full, and a
  // signature for other bytes makes sure it fails. `wait` names the clients because a bare one
  // would also wait for the service, which does not end. The peak is read after all eight are
  // done.
  scenario(R"SH(
truncate -s 268435456 /run/u/big.deb
chown 65534:65534 /run/u/big.deb
clients=""
for i in 1 2 3 4 5 6 7 8; do c "$BIG_LINE" > "$STATE/big.$i" & clients="$clients $!"; done
wait $clients
awk '/^VmHWM:/ {print $2}' /proc/$pid/status > "$STATE/hwm"
ls -A /var/lib/tanvo-netguard/update > "$STATE/left"
)SH",
           {"BIG_LINE=" + line("/run/u/big.deb", sign(deb_, false))});
  const std::string busy = "{\"status\":\"error\",\"message\":\"an update is already running\"}\n";
  const std::string mismatch = "{\"status\":\"error\",\"message\":\"signature does not match\"}\n";
  int checked = 0;
  for (int i = 1; i <= 8; ++i) {
    std::string a = read_file(state("big." + std::to_string(i)));
    EXPECT_TRUE(a == busy || a == mismatch) << a;
    checked += a == mismatch;
  }
  // How many requests are checked depends on timing, since a new one can begin once another has
  // ended. At least one must be, or the memory figure would say nothing about reading such a file.
  EXPECT_GE(checked, 1);
  ASSERT_FALSE(read_file(state("hwm")).empty());
  // VmHWM is given in kB, so 256 * 1024 = 262144 kB is the size of one file. Holding a single file
  // whole would already go over the limit.
  EXPECT_LT(std::stol(read_file(state("hwm"))), 256 * 1024) << "kB at the peak";
  EXPECT_EQ(read_file(state("left")), "") << "the copy of bytes nobody signed does not stay";
}

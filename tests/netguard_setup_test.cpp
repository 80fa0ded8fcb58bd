// The privileged set-up with a stand-in pkexec that really runs the script as
// root, a stand-in helper that records how it was run, and a stand-in service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "netguard_linux_client.hpp"
#include "platform/sha256.hpp"
#include "support/fake_guard.hpp"
#include "support/temp_home.hpp"

namespace {

namespace client = netguard_linux_client;
namespace fs = std::filesystem;
using test_support::FakeGuard;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* pong = R"({"status":"pong","version":"linux-4","roots":[]})"
                             "\n";

// Records its user id, how it was called, and exits 0.
constexpr const char* recording_helper =
    "#!/bin/sh\n"
    "echo \"$(id -u) $0 $*\" > \"$(dirname \"$0\")/ran\"\n";

// Runs its arguments, checking they are "/bin/sh" "-c" SCRIPT, as pkexec would after consent.
constexpr const char* consenting_pkexec =
    "#!/bin/sh\n"
    "[ $# -eq 3 ] && [ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] || exit 99\n"
    "exec \"$@\"\n";

void write_executable(const fs::path& p, const std::string& body, fs::perms mode = fs::perms(0755)) {
  write_file(p, body);
  fs::permissions(p, mode);
}

// A folder whose every parent is root-owned and writable only by root, as
// /usr/lib is on an installed system; none exists under /tmp.
class RootOnlyDir {
 public:
  RootOnlyDir() {
    struct stat st {};
    if (geteuid() != 0 || stat("/run", &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return;
    std::string templ = "/run/tanvo-test-XXXXXX";
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~RootOnlyDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Rig {
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path app = dir.path() / "app";
  fs::path tmp = dir.path() / "tmp";
  fs::path installed = dir.path() / "inst" / "lib" / "tanvo" / "tanvo-netguard";
  client::SetUpPaths paths;
  std::string old_path;

  Rig() {
    fs::create_directories(bin);
    fs::create_directories(app);
    fs::create_directories(tmp);
    paths.helper = app / "tanvo-netguard";
    paths.installed_copy = installed;
    paths.temp_dir = tmp;
    paths.socket = (dir.path() / "guard.sock").string();
    old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    pkexec(consenting_pkexec);
    write_executable(paths.helper, recording_helper);
  }
  ~Rig() { setenv("PATH", old_path.c_str(), 1); }
  void pkexec(const std::string& body) { write_executable(bin / "pkexec", body); }
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path());
    return out;
  }
};

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "the stand-in pkexec runs the script as this user; root is needed"

TEST(ShQuote, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"/usr/lib/tanvo/tanvo-netguard", "'/usr/lib/tanvo/tanvo-netguard'"},
      {"/tmp/it's/x", "'/tmp/it'\\''s/x'"},
      {"''", "''\\'''\\'''"},
      {"a b$(rm -rf /)`x`\"\\\n", "'a b$(rm -rf /)`x`\"\\\n'"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::sh_quote(c.in), c.out);
}

TEST(SetUp, DirectFormRunsTheRootOwnedHelperInPlace) {
  REQUIRE_ROOT();
  RootOnlyDir root_dir;
  if (root_dir.path().empty()) GTEST_SKIP() << "no root-only folder available";
  Rig rig;
  fs::path helper = root_dir.path() / "lib" / "tanvo-netguard";
  fs::create_directories(helper.parent_path());
  fs::permissions(helper.parent_path(), fs::perms(0755));
  write_executable(helper, recording_helper);
  // Found through a link in a folder anyone may write: the script names the checked target.
  fs::remove(rig.paths.helper);
  fs::create_symlink(helper, rig.paths.helper);

  auto script = client::set_up_script(rig.paths);
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_EQ(script->text, "'" + helper.string() + "' --install-units");
  EXPECT_TRUE(script->staging.empty());

  FakeGuard guard(rig.paths.socket, FakeGuard::answer(pong));
  auto r = client::set_up_with(rig.paths);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(helper.parent_path() / "ran"), "0 " + helper.string() + " --install-units\n");
  EXPECT_FALSE(fs::exists(rig.installed));
  EXPECT_TRUE(rig.staging_folders().empty());
}

TEST(SetUp, CopyFormWhenTheHelperCouldBeSwapped) {
  REQUIRE_ROOT();
  RootOnlyDir root_dir;
  struct Case {
    const char* name;
    fs::perms mode;
    uid_t owner;
    bool in_root_only_dir;
    fs::perms dir_mode;
  } cases[] = {
      {"group-writable helper", fs::perms(0775), 0, true, fs::perms(0755)},
      {"other-writable helper", fs::perms(0757), 0, true, fs::perms(0755)},
      {"helper of another user", fs::perms(0755), 65534, true, fs::perms(0755)},
      {"helper without execute bit", fs::perms(0644), 0, true, fs::perms(0755)},
      {"group-writable folder", fs::perms(0755), 0, true, fs::perms(0775)},
      {"folder under /tmp", fs::perms(0755), 0, false, fs::perms(0755)},
  };
  for (const auto& c : cases) {
    if (c.in_root_only_dir && root_dir.path().empty()) continue;
    Rig rig;
    fs::path folder = c.in_root_only_dir ? root_dir.path() / c.name : rig.app;
    fs::create_directories(folder);
    fs::permissions(folder, c.dir_mode);
    fs::path helper = folder / "tanvo-netguard";
    write_executable(helper, std::string(recording_helper) + "# " + c.name + "\n", c.mode);
    ASSERT_EQ(chown(helper.c_str(), c.owner, 0), 0);
    rig.paths.helper = helper;

    auto script = client::set_up_script(rig.paths);
    ASSERT_TRUE(script.ok()) << c.name << ": " << script.error();
    auto staging = rig.staging_folders();
    ASSERT_EQ(staging.size(), 1u) << c.name;
    EXPECT_EQ(script->staging, staging[0]) << c.name;
    std::string digest = sha256::hash_bytes(read_file(helper));
    EXPECT_NE(script->text.find("dd if='" + (staging[0] / "tanvo-netguard").string() + "' "),
              std::string::npos)
        << script->text;
    EXPECT_NE(script->text.find("echo '" + digest + "  '"), std::string::npos) << script->text;
    EXPECT_EQ(script->text.find("install -D"), std::string::npos) << script->text;
    std::string name = staging[0].filename().string();
    EXPECT_TRUE(
        std::regex_match(name, std::regex("tanvo-netguard-" + std::to_string(getpid()) + "-[0-9]+-0")))
        << name;
    struct stat st {};
    ASSERT_EQ(stat(staging[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    EXPECT_EQ(read_file(staging[0] / "tanvo-netguard"), read_file(helper));
    EXPECT_EQ(fs::status(staging[0] / "tanvo-netguard").permissions(), c.mode) << c.name;
    fs::remove_all(script->staging);
    if (folder != rig.app) fs::remove_all(folder);
  }
}

TEST(SetUp, CopyFormInstallsAndRunsTheCheckedCopy) {
  REQUIRE_ROOT();
  // The staging folder's name stands quoted in the script, whatever it holds.
  for (std::string temp_name : {"tmp", "it's a $(touch x) `y`"}) {
    Rig rig;
    rig.paths.temp_dir = rig.dir.path() / temp_name;
    fs::create_directories(rig.paths.temp_dir);
    fs::permissions(rig.paths.helper, fs::perms(0775));
    FakeGuard guard(rig.paths.socket, FakeGuard::answer(pong));
    auto r = client::set_up_with(rig.paths);
    ASSERT_TRUE(r.ok()) << temp_name << ": " << r.error();
    struct stat st {};
    ASSERT_EQ(stat(rig.installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(rig.installed), read_file(rig.paths.helper));
    EXPECT_EQ(read_file(rig.installed.parent_path() / "ran"),
              "0 " + rig.installed.string() + " --install-units\n");
    EXPECT_FALSE(fs::exists(rig.app / "ran"));
    // Neither the staging folder nor root's own copy folder stays behind.
    EXPECT_TRUE(fs::is_empty(rig.paths.temp_dir)) << temp_name;
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(rig.installed.parent_path()))
      beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"ran", "tanvo-netguard"}));
    // The readiness wait pinged the service.
    EXPECT_EQ(guard.requests().front(), "{\"op\":\"ping\"}\n");
  }
}

TEST(SetUp, TamperedCopyIsRefusedByTheDigestCheck) {
  REQUIRE_ROOT();
  Rig rig;
  fs::permissions(rig.paths.helper, fs::perms(0775));
  // While the password prompt is up, someone rewrites the staged copy.
  rig.pkexec(std::string("#!/bin/sh\n") + "for f in " + rig.tmp.string() +
             "/tanvo-netguard-*/tanvo-netguard; do printf '#!/bin/sh\\ntouch " + rig.dir.path().string() +
             "/owned\\n' > \"$f\"; done\n" + "exec \"$@\"\n");
  FakeGuard guard(rig.paths.socket, FakeGuard::answer(pong));
  auto r = client::set_up_with(rig.paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "network guard setup failed (exit status 1)");
  EXPECT_FALSE(fs::exists(rig.installed));
  EXPECT_FALSE(fs::exists(rig.dir.path() / "owned"));
  EXPECT_FALSE(fs::exists(rig.installed.parent_path() / "ran"));
  EXPECT_TRUE(guard.requests().empty());
  EXPECT_TRUE(rig.staging_folders().empty());
}

// While the password prompt is open, the staged copy is replaced by a sparse
// file of 20 GiB. Root's copy stops one byte past the size that was hashed:
// its folder (a tmpfs of 1 MiB in a mount namespace of the stand-in pkexec)
// never fills, and the size check refuses it before the digest.
TEST(SetUp, OversizedStagedCopyIsCutAtItsSize) {
  REQUIRE_ROOT();
  Rig rig;
  fs::permissions(rig.paths.helper, fs::perms(0775));
  const fs::path folder = rig.installed.parent_path();
  fs::create_directories(folder);
  const fs::path err = rig.dir.path() / "script.err";
  rig.pkexec(
      "#!/bin/sh\nfor f in " + rig.tmp.string() +
      "/tanvo-netguard-*/tanvo-netguard; do rm -f \"$f\"; truncate -s 20G \"$f\"; done\n"
      "exec unshare -m --propagation private /bin/sh -c 'mount -t tmpfs -o size=1m tmpfs \"$0\" && exec "
      "\"$@\"' '" +
      folder.string() + "' \"$@\" 2> '" + err.string() + "'\n");
  FakeGuard guard(rig.paths.socket, FakeGuard::answer(pong));
  auto r = client::set_up_with(rig.paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "network guard setup failed (exit status 1)");
  const std::string said = read_file(err);
  EXPECT_EQ(said.find("No space left on device"), std::string::npos) << said;
  EXPECT_NE(said.find("tanvo-netguard: the staged copy is not " +
                      std::to_string(fs::file_size(rig.paths.helper)) + " bytes"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(rig.installed));
  EXPECT_TRUE(guard.requests().empty());
}

// While the password prompt is open, the user's own staging folder is theirs to
// change: they swap the staged copy for a link to (or other bytes of) a file
// only root may read. A stand-in sha256sum lets another user try to read every
// file under the install folder at the moment the digest is checked.
TEST(SetUp, SwappedStagedCopyInstallsNothingAndLeaksNothing) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    const char* swap;  // shell, with $f the staged copy and $s the secret file
  } cases[] = {
      {"symbolic link", "rm -f \"$f\"; ln -s \"$s\" \"$f\""},
      {"hard link", "rm -f \"$f\"; ln \"$s\" \"$f\""},
      {"named pipe", "rm -f \"$f\"; mkfifo \"$f\""},
  };
  for (const auto& c : cases) {
    Rig rig;
    fs::permissions(rig.dir.path(), fs::perms(0755));  // let the other user walk in
    fs::permissions(rig.paths.helper, fs::perms(0775));
    const std::string secret_text = "root-only-secret-" + std::to_string(getpid());
    fs::path secret = rig.dir.path() / "private" / "key";
    write_file(secret, secret_text);
    fs::permissions(secret.parent_path(), fs::perms(0700));
    fs::permissions(secret, fs::perms(0600));
    fs::path stolen = rig.dir.path() / "stolen";
    fs::path inst_root = rig.dir.path() / "inst";

    rig.pkexec("#!/bin/sh\ns='" + secret.string() + "'\nfor f in " + rig.tmp.string() +
               "/tanvo-netguard-*/tanvo-netguard; do " + c.swap + "; done\nexec \"$@\"\n");
    write_executable(rig.bin / "sha256sum",
                     "#!/bin/sh\nsetpriv --reuid=65534 --regid=65534 --clear-groups find '" +
                         inst_root.string() + "' -type f -exec cat {} + >> '" + stolen.string() +
                         "' 2>/dev/null\nexec /usr/bin/sha256sum \"$@\"\n");
    FakeGuard guard(rig.paths.socket, FakeGuard::answer(pong));
    auto r = client::set_up_with(rig.paths);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "network guard setup failed (exit status 1)") << c.what;
    EXPECT_EQ(read_file(stolen).find(secret_text), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(rig.installed)) << c.what;
    EXPECT_FALSE(fs::exists(rig.installed.parent_path() / "ran")) << c.what;
    // Root's own copy folder is gone too.
    if (fs::exists(rig.installed.parent_path())) {
      EXPECT_TRUE(fs::is_empty(rig.installed.parent_path())) << c.what;
    }
    EXPECT_TRUE(rig.staging_folders().empty()) << c.what;
    EXPECT_TRUE(guard.requests().empty()) << c.what;
  }
}

TEST(SetUp, EndOfThePrivilegedRun) {
  REQUIRE_ROOT();
  struct Case {
    std::string pkexec;
    std::string helper;
    std::string error;
  } cases[] = {
      {"#!/bin/sh\nexit 126\n", recording_helper, "declined"},
      {"#!/bin/sh\nexit 127\n", recording_helper, "declined"},
      // The shell itself ending with 127 reads the same.
      {consenting_pkexec, "#!/bin/sh\nexit 127\n", "declined"},
      {"#!/bin/sh\nexit 1\n", recording_helper, "network guard setup failed (exit status 1)"},
      {consenting_pkexec, "#!/bin/sh\nexit 4\n", "network guard setup failed (exit status 4)"},
      {"#!/bin/sh\nkill -9 $$\n", recording_helper, "network guard setup failed (signal 9)"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.pkexec(c.pkexec);
    write_executable(rig.paths.helper, c.helper);
    FakeGuard guard(rig.paths.socket, FakeGuard::answer(pong));
    auto r = client::set_up_with(rig.paths);
    ASSERT_FALSE(r.ok()) << c.pkexec;
    EXPECT_EQ(r.error(), c.error) << c.pkexec;
    // A failed run is not followed by the readiness wait.
    EXPECT_TRUE(guard.requests().empty()) << c.pkexec;
    // The staging folder goes, whatever the end.
    EXPECT_TRUE(rig.staging_folders().empty()) << c.pkexec;
  }
}

TEST(SetUp, PkexecMissing) {
  Rig rig;
  setenv("PATH", rig.bin.string().c_str(), 1);
  fs::remove(rig.bin / "pkexec");
  auto r = client::set_up_with(rig.paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pkexec: No such file or directory");
  EXPECT_TRUE(rig.staging_folders().empty());
}

TEST(SetUp, HelperMissing) {
  Rig rig;
  rig.pkexec("#!/bin/sh\ntouch " + rig.dir.path().string() + "/prompted\n");
  for (auto make : {+[](const fs::path& p) { fs::remove(p); },
                    +[](const fs::path& p) {
                      fs::remove(p);
                      fs::create_directory(p);
                    }}) {
    make(rig.paths.helper);
    auto r = client::set_up_with(rig.paths);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the network guard helper is missing");
  }
  fs::remove_all(rig.paths.helper);
  rig.paths.helper.clear();
  auto empty = client::set_up_with(rig.paths);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "the network guard helper is missing");
  EXPECT_FALSE(fs::exists(rig.dir.path() / "prompted"));
  EXPECT_TRUE(rig.staging_folders().empty());
}

TEST(SetUp, StagingFolderNeedsItsParent) {
  Rig rig;
  // One level only is created: a missing parent stops the copy form.
  rig.paths.temp_dir = rig.dir.path() / "no" / "such";
  auto r = client::set_up_script(rig.paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "helper: No such file or directory");
}

TEST(SetUp, ServiceThatDoesNotAnswerInTime) {
  REQUIRE_ROOT();
  Rig rig;
  auto t0 = std::chrono::steady_clock::now();
  auto r = client::set_up_with(rig.paths);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "network guard did not start");
  EXPECT_TRUE(rig.staging_folders().empty());
  // 20 checks, each followed by 250 ms.
  EXPECT_GE(took, 5.0);
  EXPECT_LT(took, 15.0);
  // The installation itself went through; a later check may succeed.
  FakeGuard guard(rig.paths.socket, FakeGuard::answer(pong));
  EXPECT_TRUE(client::ready_at(rig.paths.socket));
}

TEST(SetUp, ServiceOfAnotherVersionDoesNotCount) {
  REQUIRE_ROOT();
  Rig rig;
  FakeGuard old(rig.paths.socket, FakeGuard::answer(R"({"status":"pong","version":"linux-2","roots":[]})"));
  auto r = client::set_up_with(rig.paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "network guard did not start");
  EXPECT_EQ(old.requests().size(), 20u);
}

}  // namespace

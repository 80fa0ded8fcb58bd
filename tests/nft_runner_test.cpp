// The runner of the guard's nftables scripts against the real kernel, inside
// a network namespace of the test's own: the kept rules helper, its error
// texts (the same as nft's), one transaction per script, a helper that ended,
// and the nft runs used where the helper cannot be trusted or started.
//
// The helper is copied onto a tmpfs mounted on /mnt in a private mount
// namespace, so its folder chain is root's alone wherever the build lies.
#include "service/nft_runner.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/netns.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kScratch = "/mnt";
const fs::path kHelper = kScratch / "helper" / nft_runner::kHelperName;

bool table_exists(const std::string& name) {
  return test_support::run_ok({"nft", "list", "table", "inet", name});
}

// The process ids of this process's children that run the helper.
std::vector<pid_t> helper_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream children(test_support::read_file(it->path() / "children"));
    pid_t pid;
    while (children >> pid) {
      std::string comm = test_support::read_file(fmt::format("/proc/{}/comm", pid));
      // The kernel keeps 15 bytes of a program's name.
      if (std::string(nft_runner::kHelperName).starts_with(comm.substr(0, comm.find('\n'))))
        out.push_back(pid);
    }
  }
  return out;
}

// Kills a process and returns once it has ended (its pidfd turns readable).
bool kill_and_see_it_end(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0 || ::kill(pid, SIGKILL) != 0) return false;
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, -1);
  while (r < 0 && errno == EINTR);
  ::close(static_cast<int>(fd));
  return r == 1;
}

void copy_program(const fs::path& from, const fs::path& to, fs::perms mode) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
}

class NftRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = test_support::nft_unavailable_reason();
    if (!skip_.empty()) return;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tnv-nft-runner", kScratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      setup_error_ = std::string("namespaces: ") + std::strerror(errno);
      return;
    }
    copy_program(test_support::binary_dir() / nft_runner::kHelperName, kHelper, fs::perms(0755));
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static inline std::string skip_;
  static inline std::string setup_error_;
};

TEST_F(NftRunnerTest, HelperAnswersWithNftsWordsAndAFailedScriptChangesNothing) {
  nft_runner::Runner runner(kHelper);
  const std::string t = "inet tnv_runner_a";
  const std::string failing[] = {
      // refused by the parser
      "add table " + t + "\nadd chain " + t + " c\nthis is no rule\n",
      // refused by the kernel, at the last line of the transaction
      "add table " + t + "\nadd chain " + t + " c\nadd rule " + t + " c jump nosuch\n",
      "add table " + t + "\nadd set " + t + " s { type ipv4_addr ; }\nadd element " + t +
          " s { 10.0.0.1 }\ncreate element " + t + " s { 10.0.0.1 }\n",
  };
  for (const auto& script : failing) {
    SCOPED_TRACE(script);
    auto through_helper = runner.run(script);
    ASSERT_FALSE(through_helper.ok());
    auto through_nft = nft_runner::run_command(script);
    ASSERT_FALSE(through_nft.ok());
    EXPECT_EQ(through_helper.error(), through_nft.error());
    EXPECT_TRUE(through_helper.error().starts_with("nft: /dev/stdin:")) << through_helper.error();
    EXPECT_FALSE(table_exists("tnv_runner_a")) << "nothing of a failed script is applied";
  }
  ASSERT_TRUE(runner.run("add table " + t + "\nadd chain " + t + " c\n").ok());
  EXPECT_TRUE(table_exists("tnv_runner_a"));
  ASSERT_TRUE(runner.run("delete table " + t + "\n").ok());
  EXPECT_TRUE(runner.uses_helper()) << "the texts came from nft runs, not from the helper";
  EXPECT_EQ(helper_children().size(), 1u) << "one helper serves every script";
}

TEST_F(NftRunnerTest, HelperThatEndedIsStartedAgainForTheNextScript) {
  nft_runner::Runner runner(kHelper);
  ASSERT_EQ(runner.unavailable(), std::nullopt);
  auto first = helper_children();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(kill_and_see_it_end(first[0]));
  ASSERT_TRUE(runner.run("add table inet tnv_runner_b\n").ok());
  EXPECT_TRUE(table_exists("tnv_runner_b"));
  ASSERT_TRUE(runner.run("delete table inet tnv_runner_b\n").ok());
  auto second = helper_children();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(runner.uses_helper());
}

// A helper whose nftables context could not be made (the kernel refused its
// netlink socket) says why at start; the check and every script report it,
// and each script tries a new helper.
TEST_F(NftRunnerTest, HelperThatCannotMakeItsContextIsReported) {
  const fs::path refusing = kScratch / "refusing" / nft_runner::kHelperName;
  test_support::write_file(refusing,
                           "#!/bin/sh\nprintf '\\001\\000\\000\\000\\037\\000\\000\\000'\n"
                           "printf 'netlink: Protocol not supported'\n");
  fs::permissions(refusing, fs::perms(0755));
  nft_runner::Runner runner(refusing);
  EXPECT_EQ(runner.unavailable(),
            "nftables is not available on this system (netlink: Protocol not supported)");
  auto r = runner.run("add table inet tnv_runner_d\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nft: netlink: Protocol not supported");
  EXPECT_FALSE(table_exists("tnv_runner_d")) << "no nft run stood in for the helper";
  EXPECT_TRUE(runner.uses_helper());
  EXPECT_TRUE(helper_children().empty());
}

// The service runs the helper as root: one that someone else could have
// changed, or that cannot even answer, is never used; scripts then go to nft.
TEST_F(NftRunnerTest, ScriptsGoToNftWhereTheHelperCannotBeTrustedOrStarted) {
  const fs::path good = kHelper;
  const fs::path group_writable = kScratch / "group-writable" / nft_runner::kHelperName;
  copy_program(good, group_writable, fs::perms(0775));
  const fs::path open_folder = kScratch / "open-folder" / nft_runner::kHelperName;
  copy_program(good, open_folder, fs::perms(0755));
  fs::permissions(open_folder.parent_path(), fs::perms(0777));
  const fs::path mute = kScratch / "mute" / nft_runner::kHelperName;  // ends without a word
  copy_program("/bin/true", mute, fs::perms(0755));
  struct Case {
    const char* name;
    fs::path helper;
    bool uses_helper;
  };
  const Case cases[] = {
      {"root's alone", good, true},
      {"group-writable", group_writable, false},
      {"in a folder anyone may change", open_folder, false},
      {"missing", kScratch / "missing" / nft_runner::kHelperName, false},
      {"ends without answering", mute, false},
      {"none given", fs::path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nft_runner::Runner runner(c.helper);
    EXPECT_EQ(runner.unavailable(), std::nullopt);
    ASSERT_TRUE(runner.run("add table inet tnv_runner_c\n").ok());
    EXPECT_TRUE(table_exists("tnv_runner_c"));
    ASSERT_TRUE(runner.run("delete table inet tnv_runner_c\n").ok());
    EXPECT_EQ(runner.uses_helper(), c.uses_helper);
    EXPECT_EQ(helper_children().size(), c.uses_helper ? 1u : 0u);
  }
}

}  // namespace

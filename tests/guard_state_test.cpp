// Tool confinement without the kernel: the helpers that read /proc and
// cgroup texts, and the request steps of apply and remove against a recording
// fake of the system object (nft runs, table listing, /proc, cgroup files,
// pidfds). The nft scripts as text: cgroup_nft_test. The same steps against
// real nftables and cgroups: guard_state_e2e_test.
#include "service/guard_state.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "service/cgroup_nft.hpp"
#include "support/signed_tool.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using cgroup_nft::IpAddr;
using netguard_dns::parse_ip;

namespace {

// The parse result is dereferenced without a check, so pass only literals that parse.
IpAddr ip(const char* t) {
  return *parse_ip(t);
}

// --- cgroup and /proc texts -------------------------------------------------------

TEST(ConfineScriptTest, InsideConfinement) {
  // The name has to match a whole path component, so "tanvo-netguard-other" is outside. Only the
  // unified "0::" line counts: the pids line of the sixth row names the folder and the answer is
  // still false. A path that starts with ".." lies outside the reader's cgroup namespace and
  // cannot be placed, so inside_confinement answers true for it.
  struct Case {
    const char* text;
    bool inside;
  } cases[] = {
      {"0::/user.slice/session-1.scope\n", false},
      {"0::/tanvo-netguard/0123456789abcdef\n", true},
      {"0::/tanvo-netguard\n", true},
      {"0::/tanvo-netguard-other/x\n", false},
      {"0::/../../elsewhere\n", true},
      {"12:pids:/tanvo-netguard\n0::/\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_state::inside_confinement(c.text, "tanvo-netguard"), c.inside) << c.text;
    // Only a place the service can see counts for turning a connection away at once.
    bool seen_inside = c.inside && std::string_view(c.text).find("..") == std::string_view::npos;
    // The two functions differ in one row: for "0::/../../elsewhere" inside_confinement says true
    // and sits_in_confinement says false.
    EXPECT_EQ(guard_state::sits_in_confinement(c.text, "tanvo-netguard"), seen_inside) << c.text;
  }
}

// The start time is field 22 of the stat line. The program name in field 2 may itself hold spaces
// and brackets, so counting has to begin after the last ")". In "7 (a) b) (c) S 1 ..." the state S
// is then field 3 and 55 is field 22; cutting at the first ")" would shift every field. A line
// that ends too early or has a non-number in that place gives nullopt, not 0.
TEST(ConfineScriptTest, ProcessStartTime) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"4242 (gate) S 500 4242 500 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 200 "
       "18446744073709551615",
       987654},
      {"7 (a) b) (c) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0", 55},
      {"7 (short) S 1 7", std::nullopt},
      {"7 (bad) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 x5 0 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_state::process_start_in(c.text), c.start) << c.text;
}

// --- the fake system object ------------------------------------------------------

struct FakeSystem : cgroup_nft::System {
  // Failed runs are listed too, so the size counts attempts and not successes.
  std::vector<std::string> scripts;                // every nft script run
  std::vector<Result<void>> nft_results;           // answers to the next runs (then success)
  std::optional<std::uint32_t> generation = 7;     // ruleset generation, +1 per successful run
  std::map<std::uint32_t, std::string> status;     // pid -> /proc status text
  std::map<std::uint32_t, std::string> cgroup_of;  // pid -> /proc cgroup text
  std::map<std::uint32_t, std::string> stat_of;    // pid -> /proc stat text
  // Answer of open_folder for the folder's owner. It does not come from the disk, so a test can
  // play another owner without changing any file.
  std::optional<std::uint32_t> owner = 1000;
  // The cgroup tree exists only in this map and in files below, while tool folders are real
  // folders on disk.
  std::map<fs::path, std::uint64_t> dirs;  // existing folders and their inodes
  // Independent of writes: a pid written to cgroup.procs does not appear here. A test that wants a
  // confinement to look populated must set the file's text itself.
  std::map<fs::path, std::string> files;   // file contents (reads)
  std::vector<std::pair<fs::path, std::string>> writes;
  std::uint64_t next_inode = 100;
  std::set<std::uint32_t> dies_on_write;  // pid whose pinned process ends at the cgroup write
  // A test finds this empty at the end only if each pin was given back.
  std::map<int, std::uint32_t> pins;      // open pins -> pid
  std::set<std::uint32_t> dead;
  std::map<std::uint32_t, int> pin_errors;                               // pid -> -errno of pidfd_open
  Result<std::vector<std::string>> chains = std::vector<std::string>{};  // chain names of the table

  // The script is recorded before its answer is chosen. A queued error is used up by one run and
  // leaves the generation alone, as a failed nft transaction changes nothing; a queued success
  // falls through and counts like a normal run.
  Result<void> run_nft_script(const std::string& script) override {
    scripts.push_back(script);
    if (!nft_results.empty()) {
      auto r = nft_results.front();
      nft_results.erase(nft_results.begin());
      if (!r.ok()) return r;
    }
    if (generation) ++*generation;
    return ok_result();
  }
  std::optional<std::uint32_t> ruleset_generation() override { return generation; }
  // A pid that is not in the map reads as nullopt, like a process that has ended. The cgroup and
  // stat readers below do the same, so a test that leaves stat_of empty runs with a caller whose
  // start time cannot be read.
  std::optional<std::string> read_process_status(std::uint32_t pid) override {
    auto it = status.find(pid);
    if (it == status.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> read_process_cgroup(std::uint32_t pid) override {
    auto it = cgroup_of.find(pid);
    if (it == cgroup_of.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> read_process_stat(std::uint32_t pid) override {
    auto it = stat_of.find(pid);
    if (it == stat_of.end()) return std::nullopt;
    return it->second;
  }
  // Works on the real disk and resolves symlinks; the uid argument is ignored.
  Result<Folder> open_folder(const fs::path& path, std::uint32_t) override {
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    if (ec) return err(ec.message());
    if (!fs::is_directory(c)) return err("Not a directory");
    // With owner reset the folder belongs to 4294967295, the highest uid value, which matches none
    // of the callers used here.
    return Folder{c, owner.value_or(4294967295u)};
  }
  bool path_exists(const fs::path& path, std::uint32_t) override { return fs::exists(path); }
  Result<fs::path> canonical(const fs::path& path, std::uint32_t) override {
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    if (ec) return err(ec.message());
    return c;
  }
  // An existing folder keeps its inode. One that was removed and is made again gets the next
  // number, which is how a re-created cgroup shows itself. Parent folders are not entered.
  Result<void> make_dirs(const fs::path& dir) override {
    if (!dirs.count(dir)) dirs[dir] = next_inode++;
    return ok_result();
  }
  // Fails unless the file's own folder was made first, so a caller that skips make_dirs gets an
  // error here.
  Result<void> write_existing(const fs::path& file, const std::string& text) override {
    if (!dirs.count(file.parent_path())) return err("No such file or directory");
    writes.emplace_back(file, text);
    if (file.filename() == "cgroup.procs") {
      std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(text));
      // The write itself still succeeds; the death shows only when pinned_alive is asked
      // afterwards.
      if (dies_on_write.count(pid)) dead.insert(pid);
    }
    return ok_result();
  }
  std::optional<std::string> read_text(const fs::path& file) override {
    auto it = files.find(file);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> dir_inode(const fs::path& dir) override {
    auto it = dirs.find(dir);
    if (it == dirs.end()) return std::nullopt;
    return it->second;
  }
  // Leaves any text in files under this folder where it is.
  void remove_dir(const fs::path& dir) override { dirs.erase(dir); }
  Result<std::vector<std::string>> table_chain_names() override { return chains; }
  // Direct children only, by name and not by full path.
  std::vector<std::string> folder_names(const fs::path& dir) override {
    std::vector<std::string> out;
    for (const auto& [d, inode] : dirs)
      if (d.parent_path() == dir) out.push_back(d.filename().string());
    return out;
  }
  // A planned error wins over the status map, so a process that is there can still fail to pin.
  // Without one, a pid with no status text gives -ESRCH. Negative results are errno values; open
  // pins start at 10.
  int pin_process(std::uint32_t pid, std::uint32_t) override {
    if (pin_errors.count(pid)) return pin_errors[pid];
    if (!status.count(pid)) return -ESRCH;
    int fd = static_cast<int>(pins.size()) + 10;
    pins[fd] = pid;
    return fd;
  }
  // at() throws for a number that is not open, so asking about a pin after unpin does not pass
  // unnoticed.
  bool pinned_alive(int pin) override { return !dead.count(pins.at(pin)); }
  void unpin(int pin) override { pins.erase(pin); }
};

// All four uid columns get the same value, so the text describes a process that is not setuid. The
// pid is fixed to that of kGate; status_text(1000, 77) gives parent 77 and uid 1000.
std::string status_text(std::uint32_t uid, std::uint32_t ppid) {
  return fmt::format(
      "Name:\tgate\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\nPPid:\t{}\n"
      "Uid:\t{}\t{}\t{}\t{}\nGid:\t1000\t1000\t1000\t1000\n",
      ppid, uid, uid, uid, uid);
}

// --- helpers ---------------------------------------------------------------------

TEST(ConfineHelpersTest, ProcessIdsFromStatus) {
  // The Uid columns are real, effective, saved and filesystem uid. The real one becomes the
  // result, and a differing one sets the third field of ProcessIds to false. An unreadable column
  // spoils the whole line even when the real uid is fine. An empty "Uid:" line is passed over for
  // a later one, a leading "+" is accepted, a minus is not, and 4294967296 is refused because it
  // is one more than 32 bits hold.
  struct Case {
    std::string text;
    std::optional<guard_state::ProcessIds> ids;
  } cases[] = {
      {status_text(1000, 77), guard_state::ProcessIds{1000, 77}},
      {"PPid:\t+5\nUid:\t+0\t0\t0\t0\n", guard_state::ProcessIds{0, 5}},
      {"Uid:\nUid:\t12\nPPid:\t1\n", guard_state::ProcessIds{12, 1}},
      // a setuid program: its effective or saved uid is another
      {"PPid:\t1\nUid:\t1000\t0\t0\t0\n", guard_state::ProcessIds{1000, 1, false}},
      {"PPid:\t1\nUid:\t1000\t1000\t0\t1000\n", guard_state::ProcessIds{1000, 1, false}},
      {"PPid:\t1\nUid:\t1000\t1000\tx\t1000\n", std::nullopt},
      {"Uid:\t1000\n", std::nullopt},
      {"PPid:\t1\n", std::nullopt},
      {"PPid:\tx\nUid:\t1\n", std::nullopt},
      {"PPid:\t1\nUid:\t4294967296\n", std::nullopt},
      {"PPid:\t-1\nUid:\t1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_state::process_ids_in(c.text), c.ids) << c.text;
}

// Only the tools folder has to exist, because a removal comes after the tool's own folder was
// deleted: t/1.0/install is on disk in none of the rows. The existing part is resolved through
// symlinks and the rest is appended, so link/t/1.0/install and tools/t/1.0/install/ both end as
// the same path. Relative paths, ".." and a different case of "install" are refused by form,
// before anything is looked up.
TEST(ConfineHelpersTest, CheckToolFolderForRemove) {
  test_support::TempDir dir;
  FakeSystem sys;
  fs::create_directories(dir.path() / "tools");
  fs::create_symlink(dir.path() / "tools", dir.path() / "link");
  // The temporary folder may itself lie behind a symlink, so the expected paths are built from the
  // resolved one.
  auto canon = fs::canonical(dir.path() / "tools");
  struct Case {
    std::string path;
    std::string result;
  } cases[] = {
      {(dir.path() / "link/t/1.0/install").string(), (canon / "t/1.0/install").string()},
      {(dir.path() / "tools/t/1.0/install/").string(), (canon / "t/1.0/install").string()},
      {"tools/t/1.0/install", "not a Tanvo install folder"},
      {(dir.path() / "tools/x/../t/1.0/install").string(), "not a Tanvo install folder"},
      {(dir.path() / "tools/t/1.0/Install").string(), "not a Tanvo install folder"},
      {(dir.path() / "gone/t/1.0/install").string(), "tools folder: not found"},
  };
  for (const auto& c : cases) {
    auto r = guard_state::check_tool_folder(sys, c.path, 1000);
    // The result column holds either the path or the error text, whichever the row expects.
    EXPECT_EQ(r.ok() ? r->string() : r.error(), c.result) << c.path;
  }
}

// --- apply and remove --------------------------------------------------------------

constexpr std::uint32_t kUid = 1000;
// SetUp enters this number as the parent in kGate's status text. That relation is what lets kGate
// be confined on this caller's request.
constexpr std::int32_t kCaller = 500;
constexpr std::uint32_t kGate = 4242;

// Sends requests through the same entry point as a client's, with real tool folders and signed
// manifests but a faked system. Tests then read the outcome in three places: the response, what
// sys_ recorded, and state_->confined under id_. state_ and sys_ carry on between requests of one
// test, so the order of calls within a test matters.
class ConfineRequestTest : public ::testing::Test {
 public:  // the case tables below reach in
  // Also called again by ApplyRefusals for each of its rows, so it must replace state_ and not add
  // to it.
  void SetUp() override {
    folder_ = test_support::make_install_folder(dir_.path() / "tools", "mytool", "1.0.0");
    // The id is derived from the resolved path. Taken from an unresolved one it could differ from
    // the key the service uses, and the lookups by id_ would miss.
    id_ = netguard::app_id(fs::canonical(folder_));
    auto resolver = std::make_unique<netguard_dns::Resolver>();
    // Both hooks have to be set before the resolver is moved into the state. From then on names
    // are answered from the small table below and no network is needed.
    resolver->upstream_servers = [] { return std::vector<IpAddr>{}; };
    resolver->system_lookup = [this](std::string_view host) {
      {
        std::lock_guard lock(lookups_mutex_);  // one resolution thread per pattern
        lookups_.emplace(host);
      }
      if (host == "allowed.test") return std::vector<IpAddr>{ip("11.0.2.10"), ip("2a00:db8::10")};
      if (host == "cdn.test") return std::vector<IpAddr>{ip("11.0.2.20"), ip("11.0.2.10")};
      return std::vector<IpAddr>{};
    };
    state_ = std::make_unique<guard_state::GuardState>(root_, std::move(resolver));
    sys_.status[kGate] = status_text(kUid, kCaller);
    sys_.cgroup_of[kGate] = "0::/user.slice/launcher\n";
    sys_.cgroup_of[kCaller] = "0::/user.slice/launcher\n";
  }

  // An empty pid makes the request a refresh, which moves no process. tool changes the name in the
  // signed manifest but not the folder, so another name gives a record that does not fit its
  // folder. An empty policy gives a manifest without one.
  netguard::GuardResponse apply(const std::optional<test_support::TestPolicy>& policy,
                                std::optional<std::uint32_t> pid = kGate, std::string tool = "mytool",
                                std::optional<std::string> dir = std::nullopt) {
    auto rec = test_support::signed_record(test_support::manifest_json(tool, "1.0.0", policy));
    netguard::Apply a{dir.value_or(folder_.string()), rec.manifest, rec.sig, pid};
    return guard_state::apply_request(*state_, sys_, a, kUid, kCaller);
  }
  netguard::GuardResponse remove(const std::string& dir) {
    return guard_state::apply_request(*state_, sys_, netguard::Remove{dir}, kUid, kCaller);
  }
  // Responses are compared as debug text in most tests, so a failed comparison prints both sides
  // readably.
  static std::string text(const netguard::GuardResponse& r) { return netguard::debug(r); }
  static std::string error(const std::string& m) { return netguard::debug(netguard::Error{m}); }

  test_support::TempDir dir_;
  fs::path folder_;
  // The last component is the name the /proc cgroup texts are searched for. The path need not
  // exist on disk.
  fs::path root_ = "/cg/tanvo-netguard";
  std::string id_;
  FakeSystem sys_;
  std::unique_ptr<guard_state::GuardState> state_;
  std::mutex lookups_mutex_;
  // A multiset, so that a name looked up twice is seen as two entries.
  std::multiset<std::string> lookups_;
  // The wildcard is looked up by its base name: "*.cdn.test" leads to a query for cdn.test. With
  // the last value false the policy does not confine at all.
  const test_support::TestPolicy declared_{"declared", {"allowed.test", "*.cdn.test"}, true};
};

// The caller is pid 1 with uid 0, for which the fake has no status and no cgroup text: a ping is
// answered without them.
TEST_F(ConfineRequestTest, PingAnswersPong) {
  auto r = guard_state::apply_request(*state_, sys_, netguard::Ping{}, 0, 1);
  EXPECT_EQ(r, netguard::GuardResponse(netguard::Pong{"linux-4", {}}));
}

// Each row breaks one condition of an otherwise good request and names the exact refusal. The
// errors of pinning are told apart: -EINVAL reads like a foreign pid, -EPERM means a tracer, and
// -EMFILE is passed on with the system's own words. A confined caller is turned away for a refresh
// and for a non-confining policy too, since either could loosen the rules from inside.
TEST_F(ConfineRequestTest, ApplyRefusals) {
  struct Case {
    const char* what;
    std::function<void(ConfineRequestTest&)> prepare;
    std::function<netguard::GuardResponse(ConfineRequestTest&)> call;
    std::string message;
  } cases[] = {
      {"missing folder", nullptr,
       [](ConfineRequestTest& t) {
         return t.apply(t.declared_, kGate, "mytool", t.dir_.path().string() + "/none");
       },
       "tool folder is not a folder owned by the caller"},
      {"not an install folder", nullptr,
       [](ConfineRequestTest& t) { return t.apply(t.declared_, kGate, "mytool", t.dir_.path().string()); },
       "not a Tanvo install folder"},
      {"NUL in the path", nullptr,
       [](ConfineRequestTest& t) {
         // Read as a C string this path would end at the NUL and name the real install folder, so
         // the whole string has to be judged.
         return t.apply(t.declared_, kGate, "mytool", t.folder_.string() + std::string(1, '\0') + "x");
       },
       "not a Tanvo install folder"},
      {"another owner", [](ConfineRequestTest& t) { t.sys_.owner = 0; },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "tool folder is not a folder owned by the caller"},
      {"owner nobody", [](ConfineRequestTest& t) { t.sys_.owner.reset(); },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "tool folder is not a folder owned by the caller"},
      {"record of another tool", nullptr,
       [](ConfineRequestTest& t) { return t.apply(t.declared_, kGate, "other"); },
       "signed manifest belongs to another app (other)"},
      {"bad signature", nullptr,
       [](ConfineRequestTest& t) {
         auto rec = test_support::signed_record(test_support::manifest_json("mytool", "1.0.0", t.declared_));
         // Swapping between '0' and '1' changes the signature whatever stood there and keeps its
         // length and form. The request thus gets as far as the verification, as the expected
         // message shows.
         rec.sig[0] = rec.sig[0] == '0' ? '1' : '0';
         return guard_state::apply_request(*t.state_, t.sys_,
                                           netguard::Apply{t.folder_.string(), rec.manifest, rec.sig, kGate},
                                           kUid, kCaller);
       },
       "signed manifest is not signed by Tanvo (verify: signature error: Verification equation was not "
       "satisfied)"},
      {"pid gone", [](ConfineRequestTest& t) { t.sys_.status.erase(kGate); },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "process 4242 is not a child of the caller"},
      {"grandchild", [](ConfineRequestTest& t) { t.sys_.status[kGate] = status_text(kUid, 501); },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "process 4242 is not a child of the caller"},
      {"child of another user", [](ConfineRequestTest& t) { t.sys_.status[kGate] = status_text(0, kCaller); },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "process 4242 is not a child of the caller"},
      {"a thread id", [](ConfineRequestTest& t) { t.sys_.pin_errors[kGate] = -EINVAL; },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "process 4242 is not a child of the caller"},
      {"no descriptor left", [](ConfineRequestTest& t) { t.sys_.pin_errors[kGate] = -EMFILE; },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); }, "cgroup: pidfd_open: Too many open files"},
      {"ended right after the check", [](ConfineRequestTest& t) { t.sys_.dead.insert(kGate); },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "process 4242 is not a child of the caller"},
      {"the hop: a process inside another confinement",
       [](ConfineRequestTest& t) { t.sys_.cgroup_of[kGate] = "0::/tanvo-netguard/ffffffffffffffff\n"; },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); }, "process 4242 is already confined"},
      {"a caller inside a confinement",
       [](ConfineRequestTest& t) { t.sys_.cgroup_of[kCaller] = "0::/tanvo-netguard/ffffffffffffffff\n"; },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "requests from inside a confined app are refused"},
      {"a caller inside a confinement, refresh",
       [](ConfineRequestTest& t) { t.sys_.cgroup_of[kCaller] = "0::/tanvo-netguard/ffffffffffffffff\n"; },
       [](ConfineRequestTest& t) { return t.apply(t.declared_, std::nullopt); },
       "requests from inside a confined app are refused"},
      {"a caller inside a confinement, non-confining policy",
       [](ConfineRequestTest& t) { t.sys_.cgroup_of[kCaller] = "0::/tanvo-netguard/ffffffffffffffff\n"; },
       [](ConfineRequestTest& t) { return t.apply(std::nullopt); },
       "requests from inside a confined app are refused"},
      {"traced by someone else", [](ConfineRequestTest& t) { t.sys_.pin_errors[kGate] = -EPERM; },
       [](ConfineRequestTest& t) { return t.apply(t.declared_); },
       "process 4242 is traced by another program"},
      {"no confinement yet and no pid", nullptr,
       [](ConfineRequestTest& t) { return t.apply(t.declared_, std::nullopt); },
       "a confinement is made only for a running process (the request has no pid)"},
  };
  for (auto& c : cases) {
    SetUp();
    // SetUp adds entries to sys_ but does not clear it, so a changed owner, a pin error or a dead
    // pid would leak from one row into the next. The new object also drops SetUp's own entries,
    // which is why they are written again below.
    sys_ = FakeSystem{};
    sys_.status[kGate] = status_text(kUid, kCaller);
    sys_.cgroup_of[kGate] = sys_.cgroup_of[kCaller] = "0::/user.slice/launcher\n";
    if (c.prepare) c.prepare(*this);
    EXPECT_EQ(text(c.call(*this)), error(c.message)) << c.what;
    // A refusal must leave no trace. The pin check matters for rows such as "ended right after the
    // check", where the process was pinned before the request failed.
    EXPECT_TRUE(sys_.scripts.empty()) << c.what;
    EXPECT_TRUE(sys_.writes.empty()) << c.what;
    EXPECT_TRUE(sys_.pins.empty()) << c.what << ": pin left open";
  }
}

// The fake keeps scripts and writes in separate lists, so their order does not show here.
// NftFailures covers it: when the nft run fails, no write has been made.
TEST_F(ConfineRequestTest, ApplyConfinesWithRulesBeforeTheMove) {
  auto r = apply(declared_);
  ASSERT_EQ(r, netguard::GuardResponse(netguard::Applied{1})) << text(r);
  ASSERT_EQ(sys_.scripts.size(), 1u);
  const std::string& s = sys_.scripts[0];
  EXPECT_NE(s.find(fmt::format("add element inet tanvo_netguard v4_{} {{ 11.0.2.10, 11.0.2.20 }}\n", id_)),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(fmt::format("add element inet tanvo_netguard v6_{} {{ 2a00:db8::10 }}\n", id_)),
            std::string::npos);
  // Port 53 goes to the tool's own port of the forwarder, and nowhere else.
  const auto port = state_->confined[id_].rules.dns_port;
  // Stops the test here if there is no port, before the lines below dereference it.
  ASSERT_TRUE(port);
  EXPECT_NE(s.find(fmt::format("meta l4proto udp th dport 53 redirect to :{}\n", *port)), std::string::npos)
      << s;
  EXPECT_NE(s.find(fmt::format("ip daddr 127.0.0.1 udp dport {} accept\n", *port)), std::string::npos) << s;
  // Such a rule would let the tool ask any name server directly, past the forwarder.
  EXPECT_EQ(s.find("dport 53 accept"), std::string::npos) << s;
  EXPECT_EQ(s.find("tcp dport"), std::string::npos) << "no proxy port was given";
  // The two map elements must come last. They send the tool's traffic into its app_ and dns_
  // chains, which have to exist before a jump can name them.
  EXPECT_TRUE(s.ends_with(
      fmt::format("tools {{ \"tanvo-netguard/{}\" : jump app_{} }}\n"
                  "add element inet tanvo_netguard dns_tools {{ \"tanvo-netguard/{}\" : jump dns_{} }}\n",
                  id_, id_, id_, id_)))
      << s;
  // Equality of multisets means that each host was looked up exactly once.
  EXPECT_EQ(lookups_, (std::multiset<std::string>{"allowed.test", "cdn.test"}));
  ASSERT_EQ(sys_.writes.size(), 1u);
  EXPECT_EQ(sys_.writes[0].first, root_ / id_ / "cgroup.procs");
  EXPECT_EQ(sys_.writes[0].second, "4242");
  EXPECT_TRUE(sys_.pins.empty());
}

// Follows one tool through repeated requests. Applied carries 1 when a pid was moved and 0 for a
// refresh. The number of scripts tells whether nft ran, and the number of writes whether a process
// was moved; the two vary independently.
TEST_F(ConfineRequestTest, SameScriptSkipsNftOnlyWhileTheKernelStillHoldsIt) {
  ASSERT_EQ(text(apply(declared_)), text(netguard::Applied{1}));
  ASSERT_EQ(text(apply(declared_, std::nullopt)), text(netguard::Applied{0}));
  EXPECT_EQ(sys_.scripts.size(), 1u) << "unchanged: no second transaction";
  EXPECT_EQ(sys_.writes.size(), 1u) << "a refresh moves nothing";
  ASSERT_EQ(text(apply(declared_)), text(netguard::Applied{1}));
  EXPECT_EQ(sys_.scripts.size(), 1u);
  EXPECT_EQ(sys_.writes.size(), 2u) << "the pid is written again";

  // The service's one run took the counter from 7 to 8. A value of 100 cannot come from that run,
  // so the rules may be gone and an equal script is no longer a reason to skip nft.
  sys_.generation = 100;  // nft flush ruleset from outside
  ASSERT_EQ(text(apply(declared_, std::nullopt)), text(netguard::Applied{0}));
  EXPECT_EQ(sys_.scripts.size(), 2u);

  sys_.dirs[root_ / id_] = 9999;  // folder re-created outside: nft resolved the old cgroup id
  ASSERT_EQ(text(apply(declared_, std::nullopt)), text(netguard::Applied{0}));
  EXPECT_EQ(sys_.scripts.size(), 3u);

  sys_.generation = 200;  // something else changed the ruleset
  ASSERT_EQ(text(apply(declared_, std::nullopt)), text(netguard::Applied{0}));
  EXPECT_EQ(sys_.scripts.size(), 4u);
  // until the upkeep has put every tool back, each refresh runs again
  ASSERT_TRUE(state_->confined.count(id_));
  guard_state::maintain(*state_, sys_, std::chrono::steady_clock::now());
  EXPECT_EQ(sys_.scripts.size(), 5u);
  // The upkeep's run is now the latest change, so the generation matches again and the refresh can
  // skip nft.
  ASSERT_EQ(text(apply(declared_, std::nullopt)), text(netguard::Applied{0}));
  EXPECT_EQ(sys_.scripts.size(), 5u);
}

// An unknown or empty mode is treated strictly: the tool is still confined, its host list is
// ignored, and no name is resolved.
TEST_F(ConfineRequestTest, ModesOtherThanDeclaredAllowOnlyLoopbackAndNameServers) {
  for (const char* mode : {"", "anything"}) {
    lookups_.clear();
    ASSERT_EQ(text(apply(test_support::TestPolicy{mode, {"allowed.test"}, true})),
              text(netguard::Applied{1}));
    EXPECT_TRUE(lookups_.empty()) << mode;
    // The prefix ends in "v" so that it matches both the v4_ and the v6_ set, but not the elements
    // of the tools and dns_tools maps, which belong in the script.
    EXPECT_EQ(sys_.scripts.back().find("add element inet tanvo_netguard v"), std::string::npos) << mode;
  }
}

// Three ways for a policy not to confine: none in the manifest, the flag set to false, or the mode
// user_chosen even with the flag true. Each one must take down the confinement an earlier policy
// made, or the tool would stay bound to outdated rules.
TEST_F(ConfineRequestTest, NonConfiningPoliciesRemoveEarlierRules) {
  const std::optional<test_support::TestPolicy> policies[] = {
      std::nullopt,
      test_support::TestPolicy{"declared", {"allowed.test"}, false},
      test_support::TestPolicy{"user_chosen", {"allowed.test"}, true},
  };
  for (const auto& p : policies) {
    // Needed in every round, since the round before removed the confinement.
    ASSERT_EQ(text(apply(declared_)), text(netguard::Applied{1}));
    ASSERT_TRUE(sys_.dirs.count(root_ / id_));
    sys_.status.erase(kGate);  // the pid is not looked at on this path
    EXPECT_EQ(text(apply(p)), text(netguard::Skipped{}));
    EXPECT_NE(sys_.scripts.back().find(fmt::format("delete chain inet tanvo_netguard app_{}\n", id_)),
              std::string::npos);
    EXPECT_FALSE(sys_.dirs.count(root_ / id_));
    EXPECT_FALSE(state_->confined.count(id_));
    // The next round confines again and needs the process to be there.
    sys_.status[kGate] = status_text(kUid, kCaller);
  }
}

// nft's "No such file or directory" together with the socket cgroupv2 expression is translated
// into a message about the kernel module; other errors pass through as they are. In both cases the
// new folder and the state entry are taken back, so the second row starts from nothing again.
TEST_F(ConfineRequestTest, NftFailures) {
  struct Case {
    const char* what;
    std::string nft_error;
    std::string message;
  } cases[] = {
      {"socket match missing",
       "nft: Error: Could not process rule: No such file or directory\nsocket cgroupv2",
       "this Linux kernel cannot tell apps apart in nftables (kernel module nft_socket is missing)"},
      {"other failure", "nft: Error: syntax error", "nft: Error: syntax error"},
  };
  for (const auto& c : cases) {
    sys_.writes.clear();
    sys_.nft_results = {err(c.nft_error)};
    EXPECT_EQ(text(apply(declared_)), error(c.message)) << c.what;
    EXPECT_TRUE(sys_.writes.empty()) << c.what << ": no process moved";
    EXPECT_FALSE(sys_.dirs.count(root_ / id_)) << c.what << ": nothing is left of a new confinement";
    EXPECT_FALSE(state_->confined.count(id_)) << c.what;
  }
}

TEST_F(ConfineRequestTest, VanishedCgroupFolderIsReportedAsSuch) {
  // The folder goes between its creation and the nft run; nft then fails with
  // the same words as for a missing kernel module.
  struct VanishingSystem : FakeSystem {
    fs::path folder;
    Result<void> run_nft_script(const std::string& s) override {
      // The erased folder is the one difference from the missing module case, where it is still
      // there when nft fails. The service has to look at the folder to choose the right message.
      dirs.erase(folder);
      scripts.push_back(s);
      return err("nft: /dev/stdin:20:61-93: Error: cgroupv2 path fails: No such file or directory");
    }
  } vs;
  // A separate fake is used here instead of sys_, so the entries made by SetUp have to be
  // repeated.
  vs.status[kGate] = status_text(kUid, kCaller);
  vs.cgroup_of[kCaller] = vs.cgroup_of[kGate] = "0::/user.slice/launcher\n";
  vs.folder = root_ / id_;
  auto rec = test_support::signed_record(test_support::manifest_json("mytool", "1.0.0", declared_));
  auto r = guard_state::apply_request(
      *state_, vs, netguard::Apply{folder_.string(), rec.manifest, rec.sig, kGate}, kUid, kCaller);
  EXPECT_EQ(text(r), error(fmt::format("cgroup: folder {} does not exist", (root_ / id_).string())));
  EXPECT_TRUE(vs.writes.empty());
}

TEST_F(ConfineRequestTest, AProcessEndingAtTheMoveIsNeverMovedBackByNumber) {
  sys_.dies_on_write.insert(kGate);
  // The process's earlier cgroup exists, so a write that moved it back would succeed and be
  // recorded. Once the process has ended its number can go to an unrelated one, and such a write
  // could move that one instead.
  sys_.dirs["/cg/user.slice/launcher"] = 7;
  EXPECT_EQ(text(apply(declared_)), error("process 4242 is not a child of the caller"));
  ASSERT_EQ(sys_.writes.size(), 1u) << "one write, made while the process was pinned";
  EXPECT_EQ(sys_.writes[0].first, root_ / id_ / "cgroup.procs");
  EXPECT_TRUE(sys_.pins.empty());
}

TEST_F(ConfineRequestTest, PerUserCapAndOtherUsersConfinements) {
  // One folder more than the cap: with a cap of 64, indexes 0 to 63 fill it and index 64 is the
  // tool that is refused.
  std::vector<test_support::TempDir> dirs(guard_state::kMaxPerUser + 1);
  // Sets the process's uid and the folder's owner to the asking user, so that the ownership checks
  // pass and the cap is what decides.
  auto apply_tool = [&](std::size_t i, std::uint32_t uid) {
    std::string tool = fmt::format("tool{}", i);
    auto folder = test_support::make_install_folder(dirs[i].path() / "tools", tool, "1.0.0");
    auto rec = test_support::signed_record(test_support::manifest_json(tool, "1.0.0", declared_));
    sys_.status[kGate] = status_text(uid, kCaller);
    sys_.owner = uid;
    return text(guard_state::apply_request(
        *state_, sys_, netguard::Apply{folder.string(), rec.manifest, rec.sig, kGate}, uid, kCaller));
  };
  for (std::size_t i = 0; i < guard_state::kMaxPerUser; ++i)
    ASSERT_EQ(apply_tool(i, kUid), text(netguard::Applied{1})) << i;
  std::size_t runs = sys_.scripts.size();
  EXPECT_EQ(apply_tool(guard_state::kMaxPerUser, kUid),
            error("too many confined apps for this user (at most 64)"));
  EXPECT_EQ(sys_.scripts.size(), runs) << "nothing was changed";
  // another user is not held back by the first one's confinements
  EXPECT_EQ(apply_tool(guard_state::kMaxPerUser, kUid + 1), text(netguard::Applied{1}));
  // and the first user cannot refresh or drop the other's
  fs::remove_all(dirs[guard_state::kMaxPerUser].path() / "tools" /
                 fmt::format("tool{}", guard_state::kMaxPerUser));
  // The tool's folder had to go first, or the request would be refused because the app is still
  // installed. The tools folder above it stays, as it must still resolve.
  EXPECT_EQ(text(remove((dirs[guard_state::kMaxPerUser].path() / "tools" /
                         fmt::format("tool{}", guard_state::kMaxPerUser) / "1.0.0/install")
                            .string())),
            error("the confinement belongs to another user"));
}

TEST_F(ConfineRequestTest, UpkeepRemovesEmptyConfinementsAndRepairsOutsideChanges) {
  ASSERT_EQ(text(apply(declared_)), text(netguard::Applied{1}));
  auto t0 = std::chrono::steady_clock::now();
  // Makes the confinement look in use. The fake does not carry the earlier write over into files.
  sys_.files[root_ / id_ / "cgroup.procs"] = "4242\n";
  std::size_t runs = sys_.scripts.size();
  EXPECT_TRUE(guard_state::maintain(*state_, sys_, t0));
  EXPECT_EQ(sys_.scripts.size(), runs) << "nothing changed outside: no transaction";

  sys_.generation = 500;  // an outside flush
  EXPECT_TRUE(guard_state::maintain(*state_, sys_, t0));
  ASSERT_EQ(sys_.scripts.size(), runs + 1);
  // The repair starts again from the base script and empties the tools map before filling it, so
  // it gives the same result whether the outside change deleted everything or only a part.
  EXPECT_TRUE(
      sys_.scripts.back().starts_with(cgroup_nft::base_script() + "flush map inet tanvo_netguard tools\n"));
  EXPECT_NE(sys_.scripts.back().find("11.0.2.10"), std::string::npos)
      << "the addresses came from the service's state";
  EXPECT_TRUE(guard_state::maintain(*state_, sys_, t0));
  EXPECT_EQ(sys_.scripts.size(), runs + 1) << "repaired once";

  sys_.files[root_ / id_ / "cgroup.procs"] = "";
  // Time is passed in, so no sleep is needed. Half the grace after t0 the result is already false
  // while the entry is kept, so the result does not tell whether entries remain.
  EXPECT_FALSE(guard_state::maintain(*state_, sys_, t0 + guard_state::kEmptyGrace / 2));
  EXPECT_TRUE(state_->confined.count(id_)) << "empty for a short while only";
  // Only half a grace has passed since the list was first found empty, and the confinement goes
  // all the same: the time does not start at that first sighting.
  EXPECT_FALSE(guard_state::maintain(*state_, sys_, t0 + guard_state::kEmptyGrace));
  EXPECT_FALSE(state_->confined.count(id_));
  EXPECT_FALSE(sys_.dirs.count(root_ / id_));
  EXPECT_NE(sys_.scripts.back().find(fmt::format("delete chain inet tanvo_netguard app_{}\n", id_)),
            std::string::npos);
}

// The proxy port is the tool's only while the launcher that serves it runs:
// once that process has ended (or its number went to another one), the port
// leaves the tool's rules, and it is never opened for a caller that cannot be told.
TEST_F(ConfineRequestTest, ProxyPortGoesWithTheLauncherThatServesIt) {
  // Builds a stat line whose field 22 is the given start time.
  auto stat = [](std::uint64_t start) {
    return fmt::format("500 (tanvo-launcher) S 1 500 500 0 -1 0 0 0 0 0 0 0 0 0 20 0 9 0 {} 0 0", start);
  };
  auto rec = test_support::signed_record(test_support::manifest_json("mytool", "1.0.0", declared_));
  auto apply_with_proxy = [&] {
    return guard_state::apply_request(
        *state_, sys_, netguard::Apply{folder_.string(), rec.manifest, rec.sig, kGate, 40123}, kUid, kCaller);
  };
  // With stat_of empty the request still succeeds and the tool is confined; just the proxy port is
  // left out.
  ASSERT_EQ(text(apply_with_proxy()), text(netguard::Applied{1}));
  EXPECT_EQ(sys_.scripts.back().find("tcp dport 40123"), std::string::npos)
      << "the caller's start is unknown";

  // The pid and this start time together identify the launcher. The next request can record both,
  // so its script differs from the first and opens the port.
  sys_.stat_of[kCaller] = stat(1234);
  ASSERT_EQ(text(apply_with_proxy()), text(netguard::Applied{1}));
  EXPECT_NE(sys_.scripts.back().find("ip daddr 127.0.0.1 tcp dport 40123 accept\n"), std::string::npos);
  sys_.files[root_ / id_ / "cgroup.procs"] = "4242\n";
  auto now = std::chrono::steady_clock::now();
  std::size_t runs = sys_.scripts.size();
  guard_state::maintain(*state_, sys_, now);
  EXPECT_EQ(sys_.scripts.size(), runs) << "the launcher still runs";

  // Pid 500 still exists, so a check of the number alone would keep the port open. The start time
  // going from 1234 to 99999 gives the change away.
  sys_.stat_of[kCaller] = stat(99999);  // the number now belongs to another process
  guard_state::maintain(*state_, sys_, now);
  ASSERT_EQ(sys_.scripts.size(), runs + 1);
  EXPECT_EQ(sys_.scripts.back().find("dport 40123"), std::string::npos) << sys_.scripts.back();
  EXPECT_FALSE(state_->confined[id_].rules.proxy_port);
  guard_state::maintain(*state_, sys_, now);
  EXPECT_EQ(sys_.scripts.size(), runs + 1) << "withdrawn once";
}

TEST_F(ConfineRequestTest, StateSurvivesARestartOfTheService) {
  test_support::TempDir run;
  // Both objects made here use the same state file, the second one reading what the first one
  // wrote.
  auto make = [&] {
    return std::make_unique<guard_state::GuardState>(root_, std::make_unique<netguard_dns::Resolver>(),
                                                     run.path() / "guard" / "confinements.json");
  };
  state_ = make();
  ASSERT_EQ(text(apply(declared_)), text(netguard::Applied{1}));
  // The first state is kept alive, so the stored and the loaded entry can be compared side by
  // side.
  auto again = make();
  ASSERT_EQ(again->confined.count(id_), 1u);
  EXPECT_EQ(again->confined[id_].uid, kUid);
  EXPECT_EQ(again->confined[id_].hosts, declared_.hosts);
  // The forwarder's port is the new process's own.
  auto rules = again->confined[id_].rules;
  EXPECT_TRUE(rules.dns_port);
  EXPECT_NE(rules.dns_port, state_->confined[id_].rules.dns_port) << "both ports are held at once here";
  // The port is set equal first so that the comparison below covers all the other rules.
  rules.dns_port = state_->confined[id_].rules.dns_port;
  EXPECT_EQ(rules, state_->confined[id_].rules);
  // The test did not make this folder, so the service creates it, with access for its owner alone.
  EXPECT_EQ(fs::status(run.path() / "guard").permissions(), fs::perms::owner_all);
}

TEST_F(ConfineRequestTest, CgroupWriteFailure) {
  // Here nft succeeds and the move fails, the reverse of NftFailures. The system's text comes back
  // with "cgroup: " in front.
  struct NoProcs : FakeSystem {
    Result<void> write_existing(const fs::path&, const std::string&) override {
      return err("No such process");
    }
  } sys;
  sys.status[kGate] = status_text(kUid, kCaller);
  sys.cgroup_of[kCaller] = sys.cgroup_of[kGate] = "0::/user.slice/launcher\n";
  auto rec = test_support::signed_record(test_support::manifest_json("mytool", "1.0.0", declared_));
  auto r = guard_state::apply_request(
      *state_, sys, netguard::Apply{folder_.string(), rec.manifest, rec.sig, kGate}, kUid, kCaller);
  EXPECT_EQ(text(r), error("cgroup: No such process"));
}

// Goes through the conditions in turn: the folder must be gone, the path must have the install
// form, the tools folder must exist, and no process may be left inside. The refused requests leave
// the confinement in place, so the last one still finds something to remove.
TEST_F(ConfineRequestTest, RemoveRefusalsAndSuccess) {
  ASSERT_EQ(text(apply(declared_)), text(netguard::Applied{1}));
  const std::string dir = folder_.string();
  EXPECT_EQ(text(remove(dir)), error("the app is still installed; delete its folder first"));
  fs::remove_all(folder_);
  EXPECT_EQ(text(remove("tools/mytool/1.0.0/install")), error("not a Tanvo install folder"));
  EXPECT_EQ(text(remove((dir_.path() / "tools/x/../mytool/1.0.0/install").string())),
            error("not a Tanvo install folder"));
  EXPECT_EQ(text(remove((dir_.path() / "gone/mytool/1.0.0/install").string())),
            error("tools folder: not found"));
  sys_.files[root_ / id_ / "cgroup.procs"] = "4242\n";
  EXPECT_EQ(text(remove(dir)), error("the app is still running"));
  // A list holding just a line break counts as empty.
  sys_.files[root_ / id_ / "cgroup.procs"] = "\n";
  std::size_t runs = sys_.scripts.size();
  EXPECT_EQ(text(remove(dir)), text(netguard::Removed{}));
  ASSERT_EQ(sys_.scripts.size(), runs + 1);
  // The tool's address sets have to go along with its chains, or they would stay behind in the
  // table.
  EXPECT_NE(sys_.scripts.back().find(fmt::format("delete set inet tanvo_netguard v6_{}\n", id_)),
            std::string::npos);
  EXPECT_FALSE(sys_.dirs.count(root_ / id_));
  EXPECT_FALSE(state_->confined.count(id_));
  // never confined (or already removed): removed again
  EXPECT_EQ(text(remove(dir)), text(netguard::Removed{}));
}

TEST_F(ConfineRequestTest, RemoveReportsNftTextUnchanged) {
  ASSERT_EQ(text(apply(declared_)), text(netguard::Applied{1}));
  fs::remove_all(folder_);
  // On apply, an nft error with these words can be turned into another message. Remove hands the
  // text back as it is.
  sys_.nft_results = {err("nft: Error: cgroupv2 path fails: No such file or directory")};
  EXPECT_EQ(text(remove(folder_.string())),
            error("nft: Error: cgroupv2 path fails: No such file or directory"));
}

}  // namespace

#include "commands/build_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "commands/download.hpp"
#include "commands/install.hpp"
#include "commands/launch.hpp"
#include "platform/codec.hpp"
#include "platform/sha256.hpp"
#include "platform/spawn.hpp"
#include "support/devstack.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using build_install::Json;
using test_support::Devstack;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
  // Record files present when each event was emitted.
  std::vector<bool> records_on_disk;
};

struct Fixture {
  Devstack ds;
  TempDir dir;
  Events events;
  fs::path local() const { return dir.path() / "local"; }

  build_install::InstallEnv env() {
    build_install::InstallEnv e;
    e.local_data = local();
    e.web_origin = ds.api_origin();
    e.trust_keys = trusted::trusted_keys();
    e.now_secs = [] { return std::int64_t{1767000000}; };
    e.emit = [this](std::string name, Json payload) {
      std::lock_guard lock(events.mu);
      events.list.emplace_back(std::move(name), std::move(payload));
      events.records_on_disk.push_back(fs::exists(local() / "manifests" / "demo.json"));
    };
    return e;
  }

  std::string add_build(const std::string& json) { return ds.control("build", json); }

  build_install::InstallArgs args(const std::string& tool, const std::string& version) {
    return {tool,
            ds.api_origin() + "/api/tools/" + tool + "/build/" + version + "/manifest?os=linux&arch=x86_64",
            std::string("user-token"), std::string("device-token"), std::nullopt};
  }

  Result<Json> install(const std::string& tool, const std::string& version) {
    return async::block_on(build_install::install_build(env(), args(tool, version)));
  }

  nlohmann::json blob_requests() {
    auto log = nlohmann::json::parse(ds.request_log());
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : log["requests"])
      if (r["path"].get<std::string>().rfind("/blobs/", 0) == 0) out.push_back(r);
    return out;
  }
};

const char* kDemo = R"({"toolId":"demo","version":"1.2.0","entrypoint":"bin/run","files":[
  {"path":"bin/run","content":"#!/bin/sh\necho hi\n","executable":true},
  {"path":"data/a.txt","content":"same bytes"},
  {"path":"data/b.txt","content":"same bytes"},
  {"path":"lib/elf.so","content":"\u007fELF-not-really"}]})";

std::string snapshot_tree(const fs::path& root) {
  std::string out;
  if (!fs::exists(root)) return "<none>";
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(root)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (auto& p : files) {
    struct stat st {};
    lstat(p.c_str(), &st);
    out += fmt::format("{} {:o} {}\n", fs::relative(p, root).string(), st.st_mode & 07777,
                       S_ISREG(st.st_mode) ? read_file(p) : "");
  }
  return out;
}

// Every entry under `root`: a file as "{sha256} {mode}", a folder as "folder", anything else as "other".
std::map<std::string, std::string> installed_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    auto& entry = out[fs::relative(e.path(), root).string()];
    if (S_ISDIR(st.st_mode)) {
      entry = "folder";
    } else if (S_ISREG(st.st_mode)) {
      auto digest = sha256::hash_file(e.path());
      entry = fmt::format("{} {:o}", digest.ok() ? *digest : digest.error(), st.st_mode & 07777);
    } else {
      entry = "other";
    }
  }
  return out;
}

// The tree the signed file list describes, in the form of installed_tree: flagged
// files and ELF files 0755, the others as the blob was created (0666 less the umask).
std::map<std::string, std::string> signed_tree(const nlohmann::json& build_spec,
                                               const nlohmann::json& signed_files) {
  mode_t mask = umask(0);
  umask(mask);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < signed_files.size(); ++i) {
    const auto& s = signed_files[i];
    std::string content = build_spec["files"][i]["content"];
    bool exec = s["executable"].get<bool>() || content.rfind("\177ELF", 0) == 0;
    fs::path path = s["path"].get<std::string>();
    out[path.string()] = fmt::format("{} {:o}", s["sha256"].get<std::string>(), exec ? 0755 : 0666 & ~mask);
    for (path = path.parent_path(); !path.empty(); path = path.parent_path()) out[path.string()] = "folder";
  }
  return out;
}

TEST(BuildInstall, FullInstallWritesTreeRecordsAndEventsInOrder) {
  Fixture f;
  auto added = nlohmann::json::parse(f.add_build(kDemo));
  auto r = f.install("demo", "1.2.0");
  ASSERT_TRUE(r.ok()) << r.error();

  fs::path install = f.local() / "tools" / "demo" / "1.2.0" / "install";
  // The whole tree is the signed list: each file's digest and mode, nothing more.
  EXPECT_EQ(installed_tree(install), signed_tree(nlohmann::json::parse(kDemo), added["files"]));
  EXPECT_EQ(read_file(install / "bin/run"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(read_file(install / "data/b.txt"), "same bytes");
  struct stat st {};
  ASSERT_EQ(stat((install / "bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((install / "lib/elf.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "ELF magic makes a file executable";
  ASSERT_EQ(stat((install / "data/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // The record as written: pretty, keys in order, and the command's answer compact with the same keys.
  std::string record = read_file(f.local() / "manifests" / "demo.json");
  EXPECT_EQ(record.rfind("{\n  \"tool_id\": \"demo\",\n  \"version\": \"1.2.0\",\n  \"install_dir\": ", 0),
            0u)
      << record;
  EXPECT_NE(record.find("\"installed_at\": 1767000000,\n  \"size_bytes\": 53,\n  \"files\": [\n"),
            std::string::npos);
  EXPECT_NE(record.back(), '\n');
  EXPECT_EQ(r->dump(), nlohmann::ordered_json::parse(record).dump());
  EXPECT_TRUE(fs::exists(f.local() / "manifests" / "demo.signed.json"));

  // Events: first with the cached bytes (a repeated digest counts as cached), last progress with the total,
  // then done; records before event 4.
  {
    std::lock_guard lock(f.events.mu);
    auto& ev = f.events.list;
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev.front().second.dump(),
              R"({"tool_id":"demo","downloaded":10,"total":53,"speed_bps":0,"state":"running"})");
    EXPECT_EQ(ev[ev.size() - 2].second.dump(),
              R"({"tool_id":"demo","downloaded":53,"total":53,"speed_bps":0,"state":"running"})");
    EXPECT_TRUE(f.events.records_on_disk[ev.size() - 2]);
    EXPECT_FALSE(f.events.records_on_disk[ev.size() - 3]);
    EXPECT_EQ(ev.back().first, "download://done");
    EXPECT_EQ(ev.back().second["tool_id"], "demo");
    EXPECT_EQ(ev.back().second["archive_path"], install.string());
    for (size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].first, "download://progress");
  }

  // Tokens travel only with the build-manifest request; one blob request per digest.
  auto log = nlohmann::json::parse(f.ds.request_log());
  for (auto& req : log["requests"]) {
    bool manifest = req["path"].get<std::string>().find("/manifest") != std::string::npos;
    EXPECT_EQ(req["authorization"].is_null(), !manifest) << req.dump();
    EXPECT_EQ(req["device"].is_null(), !manifest) << req.dump();
    EXPECT_EQ(req["user_agent"], "TanvoLauncher/0.1");
  }
  EXPECT_EQ(f.blob_requests().size(), 3u);

  // A second install of the same build fetches nothing.
  f.ds.control("reset");
  ASSERT_TRUE(f.install("demo", "1.2.0").ok());
  EXPECT_EQ(f.blob_requests().size(), 0u);
}

// A signed manifest of the failure cases' build whose size for "run" is `size` (its digest stays right).
std::string signed_with_size(std::uint64_t size) {
  std::string raw = fmt::format(
      R"({{"toolId":"demo","version":"1.0.0","os":"linux","arch":"x86_64","entrypoint":"run","files":[)"
      R"({{"path":"run","sha256":"{}","sizeBytes":{}}}]}})",
      sha256::hash_bytes("new content"), size);
  return R"("rawManifest":)" + nlohmann::json(raw).dump();
}

// The good signature with its first byte changed.
std::string flip_first_byte(const std::string& good_sig_hex, const std::string&) {
  std::string raw = *codec::hex_decode(good_sig_hex);
  raw[0] = static_cast<char>(raw[0] ^ 0x01);
  return codec::hex_encode(raw);
}

// A valid signature of the same bytes, made with a key nobody trusts.
std::string sign_with_other_key(const std::string&, const std::string& bytes) {
  if (sodium_init() < 0) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

TEST(BuildInstall, FailuresLeaveTheEarlierInstallUntouched) {
  const std::string want = sha256::hash_bytes("new content");
  std::string corrupt = "new content";
  corrupt[0] = static_cast<char>(corrupt[0] ^ 0xff);  // what the devstack's corrupt switch serves
  const std::string not_signed =
      "signed manifest is not signed by Tanvo (verify: signature error: Verification equation was not "
      "satisfied)";
  struct Case {
    const char* name;
    std::string build_extra;  // merged into the build spec
    const char* target;       // switch target ("" for none)
    const char* mode;
    std::string error;  // exact; "{manifest_sha}" stands for the signed bytes' digest
    // Makes the build's signature from the devstack's good one and the signed bytes.
    std::string (*resign)(const std::string& good_sig_hex, const std::string& bytes) = nullptr;
  };
  const Case cases[] = {
      {"blob 404", "", "blobs", "404", "HTTP 404 Not Found"},
      {"corrupt blob", "", "blobs", "corrupt",
       fmt::format("sha256 mismatch: got {} want {}", sha256::hash_bytes(corrupt), want)},
      {"body shorter than signed", signed_with_size(12), "", "", "size mismatch: got 11 want 12"},
      {"body longer than signed", signed_with_size(5), "", "", "size mismatch: got 11 want 5"},
      // How much of an endless body arrives before the stop varies; see below.
      {"endless body", "", "blobs", "endless", "size mismatch: got {} want 11"},
      {"manifest 500", "", "manifest", "500", "HTTP 500 Internal Server Error"},
      {"one-byte signature", R"("signature":"00")", "", "",
       "signed manifest is not signed by Tanvo (signature length 1 != 64)"},
      {"flipped signature byte", "", "", "", not_signed, flip_first_byte},
      {"signature of another key", "", "", "", not_signed, sign_with_other_key},
      {"manifest digest", R"("responseOverrides":{"manifest_sha":"abc"})", "", "",
       "manifest sha mismatch: got {manifest_sha} want abc"},
      {"no entry point", R"("entrypoint":null)", "", "", "signed manifest has no entrypoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_build(
        R"({"toolId":"demo","version":"1.0.0","entrypoint":"run","files":[{"path":"run","content":"old"}]})");
    ASSERT_TRUE(f.install("demo", "1.0.0").ok());
    std::string before = snapshot_tree(f.local() / "tools") +
                         read_file(f.local() / "manifests" / "demo.json") +
                         read_file(f.local() / "manifests" / "demo.signed.json");

    std::string spec =
        R"({"toolId":"demo","version":"1.0.0","entrypoint":"run","files":[{"path":"run","content":"new content"}])";
    auto with = [&](const std::string& extra) { return spec + (extra.empty() ? "" : ",") + extra + "}"; };
    auto added = nlohmann::json::parse(f.add_build(with(c.build_extra)));
    if (c.resign) {
      auto response =
          nlohmann::json::parse(test_support::http_request(f.args("demo", "1.0.0").manifest_url).body);
      std::string bytes = test_support::http_request(response["manifest_url"].get<std::string>()).body;
      std::string sig = c.resign(response["manifest_sig"].get<std::string>(), bytes);
      ASSERT_EQ(sig.size(), 128u);
      ASSERT_NE(sig, response["manifest_sig"].get<std::string>());
      f.add_build(with(R"("signature":")" + sig + "\""));
    }
    if (*c.target) f.ds.control("switch", fmt::format(R"({{"target":"{}","mode":"{}"}})", c.target, c.mode));
    auto r = f.install("demo", "1.0.0");
    ASSERT_FALSE(r.ok());
    std::string expected = c.error;
    if (auto at = expected.find("{manifest_sha}"); at != std::string::npos)
      expected.replace(at, 14, added["manifest_sha"].get<std::string>());
    if (std::string(c.mode) == "endless") {
      // The transfer stops at the first piece that goes past the signed size.
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.error(), m, std::regex("size mismatch: got ([0-9]+) want 11")))
          << r.error();
      EXPECT_GT(std::stoull(m[1]), 11u);
      EXPECT_LE(std::stoull(m[1]), 11u + 512 * 1024) << "more than one piece was taken";
    } else {
      EXPECT_EQ(r.error(), expected);
    }

    std::string after = snapshot_tree(f.local() / "tools") +
                        read_file(f.local() / "manifests" / "demo.json") +
                        read_file(f.local() / "manifests" / "demo.signed.json");
    EXPECT_EQ(before, after);
    for (auto& e : fs::recursive_directory_iterator(f.local() / "cache"))
      EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A build whose signed list names one content twice, its digest once in lower
// and once in upper case; the maker's response has the one lower-case blob.
struct MixedCaseBuild {
  std::string script = "#!/bin/sh\nexit 0\n";
  std::string digest = sha256::hash_bytes(script);
  std::string spec() const {
    std::string raw = fmt::format(
        R"({{"toolId":"mixed","version":"1.0.0","os":"linux","arch":"x86_64","entrypoint":"bin/run","files":[)"
        R"({{"path":"bin/run","sha256":"{}","sizeBytes":{},"executable":true}},)"
        R"({{"path":"bin/copy","sha256":"{}","sizeBytes":{},"executable":true}}]}})",
        upper(digest), script.size(), digest, script.size());
    return nlohmann::json({{"toolId", "mixed"},
                           {"version", "1.0.0"},
                           {"entrypoint", "bin/run"},
                           {"files", {{{"path", "bin/run"}, {"content", script}}}},
                           {"rawManifest", raw}})
        .dump();
  }
};

// The launch of an installed tool, waiting for its exit; the exit code or an error.
Result<int> launch_and_wait(const fs::path& local, const std::string& tool) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> exit;
  launch::LaunchEnv env;
  env.manifests = install::manifests_dir(local);
  env.trust_keys = trusted::trusted_keys();
  env.emit = [&](std::string name, Json payload) {
    std::lock_guard lock(mu);
    if (name == "launch://exit") exit = std::move(payload);
    cv.notify_all();
  };
  auto pid = launch::launch_tool(env, tool, "slug");
  if (!pid) return err(pid.error());
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return exit.has_value(); })) return err("no exit");
  return (*exit)["exit_code"].get<int>();
}

// One content listed with its digest in two letter cases is one blob, fetched
// once, found by both entries; the tool installs and starts.
TEST(BuildInstall, DigestInTwoLetterCasesIsOneBlob) {
  Fixture f;
  MixedCaseBuild b;
  f.add_build(b.spec());
  auto r = f.install("mixed", "1.0.0");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(f.blob_requests().size(), 1u);
  fs::path install = f.local() / "tools" / "mixed" / "1.0.0" / "install";
  EXPECT_EQ(read_file(install / "bin/run"), b.script);
  EXPECT_EQ(read_file(install / "bin/copy"), b.script);
  std::vector<std::string> cached;
  for (auto& e : fs::recursive_directory_iterator(f.local() / "cache" / "blobs"))
    cached.push_back(fs::relative(e.path(), f.local() / "cache" / "blobs").string());
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(cached,
            (std::vector<std::string>{b.digest.substr(0, 2), b.digest.substr(0, 2) + "/" + b.digest}));
  auto code = launch_and_wait(f.local(), "mixed");
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
}

// A blob an older version stored under the upper-case name: of the right size it
// is used without a request (and its content still checked); otherwise it is
// fetched again. Never does a wrong one end up in the tree.
TEST(BuildInstall, BlobUnderAnOlderUpperCaseName) {
  struct Case {
    const char* name;
    std::string stored;  // content left under the upper-case name
    size_t requests;
    bool ok;
  };
  MixedCaseBuild b;
  std::string wrong = b.script;
  wrong[2] = 'X';
  const Case cases[] = {
      {"the right content", b.script, 0, true},
      {"another length", b.script + "more", 1, true},
      {"same length, other bytes", wrong, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_build(b.spec());
    fs::path old = f.local() / "cache" / "blobs" / upper(b.digest.substr(0, 2)) / upper(b.digest);
    fs::create_directories(old.parent_path());
    test_support::write_file(old, c.stored);
    auto r = f.install("mixed", "1.0.0");
    EXPECT_EQ(f.blob_requests().size(), c.requests);
    fs::path install = f.local() / "tools" / "mixed" / "1.0.0" / "install";
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read_file(install / "bin/run"), b.script);
      EXPECT_EQ(read_file(install / "bin/copy"), b.script);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), fmt::format("blob hash mismatch: cache={} expected={}", sha256::hash_bytes(wrong),
                                       upper(b.digest)));
      // The wrong blob is gone, so the next try fetches the content.
      f.ds.control("reset");
      auto again = f.install("mixed", "1.0.0");
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(f.blob_requests().size(), 1u);
      EXPECT_EQ(read_file(install / "bin/copy"), b.script);
    }
  }
}

// A reinstall into another install root removes the tree the old record named
// once the new one is complete; an update in the same root keeps the older
// version's folder, as every installation does.
TEST(BuildInstall, ReinstallIntoANewRootRemovesTheOldFolder) {
  Fixture f;
  f.add_build(kDemo);
  auto install_into = [&](const fs::path& root) {
    auto a = f.args("demo", "1.2.0");
    a.install_root_override = root.string();
    return async::block_on(build_install::install_build(f.env(), a));
  };
  const fs::path first = f.dir.path() / "first-root", second = f.dir.path() / "second-root";
  ASSERT_TRUE(install_into(first).ok());
  test_support::write_file(first / "demo" / "other-version" / "install" / "keep", "x");
  ASSERT_TRUE(install_into(second).ok());
  EXPECT_FALSE(fs::exists(first / "demo" / "1.2.0")) << "the old tree and its empty version folder go";
  EXPECT_TRUE(fs::exists(first / "demo" / "other-version" / "install" / "keep"));
  EXPECT_EQ(read_file(second / "demo" / "1.2.0" / "install" / "bin/run"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(install::read_install_manifest_in(f.local() / "manifests", "demo")->install_dir,
            (second / "demo" / "1.2.0" / "install").string());

  // A newer version in the same root: the older version's folder stays.
  f.add_build(
      R"({"toolId":"demo","version":"1.3.0","entrypoint":"run","files":[{"path":"run","content":"v3"}]})");
  auto a = f.args("demo", "1.3.0");
  a.install_root_override = second.string();
  ASSERT_TRUE(async::block_on(build_install::install_build(f.env(), a)).ok());
  EXPECT_TRUE(fs::exists(second / "demo" / "1.2.0" / "install" / "bin/run"));
  EXPECT_TRUE(fs::exists(second / "demo" / "1.3.0" / "install" / "run"));
}

// A build of `count` small files of distinct content, for the transfer-limit and sharing tests.
nlohmann::json many_files_build(const std::string& tool, int count) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < count; ++i)
    files.push_back(
        {{"path", fmt::format("part/{}", i)}, {"content", fmt::format("file {} of {}", i, tool)}});
  return {{"toolId", tool}, {"version", "1.0.0"}, {"entrypoint", "part/0"}, {"files", files}};
}

// A clock the test moves by hand.
struct HandClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::chrono::steady_clock::time_point get() {
    std::lock_guard lock(mu);
    return t;
  }
  void set(std::chrono::milliseconds since_start) {
    std::lock_guard lock(mu);
    t = std::chrono::steady_clock::time_point() + std::chrono::hours(1) + since_start;
  }
  build_install::Now now() {
    return [this] { return get(); };
  }
};

// The speed window's figure for a known amount in a known time.
TEST(TransferProgress, SpeedOfAKnownAmountInAKnownTime) {
  using std::chrono::milliseconds;
  struct Report {
    int at_ms;
    std::uint64_t bytes;
    std::uint64_t speed;  // after the report
    bool event;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"1,000,000 bytes in 500 ms", {{500, 1000000, 2000000, true}}},
      {"below 200 ms nothing is measured or sent", {{199, 5000, 0, false}, {200, 1000, 30000, true}}},
      {"a window older than 1 s restarts",
       {{1500, 3000, 2000, true},
        {1700, 1000, 5000, true},
        {1800, 1000, 6666, false},
        {1900, 1000, 7500, true},
        {2100, 1000, 6666, true},
        {2600, 1000, 4545, true},
        {2800, 2000, 10000, true}}},
      {"events at most every 200 ms", {{250, 10, 40, true}, {449, 10, 44, false}, {450, 10, 66, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock clock;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
    build_install::TransferProgress progress(
        [&](std::uint64_t fetched, std::uint64_t speed) { events.emplace_back(fetched, speed); },
        clock.now());
    std::uint64_t total = 0;
    for (const auto& r : c.reports) {
      SCOPED_TRACE(r.at_ms);
      clock.set(milliseconds(r.at_ms));
      size_t before = events.size();
      progress.report(r.bytes);
      total += r.bytes;
      EXPECT_EQ(progress.speed(), r.speed);
      EXPECT_EQ(progress.fetched(), total);
      ASSERT_EQ(events.size(), before + (r.event ? 1 : 0));
      if (r.event) {
        EXPECT_EQ(events.back(), std::make_pair(total, r.speed));
      }
    }
  }
}

// Six transfers reporting at staggered times: at most one event per 200 ms for
// the installation, none in its first 200 ms, and the speed is the rate they
// send at (each 1,000 bytes per 200 ms: 30,000 bytes per second together).
TEST(TransferProgress, SixStaggeredTransfersGiveAtMostOneEventPer200ms) {
  HandClock clock;
  std::vector<std::pair<int, std::uint64_t>> events;  // ms, speed
  int now_ms = 0;
  build_install::TransferProgress progress(
      [&](std::uint64_t, std::uint64_t speed) { events.emplace_back(now_ms, speed); }, clock.now());
  for (int tick = 200; tick <= 5000; tick += 200)
    for (int t = 0; t < 6; ++t) {
      now_ms = tick + t * 31;
      clock.set(std::chrono::milliseconds(now_ms));
      progress.report(1000);
    }
  ASSERT_GE(events.size(), 20u);
  EXPECT_GE(events.front().first, 200);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].first - events[i - 1].first, 200) << i;
  for (size_t i = 5; i < events.size(); ++i) {
    EXPECT_GE(events[i].second, 24000u) << i;
    EXPECT_LE(events[i].second, 36000u) << i;
  }
}

// The same through real transfers: six slow blobs at once, timed by a clock
// that moves 10 ms at every reading; the events' stamps on that clock lie at
// least 200 ms apart.
TEST(BuildInstall, TransfersTimedByTheGivenClock) {
  Fixture f;
  auto spec = many_files_build("six", 6);
  for (auto& file : spec["files"])
    file["content"] = std::string(4000, 'q') + file["content"].get<std::string>();
  auto added = nlohmann::json::parse(f.add_build(spec.dump()));
  f.ds.control("switch", R"({"target":"blobs","mode":"slow"})");
  std::vector<trusted::BuildFileEntry> entries;
  for (auto& file : added["files"])
    entries.push_back({file["path"], file["sha256"], file["sizeBytes"], false,
                       f.ds.api_origin() + "/blobs/" + file["sha256"].get<std::string>()});
  std::mutex mu;
  std::chrono::steady_clock::time_point ticks;
  auto clock = [&] {
    std::lock_guard lock(mu);
    return ticks += std::chrono::milliseconds(10);
  };
  std::vector<std::chrono::steady_clock::time_point> stamps;
  std::vector<std::uint64_t> fetched;
  fs::create_directories(f.local() / "cache");
  auto cancel = download::register_canceller("six");
  auto r = build_install::download_files_to_cache(
      entries, f.local() / "cache", cancel,
      [&](std::uint64_t got, std::uint64_t) {
        std::lock_guard lock(mu);
        stamps.push_back(ticks);
        fetched.push_back(got);
      },
      6, clock);
  download::unregister_canceller("six", cancel);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_GE(stamps.size(), 3u);
  // The last one is the closing event after the transfers, which is not throttled.
  for (size_t i = 1; i + 1 < stamps.size(); ++i)
    EXPECT_GE(stamps[i] - stamps[i - 1], std::chrono::milliseconds(200)) << i;
  EXPECT_EQ(fetched.back(), 6 * 4000u + std::string("file 0 of six").size() * 6);
  EXPECT_EQ(nlohmann::json::parse(f.ds.request_log())["peak_in_flight"], 6);
}

// Each installation runs at most 6 transfers at a time, and installations of
// different tools do not share that limit.
TEST(BuildInstall, AtMostSixTransfersAtATimePerInstallation) {
  struct Case {
    int tools, files_each, peak;
  } cases[] = {{1, 13, 6}, {1, 4, 4}, {2, 8, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} tools of {} files", c.tools, c.files_each));
    Fixture f;
    std::vector<std::string> tools;
    for (int t = 0; t < c.tools; ++t) {
      tools.push_back(fmt::format("many{}", t));
      f.add_build(many_files_build(tools.back(), c.files_each).dump());
    }
    // Every blob takes about a second, so the transfers of a round overlap.
    f.ds.control("switch", R"({"target":"blobs","mode":"slow"})");
    std::vector<std::future<Result<Json>>> runs;
    for (const auto& tool : tools)
      runs.push_back(std::async(std::launch::async, [&f, tool] { return f.install(tool, "1.0.0"); }));
    for (auto& run : runs) {
      auto r = run.get();
      EXPECT_TRUE(r.ok()) << r.error();
    }
    auto log = nlohmann::json::parse(f.ds.request_log());
    EXPECT_EQ(log["peak_in_flight"], c.peak);
    EXPECT_EQ(f.blob_requests().size(), static_cast<size_t>(c.tools * c.files_each));
  }
}

// Two installations that need one blob at the same time: it is fetched once,
// and both trees are complete.
TEST(BuildInstall, TwoInstallationsNeedingOneBlobFetchItOnce) {
  Fixture f;
  const std::string shared(400, 's');  // slow mode sends it in 20 pieces, one per 50 ms
  std::vector<std::pair<nlohmann::json, nlohmann::json>> builds;  // spec, the devstack's answer
  for (std::string tool : {"left", "right"}) {
    nlohmann::json spec = {{"toolId", tool},
                           {"version", "1.0.0"},
                           {"entrypoint", "run"},
                           {"files",
                            {{{"path", "run"}, {"content", "own file of " + tool}},
                             {{"path", "share/common.dat"}, {"content", shared}}}}};
    builds.emplace_back(spec, nlohmann::json::parse(f.add_build(spec.dump())));
  }
  // The shared blob is slow, so the second installation asks for it while the first is fetching it.
  f.ds.control("switch", fmt::format(R"({{"target":"{}","mode":"slow"}})", sha256::hash_bytes(shared)));
  auto left = std::async(std::launch::async, [&] { return f.install("left", "1.0.0"); });
  auto right = std::async(std::launch::async, [&] { return f.install("right", "1.0.0"); });
  for (auto* run : {&left, &right}) {
    auto r = run->get();
    EXPECT_TRUE(r.ok()) << r.error();
  }
  for (const auto& [spec, added] : builds) {
    std::string tool = spec["toolId"];
    SCOPED_TRACE(tool);
    EXPECT_EQ(installed_tree(f.local() / "tools" / tool / "1.0.0" / "install"),
              signed_tree(spec, added["files"]));
    EXPECT_TRUE(fs::exists(f.local() / "manifests" / (tool + ".json")));
  }
  // Both planned to fetch it (nothing counted as cached), so the one request is the lock's doing.
  {
    std::lock_guard lock(f.events.mu);
    std::map<std::string, std::uint64_t> first_downloaded;
    for (auto& [name, payload] : f.events.list)
      if (name == "download://progress")
        first_downloaded.try_emplace(payload["tool_id"].get<std::string>(),
                                     payload["downloaded"].get<std::uint64_t>());
    EXPECT_EQ(first_downloaded, (std::map<std::string, std::uint64_t>{{"left", 0}, {"right", 0}}));
  }
  std::map<std::string, int> asked;
  for (auto& req : f.blob_requests()) ++asked[req["path"].get<std::string>()];
  EXPECT_EQ(asked, (std::map<std::string, int>{{"/blobs/" + sha256::hash_bytes(shared), 1},
                                               {"/blobs/" + sha256::hash_bytes("own file of left"), 1},
                                               {"/blobs/" + sha256::hash_bytes("own file of right"), 1}}));
  for (auto& e : fs::recursive_directory_iterator(f.local() / "cache"))
    EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST(BuildInstall, TokensNeverFollowARedirectToAnotherOrigin) {
  for (const char* mode : {"redirect", "redirect-other"}) {
    SCOPED_TRACE(mode);
    Fixture f;
    f.add_build(kDemo);
    f.ds.control("switch", fmt::format(R"({{"target":"manifest","mode":"{}"}})", mode));
    ASSERT_TRUE(f.install("demo", "1.2.0").ok());
    auto log = nlohmann::json::parse(f.ds.request_log());
    auto& second = log["requests"][1];
    ASSERT_NE(second["query"].get<std::string>().find("redirected=1"), std::string::npos);
    bool same_origin = std::string(mode) == "redirect";
    EXPECT_EQ(second["authorization"].is_null(), !same_origin);
    EXPECT_EQ(second["device"].is_null(), !same_origin);
  }
}

TEST(BuildInstall, ArgumentChecks) {
  Fixture f;
  auto env = f.env();
  struct Case {
    std::string tool;
    std::string url;
    const char* error;
  };
  const std::string base = f.ds.api_origin() + "/api/tools/";
  const Case cases[] = {
      {std::string(65, 'a'), base, "invalid app id"},
      {"", base, "invalid app id"},
      {"-x", base, "invalid app id"},
      {"a_b", base, "invalid app id"},
      {"demo", f.ds.api_origin() + "/api/tool/", "manifest url is not a Tanvo address"},
      {"demo", "https://elsewhere.example/api/tools/x", "manifest url is not a Tanvo address"},
  };
  for (const auto& c : cases) {
    auto r = async::block_on(build_install::install_build(env, {c.tool, c.url, {}, {}, {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  auto r = async::block_on(build_install::install_build(env, {"demo", base, {}, {}, {"relative/root"}}));
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(f.events.list.empty());
}

std::vector<fs::path> part_files(const fs::path& cache) {
  std::vector<fs::path> out;
  if (!fs::exists(cache)) return out;
  for (auto& e : fs::recursive_directory_iterator(cache))
    if (e.path().extension() == ".part") out.push_back(e.path());
  return out;
}

// A cancel ends an installation at once wherever it waits: a blob transfer on a
// silent server, the signed manifest's request, or a body in the middle of its
// arrival (its part file is on disk then, and gone after the cancel).
TEST(BuildInstall, CancelStopsAStalledRequestAtOnce) {
  struct Case {
    std::string target, mode, path_prefix;
    bool mid_body;
  } cases[] = {{"blobs", "stall", "/blobs/", false},
               {"signed", "stall", "/signed/", false},
               {"blobs", "slow", "/blobs/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.mode);
    Fixture f;
    // The slow mode sends 20 pieces 50 ms apart, so the body takes about a second.
    f.add_build(nlohmann::json({{"toolId", "demo"},
                                {"version", "1.0.0"},
                                {"entrypoint", "run"},
                                {"files", {{{"path", "run"}, {"content", std::string(20000, 'b')}}}}})
                    .dump());
    f.ds.control("switch", R"({"target":")" + c.target + R"(","mode":")" + c.mode + R"("})");
    auto pending = std::async(std::launch::async, [&] { return f.install("demo", "1.0.0"); });
    auto asked = [&] {
      auto log = nlohmann::json::parse(f.ds.request_log());
      for (auto& r : log["requests"])
        if (r["path"].get<std::string>().rfind(c.path_prefix, 0) == 0) return true;
      return false;
    };
    auto ready = [&] { return c.mid_body ? !part_files(f.local() / "cache").empty() : asked(); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(c.mid_body ? 5 : 20));
    ASSERT_TRUE(ready()) << f.ds.request_log();
    if (!c.mid_body) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(download::cancel_download("demo").ok());
    auto r = pending.get();
    // curl looks at the flag about once a second while nothing arrives.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(download::cancel_download("demo").error(), "no active download");
    {
      std::lock_guard lock(f.events.mu);
      ASSERT_FALSE(f.events.list.empty());
      EXPECT_EQ(f.events.list.back().second.dump(),
                R"({"tool_id":"demo","downloaded":0,"total":null,"speed_bps":0,"state":"cancelled"})");
    }
    EXPECT_EQ(part_files(f.local() / "cache"), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(f.local() / "manifests"));
    EXPECT_FALSE(fs::exists(f.local() / "tools"));
  }
}

// Six transfers run at once, each on its own thread. When one of them fails
// (its bytes hash wrong at their end, a second after the others began, or it
// runs past its signed size at once) or the user cancels, every other one stops
// where it is: the failing file's own text is the answer, no part file is left,
// no other blob gets into the cache (each would take 10 s to arrive), nothing
// is installed, and the retry installs.
TEST(BuildInstall, OneTransferEndingEndsEveryOtherWhereItIs) {
  struct Case {
    const char* name;
    const char* first_mode;  // how the first file is served; "" with a cancel
    std::string (*error)(const std::string& content, const std::string& digest);
  } cases[] = {
      {"its bytes hash wrong", "corrupt-slow",
       [](const std::string& content, const std::string& digest) {
         std::string bad = content;
         bad[0] = static_cast<char>(bad[0] ^ 0xff);
         return fmt::format("sha256 mismatch: got {} want {}", sha256::hash_bytes(bad), digest);
       }},
      {"it runs past its signed size", "endless", nullptr},
      {"the user cancels", "",
       [](const std::string&, const std::string&) { return std::string("cancelled"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto spec = many_files_build("demo", 6);
    auto added = nlohmann::json::parse(f.add_build(spec.dump()));
    std::vector<std::string> digests;
    for (auto& file : added["files"]) digests.push_back(file["sha256"]);
    for (std::size_t i = 0; i < digests.size(); ++i) {
      std::string mode = i == 0 && *c.first_mode ? c.first_mode : "slow:500";
      f.ds.control("switch", fmt::format(R"({{"target":"{}","mode":"{}"}})", digests[i], mode));
    }
    auto pending = std::async(std::launch::async, [&] { return f.install("demo", "1.0.0"); });
    const fs::path cache = f.local() / "cache" / "blobs";
    if (!*c.first_mode) {
      // Every transfer has its first piece on disk; the rest would take 10 s.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (part_files(cache).size() < digests.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(part_files(cache).size(), digests.size());
      ASSERT_TRUE(download::cancel_download("demo").ok());
    }
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    if (c.error) {
      EXPECT_EQ(r.error(), c.error(spec["files"][0]["content"], digests[0]));
    } else {
      std::string size = std::to_string(spec["files"][0]["content"].get<std::string>().size());
      EXPECT_TRUE(std::regex_match(r.error(), std::regex("size mismatch: got [0-9]+ want " + size)))
          << r.error();
    }
    if (!*c.first_mode) {
      std::lock_guard lock(f.events.mu);
      EXPECT_EQ(f.events.list.back().second.dump(),
                R"({"tool_id":"demo","downloaded":0,"total":null,"speed_bps":0,"state":"cancelled"})");
    }
    EXPECT_EQ(part_files(cache), std::vector<fs::path>{});
    for (std::size_t i = 1; i < digests.size(); ++i)
      EXPECT_FALSE(fs::exists(build_install::blob_cache_path(cache, digests[i]))) << i;
    EXPECT_FALSE(fs::exists(f.local() / "tools"));
    EXPECT_FALSE(fs::exists(f.local() / "manifests" / "demo.json"));

    f.ds.control("reset");
    auto retry = f.install("demo", "1.0.0");
    ASSERT_TRUE(retry.ok()) << retry.error();
    EXPECT_EQ(installed_tree(f.local() / "tools" / "demo" / "1.0.0" / "install"),
              signed_tree(spec, added["files"]));
  }
}

TEST(BuildInstall, InstallFolderThatIsRelativeOrCutByANulIsRefused) {
  Fixture f;
  f.add_build(
      R"({"toolId":"demo","version":"1.0.0","entrypoint":"run","files":[{"path":"run","content":"abc"}]})");
  const fs::path target = f.local() / "elsewhere";
  struct Case {
    std::string root;
    std::string error;
  } cases[] = {
      {"relative/root", "install folder must be an absolute path: relative/root"},
      {target.string() + std::string("\0/sub", 5), "install folder must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    auto a = f.args("demo", "1.0.0");
    a.install_root_override = c.root;
    auto r = async::block_on(build_install::install_build(f.env(), a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(f.local() / "manifests"));
  EXPECT_TRUE(f.blob_requests().empty());
}

TEST(BuildInstall, NewerInstallationKeepsItsCanceller) {
  auto older = download::register_canceller("t");
  auto newer = download::register_canceller("t");
  EXPECT_TRUE(download::is_cancelled(older));
  download::unregister_canceller("t", older);  // the older one ends: the newer entry stays
  ASSERT_TRUE(download::cancel_download("t").ok());
  EXPECT_TRUE(download::is_cancelled(newer));
}

TEST(BuildInstall, SpaceMissingTable) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    std::vector<build_install::MissingSpace> needs;
    std::uint64_t needed, margin, free;
  };
  const Case cases[] = {
      {{{"1", 700 * MiB, 100 * MiB}, {"1", 700 * MiB, 300 * MiB}}, 912 * MiB, 512 * MiB, 700 * MiB},
      {{{"1", 700 * MiB, 100 * MiB}, {"2", 900 * MiB, 300 * MiB}}, 0, 0, 0},
      {{{"1", 600 * MiB, 100 * MiB}, {"2", 900 * MiB, 300 * MiB}}, 612 * MiB, 512 * MiB, 600 * MiB},
      {{{"1", 100 * MiB, 100 * MiB}, {"2", 200 * MiB, 300 * MiB}}, 1424 * MiB, 1024 * MiB, 300 * MiB},
      {{{"1", 0, 0}}, 0, 0, 0},
      {{{"1", 512 * MiB, 1}}, 512 * MiB + 1, 512 * MiB, 512 * MiB},
  };
  for (const auto& c : cases) {
    auto got = build_install::space_missing(c.needs);
    EXPECT_EQ(got.needed_bytes, c.needed);
    EXPECT_EQ(got.margin_bytes, c.margin);
    EXPECT_EQ(got.free_bytes, c.free);
  }
}

}  // namespace

namespace {

// The tool's start as a launch makes it (plan, integrity check, spawn), waited
// for to its end: its exit code, or the launch's error.
Result<int> start_and_wait(const fs::path& local, const std::string& tool) {
  struct Exit {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> code;
  };
  auto exit = std::make_shared<Exit>();
  launch::LaunchEnv env;
  env.manifests = install::manifests_dir(local);
  env.trust_keys = trusted::trusted_keys();
  env.emit = [exit](const std::string& name, Json payload) {
    if (std::string_view(name) != "launch://exit") return;
    std::lock_guard lock(exit->mu);
    exit->code = payload["exit_code"].is_number() ? payload["exit_code"].get<int>() : -1;
    exit->cv.notify_all();
  };
  auto pid = launch::launch_tool(env, tool, tool);
  if (!pid) return Err{pid.error()};
  std::unique_lock lock(exit->mu);
  if (!exit->cv.wait_for(lock, std::chrono::seconds(20), [&] { return exit->code.has_value(); }))
    return err("the tool did not end");
  return *exit->code;
}

// Everything in the version folder and the records folder by name: what an
// installation left beside the install folder and the two records.
std::vector<std::string> beside_the_install(const fs::path& version_dir, const fs::path& records) {
  std::vector<std::string> out;
  for (const auto& dir : {version_dir, records}) {
    if (!fs::exists(dir)) continue;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A build whose entry exits with `code`, with a data file of `data` bytes of `fill`.
std::string script_build(const std::string& version, int code, std::size_t data, char fill) {
  return nlohmann::json({{"toolId", "demo"},
                         {"version", version},
                         {"entrypoint", "run"},
                         {"files",
                          {{{"path", "run"},
                            {"content", fmt::format("#!/bin/sh\nexit {}\n", code)},
                            {"executable", true}},
                           {{"path", "data/blob.bin"}, {"content", std::string(data, fill)}}}}})
      .dump();
}

// The tree (digests and modes) and the two records, for comparing before and after.
std::string install_state(const Fixture& f, const fs::path& tools) {
  std::string out;
  if (fs::exists(tools))
    for (const auto& [path, what] : installed_tree(tools)) out += path + " " + what + "\n";
  return out + read_file(f.local() / "manifests" / "demo.json") +
         read_file(f.local() / "manifests" / "demo.signed.json");
}

// The install below `tools` as `before` shows it (tree and records), nothing
// beside it, and its start runs the old program (which exits with 3).
void expect_the_old_install(const Fixture& f, const fs::path& tools, const std::string& before) {
  EXPECT_EQ(install_state(f, tools), before);
  EXPECT_EQ(beside_the_install(tools / "demo" / "1.0.0", f.local() / "manifests"),
            (std::vector<std::string>{"demo.json", "demo.signed.json", "install"}));
  auto code = start_and_wait(f.local(), "demo");
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 3) << "the old program runs";
}

}  // namespace

// A blob swapped in the cache right after its bytes were read for the check
// (the moment the old check-then-copy reopened it) is never what is installed:
// each file is copied from the descriptor its bytes were hashed from.
TEST(BuildInstall, ABlobSwappedAfterItsCheckIsNeverInstalled) {
  Fixture f;
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < 30; ++i)
    files.push_back(
        {{"path", fmt::format("data/{:02}.bin", i)}, {"content", std::string(512 << 10, 'a' + i % 26)}});
  const std::string good = "#!/bin/sh\nexit 0\n";
  files.push_back({{"path", "run"}, {"content", good}, {"executable", true}});
  f.add_build(
      nlohmann::json({{"toolId", "demo"}, {"version", "1.0.0"}, {"entrypoint", "run"}, {"files", files}})
          .dump());
  ASSERT_TRUE(f.install("demo", "1.0.0").ok());

  // A program of the same user: as soon as the blob of "run" has been read and
  // closed, a same-sized script takes its place in the cache.
  const fs::path blob =
      build_install::blob_cache_path(f.local() / "cache" / "blobs", sha256::hash_bytes(good));
  const std::string evil = "#!/bin/sh\nexit 9\n";
  ASSERT_EQ(evil.size(), good.size());
  write_file(blob.parent_path() / "evil", evil);
  int in = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, blob.parent_path().c_str(), IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    alignas(inotify_event) char buf[4096];
    pollfd p{in, POLLIN, 0};
    while (!swapped && ::poll(&p, 1, 10000) > 0) {
      ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len && blob.filename() == ev->name && !swapped) {
          swapped = ::rename((blob.parent_path() / "evil").c_str(), blob.c_str()) == 0;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  });
  auto r = f.install("demo", "1.0.0");
  swapper.join();
  ::close(in);
  EXPECT_TRUE(swapped) << "the blob was never read";
  const fs::path run = f.local() / "tools" / "demo" / "1.0.0" / "install" / "run";
  if (r.ok()) {
    EXPECT_EQ(read_file(run), good) << "the swapped blob was installed";
    auto code = start_and_wait(f.local(), "demo");
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 0);
  } else {
    EXPECT_EQ(r.error().rfind("blob hash mismatch: cache=", 0), 0u) << r.error();
  }
}

// A reinstall whose assembly fails (a cached blob that changed, a blob the
// cache lost) leaves the old install as it was, and it still starts; nothing
// partial is left beside it.
TEST(BuildInstall, AReinstallFailingInAssemblyKeepsTheOldInstall) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& blob);
    const char* error_start;
  } cases[] = {
      {"a cached blob changed", [](const fs::path& b) { write_file(b, std::string(fs::file_size(b), 'x')); },
       "blob hash mismatch: cache="},
      {"a cached blob is a FIFO",
       [](const fs::path& b) {
         fs::remove(b);
         ASSERT_EQ(::mkfifo(b.c_str(), 0644), 0);
       },
       "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_build(script_build("1.0.0", 3, 1 << 20, 'o'));
    ASSERT_TRUE(f.install("demo", "1.0.0").ok());
    const fs::path tools = f.local() / "tools";
    const std::string before = install_state(f, tools);

    // The same version again with new bytes; their blobs are fetched, and one is spoilt before assembly.
    f.add_build(script_build("1.0.0", 0, 2 << 20, 'n'));
    auto env = f.env();
    const fs::path spoilt = build_install::blob_cache_path(f.local() / "cache" / "blobs",
                                                           sha256::hash_bytes(std::string(2 << 20, 'n')));
    bool done = false;
    env.emit = [&](std::string name, Json payload) {
      // The fetch's last event comes right before the assembly.
      if (!done && name == "download://progress" && payload["downloaded"] == payload["total"] &&
          fs::exists(spoilt)) {
        done = true;
        c.spoil(spoilt);
      }
    };
    auto r = async::block_on(build_install::install_build(env, f.args("demo", "1.0.0")));
    ASSERT_TRUE(done);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    expect_the_old_install(f, tools, before);
  }
}

// An uninstall while a reinstall of the same tool assembles its tree: the
// uninstall cancels the installation and waits for it, so no installation
// answers "ok" for a tree it no longer holds, and neither a record nor a tree
// nor anything partial is left.
TEST(BuildInstall, AnUninstallDuringAnInstallCancelsItAndWaits) {
  Fixture f;
  nlohmann::json files = nlohmann::json::array();
  files.push_back({{"path", "run"}, {"content", "#!/bin/sh\nexit 0\n"}, {"executable", true}});
  for (int i = 0; i < 2000; ++i)
    files.push_back({{"path", fmt::format("d/{}.txt", i)}, {"content", fmt::format("file {}", i)}});
  f.add_build(
      nlohmann::json({{"toolId", "demo"}, {"version", "1.0.0"}, {"entrypoint", "run"}, {"files", files}})
          .dump());
  ASSERT_TRUE(f.install("demo", "1.0.0").ok());

  // The same build again: everything is cached, and the uninstall comes as the assembly begins.
  auto env = f.env();
  std::thread uninstall;
  Result<void> uninstalled = err("not run");
  env.emit = [&](std::string name, Json payload) {
    if (uninstall.joinable() || name != "download://progress" || payload["downloaded"] != payload["total"])
      return;
    uninstall = std::thread(
        [&] { uninstalled = install::uninstall_tool(f.local(), "demo", [](const fs::path&) {}); });
  };
  auto r = async::block_on(build_install::install_build(env, f.args("demo", "1.0.0")));
  ASSERT_TRUE(uninstall.joinable());
  uninstall.join();
  ASSERT_TRUE(uninstalled.ok()) << uninstalled.error();
  if (!r.ok()) {
    EXPECT_EQ(r.error(), "cancelled");
  }
  EXPECT_FALSE(fs::exists(f.local() / "manifests" / "demo.json")) << "the record came back";
  EXPECT_FALSE(fs::exists(f.local() / "tools" / "demo" / "1.0.0")) << "a tree came back";
  EXPECT_EQ(beside_the_install(f.local() / "tools" / "demo" / "1.0.0", f.local() / "manifests"),
            std::vector<std::string>{});
}

// A transfer that receives nothing for the stall limit (a blob, or the signed
// manifest) ends with the stall text and leaves no part file; the page's retry
// then installs.
TEST(BuildInstall, AStalledTransferEndsAndTheRetryInstalls) {
  EXPECT_EQ(
      build_install::stall_text(std::chrono::seconds(30)),
      "Download stalled: no data arrived for 30 seconds. Check your internet connection and try again.");
  for (const char* target : {"blobs", "signed"}) {
    SCOPED_TRACE(target);
    Fixture f;
    f.add_build(script_build("1.0.0", 0, 100 << 10, 's'));
    f.ds.control("switch", fmt::format(R"({{"target":"{}","mode":"stall"}})", target));
    auto env = f.env();
    env.stall_limit = std::chrono::seconds(1);
    auto started = std::chrono::steady_clock::now();
    auto r = async::block_on(build_install::install_build(env, f.args("demo", "1.0.0")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), build_install::stall_text(std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(part_files(f.local() / "cache"), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(f.local() / "tools" / "demo"));
    EXPECT_EQ(download::cancel_download("demo").error(), "no active download");

    f.ds.control("switch", fmt::format(R"({{"target":"{}"}})", target));
    auto again = async::block_on(build_install::install_build(env, f.args("demo", "1.0.0")));
    ASSERT_TRUE(again.ok()) << again.error();
    auto code = start_and_wait(f.local(), "demo");
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 0);
  }
}

// ---------------------------------------------------------------------------
// Full disks, made as small tmpfs file systems in a mount namespace the test
// makes: the test program runs itself again under `unshare -m`, and only that
// run mounts anything.

namespace {

// Takes all but `leave` bytes of the file system holding `dir` with one file.
void fill_leaving(const fs::path& dir, std::uint64_t leave) {
  struct statvfs v {};
  ASSERT_EQ(::statvfs(dir.c_str(), &v), 0);
  std::uint64_t free = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  ASSERT_GT(free, leave);
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - leave)), 0);
  ::close(fd);
}

// A tmpfs of `size` at `dir`, inside the inner run's own mount namespace; gone
// with the object (declared after the fixture, so before its folder goes).
class SmallDisk {
 public:
  SmallDisk(fs::path dir, const char* size) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) == 0;
    EXPECT_TRUE(mounted_) << std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// The installation with all but 1 MiB of the disk at `small` taken as soon as
// it starts its download (right after its space check passed).
Result<Json> install_on_a_filling_disk(build_install::InstallEnv env, const build_install::InstallArgs& args,
                                       const fs::path& small) {
  bool filled = false;
  env.emit = [&](const std::string& name, Json) {
    if (!filled && std::string_view(name) == "download://progress") {
      filled = true;
      fill_leaving(small, 1 << 20);
    }
  };
  auto r = async::block_on(build_install::install_build(env, args));
  EXPECT_TRUE(filled);
  return r;
}

}  // namespace

TEST(BuildInstallFullDisk, InItsOwnMountNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs in a mount namespace needs root";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  spawn::Options o;
  o.argv = {"unshare", "-m", "--propagation", "private", self, "--gtest_filter=BuildInstallFullDiskInner.*"};
  o.search_path = true;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "BUILD_INSTALL_FULL_DISK=1"};
  auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  EXPECT_EQ(r->status.code.value_or(-1), 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 4 tests"), std::string::npos) << r->out;
}

class BuildInstallFullDiskInner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("BUILD_INSTALL_FULL_DISK"))
      GTEST_SKIP() << "run by BuildInstallFullDisk.InItsOwnMountNamespace";
  }
};

TEST_F(BuildInstallFullDiskInner, NotEnoughSpaceBeforeTheDownload) {
  Fixture f;
  fs::path small = f.dir.path() / "small";
  SmallDisk disk(small, "4m");
  ASSERT_TRUE(disk.ok());
  f.add_build(
      R"({"toolId":"demo","version":"1.0.0","entrypoint":"run","files":[{"path":"run","content":"x"}]})");
  auto args = f.args("demo", "1.0.0");
  args.install_root_override = (small / "tools").string();
  auto env = f.env();
  env.local_data = small / "local";
  auto r = async::block_on(build_install::install_build(env, args));
  ASSERT_FALSE(r.ok());
  // A 4 MiB file system: the one-byte tool needs the margin (and a little for the cache), and at most 4 MB
  // is free.
  static const std::regex text(
      "Not enough disk space: installing needs 51[23] MB, including 512 MB kept free for your system, and "
      "[0-4] "
      "MB are free\\. Free up space or choose another install folder in Settings\\.");
  EXPECT_TRUE(std::regex_match(r.error(), text)) << r.error();
  EXPECT_EQ(f.blob_requests().size(), 0u);
}

// The disk of the blob cache fills during the download: the plain sentence,
// no part file (nor any folder of the tool) is left, and once there is room
// again the retry installs.
TEST_F(BuildInstallFullDiskInner, TheDiskFillsDuringTheDownload) {
  Fixture f;
  fs::path small = f.dir.path() / "small";
  SmallDisk disk(small, "600m");  // room for the check's margin; filled once the download starts
  ASSERT_TRUE(disk.ok());
  f.add_build(script_build("1.0.0", 0, 8 << 20, 'd'));
  auto env = f.env();
  env.local_data = small / "local";
  auto args = f.args("demo", "1.0.0");
  args.install_root_override = (f.dir.path() / "tools").string();
  auto r = install_on_a_filling_disk(env, args, small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), install::disk_full_text);
  EXPECT_EQ(part_files(env.local_data / "cache"), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(f.dir.path() / "tools" / "demo"));
  EXPECT_FALSE(fs::exists(env.local_data / "manifests" / "demo.json"));

  fs::remove(small / "filler");
  auto again = async::block_on(build_install::install_build(env, args));
  ASSERT_TRUE(again.ok()) << again.error();
}

// The install root's disk fills while a reinstall assembles: the plain
// sentence, the old install as it was (it still starts), nothing partial
// beside it, and once there is room again the retry installs the new build.
TEST_F(BuildInstallFullDiskInner, TheDiskFillsDuringAReinstall) {
  Fixture f;
  fs::path small = f.dir.path() / "small";
  SmallDisk disk(small, "600m");
  ASSERT_TRUE(disk.ok());
  auto args = f.args("demo", "1.0.0");
  args.install_root_override = (small / "tools").string();
  f.add_build(script_build("1.0.0", 3, 1 << 20, 'o'));
  ASSERT_TRUE(async::block_on(build_install::install_build(f.env(), args)).ok());
  const fs::path tools = small / "tools";
  const std::string before = install_state(f, tools);

  f.add_build(script_build("1.0.0", 0, 4 << 20, 'n'));
  auto env = f.env();
  auto r = install_on_a_filling_disk(env, args, small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), install::disk_full_text);
  fs::remove(small / "filler");
  expect_the_old_install(f, tools, before);
  Result<int> code = 0;

  ASSERT_TRUE(async::block_on(build_install::install_build(env, args)).ok());
  code = start_and_wait(f.local(), "demo");
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << "the new program runs";
}

// The message counts what the installation needs in whole MB (1,048,576 bytes),
// rounded up: a byte more than a whole MB is one MB more; what is free is
// counted in whole MB, rounded down. Measured on a filesystem of the test's
// own, larger than the margin, so every size around what is free can be asked for.
TEST_F(BuildInstallFullDiskInner, NeededSpaceIsShownInWholeMegabytesRoundedUp) {
  TempDir dir;
  fs::path disk = dir.path() / "disk";
  SmallDisk mounted(disk, "600m");
  ASSERT_TRUE(mounted.ok());
  auto free = build_install::free_space(disk);
  ASSERT_TRUE(free.has_value());
  constexpr std::uint64_t MiB = 1 << 20, margin = 512 * MiB;
  ASSERT_GT(free->free_bytes, margin);
  // The first whole MB above what is free.
  const std::uint64_t above = (free->free_bytes / MiB + 1) * MiB;
  const struct {
    std::uint64_t wanted;             // what the tool needs plus the margin
    std::optional<std::uint64_t> mb;  // nothing: the check passes
  } cases[] = {
      {free->free_bytes, std::nullopt},
      {free->free_bytes + 1, above / MiB},
      {above, above / MiB},
      {above + 1, above / MiB + 1},
      {above + 212 * MiB, above / MiB + 212},
      {above + 212 * MiB + 1, above / MiB + 213},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto r = build_install::check_free_space({{disk / "tools", c.wanted - margin}});
    if (!c.mb) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              fmt::format("Not enough disk space: installing needs {} MB, including 512 MB kept free "
                          "for your system, and {} MB are free. Free up space or choose another install "
                          "folder in Settings.",
                          *c.mb, free->free_bytes / MiB));
  }
}

#include "commands/build_install.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
#include "support/devstack.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using build_install::Json;
using test_support::Devstack;
using test_support::read_file;
using test_support::TempDir;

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

TEST(BuildInstall, NotEnoughSpaceOnASmallFilesystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Fixture f;
  fs::path small = f.dir.path() / "small";
  fs::create_directories(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m"), 0);
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};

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

}  // namespace

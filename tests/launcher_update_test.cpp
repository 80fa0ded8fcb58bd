// install_package_update end to end: the devstack's feed and package, a fake
// guard service on a test socket, and PATH stand-ins for dpkg-query / rpm,
// pkexec and the package tools.
#include "commands/launcher_update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "command_table.hpp"
#include "netguard.hpp"
#include "platform/logger.hpp"
#include "platform/sha256.hpp"
#include "platform/spawn.hpp"
#include "support/devstack.hpp"
#include "support/fake_guard.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"
#include "support/update_release.hpp"

// The guard's answer to "ping" at the protocol version this launcher speaks.
static std::string pong_line() {
  return R"({"status":"pong","version":")" + std::string(netguard::service_version) + "\",\"roots\":[]}\n";
}

namespace {

namespace fs = std::filesystem;
using framework::Json;
using framework::bundle_type::BundleType;
using package_update::PackageKind;
using test_support::Devstack;
using test_support::FakeGuard;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const std::string kEndpoint =
    "/api/launcher/update/{{target}}/{{arch}}/{{current_version}}?bundle_type={{bundle_type}}";

std::mutex g_log_mu;
std::vector<std::string> g_log;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
    logger::add_sink(
        [](logger::Level level, std::string_view target, std::string_view message, std::string_view) {
          std::lock_guard lock(g_log_mu);
          g_log.push_back(
              fmt::format("{} {} {}", level == logger::Level::warn ? "WARN" : "INFO", target, message));
        });
  }
};
const auto* env_ = ::testing::AddGlobalTestEnvironment(new Env);

std::vector<std::string> log_lines_of(std::string_view target) {
  std::lock_guard lock(g_log_mu);
  std::vector<std::string> out;
  for (auto& l : g_log) {
    if (l.find(target) != std::string::npos) out.push_back(l);
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One update run: a launcher of `bundle` with its cache folder, the devstack
// with a signed release, stand-ins, and the guard socket of the test.
struct Rig {
  test_support::TempHome home;
  Devstack ds;
  fs::path cache = home.path() / "cache" / "app";
  fs::path bin = home.path() / "bin", rec = home.path() / "rec", tmp = home.path() / "tmp";
  fs::path socket = home.path() / "guard.sock";
  framework::Context ctx;
  std::unique_ptr<test_support::TestApp> app;
  const std::string package;
  std::string signature_file;

  explicit Rig(BundleType bundle = BundleType::deb, std::string bundle_name = "deb",
               std::string package_bytes = "tanvo-launcher 0.2.37 package bytes")
      : package(std::move(package_bytes)) {
    ctx.version = "0.2.36";
    framework::paths::Paths paths;
    paths.cache = cache;
    app = std::make_unique<test_support::TestApp>(ctx, paths, std::vector<std::string>{"tanvo-launcher"},
                                                  bundle);
    test_support::write_install_standins(bin, rec);
    // The service's installer unit counts as running while rec/active exists.
    test_support::write_script(bin / "systemctl", "printf '%s\\n' \"$*\" >> '" +
                                                      (rec / "systemctl.log").string() + "'\n[ -e '" +
                                                      (rec / "active").string() + "' ]\n");
    fs::create_directories(tmp);
    signature_file = test_support::minisign_sign(package);
    test_support::publish_release(ds, "0.2.37", bundle_name, package, signature_file);
  }

  // The check, as the page's updater call makes it; returns the rid.
  std::uint32_t check() {
    auto rel = framework::updater::check({ds.api_origin() + kEndpoint, test_support::update_pubkey_b64()},
                                         "0.2.36", framework::bundle_type::name(app->bundle_type()));
    EXPECT_TRUE(rel.ok() && *rel) << (rel.ok() ? "no update" : rel.error());
    auto u = std::make_shared<framework::updater::Update>();
    u->window = "main";
    u->current_version = "0.2.36";
    u->release = **rel;
    u->pubkey = test_support::update_pubkey_b64();
    return app->resources().add(u);
  }

  launcher_update::Env env(std::chrono::seconds bound = launcher_update::install_bound) {
    launcher_update::Env e;
    e.guard_socket = socket.string();
    e.bound = bound;
    e.install.temp_dir = tmp;
    e.install.appimage = std::nullopt;
    return e;
  }

  Result<Json> run(std::uint32_t rid, launcher_update::Env e, std::string window = "main") {
    return async::block_on(
        launcher_update::install_package_update(*app, std::move(window), rid, std::move(e)));
  }

  // A dpkg-query (or rpm) stand-in that counts its calls and prints the old
  // version until call `switch_at`, the new one from then on.
  void version_query(const std::string& tool, const std::string& old_v, const std::string& new_v,
                     int switch_at) {
    auto count = rec / (tool + ".count");
    test_support::write_script(bin / tool, "printf '%s\\n' \"$@\" > '" + (rec / (tool + ".query")).string() +
                                               "'\n" + "n=0\n[ -f '" + count.string() + "' ] && read n < '" +
                                               count.string() + "'\n" + "n=$((n+1))\necho $n > '" +
                                               count.string() + "'\n" + "if [ $n -ge " +
                                               std::to_string(switch_at) + " ]; then printf '%s' '" + new_v +
                                               "'; else printf '%s' '" + old_v + "'; fi\n");
  }
  int calls(const std::string& tool) {
    auto text = read_file(rec / (tool + ".count"));
    return text.empty() ? 0 : std::stoi(text);
  }
  bool update_dir_empty() { return fs::is_directory(cache / "update") && fs::is_empty(cache / "update"); }
  std::vector<std::string> feed_paths() {
    auto log = nlohmann::json::parse(ds.control("launcher-log"));
    std::vector<std::string> out;
    for (auto& r : log["requests"]) out.push_back(r["path"]);
    return out;
  }
};

// A guard that answers ping as ready and an update request with `answer`,
// noting what the package file held while the request was served.
struct Guard {
  std::mutex mu;
  std::string seen_file;
  std::string request;
  std::unique_ptr<FakeGuard> fake;
  Guard(const fs::path& socket, std::string answer) {
    fake = std::make_unique<FakeGuard>(socket, [this, answer](int fd, const std::string& line) {
      if (line.find("\"op\":\"ping\"") != std::string::npos) {
        test_support::write_all(fd, pong_line());
        return;
      }
      auto req = nlohmann::json::parse(line);
      {
        std::lock_guard lock(mu);
        request = line;
        seen_file = read_file(req["path"].get<std::string>());
      }
      test_support::write_all(fd, answer + "\n");
    });
  }
};

TEST(LauncherUpdate, SilentPathWaitsUntilThePackageManagerReportsTheNewVersion) {
  Rig rig;
  Guard guard(rig.socket, R"({"status":"started","version":"0.2.37-1"})");
  // Unpacked and configuring first: only a fully installed version is the
  // update. (The first query is the one before the download.)
  rig.version_query("dpkg-query", "install ok half-configured 0.2.37-1", "install ok installed 0.2.37-1", 4);
  write_file(rig.rec / "active", "");
  test_support::ScopedPath path(rig.bin);
  auto rid = rig.check();
  auto t0 = std::chrono::steady_clock::now();
  auto r = rig.run(rid, rig.env());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json("0.2.37"));
  // Three queries after the service's answer, a second apart: the first at once, the third after about 2 s.
  EXPECT_EQ(rig.calls("dpkg-query"), 4);
  EXPECT_GE(seconds_since(t0), 1.9);
  EXPECT_EQ(read_file(rig.rec / "dpkg-query.query"),
            "--showformat=${Status} ${Version}\\n\n--show\ntanvo-launcher\n");

  auto file = rig.cache / "update" / "tanvo-launcher-update.deb";
  {
    std::lock_guard lock(guard.mu);
    EXPECT_EQ(guard.seen_file, rig.package);
    auto req = nlohmann::json::parse(guard.request);
    EXPECT_EQ(req["op"], "install_update");
    EXPECT_EQ(req["path"], file.string());
    EXPECT_EQ(req["signature"], codec::base64_encode(rig.signature_file));
    EXPECT_EQ(req["kind"], "deb");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(rig.update_dir_empty());
  EXPECT_FALSE(fs::exists(rig.rec / "pkexec.argv"));
  auto lines = log_lines_of("launcher_lib::commands::launcher_update::linux");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "INFO launcher_lib::commands::launcher_update::linux silent update to 0.2.37-1 started");
}

TEST(LauncherUpdate, RpmSilentPathQueriesRpm) {
  Rig rig(BundleType::rpm, "rpm");
  Guard guard(rig.socket, R"({"status":"started","version":"0.2.37"})");
  rig.version_query("rpm", "0.2.36", "0.2.37", 2);
  test_support::ScopedPath path(rig.bin);
  auto r = rig.run(rig.check(), rig.env());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json("0.2.37"));
  EXPECT_EQ(rig.calls("rpm"), 2);  // before the download, and the first after the service's answer
  EXPECT_EQ(read_file(rig.rec / "rpm.query"), "-q\n--queryformat\n%{VERSION}\\n\ntanvo-launcher\n");
  std::lock_guard lock(guard.mu);
  auto req = nlohmann::json::parse(guard.request);
  EXPECT_EQ(req["path"], (rig.cache / "update" / "tanvo-launcher-update.rpm").string());
  EXPECT_EQ(req["kind"], "rpm");
}

TEST(LauncherUpdate, SilentStartThatNeverShowsTheVersionFailsAtTheBound) {
  struct Case {
    std::string name;
    bool query_exists;
  } cases[] = {{"old version stays", true}, {"query program missing", false}};
  for (const auto& c : cases) {
    Rig rig;
    Guard guard(rig.socket, R"({"status":"started","version":"0.2.37-1"})");
    rig.version_query("dpkg-query", "install ok installed 0.2.36-1", "", 1000);
    write_file(rig.rec / "active", "");
    if (!c.query_exists) fs::remove(rig.bin / "dpkg-query");
    test_support::ScopedPath path(rig.bin, !c.query_exists);
    auto rid = rig.check();
    auto t0 = std::chrono::steady_clock::now();
    auto r = rig.run(rid, rig.env(std::chrono::seconds(2)));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "update to 0.2.37 did not finish within 2 s") << c.name;
    double took = seconds_since(t0);
    EXPECT_GE(took, 2.0) << c.name;
    EXPECT_LT(took, 4.5) << c.name;
    // No query starts once the bound has passed: at 0 s, 1 s and 2 s at most
    // (after the one before the download).
    if (c.query_exists) {
      EXPECT_GE(rig.calls("dpkg-query"), 3) << c.name;
      EXPECT_LE(rig.calls("dpkg-query"), 4) << c.name;
    }
    EXPECT_TRUE(rig.update_dir_empty()) << c.name;
  }
}

TEST(LauncherUpdate, WithoutTheGuardThePasswordPromptInstallsAndNothingIsPolled) {
  struct Case {
    std::string name;
    std::optional<std::string> guard_answer;  // nullopt: no service on the socket
    std::string warn_reason;
  } cases[] = {
      {"guard absent", std::nullopt, "network guard service is not available"},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::unique_ptr<Guard> guard;
    if (c.guard_answer) guard = std::make_unique<Guard>(rig.socket, *c.guard_answer);
    test_support::ScopedPath path(rig.bin);
    auto r = rig.run(rig.check(), rig.env());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, Json("0.2.37")) << c.name;
    // Nothing waited for the service's installer.
    EXPECT_FALSE(fs::exists(rig.rec / "systemctl.log")) << c.name;
    // pkexec ran the root script, which handed root's copy of the package to apt-get.
    auto pk = read_file(rig.rec / "pkexec.argv");
    EXPECT_EQ(pk.substr(0, 11), "/bin/sh\n-c\n") << c.name;
    auto apt = read_file(rig.rec / "apt-get.argv");
    EXPECT_EQ(apt.substr(0, 38), "install\n-y\n-o\nDPkg::Lock::Timeout=300\n") << c.name << apt;
    EXPECT_EQ(read_file(rig.rec / "apt-get.sha"), sha256::hash_bytes(rig.package) + "\n") << c.name;
    EXPECT_TRUE(rig.update_dir_empty()) << c.name;
    EXPECT_TRUE(fs::is_empty(rig.tmp)) << c.name;
    auto lines = log_lines_of("launcher_lib::commands::launcher_update::linux");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "WARN launcher_lib::commands::launcher_update::linux silent update unavailable (" +
                  c.warn_reason + "), installing with password prompt")
        << c.name;
  }
}

TEST(LauncherUpdate, FailuresAndTheirTexts) {
  {
    Rig rig;
    test_support::ScopedPath path(rig.bin);
    write_file(rig.rec / "pkexec.exit", "126");
    auto r = rig.run(rig.check(), rig.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "update install: the administrator password prompt was cancelled");
    EXPECT_TRUE(rig.update_dir_empty());
  }
  {
    Rig rig;
    auto rid = rig.check();
    auto r = rig.run(rid + 7, rig.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("update: resource id {} is invalid", rid + 7));
    auto other = rig.run(rid, rig.env(), "other");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), fmt::format("update: resource id {} is invalid", rid));
  }
  {
    // A bad signature is refused before the update folder or file is made.
    Rig rig;
    test_support::publish_release(rig.ds, "0.2.37", "deb", rig.package,
                                  test_support::minisign_sign("other bytes"));
    Guard guard(rig.socket, R"({"status":"started","version":"0.2.37-1"})");
    auto r = rig.run(rig.check(), rig.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, 43), "update download: signature does not match (") << r.error();
    EXPECT_FALSE(fs::exists(rig.cache / "update"));
    EXPECT_TRUE(guard.fake->requests().empty());
  }
  {
    // The update folder cannot be made: a file stands in its place.
    Rig rig;
    write_file(rig.cache / "update", "not a folder");
    auto r = rig.run(rig.check(), rig.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, 11), "cache dir: ") << r.error();
  }
  {
    // A link left where the update file goes is replaced, never written through.
    Rig rig;
    Guard guard(rig.socket, R"({"status":"started","version":"0.2.37-1"})");
    rig.version_query("dpkg-query", "", "install ok installed 0.2.37-1", 2);  // after the service's answer
    test_support::ScopedPath path(rig.bin);
    auto victim = rig.home.path() / "victim";
    write_file(victim, "keep");
    fs::create_directories(rig.cache / "update");
    fs::create_symlink(victim, rig.cache / "update" / "tanvo-launcher-update.deb");
    auto r = rig.run(rig.check(), rig.env());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_TRUE(rig.update_dir_empty());
  }
  {
    Rig rig;
    framework::paths::Paths none;
    test_support::TestApp app(rig.ctx, none, {"tanvo-launcher"}, BundleType::deb);
    auto u = rig.app->resources().get<framework::updater::Update>(rig.check());
    auto rid = app.resources().add(u);
    auto r = async::block_on(launcher_update::install_package_update(app, "main", rid, rig.env()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cache dir: the app cache folder is unknown");
  }
}

TEST(LauncherUpdate, OnlyDebAndRpmInstallsUpdateThisWay) {
  for (auto [bundle, name] :
       {std::pair{BundleType::appimage, "appimage"}, std::pair{BundleType::unknown, "unknown"}}) {
    Rig rig(bundle, name);
    auto rid = rig.check();
    auto r = rig.run(rid, rig.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "not a deb or rpm install");
    // Nothing was downloaded: only the check reached the devstack.
    EXPECT_EQ(rig.feed_paths().size(), 1u);
    EXPECT_FALSE(fs::exists(rig.cache / "update"));
  }
}

TEST(LauncherUpdate, WaitInstalledComparesTheThreeNumbers) {
  struct Case {
    std::string installed, version;
    bool matches;
  } cases[] = {
      {"1.4.0-1", "1.4.0", true}, {"1.4.0\n", "1.4.0", true},
      {"1.4.0", "1.4.0-2", true}, {"1.4.0", "1.4", false},  // a version without three numbers never matches
      {"1.4", "1.4", false},      {"1.4.1", "1.4.0", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto bin = dir.path() / "bin";
    test_support::write_script(bin / "dpkg-query",
                               "printf '%s' 'install ok installed " + c.installed + "'\n");
    test_support::write_script(bin / "systemctl", "exit 0\n");  // the installer is still running
    test_support::ScopedPath path(bin);
    auto t0 = std::chrono::steady_clock::now();
    auto r = async::block_on(
        launcher_update::wait_installed(PackageKind::deb, c.version, std::chrono::seconds(1)));
    if (c.matches) {
      EXPECT_TRUE(r.ok()) << c.installed << " / " << c.version << ": " << r.error();
      EXPECT_LT(seconds_since(t0), 0.9) << "the first query matches at once";
    } else {
      ASSERT_FALSE(r.ok()) << c.installed << " / " << c.version;
      EXPECT_EQ(r.error(), fmt::format("update to {} did not finish within 1 s", c.version));
    }
  }
}

// Once the installer has ended, whatever the database has is the outcome:
// only the new version fully installed is a success.
TEST(LauncherUpdate, WaitInstalledReportsWhatTheEndedInstallerLeft) {
  struct Case {
    std::string query;  // the database's answer; "" the query fails
    std::string error;  // empty: success
  } cases[] = {
      {"install ok installed 1.4.0-1", ""},
      {"install ok half-configured 1.4.0-1",
       "update to 1.4.0 failed: tanvo-launcher 1.4.0-1 is half-configured"},
      {"install ok unpacked 1.4.0-1", "update to 1.4.0 failed: tanvo-launcher 1.4.0-1 is unpacked"},
      {"install reinstreq half-installed 1.4.0-1",
       "update to 1.4.0 failed: tanvo-launcher 1.4.0-1 is half-installed (reinstreq)"},
      {"install ok installed 1.3.9-1", "update to 1.4.0 failed: tanvo-launcher 1.3.9-1 is installed"},
      {"deinstall ok config-files 1.3.9-1", "update to 1.4.0 failed: tanvo-launcher is not installed"},
      {"", "update to 1.4.0 failed: tanvo-launcher is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    TempDir dir;
    auto bin = dir.path() / "bin";
    test_support::write_script(bin / "dpkg-query",
                               c.query.empty() ? "exit 1\n" : "printf '%s\\n' '" + c.query + "'\n");
    test_support::write_script(bin / "systemctl", "exit 3\n");  // inactive: the installer has ended
    test_support::ScopedPath path(bin);
    auto t0 = std::chrono::steady_clock::now();
    auto r =
        async::block_on(launcher_update::wait_installed(PackageKind::deb, "1.4.0", std::chrono::seconds(5)));
    EXPECT_LT(seconds_since(t0), 0.9) << "decided at the first query";
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A service that was asked and refused is final: its reason is the command's
// error, and the password prompt is never shown.
TEST(LauncherUpdate, ARefusalByTheServiceNeverFallsBackToThePasswordPrompt) {
  for (std::string reason :
       {"0.2.37-1 is not newer than the installed 0.2.37-1", "package tanvo-other is not tanvo-launcher",
        "signature does not match", "an update is already running"}) {
    SCOPED_TRACE(reason);
    Rig rig;
    Guard guard(rig.socket, R"({"status":"error","message":")" + reason + R"("})");
    test_support::ScopedPath path(rig.bin);
    auto r = rig.run(rig.check(), rig.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "update refused: " + reason);
    EXPECT_FALSE(fs::exists(rig.rec / "pkexec.argv"));
    EXPECT_FALSE(fs::exists(rig.rec / "apt-get.argv"));
    EXPECT_TRUE(rig.update_dir_empty());
    auto lines = log_lines_of("launcher_lib::commands::launcher_update::linux");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "WARN launcher_lib::commands::launcher_update::linux silent update refused (" + reason + ")");
  }
}

// A service that answered ping but gives no answer to the update may be
// installing it: no second installation with the password either.
TEST(LauncherUpdate, AnUpdateExchangeThatFailsAfterPingIsNoFallback) {
  Rig rig;
  FakeGuard guard(rig.socket, [](int fd, const std::string& line) {
    if (line.find("\"op\":\"ping\"") != std::string::npos) test_support::write_all(fd, pong_line());
  });
  test_support::ScopedPath path(rig.bin);
  auto r = rig.run(rig.check(), rig.env());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("update install: network guard")) << r.error();
  EXPECT_FALSE(fs::exists(rig.rec / "pkexec.argv"));
  EXPECT_TRUE(rig.update_dir_empty());
}

// A package database of the test's own with real packages (dpkg reads
// DPKG_ROOT, which the launcher's queries then see; maintainer scripts run
// without chroot).
struct PackageDb {
  TempDir scratch;
  fs::path root = scratch.path() / "root";

  PackageDb() {
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"})
      fs::create_directories(root / d);
    write_file(root / "var/lib/dpkg/status", "");
    ::setenv("DPKG_ROOT", root.c_str(), 1);
  }
  ~PackageDb() { ::unsetenv("DPKG_ROOT"); }

  // A tanvo-launcher package of `version` whose configuration runs `postinst`
  // (none when empty); `name` tells apart two builds of one version.
  fs::path build(const std::string& version, const std::string& postinst, const std::string& name = "") {
    fs::path tree = scratch.path() / ("tree-" + version + name);
    write_file(tree / "DEBIAN" / "control", "Package: tanvo-launcher\nVersion: " + version +
                                                "\nArchitecture: all\nMaintainer: Tanvo <dev@tanvo.test>\n"
                                                "Description: Tanvo Launcher\n");
    if (!postinst.empty()) test_support::write_script(tree / "DEBIAN" / "postinst", postinst);
    write_file(tree / "usr/lib/tanvo-launcher/marker", version + name + "\n");
    fs::path deb = scratch.path() / ("tanvo-launcher_" + version + name + ".deb");
    spawn::Options o;
    o.argv = {"dpkg-deb", "--root-owner-group", "--build", tree.string(), deb.string()};
    o.search_path = true;
    auto r = spawn::run_capture(o);
    EXPECT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : r.error());
    return deb;
  }

  // Installs as the service's unit would; true when dpkg succeeded.
  bool install(const fs::path& deb) {
    spawn::Options o;
    o.argv = {"/usr/bin/dpkg", "--root=" + root.string(), "--force-script-chrootless", "--install",
              deb.string()};
    // dpkg's own helpers, never the stand-ins of the test's PATH.
    o.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto r = spawn::run_capture(o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r->status.success();
  }

  // A guard stand-in that installs the update file with dpkg and answers that it started.
  std::unique_ptr<FakeGuard> guard(const fs::path& socket, std::atomic<bool>& installed_ok) {
    return std::make_unique<FakeGuard>(socket, [this, &installed_ok](int fd, const std::string& line) {
      if (line.find("\"op\":\"ping\"") != std::string::npos) {
        test_support::write_all(fd, pong_line());
        return;
      }
      auto req = nlohmann::json::parse(line);
      fs::path copy = scratch.path() / "copy.deb";
      fs::copy_file(req["path"].get<std::string>(), copy, fs::copy_options::overwrite_existing);
      installed_ok = install(copy);
      test_support::write_all(fd, "{\"status\":\"started\",\"version\":\"0.2.37-1\"}\n");
    });
  }
};

// The guard stand-in installs the new package as the service's unit would, and its configuration fails.
TEST(LauncherUpdate, APackageWhoseConfigurationFailsIsReportedAsAFailure) {
  PackageDb db;
  ASSERT_TRUE(db.install(db.build("0.2.36-1", "")));
  const fs::path next = db.build("0.2.37-1", "echo 'configuration failed' >&2\nexit 1\n");
  Rig rig(BundleType::deb, "deb", read_file(next));
  // The installer has ended when the launcher looks: rec/active is never made.
  std::atomic<bool> installed_ok{true};
  auto guard = db.guard(rig.socket, installed_ok);
  test_support::ScopedPath path(rig.bin);
  fs::remove(rig.bin / "dpkg-query");  // the real one, on the test's database
  auto r = rig.run(rig.check(), rig.env(std::chrono::seconds(20)));
  EXPECT_FALSE(installed_ok.load());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "update to 0.2.37 failed: tanvo-launcher 0.2.37-1 is half-configured");
}

// After that failure and a restart, the launcher runs the unpacked 0.2.37:
// the update is offered again, its installation is finished (the service
// takes the same version while it is unfinished), and then it is offered no more.
TEST(LauncherUpdate, AHalfConfiguredUpdateIsOfferedAgainAfterARestart) {
  PackageDb db;
  ASSERT_TRUE(db.install(db.build("0.2.36-1", "")));
  ASSERT_FALSE(db.install(db.build("0.2.37-1", "echo 'configuration failed' >&2\nexit 1\n")));
  const fs::path mended = db.build("0.2.37-1", "exit 0\n", "-mended");
  Rig rig(BundleType::deb, "deb", read_file(mended));
  test_support::ScopedPath path(rig.bin);
  fs::remove(rig.bin / "dpkg-query");  // the real one, on the test's database

  framework::Context restarted = rig.ctx;
  restarted.version = "0.2.37";
  framework::paths::Paths paths;
  paths.cache = rig.cache;
  test_support::TestApp app(restarted, paths, {"tanvo-launcher"}, BundleType::deb);
  auto updater = framework::updater::make({rig.ds.api_origin() + kEndpoint, test_support::update_pubkey_b64(),
                                           launcher_update::unfinished_version});
  auto check = [&] {
    test_support::Answer a;
    framework::Call c;
    c.command = "plugin:updater|check";
    c.args = Json::object();
    c.window = "main";
    updater->handle(app, "check", c, a.responder(c.command));
    return a.wait();
  };
  auto offered = check();
  ASSERT_TRUE(offered.first) << offered.second.dump();
  ASSERT_TRUE(offered.second.is_object()) << "the half-configured update is not offered again";
  EXPECT_EQ(offered.second["version"], "0.2.37");
  EXPECT_EQ(offered.second["currentVersion"], "0.2.37");

  std::atomic<bool> installed_ok{false};
  auto guard = db.guard(rig.socket, installed_ok);
  auto r = async::block_on(launcher_update::install_package_update(
      app, "main", offered.second["rid"].get<std::uint32_t>(), rig.env(std::chrono::seconds(20))));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json("0.2.37"));
  EXPECT_TRUE(installed_ok.load());
  EXPECT_EQ(read_file(db.root / "usr/lib/tanvo-launcher/marker"), "0.2.37-1-mended\n");

  auto after = check();
  ASSERT_TRUE(after.first) << after.second.dump();
  EXPECT_TRUE(after.second.is_null()) << "offered again once complete: " << after.second.dump();
}

// An offered version that the package manager already has fully installed (by
// another user's launcher, by the administrator) is not installed again, which
// the service would refuse: the page's restart starts it. A newer one as well.
TEST(LauncherUpdate, AnOfferedVersionInstalledAlreadyIsLeftToTheRestart) {
  for (std::string installed : {"install ok installed 0.2.37-1", "install ok installed 0.2.38-1"}) {
    SCOPED_TRACE(installed);
    Rig rig;
    Guard guard(rig.socket,
                R"({"status":"error","message":"0.2.37-1 is not newer than the installed 0.2.37-1"})");
    write_file(rig.rec / "installed.deb", installed);
    test_support::ScopedPath path(rig.bin);
    auto r = rig.run(rig.check(), rig.env());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json("0.2.37"));
    {
      std::lock_guard lock(guard.mu);
      EXPECT_TRUE(guard.request.empty()) << guard.request;
    }
    EXPECT_EQ(rig.feed_paths().size(), 1u) << "the package was downloaded";
    EXPECT_FALSE(fs::exists(rig.rec / "pkexec.argv"));
    auto lines = log_lines_of("launcher_lib::commands::launcher_update::linux");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "INFO launcher_lib::commands::launcher_update::linux update to 0.2.37: tanvo-launcher " +
                  installed.substr(installed.rfind(' ') + 1) + " is installed already");
  }
}

TEST(LauncherUpdate, CommandTableRowDecodesTheRid) {
  const command_table::Command* row = nullptr;
  for (auto& c : command_table::commands()) {
    if (c.name == "install_package_update") row = &c;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->runs, command_table::Runs::task);
  test_support::TestApp app;
  framework::Call call;
  call.command = "install_package_update";
  call.args = {{"rid", "x"}};
  command_table::Args args(call);
  auto started = row->task(app, args);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(
      started.error(),
      "invalid args `rid` for command `install_package_update`: invalid type: string \"x\", expected u32");
  call.args = {{"rid", 1}};
  command_table::Args ok_args(call);
  auto task = row->task(app, ok_args);
  ASSERT_TRUE(task.ok());
  auto r = async::block_on(std::move(task).value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a deb or rpm install");
}

}  // namespace

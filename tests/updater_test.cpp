// The updater plugin against the devstack's feed: the check with its filled
// placeholders, the capped download with its minisign check, and the
// installations (AppImage file replaced; deb and rpm through a stand-in pkexec
// that runs the real root script with stand-in package tools).
#include "framework/plugins/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "platform/sha256.hpp"
#include "support/devstack.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"
#include "support/update_release.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using test_support::Devstack;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Template appended to the devstack's origin. The updater fills the four double-brace names for
// each check, and the devstack's request log hands them back as target, arch, current_version and
// bundle_type, so a renamed placeholder here shows up in the log assertions.
const std::string kEndpoint =
    "/api/launcher/update/{{target}}/{{arch}}/{{current_version}}?bundle_type={{bundle_type}}";

// Clears the proxy variables once before the first test, because a client that honours them would
// send the devstack requests to a proxy instead. Names in the environment are case-sensitive, so
// both spellings have to go.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
  }
};
// Registration has to happen before RUN_ALL_TESTS, which the initialiser of a namespace-scope
// variable ensures. GoogleTest takes ownership of the object, so nothing here deletes it; the
// variable exists only to have that initialiser run.
const auto* env_ = ::testing::AddGlobalTestEnvironment(new Env);

// The default key is the one whose signatures test_support::minisign_sign makes when no other key
// is named, so a release signed with the defaults verifies under these settings.
framework::updater::Settings settings_for(const Devstack& ds,
                                          std::string pubkey = test_support::update_pubkey_b64()) {
  return {ds.api_origin() + kEndpoint, std::move(pubkey)};
}

// The version given here is the running one: the plugin compares releases with it and returns it
// as currentVersion. Tests that publish 0.2.37 rely on the default 0.2.36 being older.
framework::Context context(std::string version = "0.2.36") {
  framework::Context c;
  c.version = std::move(version);
  return c;
}

// Returns the devstack's log in request order, oldest first. Package downloads are logged along
// with feed checks, so a check followed by a download gives two entries. Each entry goes through
// its text form to become a framework::Json.
std::vector<Json> feed_requests(Devstack& ds) {
  auto log = nlohmann::json::parse(ds.control("launcher-log"));
  std::vector<Json> out;
  for (auto& r : log["requests"]) out.push_back(Json::parse(r.dump()));
  return out;
}

// Sends one command to the plugin and blocks until its answer arrives. The bool tells success from
// refusal; the Json is then the result or the error text. The plugin gets the bare command as an
// argument and the full "plugin:updater|..." name inside the call.
std::pair<bool, Json> call(framework::Plugin& p, framework::App& app, const std::string& cmd, Json args,
                           std::string window = "main") {
  test_support::Answer a;
  framework::Call c;
  c.command = "plugin:updater|" + cmd;
  c.args = std::move(args);
  c.window = std::move(window);
  p.handle(app, cmd, c, a.responder(c.command));
  return a.wait();
}

// --- pure pieces --------------------------------------------------------------

TEST(Updater, EndpointPlaceholdersAreFilledAndEncoded) {
  // Plain values pass through unchanged, and the slashes and question mark belonging to the
  // template itself are not encoded.
  EXPECT_EQ(framework::updater::fill_endpoint(
                "https://x/u/{{target}}/{{arch}}/{{current_version}}?bundle_type={{bundle_type}}", "linux",
                "x86_64", "0.2.36", "deb"),
            "https://x/u/linux/x86_64/0.2.36?bundle_type=deb");
  // A placeholder that occurs twice is filled both times. Values are percent-encoded, so the plus
  // sign becomes %2B, the space %20, and the slash in "1.0.0+a/b" becomes %2F and cannot add a
  // path segment.
  EXPECT_EQ(framework::updater::fill_endpoint("h/{{current_version}}/{{current_version}}?b={{bundle_type}}",
                                              "linux", "x86_64", "1.0.0+a/b", "app image"),
            "h/1.0.0%2Ba%2Fb/1.0.0%2Ba%2Fb?b=app%20image");
#if defined(__x86_64__)
  EXPECT_EQ(framework::updater::arch(), "x86_64");
#endif
}

// Versions are three numbers compared as numbers: 0.10.0 beats 0.9.9, although as text it sorts
// lower. What follows a dash or plus does not count, so 0.2.37-rc1 is newer than 0.2.36 while
// 0.2.36-2 is not newer than 0.2.36-1. Two or four parts, a leading v, an epoch such as "1:" or a
// number too large to hold make a version unreadable.
TEST(Updater, VersionComparison) {
  struct Case {
    std::string candidate, running;
    // Three outcomes are needed: an unreadable version must come back as an error and not as "not
    // newer", so that a caller can tell the two apart.
    std::optional<bool> newer;  // nullopt: unreadable
  } cases[] = {
      {"0.2.37", "0.2.36", true},           {"0.2.36", "0.2.36", false},
      {"0.2.35", "0.2.36", false},          {"0.10.0", "0.9.9", true},
      {"1.0.0", "0.99.99", true},           {"0.2.36+build5", "0.2.36", false},
      {"0.2.37-rc1", "0.2.36", true},       {"0.2.36-2", "0.2.36-1", false},
      {"0.2", "0.2.36", std::nullopt},      {"0.2.36.1", "0.2.36", std::nullopt},
      {"v0.2.37", "0.2.36", std::nullopt},  {"0.2.37", "", std::nullopt},
      {"1:0.2.37", "0.2.36", std::nullopt}, {"0.2.99999999999999999999", "0.2.36", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = framework::updater::is_newer(c.candidate, c.running);
    // This tests whether the optional holds a value, not the value itself: a row with false also
    // takes this branch and expects a readable comparison that answers false.
    if (c.newer) {
      ASSERT_TRUE(r.ok()) << c.candidate << " vs " << c.running << ": " << r.error();
      EXPECT_EQ(*r, *c.newer) << c.candidate << " vs " << c.running;
    } else {
      EXPECT_FALSE(r.ok()) << c.candidate << " vs " << c.running;
    }
  }
  // The message quotes the version that could not be read, here the candidate. The same words come
  // back behind a "version: " prefix from the feed reader.
  EXPECT_EQ(framework::updater::is_newer("0.2", "0.2.36").error(), "unreadable version 0.2");
}

TEST(Updater, FeedReaderMessages) {
  const std::string good =
      R"({"version":"0.2.37","date":"2026-12-30T12:00:00Z","notes":"n","url":"https://h/p","size":5,"signature":"c2ln"})";
  auto ok = framework::updater::parse_feed(good);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->version, "0.2.37");
  EXPECT_EQ(ok->date, std::optional<std::string>("2026-12-30T12:00:00Z"));
  EXPECT_EQ(ok->notes, std::optional<std::string>("n"));
  EXPECT_EQ(ok->url, "https://h/p");
  EXPECT_EQ(ok->size, 5u);
  // Only date and notes may be left out, and they then stay empty optionals. Plain http is
  // accepted here as well as https.
  auto bare = framework::updater::parse_feed(
      R"({"version":"0.2.37","url":"http://h/p","size":1,"signature":"c2ln"})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->date);
  EXPECT_FALSE(bare->notes);

  // Each body departs from a valid one in a single way, so the message can only come from that
  // fault. The sizes sit just outside the range: 0 is one below the minimum, and 268435457 is one
  // above 268435456, which is 256 * 1024 * 1024.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"version":"0.2","url":"https://h/p","size":5,"signature":"c2ln"})",
       "version: unreadable version 0.2"},
      {R"({"version":"0.2.37","date":"yesterday","url":"https://h/p","size":5,"signature":"c2ln"})",
       "date: yesterday is not an RFC 3339 time"},
      {R"({"version":"0.2.37","url":"file:///etc/passwd","size":5,"signature":"c2ln"})",
       "url: file:///etc/passwd is not an http or https address"},
      {R"({"version":"0.2.37","url":"h/p","size":5,"signature":"c2ln"})",
       "url: h/p is not an http or https address"},
      {R"({"version":"0.2.37","url":"https://h/p","size":0,"signature":"c2ln"})",
       "size: 0 bytes is outside 1 to 268435456"},
      {R"({"version":"0.2.37","url":"https://h/p","size":268435457,"signature":"c2ln"})",
       "size: 268435457 bytes is outside 1 to 268435456"},
      {R"({"version":"0.2.37","url":"https://h/p","size":5,"signature":""})", "signature: empty"},
      {R"({"version":"0.2.37","url":"https://h/p","size":5})",
       "missing field `signature` at line 1 column 48"},
      {R"({"version":"0.2.37","version":"0.2.38","url":"https://h/p","size":5,"signature":"c2ln"})",
       "duplicate field `version` at line 1 column 29"},
      {R"({"version":37,"url":"https://h/p","size":5,"signature":"c2ln"})",
       "invalid type: integer `37`, expected a string at line 1 column 13"},
  };
  // The columns count from 1. For the repeated version, column 29 is the closing quote of the
  // second key; for the number in place of a string, column 13 is the last digit of 37. Changing
  // the spacing or a value in a body moves these numbers.
  for (const auto& c : cases) {
    auto r = framework::updater::parse_feed(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

// --- the check against the feed ----------------------------------------------------

TEST(Updater, CheckAnswersNoUpdateAndAnUpdate) {
  Devstack ds;
  // The answer has two layers: the Result says whether the feed could be asked, and the optional
  // inside says whether there is an update. Nothing has been published yet, so the check succeeds
  // with an empty optional.
  auto none = framework::updater::check(settings_for(ds), "0.2.36", "deb");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);

  std::string pkg = "package 0.2.37";
  test_support::publish_release(ds, "0.2.37", "deb", pkg, test_support::minisign_sign(pkg));
  auto found = framework::updater::check(settings_for(ds), "0.2.36", "deb");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.37");
  // The size in the feed is the byte count of the package. The download later uses it as its limit
  // and as the exact length it expects.
  EXPECT_EQ((*found)->size, pkg.size());
  EXPECT_EQ((*found)->notes, std::optional<std::string>("Fixes"));

  // Another bundle type has no package in this release.
  auto rpm = framework::updater::check(settings_for(ds), "0.2.36", "rpm");
  ASSERT_TRUE(rpm.ok()) << rpm.error();
  EXPECT_FALSE(*rpm);

  // All three checks reached the feed, including the two that found nothing. Entry 0 is the check
  // before the release, entry 1 the deb check and entry 2 the rpm one.
  auto reqs = feed_requests(ds);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["target"], "linux");
  EXPECT_EQ(reqs[1]["arch"], std::string(framework::updater::arch()));
  EXPECT_EQ(reqs[1]["current_version"], "0.2.36");
  EXPECT_EQ(reqs[1]["bundle_type"], "deb");
  EXPECT_EQ(reqs[2]["bundle_type"], "rpm");
}

// Covers an equal version, an older patch and an older minor version. All of them are a successful
// check without an update, not an error, even though the feed holds a correctly signed package.
TEST(Updater, ReleaseNotNewerThanTheRunningVersionIsNoUpdate) {
  Devstack ds;
  std::string pkg = "old package";
  for (std::string version : {"0.2.36", "0.2.35", "0.1.99"}) {
    test_support::publish_release(ds, version, "deb", pkg, test_support::minisign_sign(pkg));
    auto r = framework::updater::check(settings_for(ds), "0.2.36", "deb");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(*r) << version;
  }
}

TEST(Updater, CheckFailures) {
  Devstack ds;
  // Port 1 on the loopback address normally has no listener, so the connection fails. Only the
  // failure is asserted, not its wording.
  auto bad_host = framework::updater::check({"http://127.0.0.1:1/x/{{target}}", ""}, "0.2.36", "deb");
  EXPECT_FALSE(bad_host.ok());
  auto not_found =
      framework::updater::check({ds.api_origin() + "/api/nothing/{{target}}", ""}, "0.2.36", "deb");
  ASSERT_FALSE(not_found.ok());
  // An HTTP error status must not read as "no update", or a wrong endpoint would look like an
  // up-to-date launcher.
  EXPECT_EQ(not_found.error(), "HTTP 404 Not Found");
}

TEST(Updater, PluginCheckKeepsTheUpdateForTheCallingWindow) {
  Devstack ds;
  test_support::TestApp app(context());
  auto plugin = framework::updater::make(settings_for(ds));
  auto none = call(*plugin, app, "check", Json::object());
  ASSERT_TRUE(none.first) << none.second.dump();
  EXPECT_TRUE(none.second.is_null());

  std::string pkg = "package";
  // This app is created without a bundle type, so its check asks for "unknown" and the release has
  // to be published under that name to be found.
  test_support::publish_release(ds, "0.2.37", "unknown", pkg, test_support::minisign_sign(pkg));
  auto found = call(*plugin, app, "check", Json::object());
  ASSERT_TRUE(found.first) << found.second.dump();
  ASSERT_TRUE(found.second.is_object());
  // The number under which the plugin keeps the found update in the app's resources. Later
  // commands pass only this number, so the page never supplies the address, size or signature
  // itself.
  auto rid = found.second["rid"].get<std::uint32_t>();
  // Comparing the whole text means an additional or missing field fails the test too, not just a
  // wrong value.
  EXPECT_EQ(found.second.dump(), Json({{"rid", rid},
                                       {"currentVersion", "0.2.36"},
                                       {"version", "0.2.37"},
                                       {"date", "2026-12-30T12:00:00Z"},
                                       {"body", "Fixes"}})
                                     .dump());
  // The update belongs to the window that ran the check. Another window gets the same message as
  // for a number that does not exist, so it does not learn that the update is there.
  EXPECT_TRUE(framework::updater::lookup(app.resources(), rid, "main").ok());
  auto other = framework::updater::lookup(app.resources(), rid, "other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), fmt::format("resource id {} is invalid", rid));

  // The first three rows are malformed numbers: missing, negative, and a string. The next two are
  // well formed but lead to no update for that window. Then comes a valid update without
  // downloaded bytes, and last an unknown command, whose message has no command prefix.
  struct Case {
    std::string cmd;
    Json args;
    std::string window, error;
  } cases[] = {
      {"download", Json::object(), "main", "download: rid must be a resource number"},
      {"install", {{"rid", -1}}, "main", "install: rid must be a resource number"},
      {"download_and_install", {{"rid", "1"}}, "main", "download_and_install: rid must be a resource number"},
      {"download",
       {{"rid", rid + 100}},
       "main",
       fmt::format("download: resource id {} is invalid", rid + 100)},
      {"download", {{"rid", rid}}, "other", fmt::format("download: resource id {} is invalid", rid)},
      {"install", {{"rid", rid}}, "main", "install: the update has not been downloaded"},
      {"nope", Json::object(), "main", "Command plugin:updater|nope not found"},
  };
  // The refused commands must not use up the update: the download_and_install after this loop
  // still finds it under the same number.
  for (const auto& c : cases) {
    auto r = call(*plugin, app, c.cmd, c.args, c.window);
    EXPECT_FALSE(r.first) << c.cmd;
    EXPECT_EQ(r.second, Json(c.error)) << c.cmd;
  }
  // An install without a known bundle type is refused once the bytes are there.
  auto dl = call(*plugin, app, "download_and_install", {{"rid", rid}});
  EXPECT_FALSE(dl.first);
  EXPECT_EQ(dl.second,
            Json("download_and_install: updates are installed only for deb, rpm and AppImage installs"));
}

// After a restart into an update whose installation stopped half-way (its
// files unpacked, their set-up failed), the running version is that update:
// it is offered again, and can be downloaded, while the package manager holds
// it unfinished, and never otherwise.
TEST(Updater, TheRunningVersionIsOfferedAgainOnlyWhileItsInstallationIsUnfinished) {
  using framework::bundle_type::BundleType;
  struct Case {
    std::string what, running, offered;
    // What the package manager would report as unpacked but not set up, with its package revision.
    // "0.2.37-1" counts as the running "0.2.37" because the part after the dash is ignored;
    // "0.2.36-1" does not.
    std::optional<std::string> unfinished;
    bool offers;
  } cases[] = {
      {"unfinished installation of the running version", "0.2.37", "0.2.37", "0.2.37-1", true},
      {"finished installation", "0.2.37", "0.2.37", std::nullopt, false},
      {"another version unfinished", "0.2.37", "0.2.37", "0.2.36-1", false},
      {"the offered version unfinished, but not the running one", "0.2.38", "0.2.37", "0.2.37-1", false},
      {"a newer version is offered as always", "0.2.36", "0.2.37", "0.2.36-1", true},
  };
  Devstack ds;
  std::string pkg = "package";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::publish_release(ds, c.offered, "deb", pkg, test_support::minisign_sign(pkg));
    // The bundle type given to the app is what the check asks the feed for and what it passes to
    // unfinished_version, so it has to match the "deb" of the published release.
    test_support::TestApp app(context(c.running), {}, {"tanvo-launcher"}, BundleType::deb);
    auto settings = settings_for(ds);
    // The lambda below holds a reference to this vector. It is declared before the plugin and
    // therefore destroyed after it, so the reference stays valid for as long as the plugin can
    // call it.
    std::vector<BundleType> asked;
    // Stands in for the question to the package manager: it notes each bundle type asked about and
    // returns the row's prepared answer.
    settings.unfinished_version = [&](BundleType type) {
      asked.push_back(type);
      return c.unfinished;
    };
    auto plugin = framework::updater::make(settings);
    auto found = call(*plugin, app, "check", Json::object());
    ASSERT_TRUE(found.first) << found.second.dump();
    if (!c.offers) {
      EXPECT_TRUE(found.second.is_null()) << found.second.dump();
      continue;
    }
    ASSERT_TRUE(found.second.is_object());
    EXPECT_EQ(found.second["version"], c.offered);
    EXPECT_EQ(found.second["currentVersion"], c.running);
    // A download normally refuses a version that is not newer than the running one. Success in the
    // first row, where both are 0.2.37, shows that the exception made by the check also holds for
    // the download.
    auto dl = call(*plugin, app, "download", {{"rid", found.second["rid"]}});
    EXPECT_TRUE(dl.first) << dl.second.dump();
    // Exactly one question is expected over the check and the download together, so the download
    // relies on what the check learned. In the row with a newer version the number of questions is
    // left open.
    if (c.running == c.offered) {
      EXPECT_EQ(asked, std::vector<BundleType>{BundleType::deb});
    }
  }
}

// A quit while the check waits for its answer: the application and its
// resources go once its loop has ended, and the check, ending later, leaves
// them alone.
TEST(Updater, ACheckThatEndsAfterTheAppHasEndedKeepsNothingInIt) {
  using framework::bundle_type::BundleType;
  Devstack ds;
  std::string pkg = "package";
  // The running version, unfinished: asked of the package manager inside the check.
  test_support::publish_release(ds, "0.2.37", "deb", pkg, test_support::minisign_sign(pkg));
  test_support::TestApp app(context("0.2.37"), {}, {"tanvo-launcher"}, BundleType::deb);
  // Two signals fix the order of events: "asked" says the check has reached the package manager
  // question, and "quit" lets it go on. app.end() runs between them, so the check is certain to be
  // under way when the app ends.
  std::promise<void> asked, quit;
  // A shared future can be copied into the lambda, and the lambda itself then stays copyable; a
  // plain future can only be moved.
  auto quit_done = quit.get_future().share();
  auto settings = settings_for(ds);
  settings.unfinished_version = [&asked, quit_done](BundleType) -> std::optional<std::string> {
    asked.set_value();
    quit_done.wait();
    return "0.2.37-1";
  };
  auto plugin = framework::updater::make(settings);
  // The helper call() would block until the answer arrives, but app.end() has to come before that,
  // so the command is sent by hand here.
  test_support::Answer a;
  framework::Call c;
  c.command = "plugin:updater|check";
  c.args = Json::object();
  c.window = "main";
  // Taken while the app is still running, so that the look at the resources after the end needs no
  // further call on the app.
  auto& resources = app.resources();
  // This has to return while the check is still waiting. If the plugin ran the check on the
  // calling thread, the line that releases it would never be reached and the test would hang.
  plugin->handle(app, "check", c, a.responder(c.command));
  asked.get_future().wait();
  app.end();
  quit.set_value();
  auto [ok, value] = a.wait();
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, Json("check: the application has ended"));
  // The late check must answer with an error and store nothing: no resource appears in the table,
  // and the test app counts no use of itself after its end.
  EXPECT_EQ(resources.get_any(1), nullptr);
  EXPECT_EQ(app.uses_after_end(), 0);
}

// --- download: size cap and signature ---------------------------------------------------

TEST(Updater, DownloadVerifiesTheSignatureBeforeAnyByteIsUsed) {
  Devstack ds;
  TempDir keys;
  // A second, valid key pair, used once to sign a package and once as the configured key. Both
  // ways round must fail with a message about the key id.
  auto [other_key, other_pub] = test_support::minisign_keypair(keys.path());
  ASSERT_FALSE(other_pub.empty());
  const std::string pkg = "the launcher package 0.2.37";
  std::string flipped = pkg;
  // Changes one bit, turning the first space into an exclamation mark. The feed still serves the
  // unchanged package, so the "other bytes" row has a genuine signature by the right key over a
  // text that differs by one bit.
  flipped[3] ^= 0x01;
  // Minisign has two signature forms: the current one signs a hash of the file, the legacy one the
  // file itself. Both must be accepted.
  auto good_hashed = test_support::minisign_sign(pkg);
  auto good_legacy = test_support::minisign_sign(pkg, true);
  ASSERT_FALSE(good_hashed.empty());
  ASSERT_FALSE(good_legacy.empty());
  // The trusted comment is covered by the global signature: editing it must fail.
  auto edited = good_hashed;
  // The newline in the search text matters: the first line of a signature starts with "untrusted
  // comment: ", which contains the same words. Adding one steps past the newline to the start of
  // the trusted line.
  auto at = edited.find("\ntrusted comment: ") + 1;
  // Puts an x in front of the comment and leaves the rest alone. The signature over the package
  // still holds, so only the one covering the comment can reject this file.
  edited.replace(at, std::string("trusted comment: ").size(), "trusted comment: x");

  // An empty error_prefix marks a row that must succeed. The other rows compare only the start of
  // the message, because what follows, such as a key id, can vary.
  struct Case {
    std::string name, signature, pubkey, error_prefix;
  } cases[] = {
      {"prehashed", good_hashed, test_support::update_pubkey_b64(), ""},
      {"legacy", good_legacy, test_support::update_pubkey_b64(), ""},
      {"other bytes", test_support::minisign_sign(flipped), test_support::update_pubkey_b64(),
       "signature does not match ("},
      {"other key", test_support::minisign_sign(pkg, false, std::nullopt, other_key),
       test_support::update_pubkey_b64(), "signature does not match (signature key id"},
      {"other configured key", good_hashed, other_pub, "signature does not match (signature key id"},
      {"edited trusted comment", edited, test_support::update_pubkey_b64(),
       "signature does not match (trusted comment signature verification failed)"},
      {"not a signature", "hello", test_support::update_pubkey_b64(), "signature: "},
  };
  // The check uses the usual settings in each row and succeeds even with an unusable signature.
  // Verification belongs to the download, which is given the row's own key.
  for (const auto& c : cases) {
    test_support::publish_release(ds, "0.2.37", "deb", pkg, c.signature);
    auto rel = framework::updater::check(settings_for(ds), "0.2.36", "deb");
    ASSERT_TRUE(rel.ok() && *rel) << c.name;
    auto bytes = framework::updater::download(**rel, c.pubkey);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error();
      EXPECT_EQ(*bytes, pkg);
    } else {
      ASSERT_FALSE(bytes.ok()) << c.name;
      EXPECT_EQ(bytes.error().substr(0, c.error_prefix.size()), c.error_prefix)
          << c.name << ": " << bytes.error();
    }
  }
  // A signature that is not base64 and a broken configured key.
  framework::updater::Release rel = **framework::updater::check(settings_for(ds), "0.2.36", "deb");
  rel.signature = "***";
  EXPECT_EQ(framework::updater::download(rel, test_support::update_pubkey_b64()).error().substr(0, 11),
            "signature: ");
  rel.signature = "aGVsbG8=";
  EXPECT_EQ(framework::updater::download(rel, "").error().substr(0, 12), "public key: ");
}

// What the check found is what gets downloaded: a feed that changes before the
// download (an older release, none, or other bytes under the same version)
// cannot slip another package in, and the download does not ask the feed again.
TEST(Updater, DownloadTakesTheReleaseTheCheckFound) {
  const std::string pkg = "package 0.2.37";
  // The row with other bytes keeps the length of the original: "package 0.2.3X" and "package
  // 0.2.37" both have 14 characters. The size check therefore passes, and the signature from the
  // earlier check has to catch the swap.
  struct Case {
    std::string name, version, bytes;  // what the feed offers by then; no version: withdrawn
    std::string error;                 // "" for a download that succeeds
  } cases[] = {
      // The refusal's page is longer than the declared package: its status must still be the answer.
      {"older release", "0.2.35", "package 0.2.35", "download: HTTP 404 Not Found"},
      {"withdrawn", "", "", "download: HTTP 404 Not Found"},
      {"other bytes, same version", "0.2.37", "package 0.2.3X",
       "download: signature does not match (signature verification failed)"},
      {"unchanged", "0.2.37", pkg, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new devstack for each row starts with an empty log, which lets the request count below be
    // exact.
    Devstack ds;
    test_support::TestApp app(context());
    auto plugin = framework::updater::make(settings_for(ds));
    test_support::publish_release(ds, "0.2.37", "unknown", pkg, test_support::minisign_sign(pkg));
    auto found = call(*plugin, app, "check", Json::object());
    ASSERT_TRUE(found.first && found.second.is_object()) << found.second.dump();
    // From here the feed differs from what the check saw. The plugin still holds the address, size
    // and signature it received earlier.
    if (c.version.empty()) {
      ds.control("launcher-release", "{}");
    } else {
      test_support::publish_release(ds, c.version, "unknown", c.bytes, test_support::minisign_sign(c.bytes));
    }
    auto dl = call(*plugin, app, "download", {{"rid", found.second["rid"]}});
    if (c.error.empty()) {
      EXPECT_TRUE(dl.first) << dl.second.dump();
    } else {
      EXPECT_FALSE(dl.first);
      EXPECT_EQ(dl.second, Json(c.error));
    }
    auto reqs = feed_requests(ds);
    // One feed check and one package request, nothing else. The path names 0.2.37 even in the row
    // where the feed has gone back to 0.2.35, so the download used the stored address; that
    // address now answers 404.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["path"], "/launcher/packages/0.2.37/unknown");
  }
}

// The download checks once more that the update is newer than the version the
// check ran with, whoever made the update object, and fetches nothing otherwise.
TEST(Updater, DownloadRefusesAnUpdateThatIsNotNewer) {
  Devstack ds;
  const std::string pkg = "package 0.2.36";
  test_support::publish_release(ds, "0.2.36", "deb", pkg, test_support::minisign_sign(pkg));
  // The check runs as 0.2.35 so that 0.2.36 counts as an update. The rows then pair this same
  // release with other running versions, which a check would not have let through.
  auto rel = framework::updater::check(settings_for(ds), "0.2.35", "deb");
  ASSERT_TRUE(rel.ok() && *rel) << (rel.ok() ? "no update" : rel.error());
  struct Case {
    std::string running, error;  // "" for a download that succeeds
  } cases[] = {
      {"0.2.36", "0.2.36 is not newer than the running 0.2.36"},
      {"0.3.0", "0.2.36 is not newer than the running 0.3.0"},
      {"dev", "unreadable version dev"},
      {"0.2.35", ""},
  };
  for (const auto& c : cases) {
    // Built by hand instead of through the plugin, so the refusal has to come from fetch itself. A
    // running version that cannot be read, such as "dev", is refused and not treated as old.
    framework::updater::Update u;
    u.window = "main";
    u.current_version = c.running;
    u.release = **rel;
    u.pubkey = test_support::update_pubkey_b64();
    auto r = framework::updater::fetch(u);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, pkg);
    } else {
      ASSERT_FALSE(r.ok()) << c.running;
      EXPECT_EQ(r.error(), c.error);
      // A refused update keeps no bytes, so an installation started afterwards would have nothing
      // to install.
      EXPECT_FALSE(u.bytes) << c.running;
    }
  }
  // Only the accepted update asked for the package.
  int package_requests = 0;
  // rfind with position 0 matches only at the start of the path, and the comparison adds 1 or 0.
  // Of the four rows only the one running 0.2.35 may add 1; the feed check itself does not count.
  for (auto& r : feed_requests(ds))
    package_requests += r["path"].get<std::string>().rfind("/launcher/packages/", 0) == 0;
  EXPECT_EQ(package_requests, 1);
}

TEST(Updater, DownloadStopsAtTheDeclaredSize) {
  Devstack ds;
  const std::string pkg(100000, 'p');
  auto sig = test_support::minisign_sign(pkg);
  // In this mode the feed declares 100000 bytes while the server sends more. The signature is the
  // correct one for the declared package, so the error has to come from the size limit.
  test_support::publish_release(ds, "0.2.37", "deb", pkg, sig, "oversize");
  auto rel = framework::updater::check(settings_for(ds), "0.2.36", "deb");
  ASSERT_TRUE(rel.ok() && *rel);
  auto big = framework::updater::download(**rel, test_support::update_pubkey_b64());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "package is larger than the 100000 bytes the feed declares");

  // Here the body is one byte short. A truncated package would fail its signature as well; the
  // message shows that the length is compared first.
  test_support::publish_release(ds, "0.2.37", "deb", pkg, sig, "short");
  rel = framework::updater::check(settings_for(ds), "0.2.36", "deb");
  ASSERT_TRUE(rel.ok() && *rel);
  auto small = framework::updater::download(**rel, test_support::update_pubkey_b64());
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error(), "package has 99999 bytes, the feed declares 100000");

  // A length header above the declared size ends the transfer before the body.
  framework::updater::Release lying = **rel;
  // Lowers the limit on a copy of the release while the server goes on serving the full 100000
  // bytes with a matching signature.
  lying.size = 10;
  test_support::publish_release(ds, "0.2.37", "deb", pkg, sig);
  auto early = framework::updater::download(lying, test_support::update_pubkey_b64());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "package is larger than the 10 bytes the feed declares");
}

// --- installations ----------------------------------------------------------------------

TEST(Updater, AppImageIsReplacedOnlyAfterTheSignatureVerifies) {
  Devstack ds;
  TempDir dir;
  auto image = dir.path() / "Tanvo_Launcher.AppImage";
  write_file(image, "old image");
  ::chmod(image.c_str(), 0750);
  ::setenv("APPIMAGE", image.c_str(), 1);
  // With this bundle type an installation replaces the file that the APPIMAGE variable names. The
  // variable is shared by the whole process, so it is removed again at the end of the test.
  test_support::TestApp app(context(), {}, {"tanvo-launcher"}, framework::bundle_type::BundleType::appimage);
  auto plugin = framework::updater::make(settings_for(ds));
  const std::string pkg = "new image 0.2.37";

  // A bad signature: refused, nothing written beside the image.
  test_support::publish_release(ds, "0.2.37", "appimage", pkg, test_support::minisign_sign("something else"));
  // The check offers the release although its signature belongs to other content; the refusal
  // comes only with the download.
  auto bad = call(*plugin, app, "check", Json::object());
  ASSERT_TRUE(bad.first && bad.second.is_object()) << bad.second.dump();
  auto refused = call(*plugin, app, "download_and_install", {{"rid", bad.second["rid"]}});
  EXPECT_FALSE(refused.first);
  // The 48 characters are "download_and_install: " with 22 and "signature does not match (" with
  // 26. The reason inside the parentheses is left open.
  EXPECT_EQ(refused.second.get<std::string>().substr(0, 48),
            "download_and_install: signature does not match (");
  EXPECT_EQ(read_file(image), "old image");
  // Counts the entries in the folder. One means just the image; a temporary file left beside it
  // would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  test_support::publish_release(ds, "0.2.37", "appimage", pkg, test_support::minisign_sign(pkg));
  auto good = call(*plugin, app, "check", Json::object());
  ASSERT_TRUE(good.first && good.second.is_object()) << good.second.dump();
  auto rid = good.second["rid"];
  auto dl = call(*plugin, app, "download", {{"rid", rid}});
  ASSERT_TRUE(dl.first) << dl.second.dump();
  EXPECT_EQ(read_file(image), "old image");  // download alone installs nothing
  // Uses the bytes kept under the same number by the download above, without naming a file or an
  // address.
  auto put = call(*plugin, app, "install", {{"rid", rid}});
  ASSERT_TRUE(put.first) << put.second.dump();
  EXPECT_EQ(read_file(image), pkg);
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky. The new image must carry over the old mode 0750; without the execute bit it could not
  // be started.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  ::unsetenv("APPIMAGE");
}

TEST(Updater, AppImageTargetMustBeARegularFile) {
  TempDir dir;
  auto real = dir.path() / "real.AppImage";
  write_file(real, "x");
  // The link leads to a regular file and must still be refused, so the installer has to examine
  // the link itself and not what it points to.
  fs::create_symlink(real, dir.path() / "link.AppImage");
  struct Case {
    // An unset variable and an empty one are separate rows with the same message.
    std::optional<fs::path> appimage;
    std::string error;
  } cases[] = {
      {std::nullopt, "APPIMAGE is not set"},
      {fs::path(), "APPIMAGE is not set"},
      {fs::path("relative.AppImage"), "APPIMAGE relative.AppImage is not a regular file"},
      {dir.path(), fmt::format("APPIMAGE {} is not a regular file", dir.path().string())},
      {dir.path() / "missing",
       fmt::format("APPIMAGE {} is not a regular file", (dir.path() / "missing").string())},
      {dir.path() / "link.AppImage",
       fmt::format("APPIMAGE {} is not a regular file", (dir.path() / "link.AppImage").string())},
  };
  for (const auto& c : cases) {
    // The path is passed in directly, so these rows do not depend on the process environment.
    framework::updater::InstallEnv env;
    env.appimage = c.appimage;
    auto r = framework::updater::install(framework::updater::Target::appimage, "new", env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_file(real), "x");
}

struct PromptRun {
  TempDir dir;
  // Members are initialised in the order they are declared, so dir has to stay first: these three
  // paths are built from it.
  fs::path bin = dir.path() / "bin", rec = dir.path() / "rec", tmp = dir.path() / "tmp";
  PromptRun() {
    test_support::write_install_standins(bin, rec);
    fs::create_directories(tmp);
  }
  // Splits a record into lines, keeping only those that end in a newline: "a\nb" gives just "a".
  // In an argv record an argument with newlines inside spreads over several entries.
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    std::string text = read_file(rec / name), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line), line.clear();
      } else {
        line.push_back(c);
      }
    }
    return out;
  }
  Result<void> install(framework::updater::Target t, const std::string& bytes) {
    framework::updater::InstallEnv env;
    env.temp_dir = tmp;
    return framework::updater::install(t, bytes, env);
  }
};

TEST(Updater, PackagesInstallThroughPkexecAndTheRootScript) {
  const std::string pkg = "a deb package";
  struct Case {
    framework::updater::Target target;
    // Hiding tools exposes the order of preference: apt-get before dpkg for deb, and dnf, then
    // zypper, then rpm for the other format. In each row the first tool still present must be the
    // one used.
    std::vector<std::string> hide;  // package tools left out of PATH
    std::string tool;
    std::vector<std::string> args;  // before the package path
    std::string file;
  } cases[] = {
      {framework::updater::Target::deb,
       {},
       "apt-get",
       {"install", "-y", "-o", "DPkg::Lock::Timeout=300"},
       "tanvo-launcher-update.deb"},
      {framework::updater::Target::deb, {"apt-get"}, "dpkg", {"-i"}, "tanvo-launcher-update.deb"},
      {framework::updater::Target::rpm, {}, "dnf", {"install", "-y"}, "tanvo-launcher-update.rpm"},
      {framework::updater::Target::rpm,
       {"dnf"},
       "zypper",
       {"--non-interactive", "install", "--allow-unsigned-rpm"},
       "tanvo-launcher-update.rpm"},
      {framework::updater::Target::rpm, {"dnf", "zypper"}, "rpm", {"-U"}, "tanvo-launcher-update.rpm"},
  };
  for (const auto& c : cases) {
    PromptRun run;
    for (const auto& h : c.hide) fs::remove(run.bin / h);
    // Only the stand-ins and the basic tools: no real package tool can run.
    auto tools = run.dir.path() / "tools";
    fs::create_directories(tools);
    for (std::string t : {"sh", "mktemp", "install", "sha256sum", "rm", "cut", "cat", "printf"}) {
      for (std::string d : {"/usr/bin/", "/bin/"}) {
        // A tool often exists under both directories, because /bin may be a link to /usr/bin.
        // Creating the link a second time would throw, hence the second condition.
        if (fs::exists(d + t) && !fs::exists(tools / t)) fs::create_symlink(d + t, tools / t);
      }
    }
    for (auto& e : fs::directory_iterator(run.bin)) fs::create_symlink(e.path(), tools / e.path().filename());
    test_support::ScopedPath path(tools, true);
    auto r = run.install(c.target, pkg);
    ASSERT_TRUE(r.ok()) << c.tool << ": " << r.error();
    auto pk = run.lines("pkexec.argv");
    // At least three and not exactly three, because the script that follows "-c" may fill more
    // than one line of the record.
    ASSERT_GE(pk.size(), 3u);
    EXPECT_EQ(pk[0], "/bin/sh");
    EXPECT_EQ(pk[1], "-c");
    auto args = run.lines(c.tool + ".argv");
    // The extra argument is the package path, which has to come last.
    ASSERT_EQ(args.size(), c.args.size() + 1) << c.tool;
    for (std::size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(args[i], c.args[i]) << c.tool;
    // The tool got root's own copy, with the verified bytes, and the copy is gone afterwards.
    fs::path copy = args.back();
    EXPECT_EQ(copy.filename(), c.file);
    // Handing root the file in the caller's own folder would let it change between the hash check
    // and the installation, so the tool must be given a different path.
    EXPECT_NE(copy.parent_path(), run.tmp);
    EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
    EXPECT_EQ(run.lines(c.tool + ".sha"), std::vector<std::string>{sha256::hash_bytes(pkg)});
    // The private folder the package was handed over in is gone too.
    EXPECT_TRUE(fs::is_empty(run.tmp));
  }
}

TEST(Updater, PromptFailures) {
  const std::string pkg = "a deb package";
  {
    PromptRun run;
    test_support::ScopedPath path(run.bin);
    // pkexec itself uses these two codes when the password dialog is dismissed or authorisation is
    // not obtained. Both become the same message, without an exit status.
    for (int code : {126, 127}) {
      write_file(run.rec / "pkexec.exit", std::to_string(code));
      auto r = run.install(framework::updater::Target::deb, pkg);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "the administrator password prompt was cancelled");
    }
    // Any other code is reported as a failed installation with its number. There is no error
    // output here, so the message ends after the parenthesis.
    write_file(run.rec / "pkexec.exit", "1");
    auto r = run.install(framework::updater::Target::deb, pkg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "installation failed (exit status 1)");
    EXPECT_FALSE(fs::exists(run.rec / "apt-get.argv"));
    EXPECT_TRUE(fs::is_empty(run.tmp));
  }
  {
    PromptRun run;
    test_support::write_script(run.bin / "apt-get", "echo 'E: broken package' >&2\nexit 100\n");
    test_support::ScopedPath path(run.bin);
    auto r = run.install(framework::updater::Target::deb, pkg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "installation failed (exit status 100): E: broken package");
  }
  {
    TempDir empty;
    // The search path holds nothing but an empty folder, so starting pkexec itself fails. This is
    // reported as a system error and not as a cancelled prompt.
    test_support::ScopedPath path(empty.path(), true);
    framework::updater::InstallEnv env;
    env.temp_dir = empty.path();
    auto r = framework::updater::install(framework::updater::Target::rpm, pkg, env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pkexec: No such file or directory");
  }
}

TEST(Updater, RootScriptRefusesAPackageThatChangedAfterTheCheck) {
  PromptRun run;
  auto package = run.tmp / "tanvo-launcher-update.deb";
  write_file(package, "swapped bytes");
  // The script carries the hash of other bytes than the file holds, which is the state after a
  // swap between the check and the password prompt.
  auto script = framework::updater::root_script(framework::updater::Target::deb, package,
                                                sha256::hash_bytes("checked bytes"));
  test_support::ScopedPath path(run.bin);
  // Runs the script directly in a shell, without pkexec, so that its own exit status and error
  // output can be examined.
  spawn::Options o;
  o.argv = {"/bin/sh", "-c", script};
  auto r = spawn::run_capture(o);
  ASSERT_TRUE(r.ok()) << r.error();
  // Status 3 is the script's own refusal; the installer passes it on as "installation failed (exit
  // status 3)".
  EXPECT_EQ(r->status.code, std::optional<int>(3));
  EXPECT_EQ(r->err, "the package changed before it was installed\n");
  EXPECT_FALSE(fs::exists(run.rec / "apt-get.argv"));
  EXPECT_FALSE(fs::exists(run.rec / "dpkg.argv"));
}

TEST(Updater, RootScriptQuotesThePackagePath) {
  PromptRun run;
  // The single quote would end a simply quoted string, after which the shell would run the command
  // substitution. Spaces and backquotes test word splitting and the older form of substitution.
  auto odd = run.tmp / "it's $(touch pwned) `x`";
  fs::create_directories(odd);
  auto package = odd / "p.deb";
  write_file(package, "bytes");
  auto script =
      framework::updater::root_script(framework::updater::Target::deb, package, sha256::hash_bytes("bytes"));
  test_support::ScopedPath path(run.bin);
  spawn::Options o;
  o.argv = {"/bin/sh", "-c", script};
  // If the path were run as a command, "touch pwned" would create its file in the current
  // directory, which is the folder examined below.
  o.cwd = run.tmp;
  auto r = spawn::run_capture(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->status.success()) << r->err;
  EXPECT_FALSE(fs::exists(run.tmp / "pwned"));
  // The matching hash shows that the unusual path also reached the right file, and not only that
  // nothing was executed.
  EXPECT_EQ(run.lines("apt-get.sha"), std::vector<std::string>{sha256::hash_bytes("bytes")});
}

}  // namespace

// The password-prompted root script takes only what the guard service would:
// the launcher's own package, newer than the installed one, or the same
// version again when it never finished installing.
TEST(Updater, RootScriptChecksThePackageNameAndVersionLikeTheService) {
  struct Case {
    framework::updater::Target target;
    // For deb, the text holds dpkg's three status words and the version. Only an unfinished state
    // admits the same version again: half-configured 0.2.37-1 does, installed 0.2.37-1 does not,
    // and 0.2.35 stays refused even over a half-configured 0.2.36-1. For rpm, two listed versions,
    // 0.2.37 and 0.2.36, count as an unfinished update to 0.2.37.
    std::string name, version, installed;  // installed: as the database query prints it; "-" none
    std::string refusal;                   // empty: installed
  } cases[] = {
      {framework::updater::Target::deb, "tanvo-launcher", "0.2.37-1", "install ok installed 0.2.36-1", ""},
      {framework::updater::Target::deb, "tanvo-launcher", "0.10.0", "install ok installed 0.9.99", ""},
      {framework::updater::Target::deb, "tanvo-launcher", "0.2.37-1", "install ok half-configured 0.2.37-1",
       ""},
      {framework::updater::Target::deb, "tanvo-launcher", "0.2.37-1", "install ok installed 0.2.37-1",
       "0.2.37-1 is not newer than the installed 0.2.37-1"},
      {framework::updater::Target::deb, "tanvo-launcher", "0.2.36-2", "install ok installed 0.2.36-1",
       "0.2.36-2 is not newer than the installed 0.2.36-1"},
      {framework::updater::Target::deb, "tanvo-launcher", "0.2.35", "install ok half-configured 0.2.36-1",
       "0.2.35 is not newer than the installed 0.2.36-1"},
      {framework::updater::Target::deb, "tanvo-other", "9.9.9", "install ok installed 0.2.36-1",
       "package tanvo-other is not tanvo-launcher"},
      {framework::updater::Target::deb, "tanvo-launcher", "1:0.2.37", "install ok installed 0.2.36-1",
       "unreadable package version 1:0.2.37"},
      {framework::updater::Target::deb, "tanvo-launcher", "0.2.37", "deinstall ok config-files 0.2.36-1",
       "tanvo-launcher is not installed as a package"},
      {framework::updater::Target::deb, "tanvo-launcher", "0.2.37", "-",
       "tanvo-launcher is not installed as a package"},
      {framework::updater::Target::deb, "tanvo-launcher", "0.2.37", "install ok installed 0.2",
       "unreadable installed version 0.2"},
      {framework::updater::Target::rpm, "tanvo-launcher", "0.2.37", "0.2.36\n", ""},
      {framework::updater::Target::rpm, "tanvo-launcher", "0.2.37", "0.2.37\n0.2.36\n", ""},
      {framework::updater::Target::rpm, "tanvo-launcher", "0.2.36", "0.2.36\n",
       "0.2.36 is not newer than the installed 0.2.36"},
      {framework::updater::Target::rpm, "tanvo-other", "0.2.37", "0.2.36\n",
       "package tanvo-other is not tanvo-launcher"},
  };
  for (const auto& c : cases) {
    bool deb = c.target == framework::updater::Target::deb;
    SCOPED_TRACE(c.name + " " + c.version + " over " + c.installed);
    PromptRun run;
    write_file(run.rec / "package.name", c.name);
    write_file(run.rec / "package.version", c.version);
    std::string installed_file = deb ? "installed.deb" : "installed.rpm";
    if (c.installed == "-") {
      // Behaves like the real query for an unknown package: a message on the error output and a
      // failing status. The script has to turn that into its own refusal instead of passing the
      // tool's message on.
      test_support::write_script(run.bin / "dpkg-query",
                                 "echo 'no packages found matching tanvo-launcher' >&2; exit 1\n");
      write_file(run.rec / installed_file, "");
    } else {
      write_file(run.rec / installed_file, c.installed);
    }
    test_support::ScopedPath path(run.bin);
    auto r = run.install(c.target, "a package");
    // The first choice for each format; no tool is hidden here, so its record shows whether the
    // script got as far as installing.
    std::string tool = deb ? "apt-get" : "dnf";
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(fs::exists(run.rec / (tool + ".argv")));
    } else {
      ASSERT_FALSE(r.ok());
      // The reason comes from the script's error output and the 3 from its exit status, so both
      // have to survive the way back through pkexec.
      EXPECT_EQ(r.error(), "installation failed (exit status 3): " + c.refusal);
      EXPECT_FALSE(fs::exists(run.rec / (tool + ".argv")));
    }
    // Holds for accepted and refused packages alike: the folder used for the handover is removed
    // in both cases.
    EXPECT_TRUE(fs::is_empty(run.tmp));
  }
}

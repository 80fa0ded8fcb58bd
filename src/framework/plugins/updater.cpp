/*
 * Finds a newer release in an update feed, fetches its package, checks the signature and installs
 * it. A check turns the feed's answer into an Update, kept as a resource bound to the asking
 * window; the page later passes its id back to download or install it. Package bytes enter the
 * Update only after their signature has been verified, and the install command takes them from
 * there. Network and install work for the page runs on the blocking pool, where the Update's busy
 * lock admits one command at a time.
 */
#include "framework/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "framework/args.hpp"
#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/http.hpp"
#include "platform/logger.hpp"
#include "platform/minisign.hpp"
#include "platform/rfc3339.hpp"
#include "platform/sha256.hpp"
#include "platform/shell_quote.hpp"
#include "platform/spawn.hpp"
#include "platform/strict_json.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace framework::updater {
namespace {

constexpr std::string_view kTarget = "framework::updater";

// The feed answer as read; checked into a Release afterwards.
struct FeedRecord {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::uint64_t size = 0;
  std::string signature;
  static constexpr std::string_view json_name = "UpdateFeed";
  static constexpr auto json_fields() {
    return std::make_tuple(
        strict_json::required("version", &FeedRecord::version),
        strict_json::optional("date", &FeedRecord::date), strict_json::optional("notes", &FeedRecord::notes),
        strict_json::required("url", &FeedRecord::url), strict_json::required("size", &FeedRecord::size),
        strict_json::required("signature", &FeedRecord::signature));
  }
};

// The defaulted comparison goes through the members in this order, as numbers: 1.10.0 is above
// 1.9.9. Reordering them would change which version counts as newer.
struct Triple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Triple&) const = default;
};

std::optional<Triple> parse_triple(std::string_view text) {
  auto cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // A number beyond 64 bits makes from_chars report an error, so the version is unreadable and
    // does not wrap to a small one.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return Triple{parts[0], parts[1], parts[2]};
}

std::string percent_encode(std::string_view v) {
  std::string out;
  // Unsigned, so a byte above 0x7F gives two hex digits, not a negative number. "1.0.0+5" becomes
  // "1.0.0%2B5", which keeps the + from being read as a space in a query.
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // Goes on after the inserted text, so a replacement that contains the pattern is not expanded
  // again. The pattern must not be empty, or the search would not end.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// A GET with the updater's time limits: connecting within 30 s, and no
// stretch of 60 s without a byte; the feed answer as a whole within 60 s.
Result<http::Response> get(const std::string& url, std::uint64_t max, bool whole_limit,
                           std::string_view too_large) {
  http::GetOptions options;
  options.max_body = max;
  options.too_large = std::string(too_large);
  options.connect_timeout_secs = 30;
  options.stall_timeout_secs = 60;
  if (whole_limit) options.total_timeout_secs = 60;
  return http::get(url, options);
}

// Key and signature each arrive as base64 around minisign text, so both are decoded to text first
// and then parsed. The key comes from the plugin's settings, not from the feed, so a feed cannot
// vouch for its own package.
Result<void> verify_package(std::string_view bytes, std::string_view signature_b64,
                            std::string_view pubkey_b64) {
  auto key_text = codec::base64_decode(pubkey_b64);
  if (!key_text) return err("public key: {}", key_text.error());
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return err("public key: {}", key.error());
  auto sig_text = codec::base64_decode(signature_b64);
  if (!sig_text) return err("signature: {}", sig_text.error());
  if (!utf8::is_valid(*sig_text)) return err("signature: not UTF-8");
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return err("signature: {}", sig.error());
  if (auto v = minisign::verify(*key, *sig, bytes); !v)
    return err("signature does not match ({})", v.error());
  return ok_result();
}

std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string os_error(const fs::path& p, int e) {
  return fmt::format("{}: {}", p.string(), errno_text(e));
}

Result<void> replace_appimage(std::string_view bytes, const InstallEnv& env) {
  if (!env.appimage || env.appimage->empty()) return err("APPIMAGE is not set");
  const fs::path& target = *env.appimage;
  // lstat does not follow links: a symbolic link is refused instead of being replaced by a regular
  // file.
  struct stat st {};
  if (!target.is_absolute() || ::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return err("APPIMAGE {} is not a regular file", target.string());
  }
  file_io::WriteFailure why;
  // Keeps the old permission bits and makes sure the owner can run the result: 0644 becomes 0744.
  // A failed rename is reported against the AppImage itself, other steps against the path they
  // failed on.
  if (!file_io::write_replace(target, bytes, {.mode = (st.st_mode & 07777) | S_IXUSR}, &why))
    return err(os_error(why.step == file_io::WriteFailure::Step::rename ? target : why.where, why.error));
  return ok_result();
}

// A private folder holds the package for the root script; it goes afterwards.
class PrivateDir {
 public:
  // mkdtemp makes a folder with a new name and mode 0700 and writes that name into tmpl in place.
  // An empty path_ marks failure, and error() has meaning only then.
  explicit PrivateDir(const fs::path& parent) {
    std::string tmpl = (parent / "tanvo-update-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
    error_ = errno;
  }
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const fs::path& path() const { return path_; }
  int error() const { return error_; }

 private:
  fs::path path_;
  int error_ = 0;
};

// dir must live until pkexec has returned, since the script copies the package out of it; its
// destructor then removes it on every return path.
Result<void> install_with_prompt(Target target, std::string_view bytes, const InstallEnv& env) {
  PrivateDir dir(env.temp_dir);
  if (dir.path().empty()) return err(os_error(env.temp_dir, dir.error()));
  fs::path package =
      dir.path() / (target == Target::deb ? "tanvo-launcher-update.deb" : "tanvo-launcher-update.rpm");
  if (file_io::WriteFailure why; !file_io::write_replace(package, bytes, {}, &why))
    return err(os_error(package, why.error));
  spawn::Options o;
  // The hash is taken from the bytes in memory, not from the file just written, so the script can
  // detect a file changed on disk since. The script travels as an argument and is not stored in a
  // file.
  o.argv = {"pkexec", "/bin/sh", "-c", root_script(target, package, sha256::hash_bytes(bytes))};
  o.search_path = true;
  auto out = spawn::run_capture(o);
  if (!out) return err("pkexec: {}", out.error());
  if (out->status.success()) return ok_result();
  // pkexec uses these two codes when it gets no authorisation. The script's own refusals exit with
  // 3 and so reach the message below, with the reason they wrote to stderr.
  if (out->status.code == 126 || out->status.code == 127)
    return err("the administrator password prompt was cancelled");
  auto detail = trimmed(utf8::lossy(out->err));
  if (detail.empty()) return err("installation failed ({})", out->status.describe());
  return err("installation failed ({}): {}", out->status.describe(), detail);
}

// Answers on a thread of the blocking pool; the GUI thread never waits for the network.
template <typename F>
void answer_later(framework::Responder respond, F fn) {
  asio::post(async::blocking_pool(), [respond = std::move(respond), fn = std::move(fn)]() mutable {
    Result<framework::Json> r = fn();
    if (r) {
      respond.resolve(std::move(r).value());
    } else {
      respond.reject(std::move(r).error());
    }
  });
}

// Downloads the update's package once; later calls reuse the verified bytes.
Result<void> ensure_downloaded(Update& u) {
  // The caller must hold u.busy. Filled bytes mean a finished and verified download, while a
  // failed one leaves them empty, so a later call can try again.
  if (u.bytes) return ok_result();
  // The feed's answer was checked when the update was made; check again here so
  // that no path installs a package that would take the launcher back.
  if (!TRY(is_newer(u.release.version, u.current_version)) && !u.finishes_install) {
    return err("{} is not newer than the running {}", u.release.version, u.current_version);
  }
  u.bytes = TRY(download(u.release, u.pubkey));
  return ok_result();
}

class Plugin final : public framework::Plugin {
 public:
  explicit Plugin(Settings s) : settings_(std::move(s)) {}
  std::string_view name() const override { return "updater"; }

  void handle(framework::App& app, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "check") {
      std::string current = app.context().version;
      auto type = app.bundle_type();
      std::string bundle(framework::bundle_type::name(type));
      // The check may end after the application has (a quit while the feed is
      // slow to answer): its resources are reached through the gate.
      answer_later(std::move(respond),
                   [settings = settings_, current, type, bundle, events = app.emitter(),
                    window = call.window]() -> Result<framework::Json> {
                     UnfinishedVersion unfinished;
                     if (settings.unfinished_version)
                       unfinished = [&settings, type] { return settings.unfinished_version(type); };
                     auto found = check(settings, current, bundle, unfinished);
                     if (!found) return err("check: {}", found.error());
                     if (!*found) return framework::Json(nullptr);
                     auto u = std::make_shared<Update>();
                     u->window = window;
                     u->current_version = current;
                     u->release = std::move(**found);
                     // check() lets a version that is not newer through only to finish a stopped
                     // installation. With 1.4.2 offered and 1.4.2 running this becomes true, and
                     // ensure_downloaded then lets the package pass.
                     u->finishes_install = !is_newer(u->release.version, current).value_or(false);
                     u->pubkey = settings.pubkey;
                     std::uint32_t rid = 0;
                     if (!events.with_app([&](framework::App& a) { rid = a.resources().add(u); }))
                       return err("check: the application has ended");
                     logger::info(kTarget, "update {} found", u->release.version);
                     return to_json(rid, *u);
                   });
      return;
    }
    if (cmd == "download" || cmd == "install" || cmd == "download_and_install") {
      auto rid = framework::Args(call.args, cmd).rid();
      if (!rid) return respond.reject(std::move(rid).error());
      // The shared pointer taken here keeps the update alive while the job runs, even if the page
      // gives up its id.
      auto u = lookup(app.resources(), *rid, call.window);
      if (!u) return respond.reject(fmt::format("{}: {}", cmd, u.error()));
      auto target = target_of(app.bundle_type());
      bool fetch = cmd != "install", put = cmd != "download";
      answer_later(std::move(respond),
                   [u = std::move(u).value(), target, fetch, put,
                    cmd = std::string(cmd)]() -> Result<framework::Json> {
                     // A second command for the same update waits here; after a successful
                     // download it finds the bytes and does not fetch them again.
                     std::lock_guard lock(u->busy);
                     if (fetch) {
                       if (auto r = ensure_downloaded(*u); !r) return err("{}: {}", cmd, r.error());
                     }
                     if (put) {
                       if (!u->bytes) return err("{}: the update has not been downloaded", cmd);
                       if (!target) return err("{}: {}", cmd, target.error());
                       if (auto r = install(*target, *u->bytes, process_install_env()); !r)
                         return err("{}: {}", cmd, r.error());
                       logger::info(kTarget, "update {} installed", u->release.version);
                     }
                     return framework::Json(nullptr);
                   });
      return;
    }
    respond.reject(fmt::format("Command {} not found", call.command));
  }

 private:
  Settings settings_;
};

}  // namespace

framework::Json to_json(std::uint32_t rid, const Update& u) {
  framework::Json j = framework::Json::object();
  j["rid"] = rid;
  j["currentVersion"] = u.current_version;
  j["version"] = u.release.version;
  // A missing date or note is sent as null, so both keys are always present.
  j["date"] = u.release.date ? framework::Json(*u.release.date) : framework::Json(nullptr);
  j["body"] = u.release.notes ? framework::Json(*u.release.notes) : framework::Json(nullptr);
  return j;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version, std::string_view bundle_type) {
  std::string url(endpoint);
  // Values are encoded before they go in, so braces in one become %7B and %7D and cannot form a
  // placeholder for the replacements that follow.
  replace_all(url, "{{target}}", percent_encode(target));
  replace_all(url, "{{arch}}", percent_encode(arch));
  replace_all(url, "{{current_version}}", percent_encode(current_version));
  replace_all(url, "{{bundle_type}}", percent_encode(bundle_type));
  return url;
}

// Decided when the program is built, so it names the build's architecture, not the machine's: an
// i686 build on a 64-bit system still asks for i686.
std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Result<Release> parse_feed(std::string_view body) {
  auto rec = TRY(strict_json::read<FeedRecord>(body));
  if (!parse_triple(rec.version)) return err("version: unreadable version {}", rec.version);
  if (rec.date && !rfc3339::parse(*rec.date)) return err("date: {} is not an RFC 3339 time", *rec.date);
  auto scheme_end = rec.url.find("://");
  auto scheme = codec::ascii_lower(rec.url.substr(0, scheme_end == std::string::npos ? 0 : scheme_end));
  if (scheme != "http" && scheme != "https") return err("url: {} is not an http or https address", rec.url);
  // download() uses this number as its limit on the body, so the feed must not be able to raise it
  // beyond max_package_bytes.
  if (rec.size < min_package_bytes || rec.size > max_package_bytes) {
    return err("size: {} bytes is outside 1 to {}", rec.size, max_package_bytes);
  }
  if (rec.signature.empty()) return err("signature: empty");
  Release r;
  r.version = std::move(rec.version);
  r.date = std::move(rec.date);
  r.notes = std::move(rec.notes);
  r.url = std::move(rec.url);
  r.size = rec.size;
  r.signature = std::move(rec.signature);
  return r;
}

// Equal versions are not newer, and suffixes do not count: 1.4.2 is not newer than 1.4.2-beta. An
// unreadable version on either side is an error, so callers cannot mistake it for "up to date".
Result<bool> is_newer(std::string_view candidate, std::string_view running) {
  auto c = parse_triple(candidate);
  if (!c) return err("unreadable version {}", candidate);
  auto r = parse_triple(running);
  if (!r) return err("unreadable version {}", running);
  return *c > *r;
}

Result<std::optional<Release>> check(const Settings& settings, std::string_view current_version,
                                     std::string_view bundle_type, const UnfinishedVersion& unfinished) {
  auto url = fill_endpoint(settings.endpoint, "linux", arch(), current_version, bundle_type);
  auto got =
      TRY(get(url, max_feed_bytes, true, fmt::format("feed answer larger than {} bytes", max_feed_bytes)));
  // 204 means no update and has no body, so it must be handled before parsing.
  if (got.status == 204) return std::optional<Release>{};
  auto release = parse_feed(got.body);
  if (!release) return err("update feed: {}", release.error());
  if (!TRY(is_newer(release->version, current_version))) {
    // The installation of the very version that runs stopped half-way (its
    // files were unpacked, their set-up failed): offered again, so that it
    // can be finished.
    if (auto left = unfinished ? unfinished() : std::nullopt) {
      auto held = parse_triple(*left);
      // All three must agree: with 1.4.2 running and offered, a leftover 1.4.2 is offered again, a
      // leftover 1.4.1 is not. An offered 1.4.1 fails here too, so this exception cannot lead back
      // to an older version.
      if (held && held == parse_triple(release->version) && held == parse_triple(current_version)) {
        logger::info(kTarget, "feed offers {}, whose installation is unfinished", release->version);
        return std::optional<Release>{std::move(release).value()};
      }
    }
    logger::info(kTarget, "feed offers {}, not newer than the running {}", release->version, current_version);
    return std::optional<Release>{};
  }
  return std::optional<Release>{std::move(release).value()};
}

Result<std::string> download(const Release& release, std::string_view pubkey) {
  auto got = TRY(get(release.url, release.size, false,
                     fmt::format("package is larger than the {} bytes the feed declares", release.size)));
  // The declared size was already the upper limit in get(); this catches a body that is too short,
  // with a clearer message than a failed signature would give.
  if (got.body.size() != release.size) {
    return err("package has {} bytes, the feed declares {}", got.body.size(), release.size);
  }
  TRY(verify_package(got.body, release.signature, pubkey));
  return std::move(got.body);
}

// Takes busy itself, so it must not be called with that lock held. Returns a copy; the update
// keeps its own bytes for the installation.
Result<std::string> fetch(Update& u) {
  std::lock_guard lock(u.busy);
  TRY(ensure_downloaded(u));
  return *u.bytes;
}

Result<std::shared_ptr<Update>> lookup(framework::Resources& resources, std::uint32_t rid,
                                       std::string_view window) {
  auto u = resources.get<Update>(rid);
  // Another window's id gets the same answer as an unknown one, so a window can use only the
  // updates it found itself.
  if (!u || u->window != window) return err("resource id {} is invalid", rid);
  return u;
}

InstallEnv process_install_env() {
  InstallEnv env;
  if (const char* a = std::getenv("APPIMAGE")) env.appimage = fs::path(a);
  return env;
}

// Builds the script text and runs nothing. With set -eu an unhandled failing command or unset
// variable ends the script, so the package manager at its end is reached only when the checks
// before it have passed. Path and hash are quoted because they become shell source. The hash is
// checked after the copy into root's folder, so later changes to the user's file have no effect.
std::string root_script(Target target, const fs::path& package, std::string_view sha256_hex) {
  bool deb = target == Target::deb;
  std::string name = deb ? "tanvo-launcher-update.deb" : "tanvo-launcher-update.rpm";
  // The package lies in a folder the user can write: root installs its own copy,
  // and only when the copy still has the bytes whose signature was checked.
  std::string s = fmt::format(
      "set -eu\n"
      "umask 077\n"
      "export DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=l\n"
      "dir=$(mktemp -d)\n"
      "trap 'rm -rf \"$dir\"' EXIT\n"
      "pkg=\"$dir/{}\"\n"
      "install -m 0600 {} \"$pkg\"\n"
      "echo {}\"  $pkg\" | sha256sum -c --status - || {{ echo 'the package changed before it was installed' "
      ">&2; "
      "exit 3; }}\n",
      name, shell_quote::quote(package.string()), shell_quote::quote(sha256_hex));
  // The same checks as the guard service's, on root's copy: only the launcher's
  // own package, and only a newer version (or the same one again when it never
  // finished installing), so the password cannot take it elsewhere or back.
  if (deb) {
    // dpkg-query prints four words, such as "install ok installed 1.4.2": $2 and $3 tell whether
    // the set-up finished, $4 is the version. With "install ok half-configured 1.4.2" complete
    // stays empty, which lets the same version in again. "|| true" keeps set -e from ending the
    // script when the package is unknown; installed then stays empty and is refused below.
    s +=
        "name=$(dpkg-deb --showformat='${Package}' --show \"$pkg\")\n"
        "version=$(dpkg-deb --showformat='${Version}' --show \"$pkg\")\n"
        "set -- $(dpkg-query --showformat='${Status} ${Version}' --show tanvo-launcher 2>/dev/null || true)\n"
        "installed= complete=\n"
        "if [ $# -ge 4 ] && [ \"$3\" != not-installed ] && [ \"$3\" != config-files ]; then\n"
        "  installed=$4\n"
        "  if [ \"$2 $3\" = 'ok installed' ]; then complete=1; fi\n"
        "fi\n";
  } else {
    // rpm -q prints one line per installed copy. Two lines, such as 1.4.1 and 1.4.2 after an
    // upgrade that stopped half-way, leave complete empty; the eval then reads the last one, since
    // ${$#} becomes ${2}.
    s += "name=$(rpm -qp --queryformat '%{NAME}' \"$pkg\")\n"
         "version=$(rpm -qp --queryformat '%{VERSION}' \"$pkg\")\n"
         "set -- $(rpm -q --queryformat '%{VERSION}\\n' tanvo-launcher 2>/dev/null || true)\n"
         "installed= complete=\n"
         "if [ $# -ge 1 ]; then\n"
         "  if [ $# -eq 1 ]; then complete=1; fi\n"
         "  eval \"installed=\\${$#}\"\n"
         "fi\n";
  }
  // triple turns "1.04.2-1" into "1 4 2"; at most 18 digits are allowed, so each number fits 64
  // bits. It runs inside $(...), which confines its changes to IFS, while refuse runs outside,
  // where exit ends the whole script. After the last set --, $1 to $3 are the new version and $4
  // to $6 the installed one: for 1.10.0 over 1.9.9, $1 equals $4 and 10 exceeds 9, so it passes.
  s += R"SH(refuse() { echo "$1" >&2; exit 3; }
# major.minor.patch before the first - or +, as three numbers without leading zeros
triple() {
  v=${1%%[-+]*}
  case $v in ''|*[!0-9.]*|.*|*.|*..*) return 1 ;; esac
  IFS=.
  set -- $v
  unset IFS
  [ $# -eq 3 ] || return 1
  out=
  for n; do
    n=${n#"${n%%[!0]*}"}
    [ ${#n} -le 18 ] || return 1
    out="$out ${n:-0}"
  done
  echo $out
}
[ "$name" = tanvo-launcher ] || refuse "package $name is not tanvo-launcher"
new=$(triple "$version") || refuse "unreadable package version $version"
[ -n "$installed" ] || refuse "tanvo-launcher is not installed as a package"
old=$(triple "$installed") || refuse "unreadable installed version $installed"
set -- $new $old
if [ "$new" = "$old" ] && [ -z "$complete" ]; then
  :
elif [ "$1" -gt "$4" ] || { [ "$1" -eq "$4" ] && { [ "$2" -gt "$5" ] || { [ "$2" -eq "$5" ] && [ "$3" -gt "$6" ]; }; }; }; then
  :
else
  refuse "$version is not newer than the installed $installed"
fi
)SH";
  if (deb) {
    // apt-get also brings in missing dependencies and waits up to 300 s for another package run to
    // free its lock; dpkg -i does neither.
    s += "if command -v apt-get >/dev/null 2>&1; then\n"
         "  apt-get install -y -o DPkg::Lock::Timeout=300 \"$pkg\"\n"
         "else\n"
         "  dpkg -i \"$pkg\"\n"
         "fi\n";
  } else {
    s += "if command -v dnf >/dev/null 2>&1; then\n"
         "  dnf install -y \"$pkg\"\n"
         "elif command -v zypper >/dev/null 2>&1; then\n"
         "  zypper --non-interactive install --allow-unsigned-rpm \"$pkg\"\n"
         "else\n"
         "  rpm -U \"$pkg\"\n"
         "fi\n";
  }
  return s;
}

// Checks no signature itself: the bytes must be ones that download() has verified.
Result<void> install(Target target, std::string_view bytes, const InstallEnv& env) {
  if (target == Target::appimage) return replace_appimage(bytes, env);
  return install_with_prompt(target, bytes, env);
}

Result<Target> target_of(framework::bundle_type::BundleType type) {
  using framework::bundle_type::BundleType;
  switch (type) {
    case BundleType::deb:
      return Target::deb;
    case BundleType::rpm:
      return Target::rpm;
    case BundleType::appimage:
      return Target::appimage;
    default:
      return err("updates are installed only for deb, rpm and AppImage installs");
  }
}

std::unique_ptr<framework::Plugin> make(Settings settings) {
  return std::make_unique<Plugin>(std::move(settings));
}

}  // namespace framework::updater

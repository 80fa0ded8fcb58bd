// Launcher releases for the update tests: packages signed with the test
// update key by the minisign tool, published on the devstack's feed, and
// stand-ins for pkexec and the package tools that record what they were asked.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "platform/spawn.hpp"
#include "support/devstack.hpp"
#include "support/temp_home.hpp"

namespace test_support {

inline std::filesystem::path update_key_dir() {
  return source_dir() / "tests" / "keys";
}

// The configured form of the test update key: base64 of the key file.
inline std::string update_pubkey_b64() {
  auto text = read_file(update_key_dir() / "update-minisign.pub.b64");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Signs `bytes` with a minisign secret key (the test update key by default)
// and returns the signature file's text; empty when minisign failed.
inline std::string minisign_sign(const std::string& bytes, bool legacy = false,
                                 std::optional<std::string> trusted_comment = std::nullopt,
                                 std::optional<std::filesystem::path> secret_key = std::nullopt) {
  TempDir dir;
  auto msg = dir.path() / "package";
  auto sig = dir.path() / "package.minisig";
  write_file(msg, bytes);
  spawn::Options o;
  o.argv = {"minisign", "-S",
            "-s",       (secret_key ? *secret_key : update_key_dir() / "update-minisign.key").string(),
            "-m",       msg.string(),
            "-x",       sig.string()};
  if (legacy) o.argv.push_back("-l");
  if (trusted_comment) o.argv.insert(o.argv.end(), {"-t", *trusted_comment});
  o.search_path = true;
  auto r = spawn::run_capture(o);
  if (!r || !r->status.success()) return {};
  return read_file(sig);
}

// A fresh key pair without a password in `dir`: {secret key path, base64 of the public key file}.
inline std::pair<std::filesystem::path, std::string> minisign_keypair(const std::filesystem::path& dir) {
  spawn::Options o;
  o.argv = {"minisign", "-G", "-W", "-p", (dir / "other.pub").string(), "-s", (dir / "other.key").string()};
  o.search_path = true;
  auto r = spawn::run_capture(o);
  if (!r || !r->status.success()) return {};
  return {dir / "other.key", codec::base64_encode(read_file(dir / "other.pub"))};
}

// Publishes one release on the devstack's feed for one bundle type.
inline void publish_release(Devstack& ds, const std::string& version, const std::string& bundle,
                            const std::string& bytes, const std::string& signature_file,
                            const std::string& mode = "", const std::string& notes = "Fixes") {
  nlohmann::json pkg = {{"content", codec::base64_encode(bytes)},
                        {"signature", codec::base64_encode(signature_file)}};
  if (!mode.empty()) pkg["mode"] = mode;
  nlohmann::json body = {{"version", version},
                         {"date", "2026-12-30T12:00:00Z"},
                         {"notes", notes},
                         {"packages", {{bundle, pkg}}}};
  ds.control("launcher-release", body.dump());
}

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Puts `dir` first on PATH (or makes it the whole PATH) while it lives.
class ScopedPath {
 public:
  explicit ScopedPath(const std::filesystem::path& dir, bool only = false) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    std::string value = dir.string();
    if (!only) value += ":/usr/local/bin:/usr/bin:/bin";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// Stand-ins in `bin` that record into `rec`: pkexec (its arguments, then runs
// them, or ends with the status in rec/pkexec.exit when that file exists) and
// the package tools apt-get, dpkg, dnf, zypper, rpm (their arguments, and the
// SHA-256 of the file named last). The package queries answer from rec:
// package.name and package.version of the package file (dpkg-deb, rpm -qp;
// "tanvo-launcher" and "0.2.37-1" when absent) and installed.deb /
// installed.rpm for the installed one (dpkg-query, rpm -q; "install ok
// installed 0.2.36-1" and "0.2.36" when absent).
inline void write_install_standins(const std::filesystem::path& bin, const std::filesystem::path& rec) {
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(rec);
  write_script(bin / "pkexec", "printf '%s\\n' \"$@\" > '" + (rec / "pkexec.argv").string() + "'\n" +
                                   "if [ -f '" + (rec / "pkexec.exit").string() + "' ]; then read code < '" +
                                   (rec / "pkexec.exit").string() + "'; exit \"$code\"; fi\n" +
                                   "exec \"$@\"\n");
  const std::string r = rec.string();
  const std::string answer = "field() { if [ -f '" + r + "/package.'\"$1\" ]; then cat '" + r +
                             "/package.'\"$1\"; else printf '%s' \"$2\"; fi; }\n"
                             "installed() { if [ -f '" +
                             r + "/installed.'\"$1\" ]; then cat '" + r +
                             "/installed.'\"$1\"; else printf '%s' \"$2\"; fi; }\n";
  write_script(
      bin / "dpkg-deb",
      answer + "case \"$1\" in *Package*) field name tanvo-launcher ;; *) field version 0.2.37-1 ;; esac\n");
  write_script(bin / "dpkg-query", answer + "installed deb 'install ok installed 0.2.36-1'\n");
  for (std::string tool : {"apt-get", "dpkg", "dnf", "zypper", "rpm"}) {
    std::string queries;
    if (tool == "rpm") {
      queries = answer +
                "case \"$1\" in -qp) case \"$3\" in *NAME*) field name tanvo-launcher ;; *) field version "
                "0.2.37 ;; esac; exit 0 ;;\n"
                "  -q) installed rpm '0.2.36\n'; exit 0 ;; esac\n";
    }
    write_script(bin / tool, queries + "printf '%s\\n' \"$@\" > '" + (rec / (tool + ".argv")).string() +
                                 "'\n" + "for last; do :; done\n" +
                                 "sha256sum \"$last\" | cut -d' ' -f1 > '" +
                                 (rec / (tool + ".sha")).string() + "'\n");
  }
}

}  // namespace test_support

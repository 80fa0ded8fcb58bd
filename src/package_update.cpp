/*
 * Converts the update messages to and from JSON, and finds out from dpkg or rpm which package
 * version is installed. The encoders build their objects by hand, while the decoders leave the
 * checks to strict_json, which reads a package kind through the sink made at the end. A command
 * line built for a PackageKind can be given to run and its output to the matching parser;
 * parse_installed_state needs the same kind, because the two tools print different layouts.
 */
#include "package_update.hpp"

#include <charconv>

#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

namespace package_update {
namespace {

// The match is exact, so "DEB" is refused, and `out_` is written only on a match. It refers to the
// caller's value, which must outlive the sink.
class KindSink : public strict_json::detail::Sink {
 public:
  explicit KindSink(PackageKind& out) : out_(out) {}
  std::string expected() const override { return "variant identifier"; }
  bool on_string(strict_json::detail::Reader& r, std::string& v) override {
    if (v == "deb")
      out_ = PackageKind::deb;
    else if (v == "rpm")
      out_ = PackageKind::rpm;
    else
      return r.fail(strict_json::detail::unknown_variant(v, {"deb", "rpm"}));
    return true;
  }

 private:
  PackageKind& out_;
};

// Leading zeros are accepted, so "007" gives 7. A number above the 64-bit range, such as
// 18446744073709551616, is refused, not wrapped.
std::optional<std::uint64_t> parse_part(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// KindSink accepts these same texts; change both together, or an encoded request can no longer be
// decoded.
std::string_view kind_text(PackageKind kind) {
  return kind == PackageKind::deb ? "deb" : "rpm";
}

std::string encode(const UpdateRequest& request) {
  // The variant has a single alternative, so this cannot throw; with a second one it would need a
  // branch.
  const auto& r = std::get<InstallUpdate>(request);
  strict_json::ordered_json o = strict_json::ordered_json::object();
  // The ordered object keeps the order of insertion, which is what puts the tag first.
  o["op"] = std::string(InstallUpdate::json_tag);
  o["path"] = r.path;
  o["signature"] = r.signature;
  o["kind"] = std::string(kind_text(r.kind));
  return strict_json::dump(o);
}

std::string encode(const UpdateResponse& response) {
  strict_json::ordered_json o = strict_json::ordered_json::object();
  if (auto* s = std::get_if<Started>(&response)) {
    o["status"] = std::string(Started::json_tag);
    o["version"] = s->version;
  } else {
    o["status"] = std::string(Error::json_tag);
    o["message"] = std::get<Error>(response).message;
  }
  return strict_json::dump(o);
}

Result<UpdateRequest> decode_request(std::string_view text) {
  return strict_json::read_tagged<UpdateRequest>(text, "op", "UpdateRequest", strict_json::request_rules);
}

Result<UpdateResponse> decode_response(std::string_view text) {
  return strict_json::read_tagged<UpdateResponse>(text, "status", "UpdateResponse");
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = utf8::trim(text);
  // Without a "-" or "+" the search gives npos and the whole text stays.
  s = s.substr(0, s.find_first_of("-+"));
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto v = parse_part(s.substr(0, dot));
    if (!v) return std::nullopt;
    parts[i] = *v;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::vector<std::string> installed_version_command(PackageKind kind) {
  if (kind == PackageKind::rpm) return {"rpm", "-q", "--queryformat", "%{VERSION}", "tanvo-launcher"};
  return {"dpkg-query", "--showformat=${Version}", "--show", "tanvo-launcher"};
}

std::vector<std::string> installed_state_command(PackageKind kind) {
  // The newline keeps several rpm copies apart: 1.3.0 and 1.4.0 would otherwise run together as
  // "1.3.01.4.0". It is passed as a backslash and an "n", which the tool itself expands.
  if (kind == PackageKind::rpm) return {"rpm", "-q", "--queryformat", "%{VERSION}\\n", "tanvo-launcher"};
  return {"dpkg-query", "--showformat=${Status} ${Version}\\n", "--show", "tanvo-launcher"};
}

std::optional<InstalledState> parse_installed_state(PackageKind kind, std::string_view output) {
  // The package tools separate their fields with ASCII spaces and newlines.
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // These are views into `output`, so whatever is returned is copied into strings first.
  std::vector<std::string_view> words;
  for (std::string_view rest = output; !rest.empty();) {
    size_t i = 0;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    rest.remove_prefix(i);
    size_t j = 0;
    while (j < rest.size() && !is_blank(rest[j])) ++j;
    // `j` is 0 when only trailing blanks were left; no empty word is stored.
    if (j > 0) words.push_back(rest.substr(0, j));
    rest.remove_prefix(j);
  }
  InstalledState s;
  if (kind == PackageKind::rpm) {
    // During an upgrade both copies are listed; only one means the transaction is done.
    if (words.empty()) return std::nullopt;
    // For "1.3.0\n1.4.0\n" this reports 1.4.0, the last one listed, as not complete.
    s.version = std::string(words.back());
    s.complete = words.size() == 1;
    s.state = s.complete ? "installed" : "installed more than once";
    return s;
  }
  // "want flag status version": "install ok installed 1.4.0-1", "install ok
  // half-configured 1.4.0-1", "deinstall ok config-files 1.3.0-1".
  if (words.size() < 4) return std::nullopt;
  s.state = std::string(words[2]);
  if (s.state == "not-installed" || s.state == "config-files") return std::nullopt;
  s.version = std::string(words[3]);
  // Must come before the next line, which may add to `state`: "install reinstreq installed
  // 1.4.0-1" is not complete and ends with the state "installed (reinstreq)".
  s.complete = words[1] == "ok" && s.state == "installed";
  if (words[1] != "ok") s.state += " (" + std::string(words[1]) + ")";
  return s;
}

Result<std::string> run(const std::vector<std::string>& command,
                        std::optional<std::chrono::milliseconds> time_limit) {
  // Checked first because `command[0]` below needs at least one element.
  if (command.empty()) return err("no program given");
  const std::string& program = command[0];
  spawn::Options o;
  o.argv = command;
  o.search_path = true;
  auto out = spawn::run_capture(o, {.input = std::nullopt, .timeout = time_limit});
  if (!out) return err("{}: {}", program, out.error());
  // A non-zero exit is an error even when the program printed something; its standard output is
  // then dropped, just as its standard error is on success.
  if (!out->status.success()) return err("{}: {}", program, utf8::trim(utf8::lossy(out->err)));
  return utf8::lossy(out->out);
}

std::vector<std::string> args(const std::vector<std::string_view>& texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

}  // namespace package_update

// KindSink is local to this file, so this definition has to stay here; the header's declaration
// lets other files use it.
template <>
std::unique_ptr<strict_json::detail::Sink> strict_json::detail::make_sink<package_update::PackageKind>(
    package_update::PackageKind& out) {
  return std::make_unique<package_update::KindSink>(out);
}

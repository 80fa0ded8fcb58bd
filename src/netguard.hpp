// Messages of the guard socket (shared by the launcher and the guard service)
// and the launcher's outcome of asking for confinement.
//
// One JSON object each way, internally tagged: "op" in requests, "status" in
// answers. Writers put the tag first, then the fields in declaration order, in
// compact form; readers take the tag anywhere, ignore unknown keys and reject
// unknown tags, repeated or missing fields and wrong types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "platform/strict_json.hpp"

namespace netguard {

// The version text of the service this launcher speaks with. Raised whenever a
// request gains a field an older service would ignore, so an older service is
// set up again instead of confining less than asked.
inline constexpr std::string_view service_version = "linux-4";

// --- GuardRequest ------------------------------------------------------------------

struct Ping {
  static constexpr std::string_view json_tag = "ping";
  static constexpr std::string_view json_name = "variant GuardRequest::Ping";
  static constexpr auto json_fields() { return std::make_tuple(); }
  bool operator==(const Ping&) const = default;
};

struct Apply {
  std::string tool_dir;
  std::string manifest;              // SignedRecord.manifest, unchanged
  std::string sig;                   // SignedRecord.sig, unchanged
  std::optional<std::uint32_t> pid;  // none: refresh the rules only; never written as null
  // The tool's own local proxy on 127.0.0.1 / ::1, the one loopback port it may
  // reach besides the resolver's; none: no proxy, no loopback port.
  std::optional<std::uint16_t> proxy_port{};
  static constexpr std::string_view json_tag = "apply";
  static constexpr std::string_view json_name = "variant GuardRequest::Apply";
  // The signed record's two texts stand beside tool_dir as if they were its own
  // fields, so this request has no array form.
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    return std::make_tuple(
        strict_json::required("tool_dir", &Apply::tool_dir),
        strict_json::required("manifest", &Apply::manifest), strict_json::required("sig", &Apply::sig),
        strict_json::optional("pid", &Apply::pid), strict_json::optional("proxy_port", &Apply::proxy_port));
  }
  bool operator==(const Apply&) const = default;
};

struct Remove {
  std::string tool_dir;
  static constexpr std::string_view json_tag = "remove";
  static constexpr std::string_view json_name = "variant GuardRequest::Remove";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("tool_dir", &Remove::tool_dir));
  }
  bool operator==(const Remove&) const = default;
};

using GuardRequest = std::variant<Ping, Apply, Remove>;

// --- GuardResponse -----------------------------------------------------------------

struct Pong {
  std::string version;
  std::vector<std::string> roots;
  static constexpr std::string_view json_tag = "pong";
  static constexpr std::string_view json_name = "variant GuardResponse::Pong";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("version", &Pong::version),
                           strict_json::required("roots", &Pong::roots));
  }
  bool operator==(const Pong&) const = default;
};

struct Applied {
  std::uint64_t programs = 0;
  static constexpr std::string_view json_tag = "applied";
  static constexpr std::string_view json_name = "variant GuardResponse::Applied";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("programs", &Applied::programs));
  }
  bool operator==(const Applied&) const = default;
};

struct Skipped {
  static constexpr std::string_view json_tag = "skipped";
  static constexpr std::string_view json_name = "variant GuardResponse::Skipped";
  static constexpr auto json_fields() { return std::make_tuple(); }
  bool operator==(const Skipped&) const = default;
};

struct Removed {
  static constexpr std::string_view json_tag = "removed";
  static constexpr std::string_view json_name = "variant GuardResponse::Removed";
  static constexpr auto json_fields() { return std::make_tuple(); }
  bool operator==(const Removed&) const = default;
};

// Only the protocol's other platform sends this; the Linux client treats it as unexpected.
struct FirewallOff {
  static constexpr std::string_view json_tag = "firewall_off";
  static constexpr std::string_view json_name = "variant GuardResponse::FirewallOff";
  static constexpr auto json_fields() { return std::make_tuple(); }
  bool operator==(const FirewallOff&) const = default;
};

struct Error {
  std::string message;
  static constexpr std::string_view json_tag = "error";
  static constexpr std::string_view json_name = "variant GuardResponse::Error";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("message", &Error::message));
  }
  bool operator==(const Error&) const = default;
};

using GuardResponse = std::variant<Pong, Applied, Skipped, Removed, FirewallOff, Error>;

// Compact JSON of a message, tag first, without the line feed. Cannot fail;
// invalid UTF-8 in a text is written as U+FFFD.
std::string encode(const GuardRequest& request);
std::string encode(const GuardResponse& response);

// Reads one whole message; fails with the JSON reader's description of the
// fault (the service puts "bad request: " in front, the client "network guard: ").
// A request may also be an array: the tag, then the fields in order (not apply).
// Errors in a request's fields carry no position; an empty text is
// "EOF while parsing a value at line 1 column 0".
Result<GuardRequest> decode_request(std::string_view text);
Result<GuardResponse> decode_response(std::string_view text);

// Debug form of an answer for log lines and "unexpected answer {}":
// `Pong { version: "linux-4", roots: [] }`, `Applied { programs: 1 }`, `Removed`,
// `Error { message: "..." }`.
std::string debug(const GuardResponse& response);

// A text as a quoted, escaped literal ("a \"b\"\n"), as in the debug forms.
std::string debug_quote(std::string_view text);

// --- Protection --------------------------------------------------------------------

// Outcome of asking the guard to confine a tool.
namespace protection {
// The service confined the tool; `programs` as it reported.
struct Active {
  std::uint64_t programs = 0;
  bool operator==(const Active&) const = default;
};
// The tool's policy asks for no confinement.
struct NotNeeded {
  bool operator==(const NotNeeded&) const = default;
};
// The service could not be asked (unsuitable folder or system, not set up, set-up failed or declined).
struct Unavailable {
  std::string reason;
  bool operator==(const Unavailable&) const = default;
};
// The service was asked and refused, or the exchange failed.
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace protection

using Protection =
    std::variant<protection::Active, protection::NotNeeded, protection::Unavailable, protection::Failed>;

// Debug form for log lines: `Active { programs: 1 }`, `NotNeeded`,
// `Unavailable("reason")`, `Failed("reason")`.
std::string debug(const Protection& protection);

// First 16 lower-case hex characters of the SHA-256 of the install folder's
// path text (invalid UTF-8 replaced by U+FFFD). Names the tool's cgroup, chain
// and sets; the launcher finds the tool's cgroup by it too.
std::string app_id(const std::filesystem::path& folder);

}  // namespace netguard

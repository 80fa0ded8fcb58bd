/*
 * Turns guard messages into JSON text and back, and into debug text for logs. Writing visits the
 * variant, builds an ordered object with the tag in front and dumps it; reading is left to
 * strict_json::read_tagged. The writers name their keys by hand, so a field added to a message's
 * json_fields must be added to encode as well. No state is kept between calls.
 */
#include "netguard.hpp"

#include <fmt/format.h>

#include "platform/debug_text.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"

namespace netguard {
namespace {

using strict_json::ordered_json;

// Joins several lambdas into one callable, so that std::visit picks one by the alternative's type.
// Where no lambda takes an alternative, the visit does not compile.
template <typename... T>
struct overloaded : T... {
  using T::operator()...;
};
template <typename... T>
overloaded(T...) -> overloaded<T...>;

// ordered_json keeps insertion order, so the tag set here stays ahead of the fields the callers
// add.
ordered_json tagged(std::string_view key, std::string_view tag) {
  ordered_json o = ordered_json::object();
  o[std::string(key)] = std::string(tag);
  return o;
}

}  // namespace

std::string encode(const GuardRequest& request) {
  ordered_json o = std::visit(overloaded{
                                  [](const Ping&) { return tagged("op", Ping::json_tag); },
                                  [](const Apply& a) {
                                    ordered_json o = tagged("op", Apply::json_tag);
                                    o["tool_dir"] = a.tool_dir;
                                    o["manifest"] = a.manifest;
                                    o["sig"] = a.sig;
                                    // An empty optional leaves its key out: with pid 42 and no
                                    // proxy_port the object ends in "pid":42.
                                    if (a.pid) o["pid"] = *a.pid;
                                    if (a.proxy_port) o["proxy_port"] = *a.proxy_port;
                                    return o;
                                  },
                                  [](const Remove& r) {
                                    ordered_json o = tagged("op", Remove::json_tag);
                                    o["tool_dir"] = r.tool_dir;
                                    return o;
                                  },
                              },
                              request);
  return strict_json::dump(o);
}

std::string encode(const GuardResponse& response) {
  ordered_json o = std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        ordered_json o = tagged("status", V::json_tag);
        // Alternatives without fields match no branch and go out as the tag alone, such as
        // {"status":"skipped"}. A new alternative with fields would still compile here but lose
        // them until it gets its own branch.
        if constexpr (std::is_same_v<V, Pong>) {
          o["version"] = v.version;
          o["roots"] = v.roots;
        } else if constexpr (std::is_same_v<V, Applied>) {
          o["programs"] = v.programs;
        } else if constexpr (std::is_same_v<V, Error>) {
          o["message"] = v.message;
        }
        return o;
      },
      response);
  return strict_json::dump(o);
}

Result<GuardRequest> decode_request(std::string_view text) {
  return strict_json::read_tagged<GuardRequest>(text, "op", "GuardRequest", strict_json::request_rules);
}

Result<GuardResponse> decode_response(std::string_view text) {
  return strict_json::read_tagged<GuardResponse>(text, "status", "GuardResponse");
}

std::string debug_quote(std::string_view text) {
  return debug_text::quote(text);
}

std::string debug(const GuardResponse& response) {
  return std::visit(
      overloaded{
          [](const Pong& p) {
            std::string roots;
            // The separator goes before each root but the first, so no comma trails and an empty
            // list gives "[]".
            for (size_t i = 0; i < p.roots.size(); ++i) roots += (i ? ", " : "") + debug_quote(p.roots[i]);
            // Doubled braces are fmt's escape for a literal one.
            return fmt::format("Pong {{ version: {}, roots: [{}] }}", debug_quote(p.version), roots);
          },
          [](const Applied& a) { return fmt::format("Applied {{ programs: {} }}", a.programs); },
          [](const Skipped&) { return std::string("Skipped"); },
          [](const Removed&) { return std::string("Removed"); },
          [](const FirewallOff&) { return std::string("FirewallOff"); },
          [](const Error& e) { return fmt::format("Error {{ message: {} }}", debug_quote(e.message)); },
      },
      response);
}

std::string debug(const Protection& p) {
  return std::visit(
      overloaded{
          [](const protection::Active& a) { return fmt::format("Active {{ programs: {} }}", a.programs); },
          [](const protection::NotNeeded&) { return std::string("NotNeeded"); },
          [](const protection::Unavailable& u) { return "Unavailable(" + debug_quote(u.reason) + ")"; },
          [](const protection::Failed& f) { return "Failed(" + debug_quote(f.reason) + ")"; },
      },
      p);
}

std::string app_id(const std::filesystem::path& folder) {
  // The hash covers the path as spelled: "/opt/a" and "/opt/a/" give different ids, so callers
  // must agree on one spelling.
  return sha256::hash_bytes(utf8::lossy(folder.native())).substr(0, 16);
}

}  // namespace netguard

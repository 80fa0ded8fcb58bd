#include "framework/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace framework {
namespace {

// A JSON value as the decoder's reasons name it.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

constexpr std::string_view kText = "a text";
constexpr std::string_view kString = "a string";
constexpr std::string_view kInteger = "an integer";

}  // namespace

Args::Args(const Json& args, std::string_view cmd) : Args(args, std::string(cmd), Wording::plugin, false) {}

Args::Args(const Json& args, std::string cmd, Wording wording, bool raw_payload)
    : args_(args), cmd_(std::move(cmd)), wording_(wording), raw_payload_(raw_payload) {}

Args Args::for_command(const Call& call) {
  return Args(call.args, call.command, Wording::command, call.raw_payload);
}

Err Args::fail(std::string_view key, const Kind& kind, std::string reason) const {
  if (wording_ == Wording::plugin) return err("{}: {} must be {}", cmd_, key, kind.plugin);
  return err("invalid args `{}` for command `{}`: {}", key, cmd_, reason);
}

Err Args::missing(std::string_view key, const Kind& kind) const {
  return fail(key, kind, fmt::format("command {} missing required key {}", cmd_, key));
}

Err Args::wrong_type(std::string_view key, const Kind& kind, const Json& found) const {
  return fail(key, kind, fmt::format("invalid type: {}, expected {}", describe(found), kind.decoder));
}

Err Args::out_of_range(std::string_view key, const Kind& kind, const Json& found) const {
  return fail(key, kind, fmt::format("invalid value: {}, expected {}", describe(found), kind.decoder));
}

Result<std::optional<Json>> Args::lookup(std::string_view key, const Kind& kind) const {
  if (raw_payload_ && wording_ == Wording::command) {
    return fail(key, kind,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            cmd_, key));
  }
  if (!args_.is_object()) return std::optional<Json>{};
  auto it = args_.find(std::string(key));
  if (it == args_.end()) return std::optional<Json>{};
  return std::optional<Json>{*it};
}

bool Args::has(std::string_view key) const {
  return args_.is_object() && args_.contains(std::string(key));
}

Result<std::string> Args::text(std::string_view key) const {
  const Kind kind{kText, kString};
  auto v = TRY(lookup(key, kind));
  if (!v) return missing(key, kind);
  if (!v->is_string()) return wrong_type(key, kind, *v);
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const Kind kind{kText, kString};
  auto v = TRY(lookup(key, kind));
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return wrong_type(key, kind, *v);
  return std::optional<std::string>{v->get<std::string>()};
}

std::optional<std::string> Args::given_text(std::string_view key) const {
  if (!args_.is_object()) return std::nullopt;
  auto it = args_.find(std::string(key));
  if (it == args_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  const Kind kind{"a list of texts", "a sequence"};
  auto v = TRY(lookup(key, kind));
  if (!v) return missing(key, kind);
  if (!v->is_array()) return wrong_type(key, kind, *v);
  std::vector<std::string> out;
  for (auto& e : *v) {
    if (!e.is_string()) return wrong_type(key, {kind.plugin, kString}, e);
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::uint64_t> Args::unsigned_in(std::string_view key, const Kind& kind, std::uint64_t max) const {
  auto v = TRY(lookup(key, kind));
  if (!v) return missing(key, kind);
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > max) return out_of_range(key, kind, *v);
    return n;
  }
  if (v->is_number_integer()) {
    // Only negative numbers are stored signed.
    auto n = v->get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return out_of_range(key, kind, *v);
    return static_cast<std::uint64_t>(n);
  }
  return wrong_type(key, kind, *v);
}

Result<std::uint32_t> Args::rid() const {
  auto n = TRY(unsigned_in("rid", {"a resource number", "u32"}, std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
  return unsigned_in(key, {"an unsigned number", "u64"}, std::numeric_limits<std::uint64_t>::max());
}

Result<std::int64_t> Args::as_integer(std::string_view key, const Json& v) const {
  const Kind kind{kInteger, "i64"};
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    return out_of_range(key, kind, v);
  }
  if (!v.is_number_integer()) return wrong_type(key, kind, v);
  return v.get<std::int64_t>();
}

Result<std::int64_t> Args::integer(std::string_view key) const {
  auto v = TRY(lookup(key, {kInteger, "i64"}));
  if (!v) return missing(key, {kInteger, "i64"});
  return as_integer(key, *v);
}

Result<std::optional<std::int64_t>> Args::optional_integer(std::string_view key) const {
  auto v = TRY(lookup(key, {kInteger, "i64"}));
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{TRY(as_integer(key, *v))};
}

}  // namespace framework

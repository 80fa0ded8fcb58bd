// The one strict reader for typed JSON records, and the writing helpers.
//
// A record type lists its fields, in order, in a static member function
// `json_fields()`; the reader and the writer both follow that list:
//
//   struct SignedFile {
//     std::string path;
//     std::string sha256;
//     std::uint64_t size_bytes = 0;
//     bool executable = false;
//     static constexpr std::string_view json_name = "SignedFile";   // "struct SignedFile"
//     static constexpr auto json_fields() {
//       return std::make_tuple(strict_json::required("path", &SignedFile::path),
//                              strict_json::required("sha256", &SignedFile::sha256),
//                              strict_json::required("sizeBytes", &SignedFile::size_bytes),
//                              strict_json::defaulted("executable", &SignedFile::executable));
//     }
//   };
//   Result<SignedFile> f = strict_json::read<SignedFile>(text);
//
// Field kinds:
//   required(key, &T::m)   the key must be given (in the array form too).
//   optional(key, &T::m)   m is a std::optional<U>: an absent key or null is none;
//                          in the array form the value must be given (null allowed).
//   defaulted(key, &T::m)  an absent key (or a left-out trailing array value) keeps m's
//                          initial value; null is a type error unless m is a std::optional.
// Member types: std::string, bool, std::uint64_t/uint32_t/uint16_t, std::int64_t/int32_t,
// std::optional<U>, std::vector<U>, and other record types.
//
// Reading rules: one JSON value with only blanks, tabs and line breaks around it
// ("trailing characters" otherwise); keys matched byte for byte; unknown keys skipped
// with their value; a known key given twice is "duplicate field `k`"; at the end of
// an object the first missing required field in field order is "missing field `k`";
// a wrong JSON type is "invalid type: {found}, expected {what}" (what: "a string",
// "a boolean", "u64", "a sequence", "struct Name", ...); a number out of the member's
// range is "invalid value: integer `-1`, expected u64"; instead of an object an array
// of the values in field order is read too ("invalid length N, expected struct Name
// with K elements" when too short, "trailing characters" when too long); nesting
// deeper than 128 levels is "recursion limit exceeded". Every error text ends with
// " at line L column C". The first error ends reading; no partial record is returned.
//
// Tagged unions: a std::variant of record types, each with a
// `static constexpr std::string_view json_tag` (its variant name), read with
// read_tagged(text, "op", "GuardRequest"): the tag key may stand anywhere among
// the keys; the other keys are read as that variant's record. A record with
// `static constexpr bool json_object_only = true` has no array form.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace strict_json {

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr int max_depth = 128;

enum class FieldKind { required, optional, defaulted };

template <typename T, typename M>
struct Field {
  std::string_view key;
  M T::*member;
  FieldKind kind;
};

template <typename T, typename M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, FieldKind::required};
}
template <typename T, typename M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  static_assert(std::is_same_v<M, std::optional<typename M::value_type>>,
                "optional fields need a std::optional member");
  return {key, member, FieldKind::optional};
}
template <typename T, typename M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, FieldKind::defaulted};
}

template <typename T>
concept JsonRecord = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <typename T>
concept ObjectOnlyRecord = requires {
  requires T::json_object_only;
};

// How read_tagged reads a union. The defaults are those of the answers; the
// guard service reads its requests with `request_rules`.
struct TaggedRules {
  // ["tag", field values in field order...] is read as well as an object.
  bool array_form = false;
  // Errors in the variant's fields, found once the whole text has been read,
  // end with the position; without it they carry none.
  bool field_positions = true;
  // Input of nothing but blanks is "EOF while parsing a value" with the position.
  bool blank_is_eof = false;
  // An unknown tag ends reading where it stands and carries that position;
  // without it, it is reported once the whole text has been read, without one.
  bool tag_positions = false;
};
inline constexpr TaggedRules request_rules{true, false, true, true};

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename U>
struct is_optional<std::optional<U>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename U, typename A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <typename T>
struct is_variant : std::false_type {};
template <typename... A>
struct is_variant<std::variant<A...>> : std::true_type {};

class Reader;

// Receives the events of one JSON value. Scalar events complete the value; a
// container stays on the reader's stack until its end event. The defaults
// report "invalid type" with the sink's expecting text.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::string expected() const = 0;
  virtual bool on_null(Reader& r);
  virtual bool on_bool(Reader& r, bool v);
  virtual bool on_int(Reader& r, std::int64_t v);
  virtual bool on_uint(Reader& r, std::uint64_t v);
  virtual bool on_float(Reader& r, double v, const std::string& text);
  virtual bool on_string(Reader& r, std::string& v);
  virtual bool on_start_object(Reader& r);
  virtual bool on_key(Reader& r, std::string& key);
  virtual bool on_end_object(Reader& r);
  virtual bool on_start_array(Reader& r);
  virtual bool on_end_array(Reader& r);
  // Inside a container: the sink for the next value (nullptr after setting an error).
  virtual std::unique_ptr<Sink> child(Reader& r);
  // Whether the next value event belongs to a child (set after a key, or in an array).
  virtual bool wants_child() const { return false; }
};

// Drives nlohmann's SAX parser over `text` into `root`; returns the first error,
// with the position appended unless `positions` is false.
Result<void> run(std::string_view text, Sink& root, bool positions = true);

// The reader's state visible to sinks: error reporting with the position.
class Reader {
 public:
  explicit Reader(std::string_view text, bool positions = true) : text_(text), positions_(positions) {}
  // Records the first error (the position is appended when wanted) and returns false.
  bool fail(std::string message);
  bool fail_type(std::string found, const Sink& s);
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  std::size_t offset = 0;  // bytes the lexer has consumed
  std::string position_suffix(std::size_t at) const;

 private:
  std::string_view text_;
  bool positions_ = true;
  std::optional<std::string> error_;
};

std::string describe_int(std::int64_t v);
std::string describe_uint(std::uint64_t v);
std::string describe_float(const std::string& text);
std::string describe_string(const std::string& v);

template <typename T>
std::unique_ptr<Sink> make_sink(T& out);

class SkipSink : public Sink {
 public:
  std::string expected() const override { return "any value"; }
  bool on_null(Reader&) override { return true; }
  bool on_bool(Reader&, bool) override { return true; }
  bool on_int(Reader&, std::int64_t) override { return true; }
  bool on_uint(Reader&, std::uint64_t) override { return true; }
  bool on_float(Reader&, double, const std::string&) override { return true; }
  bool on_string(Reader&, std::string&) override { return true; }
  bool on_start_object(Reader&) override { return true; }
  bool on_key(Reader&, std::string&) override {
    after_key_ = true;
    return true;
  }
  bool on_end_object(Reader&) override { return true; }
  bool on_start_array(Reader&) override {
    in_array_ = true;
    return true;
  }
  bool on_end_array(Reader&) override { return true; }
  bool wants_child() const override { return after_key_ || in_array_; }
  std::unique_ptr<Sink> child(Reader&) override {
    after_key_ = false;
    return std::make_unique<SkipSink>();
  }

 private:
  bool after_key_ = false;
  bool in_array_ = false;
};

class StringSink : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  std::string expected() const override { return "a string"; }
  bool on_string(Reader&, std::string& v) override {
    out_ = std::move(v);
    return true;
  }

 private:
  std::string& out_;
};

class BoolSink : public Sink {
 public:
  explicit BoolSink(bool& out) : out_(out) {}
  std::string expected() const override { return "a boolean"; }
  bool on_bool(Reader&, bool v) override {
    out_ = v;
    return true;
  }

 private:
  bool& out_;
};

template <typename I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<I, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<I, std::int32_t>)
    return "i32";
  else
    static_assert(sizeof(I) == 0, "unsupported integer type");
}

template <typename I>
class IntSink : public Sink {
 public:
  explicit IntSink(I& out) : out_(out) {}
  std::string expected() const override { return std::string(int_name<I>()); }
  bool on_int(Reader& r, std::int64_t v) override {
    if constexpr (std::is_unsigned_v<I>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<I>::max())
        return r.fail("invalid value: " + describe_int(v) + ", expected " + expected());
    } else {
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
        return r.fail("invalid value: " + describe_int(v) + ", expected " + expected());
    }
    out_ = static_cast<I>(v);
    return true;
  }
  bool on_uint(Reader& r, std::uint64_t v) override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return r.fail("invalid value: " + describe_uint(v) + ", expected " + expected());
    out_ = static_cast<I>(v);
    return true;
  }

 private:
  I& out_;
};

template <typename U>
class OptionalSink : public Sink {
 public:
  explicit OptionalSink(std::optional<U>& out) : out_(out) {}
  std::string expected() const override { return inner().expected(); }
  bool on_null(Reader&) override {
    out_.reset();
    return true;
  }
  bool on_bool(Reader& r, bool v) override { return inner().on_bool(r, v); }
  bool on_int(Reader& r, std::int64_t v) override { return inner().on_int(r, v); }
  bool on_uint(Reader& r, std::uint64_t v) override { return inner().on_uint(r, v); }
  bool on_float(Reader& r, double v, const std::string& t) override { return inner().on_float(r, v, t); }
  bool on_string(Reader& r, std::string& v) override { return inner().on_string(r, v); }
  bool on_start_object(Reader& r) override { return inner().on_start_object(r); }
  bool on_key(Reader& r, std::string& k) override { return inner().on_key(r, k); }
  bool on_end_object(Reader& r) override { return inner().on_end_object(r); }
  bool on_start_array(Reader& r) override { return inner().on_start_array(r); }
  bool on_end_array(Reader& r) override { return inner().on_end_array(r); }
  bool wants_child() const override { return inner_ && inner_->wants_child(); }
  std::unique_ptr<Sink> child(Reader& r) override { return inner().child(r); }

 private:
  Sink& inner() const {
    if (!inner_) {
      out_.emplace();
      inner_ = make_sink<U>(*out_);
    }
    return *inner_;
  }
  std::optional<U>& out_;
  mutable std::unique_ptr<Sink> inner_;
};

template <typename U>
class VectorSink : public Sink {
 public:
  explicit VectorSink(std::vector<U>& out) : out_(out) {}
  std::string expected() const override { return "a sequence"; }
  bool on_start_array(Reader&) override {
    out_.clear();
    started_ = true;
    return true;
  }
  bool on_end_array(Reader&) override { return true; }
  bool wants_child() const override { return started_; }
  std::unique_ptr<Sink> child(Reader&) override {
    out_.emplace_back();
    return make_sink<U>(out_.back());
  }

 private:
  std::vector<U>& out_;
  bool started_ = false;
};

template <JsonRecord T>
class RecordSink : public Sink {
  static constexpr auto fields = T::json_fields();
  static constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;

 public:
  // `tag_key`: the key of the union around this variant, read elsewhere: skipped
  // in an object; in an array the first element is the tag and is skipped too,
  // and a surplus value is a wrong length rather than trailing characters.
  explicit RecordSink(T& out, std::string_view tag_key = {}) : out_(out), tag_key_(tag_key) {}
  std::string expected() const override { return "struct " + std::string(T::json_name); }

  bool on_start_object(Reader&) override {
    mode_ = Mode::object;
    return true;
  }
  bool on_key(Reader& r, std::string& key) override {
    next_ = -1;
    pending_ = true;
    if (!tag_key_.empty() && key == tag_key_) return true;
    for (std::size_t i = 0; i < count; ++i) {
      if (key_at(i) == key) {
        if (seen_[i]) return r.fail("duplicate field `" + key + "`");
        seen_[i] = true;
        next_ = static_cast<int>(i);
      }
    }
    return true;
  }
  bool on_end_object(Reader& r) override {
    for (std::size_t i = 0; i < count; ++i)
      if (!seen_[i] && kind_at(i) == FieldKind::required)
        return r.fail("missing field `" + std::string(key_at(i)) + "`");
    return true;
  }
  bool on_start_array(Reader& r) override {
    if constexpr (ObjectOnlyRecord<T>) return r.fail_type("sequence", *this);
    mode_ = Mode::array;
    tag_pending_ = !tag_key_.empty();
    return true;
  }
  bool on_end_array(Reader& r) override {
    bool short_of_values = false;
    for (std::size_t i = index_; i < count; ++i)
      if (kind_at(i) != FieldKind::defaulted) short_of_values = true;
    if (short_of_values || surplus_ > 0)
      return r.fail("invalid length " + std::to_string(index_ + surplus_) + ", expected struct " +
                    std::string(T::json_name) + " with " + std::to_string(count) +
                    (count == 1 ? " element" : " elements"));
    return true;
  }
  bool wants_child() const override { return mode_ == Mode::array || pending_; }
  std::unique_ptr<Sink> child(Reader& r) override {
    if (mode_ == Mode::array) {
      if (tag_pending_) {
        tag_pending_ = false;
        return std::make_unique<SkipSink>();
      }
      if (index_ >= count) {
        if (tag_key_.empty()) {
          r.fail("trailing characters");
          return nullptr;
        }
        ++surplus_;
        return std::make_unique<SkipSink>();
      }
      return member_sink(index_++);
    }
    pending_ = false;
    if (next_ < 0) return std::make_unique<SkipSink>();
    return member_sink(static_cast<std::size_t>(next_));
  }

 private:
  enum class Mode { none, object, array };
  template <std::size_t... I>
  static std::string_view key_impl(std::size_t i, std::index_sequence<I...>) {
    std::string_view k;
    ((i == I ? (k = std::get<I>(fields).key, 0) : 0), ...);
    return k;
  }
  template <std::size_t... I>
  static FieldKind kind_impl(std::size_t i, std::index_sequence<I...>) {
    FieldKind k = FieldKind::required;
    ((i == I ? (k = std::get<I>(fields).kind, 0) : 0), ...);
    return k;
  }
  template <std::size_t... I>
  std::unique_ptr<Sink> sink_impl(std::size_t i, std::index_sequence<I...>) {
    std::unique_ptr<Sink> s;
    ((i == I ? (s = make_sink(out_.*(std::get<I>(fields).member)), 0) : 0), ...);
    return s;
  }
  std::string_view key_at(std::size_t i) const { return key_impl(i, std::make_index_sequence<count>{}); }
  FieldKind kind_at(std::size_t i) const { return kind_impl(i, std::make_index_sequence<count>{}); }
  std::unique_ptr<Sink> member_sink(std::size_t i) { return sink_impl(i, std::make_index_sequence<count>{}); }

  T& out_;
  std::string_view tag_key_;
  Mode mode_ = Mode::none;
  bool seen_[count == 0 ? 1 : count] = {};
  bool pending_ = false;
  int next_ = -1;
  std::size_t index_ = 0;
  bool tag_pending_ = false;
  std::size_t surplus_ = 0;
};

template <typename T>
std::unique_ptr<Sink> make_sink(T& out) {
  if constexpr (std::is_same_v<T, std::string>)
    return std::make_unique<StringSink>(out);
  else if constexpr (std::is_same_v<T, bool>)
    return std::make_unique<BoolSink>(out);
  else if constexpr (std::is_integral_v<T>)
    return std::make_unique<IntSink<T>>(out);
  else if constexpr (is_optional<T>::value)
    return std::make_unique<OptionalSink<typename T::value_type>>(out);
  else if constexpr (is_vector<T>::value)
    return std::make_unique<VectorSink<typename T::value_type>>(out);
  else if constexpr (JsonRecord<T>)
    return std::make_unique<RecordSink<T>>(out);
  else
    static_assert(sizeof(T) == 0, "type has no JSON reader");
}

// First pass of a tagged union over the whole text: finds the tag among the
// top-level keys (or as an array's first element, with `array_form`) and returns
// the index of its name in `names`; an unknown name is an error as `rules` say.
Result<std::size_t> find_tag(std::string_view text, std::string_view tag_key, std::string_view union_name,
                             const std::vector<std::string_view>& names, const TaggedRules& rules);
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names);
// "EOF while parsing a value at line L column C" when the text holds nothing but blanks.
std::optional<std::string> blank_input(std::string_view text);

}  // namespace detail

// Reads one record (or any supported type) from the whole text; the error text
// follows the rules at the top of this file.
template <typename T>
Result<T> read(std::string_view text) {
  T out{};
  auto sink = detail::make_sink(out);
  TRY(detail::run(text, *sink));
  return out;
}

// Reads a std::variant of tagged record types: `tag_key` ("op", "status") names the
// variant by its json_tag. The whole text is read first, with its tag: syntax
// errors, "trailing characters", "missing field `op`", "duplicate field `op`",
// "unknown variant `x`, expected one of `a`, `b`" and "invalid type: ..., expected
// internally tagged enum {union_name}" end with the position; then the variant
// record's own errors, with or without it as `rules` say.
template <typename V>
requires detail::is_variant<V>::value Result<V> read_tagged(std::string_view text, std::string_view tag_key,
                                                            std::string_view union_name,
                                                            TaggedRules rules = {}) {
  if (rules.blank_is_eof)
    if (auto eof = detail::blank_input(text)) return Err{std::move(*eof)};
  std::vector<std::string_view> names;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (names.push_back(std::variant_alternative_t<I, V>::json_tag), ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  std::size_t index = TRY(detail::find_tag(text, tag_key, union_name, names, rules));
  std::optional<Result<V>> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (I != index) return;
          using Alt = std::variant_alternative_t<I, V>;
          Alt alt{};
          detail::RecordSink<Alt> sink(alt, tag_key);
          auto r = detail::run(text, sink, rules.field_positions);
          if (!r.ok())
            result.emplace(Err{std::move(r).error()});
          else
            result.emplace(V{std::in_place_index<I>, std::move(alt)});
        }(),
        ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  return std::move(*result);
}

// --- writing -------------------------------------------------------------------

using ordered_json = nlohmann::ordered_json;

// The JSON value of a record (keys in field order; none as null), a list, an
// optional or a scalar. Cannot fail.
template <typename T>
ordered_json to_json(const T& v) {
  if constexpr (detail::is_optional<T>::value) {
    return v ? to_json(*v) : ordered_json(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    ordered_json a = ordered_json::array();
    for (const auto& e : v) a.push_back(to_json(e));
    return a;
  } else if constexpr (JsonRecord<T>) {
    ordered_json o = ordered_json::object();
    std::apply([&](const auto&... f) { ((o[std::string(f.key)] = to_json(v.*(f.member))), ...); },
               T::json_fields());
    return o;
  } else {
    return ordered_json(v);
  }
}

// A variant of tagged records as one object with the tag first ({"status":"pong",...}).
template <typename V>
requires detail::is_variant<V>::value ordered_json to_json_tagged(const V& v, std::string_view tag_key) {
  return std::visit(
      [&](const auto& alt) {
        ordered_json o = ordered_json::object();
        o[std::string(tag_key)] = std::string(std::decay_t<decltype(alt)>::json_tag);
        ordered_json fields = to_json(alt);
        for (auto& [k, val] : fields.items()) o[k] = val;
        return o;
      },
      v);
}

// Text of a value: compact when indent < 0, else pretty with that indent.
// Invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string dump(const ordered_json& v, int indent = -1);

}  // namespace strict_json

/*
 * Feeds nlohmann's SAX events into a tree of sinks and turns the first failure into one error
 * text. `run` wires it up: the iterator passes each byte to the lexer and keeps `Reader::offset`
 * current, the handler routes each event to the sink on top of its stack, and that sink stores the
 * value or calls `Reader::fail`. A handler method that returns false stops the parse, and `run`
 * then reads the stored error from the reader. `find_tag` uses the same route with a sink that
 * keeps only the tag of a union.
 */
#include "platform/strict_json.hpp"

#include <fmt/format.h>

#include <iterator>

namespace strict_json {
namespace detail {

// Returns false in every case, so a sink can write `return r.fail(...)` to record the error and
// stop the parse in one step. The position is computed now, from the current `offset`; a later
// call changes nothing once an error is stored.
bool Reader::fail(std::string message) {
  if (!error_) error_ = positions_ ? message + position_suffix(offset) : std::move(message);
  return false;
}

bool Reader::fail_type(std::string found, const Sink& s) {
  return fail("invalid type: " + found + ", expected " + s.expected());
}

std::string Reader::position_suffix(std::size_t at) const {
  if (at > text_.size()) at = text_.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i)
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format(" at line {} column {}", line, at - line_start);
}

std::string describe_int(std::int64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string describe_uint(std::uint64_t v) {
  return fmt::format("integer `{}`", v);
}
// Takes the number's text as it stands in the input, so 1.50 is reported as `1.50` and not
// reformatted.
std::string describe_float(const std::string& text) {
  return fmt::format("floating point `{}`", text);
}
// Dumping through nlohmann adds the quotes and escapes. The `replace` handler matters here: the
// default one throws on invalid UTF-8, which would lose the type error being built.
std::string describe_string(const std::string& v) {
  return "string " + nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Sink::on_null(Reader& r) {
  return r.fail_type("null", *this);
}
bool Sink::on_bool(Reader& r, bool v) {
  return r.fail_type(fmt::format("boolean `{}`", v), *this);
}
bool Sink::on_int(Reader& r, std::int64_t v) {
  return r.fail_type(describe_int(v), *this);
}
bool Sink::on_uint(Reader& r, std::uint64_t v) {
  return r.fail_type(describe_uint(v), *this);
}
bool Sink::on_float(Reader& r, double, const std::string& text) {
  return r.fail_type(describe_float(text), *this);
}
bool Sink::on_string(Reader& r, std::string& v) {
  return r.fail_type(describe_string(v), *this);
}
bool Sink::on_start_object(Reader& r) {
  return r.fail_type("map", *this);
}
// Key and end events come only after a sink has accepted the matching start event, so a sink that
// accepts containers must override these as well.
bool Sink::on_key(Reader& r, std::string&) {
  return r.fail("unexpected key");
}
bool Sink::on_end_object(Reader& r) {
  return r.fail("unexpected end of object");
}
bool Sink::on_start_array(Reader& r) {
  return r.fail_type("sequence", *this);
}
bool Sink::on_end_array(Reader& r) {
  return r.fail("unexpected end of array");
}
// Sets the error before returning nullptr, as an overriding `child` must too: `Handler::enter`
// stops on nullptr without recording anything itself.
std::unique_ptr<Sink> Sink::child(Reader& r) {
  r.fail("unexpected value");
  return nullptr;
}

namespace {

// The reader quotes the token it was reading ("; last read: '...'"), which for an
// unterminated string is all the rest of the input: an error text must not carry
// megabytes of it. The quote is cut at a UTF-8 character boundary.
std::string shorten_last_read(std::string what) {
  constexpr std::string_view mark = "; last read: '";
  constexpr std::size_t keep = 40;
  auto at = what.find(mark);
  if (at == std::string::npos) return what;
  std::size_t start = at + mark.size();
  std::size_t closing = what.rfind('\'');
  // The first test covers a text with no closing quote, where `rfind` lands on the mark's own
  // quote. The second leaves a quote alone when "..." would save nothing: 43 bytes stay whole, 44
  // become 40 plus the three dots.
  if (closing < start || closing - start <= keep + 3) return what;
  std::size_t cut = start + keep;
  while (cut > start && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
  return what.substr(0, cut) + "..." + what.substr(closing);
}

// A pointer iterator that tells the reader how far the lexer has read, so that
// errors found in SAX events can name their position.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* begin = nullptr;
  // Shared by all copies of the iterator; null in the end iterator, which is only compared
  // against. Equality looks at `p` alone, so the two still match.
  std::size_t* offset = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    if (offset) *offset = static_cast<std::size_t>(p - begin);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Keeps the stack of sinks whose values are still open. A scalar enters and leaves within one
// event, while a container enters at its start event and leaves at its end event.
class Handler : public nlohmann::json_sax<nlohmann::json> {
 public:
  Handler(Reader& r, Sink& root, std::string_view text) : r_(r), text_(text) {
    stack_.push_back({&root, nullptr});
  }

  bool null() override {
    return scalar([&](Sink& s) { return s.on_null(r_); });
  }
  bool boolean(bool v) override {
    return scalar([&](Sink& s) { return s.on_bool(r_, v); });
  }
  bool number_integer(number_integer_t v) override {
    unread_lookahead();
    return scalar([&](Sink& s) { return s.on_int(r_, v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    unread_lookahead();
    return scalar([&](Sink& s) { return s.on_uint(r_, v); });
  }
  bool number_float(number_float_t v, const string_t& text) override {
    unread_lookahead();
    return scalar([&](Sink& s) { return s.on_float(r_, v, text); });
  }
  bool string(string_t& v) override {
    return scalar([&](Sink& s) { return s.on_string(r_, v); });
  }
  bool binary(binary_t&) override { return r_.fail("unexpected binary value"); }

  bool start_object(std::size_t) override {
    // Checked before a sink is created: with the limit of 128, the 129th nested container fails.
    if (++depth_ > max_depth) return r_.fail("recursion limit exceeded");
    Sink* s = enter();
    return s && s->on_start_object(r_);
  }
  // A key belongs to the open container itself, so it goes to the top sink without `enter`.
  bool key(string_t& k) override { return stack_.back().first->on_key(r_, k); }
  bool end_object() override {
    --depth_;
    if (!stack_.back().first->on_end_object(r_)) return false;
    leave();
    return true;
  }
  bool start_array(std::size_t) override {
    if (++depth_ > max_depth) return r_.fail("recursion limit exceeded");
    Sink* s = enter();
    return s && s->on_start_array(r_);
  }
  bool end_array() override {
    --depth_;
    if (!stack_.back().first->on_end_array(r_)) return false;
    leave();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (r_.failed()) return false;
    r_.offset = position;
    // Once the top value is complete, whatever the parser rejects is surplus text, so `1 x` gives
    // this message and not the lexer's complaint about `x`.
    if (done_) return r_.fail("trailing characters");
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: <what>".
    std::string what = ex.what();
    // Removes everything up to the colon after the column, since `fail` adds its own position. A
    // text without a column part is kept whole.
    if (auto col = what.find("column "); col != std::string::npos) {
      if (auto colon = what.find(": ", col); colon != std::string::npos) what = what.substr(colon + 2);
    }
    return r_.fail(shorten_last_read(std::move(what)));
  }

  bool done() const { return done_; }

 private:
  // The sink that receives the next value: a new child of a container, or the top.
  Sink* enter() {
    if (done_) {
      r_.fail("trailing characters");
      return nullptr;
    }
    Sink* top = stack_.back().first;
    if (top->wants_child()) {
      auto c = top->child(r_);
      if (!c) return nullptr;
      Sink* raw = c.get();
      stack_.push_back({raw, std::move(c)});
      return raw;
    }
    return top;
  }
  void leave() {
    // The root entry is never popped; finishing it marks the whole value as done.
    if (stack_.size() > 1)
      stack_.pop_back();
    else
      done_ = true;
  }
  template <typename F>
  bool scalar(F&& handle) {
    Sink* s = enter();
    if (!s || !handle(*s)) return false;
    leave();
    return true;
  }

  // The lexer reads one character past a number before reporting it.
  void unread_lookahead() {
    std::size_t& at = r_.offset;
    if (at > 0 && at <= text_.size() &&
        std::string_view("0123456789.eE+-").find(text_[at - 1]) == std::string_view::npos)
      --at;
  }

  Reader& r_;
  std::string_view text_;
  // Each raw pointer is the sink to call, and the second member owns it, except for the root,
  // which belongs to the caller of `run`. A child is destroyed before its parent is asked for the
  // next one, so a parent such as `VectorSink` can grow its storage without leaving a live child
  // with a dangling reference.
  std::vector<std::pair<Sink*, std::unique_ptr<Sink>>> stack_;
  int depth_ = 0;
  bool done_ = false;
};

// The tag's value: one of the variant names. An unknown name either ends
// reading where it stands or is kept for the end of the text (`unknown`).
class TagValueSink : public Sink {
 public:
  TagValueSink(const std::vector<std::string_view>& names, bool fail_at_once, std::optional<std::size_t>& out,
               std::optional<std::string>& unknown)
      : names_(names), fail_at_once_(fail_at_once), out_(out), unknown_(unknown) {}
  std::string expected() const override { return "a string"; }
  bool on_string(Reader& r, std::string& v) override {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == v) {
        out_ = i;
        return true;
      }
    if (fail_at_once_) return r.fail(unknown_variant(v, names_));
    unknown_ = std::move(v);
    return true;
  }

 private:
  const std::vector<std::string_view>& names_;
  bool fail_at_once_;
  std::optional<std::size_t>& out_;
  std::optional<std::string>& unknown_;
};

class TagSink : public Sink {
 public:
  TagSink(std::string_view tag_key, std::string_view union_name, const std::vector<std::string_view>& names,
          const TaggedRules& rules)
      : key_(tag_key), name_(union_name), names_(names), rules_(rules) {}
  std::string expected() const override { return "internally tagged enum " + std::string(name_); }
  bool on_start_object(Reader&) override { return true; }
  bool on_key(Reader& r, std::string& k) override {
    is_tag_ = k == key_;
    if (is_tag_ && seen_) return r.fail("duplicate field `" + k + "`");
    pending_ = true;
    return true;
  }
  bool on_end_object(Reader& r) override { return tag_given(r); }
  bool on_start_array(Reader& r) override {
    if (!rules_.array_form) return Sink::on_start_array(r);
    in_array_ = true;
    return true;
  }
  bool on_end_array(Reader& r) override { return tag_given(r); }
  // False for the opening event, which this sink must take itself; true after a key until `child`
  // clears `pending_`, and throughout an array.
  bool wants_child() const override { return pending_ || in_array_; }
  std::unique_ptr<Sink> child(Reader&) override {
    pending_ = false;
    // In an array the first element is the tag; in an object, the tag key's value.
    bool tag = in_array_ ? !seen_ : is_tag_;
    if (!tag) return std::make_unique<SkipSink>();
    // Set before the value is read. That is enough, because `TagValueSink` accepts only strings
    // and any other type ends the parse.
    seen_ = true;
    return std::make_unique<TagValueSink>(names_, rules_.tag_positions, index_, unknown_);
  }
  std::optional<std::size_t> index_;
  std::optional<std::string> unknown_;

 private:
  bool tag_given(Reader& r) {
    if (!seen_) return r.fail("missing field `" + std::string(key_) + "`");
    return true;
  }
  std::string_view key_;
  std::string_view name_;
  const std::vector<std::string_view>& names_;
  const TaggedRules& rules_;
  bool pending_ = false;
  bool is_tag_ = false;
  bool in_array_ = false;
  bool seen_ = false;
};

}  // namespace

Result<void> run(std::string_view text, Sink& root, bool positions) {
  // nlohmann skips a byte order mark; only blanks may stand before the value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return err("expected value at line 1 column 1");
  Reader reader(text, positions);
  Handler handler(reader, root, text);
  // The iterator keeps reader.offset at the lexer's position, which the
  // reader uses when an event fails.
  CountingIterator first{text.data(), text.data(), &reader.offset};
  CountingIterator last{text.data() + text.size(), text.data(), nullptr};
  bool ok = false;
  try {
    // The last two arguments turn strict mode on, so text after the value reaches `parse_error`,
    // and leave comments unaccepted.
    ok = nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // sax_parse reports through parse_error; anything thrown here is unexpected
    // (allocation failure), and still becomes a plain error text.
    return err("{}", e.what());
  }
  if (reader.failed()) return Err{reader.error()};
  if (!ok || !handler.done()) return err("EOF while parsing a value{}", reader.position_suffix(text.size()));
  return {};
}

Result<std::size_t> find_tag(std::string_view text, std::string_view tag_key, std::string_view union_name,
                             const std::vector<std::string_view>& names, const TaggedRules& rules) {
  TagSink sink(tag_key, union_name, names, rules);
  TRY(run(text, sink));
  // Syntax errors, a missing tag and a duplicate tag take precedence, as `run` has already
  // returned them.
  if (sink.unknown_) return Err{unknown_variant(*sink.unknown_, names)};
  // Holds a value here: a successful run has seen the tag, and its sink set either `index_` or
  // `unknown_`.
  return *sink.index_;
}

std::optional<std::string> blank_input(std::string_view text) {
  if (text.find_first_not_of(" \t\n\r") != std::string_view::npos) return std::nullopt;
  return "EOF while parsing a value" + Reader(text).position_suffix(text.size());
}

// Three names a, b and c give "expected one of `a`, `b`, `c`", with no "or" before the last.
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return fmt::format("unknown variant `{}`, {}", found, expected);
}

}  // namespace detail

std::string dump(const ordered_json& v, int indent) {
  return v.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace strict_json

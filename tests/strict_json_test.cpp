/*
 * Feeds JSON texts to the strict reader and compares either the value written back or the exact
 * error text, including line and column. Plain records go through outcome, one instance per type,
 * and tagged unions through tagged, which can switch to the rules for requests. Both give one
 * string that starts with "ok " on success, so tables of inputs and expected strings cover
 * accepted and refused texts alike. The record types here and in the included headers describe
 * themselves through a name and a list of fields, whose order also sets the order of output and of
 * the array form.
 */
#include "platform/strict_json.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "commands/integrity.hpp"
#include "trusted.hpp"

namespace {

// Holds one integer of each kind whose limits are tested. The fields are defaulted, so a text may
// name just one and the others keep their initial 0.
struct Limits {
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::uint32_t pid = 0;
  static constexpr std::string_view json_name = "Limits";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::defaulted("u", &Limits::u), strict_json::defaulted("i", &Limits::i),
                           strict_json::defaulted("pid", &Limits::pid));
  }
};

// Gives lists inside lists and an optional record. Its input can also carry an unknown key with a
// deeply nested value, which is how the depth limit is tested without a field of that shape.
struct Nested {
  std::vector<std::vector<std::string>> lists;
  std::optional<Limits> limits;
  static constexpr std::string_view json_name = "Nested";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::defaulted("lists", &Nested::lists),
                           strict_json::defaulted("limits", &Nested::limits));
  }
};

// Reads `input` as T and gives "ok " + the value written back, or the error text.
template <typename T>
std::string outcome(std::string_view input) {
  // The value is written back after reading, so the expected text also shows the defaults that
  // were filled in for absent fields.
  auto r = strict_json::read<T>(input);
  if (!r.ok()) return r.error();
  return "ok " + strict_json::dump(strict_json::to_json(*r));
}

struct Case {
  const char* name;
  // A plain function type hides which record is read, so one table can mix cases for different
  // types.
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;
};

// Leaving out entrypoint or network in an object gives null, while toolId, version, os, arch and
// files must be there. As an array, a trailing network may be left out but entrypoint may not:
// without its null, the files list moves into its place and is refused as "sequence, expected a
// string".
const auto manifest = outcome<trusted::SignedManifest>;
const auto file = outcome<trusted::SignedFile>;
// The fields here have defaults, so both an object with just unknown keys and an empty array read
// as a policy. A default covers an absent key only: null for mode or hosts is a type error.
const auto policy = outcome<trusted::NetworkPolicy>;
// Both values are required, so an array of one is refused with its length and the number expected.
const auto record = outcome<trusted::SignedRecord>;
const auto response = outcome<trusted::BuildManifestResponse>;
// 9223372036854775808 still fits an unsigned 64-bit integer, so for i it is an integer with a bad
// value, not a floating point number. In the same way, 4294967296 is one too many for pid.
const auto limits = outcome<Limits>;
// The outer object counts as one level, so with 127 lists inside it the depth is 128 and accepted.
// With 128 lists the last opening bracket makes 129 and is refused at column 133: five characters
// for the key part plus 128 brackets.
const auto nested = outcome<Nested>;
// An absent mtime_secs is read as 0 instead of being refused.
const auto installed = outcome<integrity::InstalledFile>;

// Has neither braces nor files, so a case can put more keys before or after it. It is 59
// characters long. In braces the closing one stands at column 61, where the missing files field is
// reported.
const std::string kManifestHead = R"("toolId":"abc","version":"1.0","os":"linux","arch":"x86_64")";
// The expected result for several spellings of the same manifest. Absent optional fields are
// written as null, not left out.
const std::string kManifestOk =
    R"(ok {"toolId":"abc","version":"1.0","os":"linux","arch":"x86_64","entrypoint":null,"files":[],"network":null})";

// Builds a response that is complete by default. The first argument is put in front of the other
// keys and the second names a key to leave out, so a case can rename a key by using both. The
// columns expected in the table depend on this exact text: the full response has 233 characters,
// and without total_files it has 217.
std::string resp(std::string_view extra_first = "", std::string_view drop = "") {
  // The values are raw JSON, so texts carry their own quotes and numbers do not. The optional
  // entrypoint and executable are missing here and appear in the result as null and false.
  std::vector<std::pair<std::string, std::string>> kv = {
      {"build_id", R"("b1")"},
      {"version", R"("1.0")"},
      {"os", R"("linux")"},
      {"arch", R"("x86_64")"},
      {"manifest_sha", R"("aa")"},
      {"manifest_sig", R"("bb")"},
      {"manifest_url", R"("http://x/m")"},
      {"total_files", "1"},
      {"total_bytes", "2"},
      {"files", R"([{"path":"a","sha256":"cc","size_bytes":2,"url":"http://x/a"}])"}};
  std::string s = "{";
  s += extra_first;
  // Text given for the front counts as the first member, so the next key needs a comma before it.
  bool first = extra_first.empty();
  for (auto& [k, v] : kv) {
    if (k == drop) continue;
    if (!first) s += ",";
    first = false;
    s += "\"" + k + "\":" + v;
  }
  return s + "}";
}

// Changes the first match only. The text to replace must be present: otherwise find returns npos
// and replace throws std::out_of_range.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  return s.replace(s.find(from), from.size(), to);
}

// For 3 this gives three opening and three closing brackets, which is three levels.
std::string deep(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Columns count bytes from 1 and point to the last byte read. A repeated toolId is reported at
// column 24, where the second key ends, and a missing field at the closing brace. Quoted input is
// cut to 40 bytes without splitting a character: a quote and 38 letters make 39, so a two-byte
// letter that follows is left out whole. This table must stay below the readers and strings it
// uses, since they are set up in order of definition.
const Case kCases[] = {
    // Objects: exact keys, unknown keys at every level, duplicates, missing fields.
    {"manifest minimal", manifest, "{" + kManifestHead + R"(,"files":[]})", kManifestOk},
    {"blanks around the value", manifest, " \t\r\n{" + kManifestHead + ",\"files\":[]}\n\t \r", kManifestOk},
    {"unknown keys skipped with any value", manifest,
     "{\"x\":{\"a\":[1,{\"b\":null}]}," + kManifestHead + R"(,"y":[[]],"files":[],"z":"s"})", kManifestOk},
    {"key differing in case is unknown", manifest, "{\"ToolId\":\"x\"," + kManifestHead + R"(,"files":[]})",
     kManifestOk},
    {"unknown key at file and policy level", manifest,
     "{" + kManifestHead +
         R"(,"files":[{"path":"a","sha256":"b","sizeBytes":1,"extra":{"q":1}}],"network":{"other":[1,2]}})",
     R"(ok {"toolId":"abc","version":"1.0","os":"linux","arch":"x86_64","entrypoint":null,"files":[{"path":"a","sha256":"b","sizeBytes":1,"executable":false}],"network":{"mode":"","hosts":[],"enforce":false}})"},
    {"duplicate known key, equal values", manifest, R"({"toolId":"abc","toolId":"abc"})",
     "duplicate field `toolId` at line 1 column 24"},
    {"duplicate unknown key is fine", policy, R"({"x":1,"x":2})",
     R"(ok {"mode":"","hosts":[],"enforce":false})"},
    {"first missing field in field order", manifest, R"({"files":[],"arch":"x"})",
     "missing field `toolId` at line 1 column 23"},
    {"files missing", manifest, "{" + kManifestHead + "}", "missing field `files` at line 1 column 61"},
    {"arch missing before files", manifest, R"({"toolId":"a","version":"1","os":"l"})",
     "missing field `arch` at line 1 column 37"},
    {"empty files list", manifest, "{" + kManifestHead + R"(,"files":[]})", kManifestOk},
    {"entrypoint null is none", manifest, "{" + kManifestHead + R"(,"entrypoint":null,"files":[]})",
     kManifestOk},
    {"network null is none", manifest, "{" + kManifestHead + R"(,"files":[],"network":null})", kManifestOk},
    {"network empty object is a policy", manifest, "{" + kManifestHead + R"(,"files":[],"network":{}})",
     R"(ok {"toolId":"abc","version":"1.0","os":"linux","arch":"x86_64","entrypoint":null,"files":[],"network":{"mode":"","hosts":[],"enforce":false}})"},
    {"policy mode null is a type error", policy, R"({"mode":null})",
     "invalid type: null, expected a string at line 1 column 12"},
    {"policy hosts keep order and duplicates", policy,
     R"({"hosts":["b","a","b"],"enforce":true,"mode":"declared"})",
     R"(ok {"mode":"declared","hosts":["b","a","b"],"enforce":true})"},
    {"policy hosts null", policy, R"({"hosts":null})",
     "invalid type: null, expected a sequence at line 1 column 13"},
    {"executable absent is false", file, R"({"path":"a","sha256":"b","sizeBytes":0})",
     R"(ok {"path":"a","sha256":"b","sizeBytes":0,"executable":false})"},
    {"executable null", file, R"({"path":"a","sha256":"b","sizeBytes":0,"executable":null})",
     "invalid type: null, expected a boolean at line 1 column 56"},
    {"string escapes decoded", file, R"({"path":"a\u00e9\n\"","sha256":"b","sizeBytes":0})",
     R"(ok {"path":"aé\n\"","sha256":"b","sizeBytes":0,"executable":false})"},
    {"wrong type for a text", file, R"({"path":5})",
     "invalid type: integer `5`, expected a string at line 1 column 9"},
    {"wrong type for a list", manifest, "{" + kManifestHead + R"(,"files":{}})",
     "invalid type: map, expected a sequence at line 1 column 70"},
    {"wrong type for a nested record", manifest, "{" + kManifestHead + R"(,"files":["x"]})",
     R"(invalid type: string "x", expected struct SignedFile at line 1 column 73)"},
    {"record expected, got a string", record, R"("abc")",
     R"(invalid type: string "abc", expected struct SignedRecord at line 1 column 5)"},
    {"policy expected, got true", manifest, "{" + kManifestHead + R"(,"files":[],"network":true})",
     "invalid type: boolean `true`, expected struct NetworkPolicy at line 1 column 86"},

    // Unsigned and signed 64-bit limits.
    {"u64 max accepted", file, R"({"path":"a","sha256":"b","sizeBytes":18446744073709551615})",
     R"(ok {"path":"a","sha256":"b","sizeBytes":18446744073709551615,"executable":false})"},
    {"u64 max plus one", file, R"({"path":"a","sha256":"b","sizeBytes":18446744073709551616})",
     "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 57"},
    {"u64 minus one", file, R"({"path":"a","sha256":"b","sizeBytes":-1})",
     "invalid value: integer `-1`, expected u64 at line 1 column 39"},
    {"u64 with a fraction", file, R"({"path":"a","sha256":"b","sizeBytes":1.0})",
     "invalid type: floating point `1.0`, expected u64 at line 1 column 40"},
    {"u64 with an exponent", file, R"({"path":"a","sha256":"b","sizeBytes":1e3})",
     "invalid type: floating point `1e3`, expected u64 at line 1 column 40"},
    {"u64 as a string", file, R"({"path":"a","sha256":"b","sizeBytes":"1"})",
     R"(invalid type: string "1", expected u64 at line 1 column 40)"},
    {"i64 min and max", limits, R"({"i":-9223372036854775808,"u":0})",
     R"(ok {"u":0,"i":-9223372036854775808,"pid":0})"},
    {"i64 max", limits, R"({"i":9223372036854775807})", R"(ok {"u":0,"i":9223372036854775807,"pid":0})"},
    {"i64 max plus one", limits, R"({"i":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
    {"u32 max", limits, R"({"pid":4294967295})", R"(ok {"u":0,"i":0,"pid":4294967295})"},
    {"u32 max plus one", limits, R"({"pid":4294967296})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
    {"mtime absent reads as 0", installed, R"({"path":"a","sha256":"b","size_bytes":1})",
     R"(ok {"path":"a","sha256":"b","size_bytes":1,"mtime_secs":0})"},

    // Array form: values in field order.
    {"manifest as array, six values", manifest, R"(["abc","1.0","linux","x86_64",null,[]])", kManifestOk},
    {"manifest as array, entrypoint left out", manifest, R"(["abc","1.0","linux","x86_64",[]])",
     "invalid type: sequence, expected a string at line 1 column 31"},
    {"manifest as array, too short", manifest, R"(["abc","1.0","linux","x86_64",null])",
     "invalid length 5, expected struct SignedManifest with 7 elements at line 1 column 35"},
    {"manifest as array, surplus", manifest, R"(["abc","1.0","linux","x86_64",null,[],null,1])",
     "trailing characters at line 1 column 44"},
    {"file as array, three values", file, R"(["a","b",1])",
     R"(ok {"path":"a","sha256":"b","sizeBytes":1,"executable":false})"},
    {"file as array, two values", file, R"(["a","b"])",
     "invalid length 2, expected struct SignedFile with 4 elements at line 1 column 9"},
    {"record as array", record, R"(["bQ==","00"])", R"(ok {"manifest":"bQ==","sig":"00"})"},
    {"record as array, one value", record, R"(["bQ=="])",
     "invalid length 1, expected struct SignedRecord with 2 elements at line 1 column 8"},
    {"policy as empty array", policy, "[]", R"(ok {"mode":"","hosts":[],"enforce":false})"},
    {"policy as short array", policy, R"(["m"])", R"(ok {"mode":"m","hosts":[],"enforce":false})"},
    {"entry as array needs all five", response,
     replaced(resp(), R"({"path":"a","sha256":"cc","size_bytes":2,"url":"http://x/a"})",
              R"(["a","cc",2,"http://x/a"])"),
     "invalid type: string \"http://x/a\", expected a boolean at line 1 column 195"},
    {"entry as array of four", response,
     replaced(resp(), R"({"path":"a","sha256":"cc","size_bytes":2,"url":"http://x/a"})",
              R"(["a","cc",2,false])"),
     "invalid length 4, expected struct BuildFileEntry with 5 elements at line 1 column 189"},
    {"response as array of ten", response, R"(["b","1","l","x",null,"s","g","u",1,2])",
     "invalid length 10, expected struct BuildManifestResponse with 11 elements at line 1 column 37"},

    // Build-manifest response.
    {"response complete", response, resp(),
     R"(ok {"build_id":"b1","version":"1.0","os":"linux","arch":"x86_64","entrypoint":null,"manifest_sha":"aa","manifest_sig":"bb","manifest_url":"http://x/m","total_files":1,"total_bytes":2,"files":[{"path":"a","sha256":"cc","size_bytes":2,"executable":false,"url":"http://x/a"}]})"},
    {"response without total_files", response, resp("", "total_files"),
     "missing field `total_files` at line 1 column 217"},
    {"response camelCase build id is unknown", response, resp(R"("buildId":"b1")", "build_id"),
     "missing field `build_id` at line 1 column 232"},
    {"response total_bytes minus one", response,
     replaced(resp(), R"("total_bytes":2)", R"("total_bytes":-1)"),
     "invalid value: integer `-1`, expected u64 at line 1 column 162"},
    {"response entry without size", response, replaced(resp(), R"("size_bytes":2,)", ""),
     "missing field `size_bytes` at line 1 column 216"},
    {"response followed by a second value", response, resp() + " {}",
     "trailing characters at line 1 column 235"},

    // Syntax, trailing data and depth.
    {"trailing garbage", policy, "{} x", "trailing characters at line 1 column 4"},
    {"byte order mark before the value", policy, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"byte order mark after the value", policy, "{}\xEF\xBB\xBF", "trailing characters at line 1 column 3"},
    {"vertical tab is no blank", policy, "\v{}",
     "syntax error while parsing value - invalid literal; last read: '<U+000B>' at line 1 column 1"},
    {"second value", policy, "{}{}", "trailing characters at line 1 column 3"},
    {"empty input", policy, "",
     "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
     "column 0"},
    {"position on a later line", file, "{\n\"path\": \"a\",\n\"sha256\": 7\n}",
     "invalid type: integer `7`, expected a string at line 3 column 11"},
    {"depth 128 accepted", nested, R"({"x":)" + deep(127) + "}", R"(ok {"lists":[],"limits":null})"},
    {"depth 129 refused", nested, R"({"x":)" + deep(128) + "}",
     "recursion limit exceeded at line 1 column 133"},
    {"nested lists", nested, R"({"lists":[["a"],[],["b","c"]],"limits":{"u":1}})",
     R"(ok {"lists":[["a"],[],["b","c"]],"limits":{"u":1,"i":0,"pid":0}})"},
    // The quoted token is cut, so an unterminated megabyte string gives a short text.
    {"unterminated long string", file, "{\"path\":\"" + std::string(1 << 20, 'a'),
     "syntax error while parsing value - invalid string: missing closing quote; last read: '\"" +
         std::string(39, 'a') + "...' at line 1 column 1048585"},
    {"cut at a character boundary", file,
     "{\"path\":\"" + std::string(38, 'a') + "\xc3\xa9" + std::string(100, 'b'),
     "syntax error while parsing value - invalid string: missing closing quote; last read: '\"" +
         std::string(38, 'a') + "...' at line 1 column 149"},
    {"invalid UTF-8 in a string", file, "{\"path\":\"\xff\"}",
     "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff' at line "
     "1 column 10"},
};

TEST(StrictJson, RuleTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so a change in the wording or position of a message fails the
    // case.
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

// A very deep document must fail on the limit, not on the stack.
TEST(StrictJson, DeepNestingFailsWithoutRecursion) {
  // Far beyond the limit, yet the error must name the same column 133 as the 129-level case in the
  // table. That shows reading stops at the first level too many.
  std::string text = R"({"x":)" + deep(100000) + "}";
  auto r = strict_json::read<Nested>(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 133");
}

// Guard-style tagged union: the tag may stand anywhere among the keys.
struct Ping {
  static constexpr std::string_view json_tag = "ping";
  static constexpr std::string_view json_name = "Ping";
  // No fields besides the tag, so the array form is just ["ping"] and a further value is refused.
  static constexpr auto json_fields() { return std::tuple<>(); }
};
// In an object, pid may be null or missing, and both read as no value. In the array form it must
// be present, if only as null: ["apply","/t"] is refused with length 1 where 2 are expected.
struct Apply {
  std::string tool_dir;
  std::optional<std::uint32_t> pid;
  static constexpr std::string_view json_tag = "apply";
  static constexpr std::string_view json_name = "Apply";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("tool_dir", &Apply::tool_dir),
                           strict_json::optional("pid", &Apply::pid));
  }
};
// Shares its field name with Apply, so the tag alone tells the two apart. With a single field, it
// also covers the singular "1 element" in the length message.
struct Remove {
  std::string tool_dir;
  static constexpr std::string_view json_tag = "remove";
  static constexpr std::string_view json_name = "Remove";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("tool_dir", &Remove::tool_dir));
  }
};
using Request = std::variant<Ping, Apply, Remove>;

// The order of types in Request sets the order of names in the "expected one of" message. The tag
// is written first whatever its place in the input.
std::string tagged(std::string_view text, strict_json::TaggedRules rules = {}) {
  auto r = strict_json::read_tagged<Request>(text, "op", "GuardRequest", rules);
  if (!r.ok()) return r.error();
  return "ok " + strict_json::dump(strict_json::to_json_tagged(*r, "op"));
}

TEST(StrictJson, TaggedUnionTable) {
  // The tag counts at the top level only, so an "op" inside the value of an unknown key is
  // skipped. A second one is an error at column 17, where the repeated key ends. Under these
  // default rules, field errors carry a position but an unknown variant does not, and the array
  // form is refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"ping"})", R"(ok {"op":"ping"})"},
      {R"({"x":[1,{"op":"no"}],"op":"ping","y":2})", R"(ok {"op":"ping"})"},
      {R"({"tool_dir":"/t","pid":7,"op":"apply"})", R"(ok {"op":"apply","tool_dir":"/t","pid":7})"},
      {R"({"op":"apply","tool_dir":"/t","pid":null})", R"(ok {"op":"apply","tool_dir":"/t","pid":null})"},
      {R"({"op":"apply","tool_dir":"/t"})", R"(ok {"op":"apply","tool_dir":"/t","pid":null})"},
      {R"({"tool_dir":"/t"})", "missing field `op` at line 1 column 17"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op` at line 1 column 17"},
      {R"({"op":"reboot"})", "unknown variant `reboot`, expected one of `ping`, `apply`, `remove`"},
      {R"({"op":"apply"})", "missing field `tool_dir` at line 1 column 14"},
      {R"({"op":"apply","tool_dir":"/t","tool_dir":"/u"})", "duplicate field `tool_dir` at line 1 column 40"},
      {R"({"op":"apply","tool_dir":"/t","pid":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"op":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"(["ping"])",
       "invalid type: sequence, expected internally tagged enum GuardRequest at line 1 column 1"},
      {R"({"op":"ping"} x)", "trailing characters at line 1 column 15"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(tagged(in), want);
  }
}

// The rules of requests: an array form, field errors without position, an
// unknown tag where it stands, blank input as an early end.
TEST(StrictJson, TaggedUnionRequestRulesTable) {
  // Lengths leave out the tag, so ["remove","/t",[1,2]] has length 2 where 1 is expected. An
  // unknown tag is reported at its closing quote, column 14 for "reboot", before the rest is
  // looked at, so broken or extra text after it does not change the message. Errors about the tag
  // itself keep their position.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"ping"})", R"(ok {"op":"ping"})"},
      {R"({"pid":7,"tool_dir":"/t","op":"apply"})", R"(ok {"op":"apply","tool_dir":"/t","pid":7})"},
      {R"(["ping"])", R"(ok {"op":"ping"})"},
      {R"(["apply","/t",7])", R"(ok {"op":"apply","tool_dir":"/t","pid":7})"},
      {R"(["apply","/t",null])", R"(ok {"op":"apply","tool_dir":"/t","pid":null})"},
      {R"(["remove",  "/t" ])", R"(ok {"op":"remove","tool_dir":"/t"})"},
      {R"(["apply","/t"])", "invalid length 1, expected struct Apply with 2 elements"},
      {R"(["remove"])", "invalid length 0, expected struct Remove with 1 element"},
      {R"(["remove","/t",[1,2]])", "invalid length 2, expected struct Remove with 1 element"},
      {R"(["ping",{}])", "invalid length 1, expected struct Ping with 0 elements"},
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"([["ping"]])", "invalid type: sequence, expected a string at line 1 column 2"},
      {R"(["reboot"])",
       "unknown variant `reboot`, expected one of `ping`, `apply`, `remove` at line 1 column 9"},
      {R"({"op":"reboot"})",
       "unknown variant `reboot`, expected one of `ping`, `apply`, `remove` at line 1 column 14"},
      {R"({"op":"reboot"} x)",
       "unknown variant `reboot`, expected one of `ping`, `apply`, `remove` at line 1 column 14"},
      {R"({"op":"reboot",)",
       "unknown variant `reboot`, expected one of `ping`, `apply`, `remove` at line 1 column 14"},
      {R"({"op":"apply"})", "missing field `tool_dir`"},
      {R"({"op":"apply","tool_dir":"/t","tool_dir":"/u"})", "duplicate field `tool_dir`"},
      {R"({"op":"apply","tool_dir":"/t","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"op":"apply","tool_dir":1})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"apply"} x)", "trailing characters at line 1 column 16"},
      {R"({"tool_dir":"/t"})", "missing field `op` at line 1 column 17"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op` at line 1 column 17"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum GuardRequest at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // The same helper as above with other rules, so a difference between the two tables comes from
    // the rules alone.
    EXPECT_EQ(tagged(in, strict_json::request_rules), want);
  }
}

TEST(StrictJson, DumpReplacesInvalidUtf8) {
  // The ordered type keeps keys as inserted, so "b" stays before "a"; the library's default object
  // type would sort them.
  strict_json::ordered_json v = strict_json::ordered_json::object();
  // The byte 0xFF cannot occur in UTF-8. The library's dump throws on it by default, while here it
  // must come out as U+FFFD, the three bytes EF BF BD.
  v["b"] = std::string("x\xffy");
  v["a"] = 1;
  EXPECT_EQ(strict_json::dump(v), "{\"b\":\"x\xEF\xBF\xBDy\",\"a\":1}");
  // A second argument switches to indented output with that many blanks per level; the replacement
  // and the key order stay the same.
  EXPECT_EQ(strict_json::dump(v, 2), "{\n  \"b\": \"x\xEF\xBF\xBDy\",\n  \"a\": 1\n}");
}

}  // namespace

// The argument reader in the plugins' wording; the command table's wording is
// pinned by the command table's tests.
#include <gtest/gtest.h>

#include <functional>

#include "framework/args.hpp"

namespace {

using framework::Args;
using framework::Json;

// An absent optional reads as null, so every reading gives one JSON value.
template <typename T>
Json as_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

using Read = std::function<Result<Json>(const Args&)>;

const Read kText = [](const Args& a) -> Result<Json> { return Json(TRY(a.text("path"))); };
const Read kOptionalText = [](const Args& a) -> Result<Json> {
  return as_json(TRY(a.optional_text("name")));
};
const Read kGivenText = [](const Args& a) -> Result<Json> { return as_json(a.given_text("title")); };
const Read kTextList = [](const Args& a) -> Result<Json> { return Json(TRY(a.text_list("names"))); };
const Read kRid = [](const Args& a) -> Result<Json> { return Json(TRY(a.rid())); };
const Read kU64 = [](const Args& a) -> Result<Json> { return Json(TRY(a.u64("handler"))); };
const Read kInteger = [](const Args& a) -> Result<Json> { return Json(TRY(a.integer("level"))); };
const Read kOptionalInteger = [](const Args& a) -> Result<Json> {
  return as_json(TRY(a.optional_integer("code")));
};
const Read kHas = [](const Args& a) -> Result<Json> { return Json(a.has("level")); };

TEST(FrameworkArgs, PluginWordingNamesTheCommandAndTheKey) {
  struct Case {
    const char* what;
    const char* cmd;
    Read read;
    Json args;
    bool ok;
    Json expected;  // the value read, or the error text
  } cases[] = {
      {"a text", "load", kText, {{"path", "auth.json"}}, true, "auth.json"},
      {"a missing text", "load", kText, Json::object(), false, "load: path must be a text"},
      {"a number for a text", "load", kText, {{"path", 1}}, false, "load: path must be a text"},
      {"null for a text", "load", kText, {{"path", nullptr}}, false, "load: path must be a text"},
      {"arguments that are no object", "load", kText, Json::array({1, 2}), false,
       "load: path must be a text"},
      {"an optional text", "rename", kOptionalText, {{"name", "x"}}, true, "x"},
      {"an optional text left out", "rename", kOptionalText, Json::object(), true, nullptr},
      {"an optional text of null", "rename", kOptionalText, {{"name", nullptr}}, true, nullptr},
      {"an optional text of the wrong type",
       "rename",
       kOptionalText,
       {{"name", 5}},
       false,
       "rename: name must be a text"},
      {"a given text", "open", kGivenText, {{"title", "Pick"}}, true, "Pick"},
      {"a given text of the wrong type is nothing", "open", kGivenText, {{"title", 3}}, true, nullptr},
      {"a list of texts", "set", kTextList, {{"names", {"a", "b"}}}, true, {"a", "b"}},
      {"a text for a list", "set", kTextList, {{"names", "a"}}, false, "set: names must be a list of texts"},
      {"a number in a list",
       "set",
       kTextList,
       {{"names", {"a", 1}}},
       false,
       "set: names must be a list of texts"},
      {"rid 0", "get", kRid, {{"rid", 0}}, true, 0},
      {"the largest rid", "get", kRid, {{"rid", 4294967295u}}, true, 4294967295u},
      {"a missing rid", "get", kRid, Json::object(), false, "get: rid must be a resource number"},
      {"a negative rid", "get", kRid, {{"rid", -1}}, false, "get: rid must be a resource number"},
      {"a rid past 32 bits",
       "get",
       kRid,
       {{"rid", 4294967296u}},
       false,
       "get: rid must be a resource number"},
      {"a rid as a text", "get", kRid, {{"rid", "1"}}, false, "get: rid must be a resource number"},
      {"a fractional rid", "get", kRid, {{"rid", 1.5}}, false, "get: rid must be a resource number"},
      {"the largest unsigned number",
       "listen",
       kU64,
       {{"handler", 18446744073709551615u}},
       true,
       18446744073709551615u},
      {"a negative unsigned number",
       "listen",
       kU64,
       {{"handler", -1}},
       false,
       "listen: handler must be an unsigned number"},
      {"an integer", "log", kInteger, {{"level", -5}}, true, -5},
      {"a fraction for an integer",
       "log",
       kInteger,
       {{"level", 1.5}},
       false,
       "log: level must be an integer"},
      {"an integer past 63 bits",
       "log",
       kInteger,
       {{"level", 9223372036854775808u}},
       false,
       "log: level must be an integer"},
      {"null for a required integer",
       "log",
       kInteger,
       {{"level", nullptr}},
       false,
       "log: level must be an integer"},
      {"an optional integer", "exit", kOptionalInteger, {{"code", 3}}, true, 3},
      {"an optional integer of null", "exit", kOptionalInteger, {{"code", nullptr}}, true, nullptr},
      {"an optional integer as a text",
       "exit",
       kOptionalInteger,
       {{"code", "3"}},
       false,
       "exit: code must be an integer"},
      {"a key present as null", "log", kHas, {{"level", nullptr}}, true, true},
      {"a key left out", "log", kHas, {{"other", 1}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.read(Args(c.args, c.cmd));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value().dump() : r.error());
    EXPECT_EQ(r.ok() ? r.value() : Json(r.error()), c.expected);
  }
}

TEST(FrameworkArgs, CommandWordingOfTheReadersTheTableDoesNotUse) {
  // The launcher's table reads texts, lists and the rid; the other readers
  // still speak the decoder's language when a command asks for them.
  framework::Call call;
  call.command = "pick";
  call.args = {{"handler", -1}, {"level", 1.5}, {"code", "3"}};
  auto a = Args::for_command(call);
  EXPECT_EQ(a.u64("handler").error(),
            "invalid args `handler` for command `pick`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(a.integer("level").error(),
            "invalid args `level` for command `pick`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(a.optional_integer("code").error(),
            "invalid args `code` for command `pick`: invalid type: string \"3\", expected i64");
  EXPECT_EQ(a.integer("missing").error(),
            "invalid args `missing` for command `pick`: command pick missing required key missing");
}

}  // namespace

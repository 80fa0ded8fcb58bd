// The guard socket's messages as both ends write and read them.
#include <gtest/gtest.h>

#include "netguard.hpp"
#include "package_update.hpp"

namespace {

using namespace netguard;
using package_update::PackageKind;

// Each row runs both ways: the request is encoded and compared with the exact text, then that text
// is decoded and must give back the starting value. Empty optionals are left out, not written as
// null, so an Apply with pid 42 and no port ends at "pid":42, and one with only a port has
// proxy_port straight after sig.
TEST(GuardRequestEncoding, Table) {
  struct Case {
    // Apply is filled in the order tool_dir, manifest, sig, pid, proxy_port, and optionals left
    // off the end are empty. The pid 4294967295 is the largest 32-bit unsigned value; BadRequests
    // covers the next one up, which is refused.
    GuardRequest request;
    std::string json;
  } cases[] = {
      {Ping{}, R"({"op":"ping"})"},
      {Apply{"/t/a/1/install", "bWFu", "ab12", 42},
       R"({"op":"apply","tool_dir":"/t/a/1/install","manifest":"bWFu","sig":"ab12","pid":42})"},
      {Apply{"/t/a/1/install", "bWFu", "ab12", std::nullopt},
       R"({"op":"apply","tool_dir":"/t/a/1/install","manifest":"bWFu","sig":"ab12"})"},
      {Apply{"/t", "m", "s", 4294967295u},
       R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","pid":4294967295})"},
      {Apply{"/t", "m", "s", 42, 40123},
       R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","pid":42,"proxy_port":40123})"},
      {Apply{"/t", "m", "s", std::nullopt, 1},
       R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","proxy_port":1})"},
      {Remove{"/t/a/1/install"}, R"({"op":"remove","tool_dir":"/t/a/1/install"})"},
      // Only the quotation mark, the backslash and control characters are escaped.
      {Remove{"/ä/\"q\"/\\/\n/\x01/\x7f/€/'"},
       "{\"op\":\"remove\",\"tool_dir\":\"/ä/\\\"q\\\"/\\\\/\\n/\\u0001/\x7f/€/'\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.request), c.json);
    auto back = decode_request(c.json);
    // A failed ASSERT leaves the test at once, so the dereference below is not reached without a
    // value. The price is that later rows are not run, whereas a failed EXPECT lets the loop go
    // on.
    ASSERT_TRUE(back.ok()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.request) << c.json;
  }
}

// Checks three things per response: its JSON, its debug text and the way back from JSON. The count
// 18446744073709551615 is the largest unsigned 64-bit value and must survive exactly; passing it
// through a double would round it.
TEST(GuardResponseEncoding, Table) {
  struct Case {
    GuardResponse response;
    std::string json;
    // Variants with fields print as a name with braces, those without as the bare name. Strings
    // are quoted and escaped: in the last row the value holds a real newline and tab, while the
    // raw string expects the two-character forms \n and \t.
    std::string debug;
  } cases[] = {
      {Pong{"linux-4", {}}, R"({"status":"pong","version":"linux-4","roots":[]})",
       R"(Pong { version: "linux-4", roots: [] })"},
      {Pong{"v", {"/a", "b\"c"}}, R"({"status":"pong","version":"v","roots":["/a","b\"c"]})",
       R"(Pong { version: "v", roots: ["/a", "b\"c"] })"},
      {Applied{1}, R"({"status":"applied","programs":1})", "Applied { programs: 1 }"},
      {Applied{18446744073709551615u}, R"({"status":"applied","programs":18446744073709551615})",
       "Applied { programs: 18446744073709551615 }"},
      {Skipped{}, R"({"status":"skipped"})", "Skipped"},
      {Removed{}, R"({"status":"removed"})", "Removed"},
      {FirewallOff{}, R"({"status":"firewall_off"})", "FirewallOff"},
      {Error{"the app is still running"}, R"({"status":"error","message":"the app is still running"})",
       R"(Error { message: "the app is still running" })"},
      {Error{"a\nb\t\\"}, R"({"status":"error","message":"a\nb\t\\"})", R"(Error { message: "a\nb\t\\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.response), c.json);
    EXPECT_EQ(debug(c.response), c.debug);
    auto back = decode_response(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.response) << c.json;
  }
}

// Covers input that encode does not produce but the decoders must accept: the tag after other
// fields, unknown keys with nested values, null for an optional, surrounding whitespace, and
// requests written as arrays. Array elements carry no names, so ["remove","/t"] is read by
// position: tag, then tool_dir.
TEST(GuardDecoding, TagAnywhereUnknownKeysIgnoredNullPid) {
  struct Case {
    std::string json;
    // The value the text must decode to. A key counts as unknown relative to the chosen variant:
    // pid belongs to Apply, so the Remove row with "pid":3 still yields just the directory.
    GuardRequest want;
  } requests[] = {
      {R"({"tool_dir":"/t","sig":"s","x":[1,{"y":null}],"manifest":"m","op":"apply"})",
       Apply{"/t", "m", "s", {}}},
      {R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","pid":null})", Apply{"/t", "m", "s", {}}},
      {R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","pid":7})", Apply{"/t", "m", "s", 7}},
      {R"({"op":"apply","proxy_port":8082,"tool_dir":"/t","manifest":"m","sig":"s","pid":7})",
       Apply{"/t", "m", "s", 7, 8082}},
      {R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","proxy_port":null})",
       Apply{"/t", "m", "s", {}, {}}},
      {R"(  {"extra":1,"op":"ping"}  )"
       "\n",
       Ping{}},
      {R"({"tool_dir":"/t","op":"remove","pid":3})", Remove{"/t"}},
      {R"(["remove","/t"])", Remove{"/t"}},
      {R"( ["ping"] )", Ping{}},
  };
  for (const auto& c : requests) {
    auto r = decode_request(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.json;
  }
  struct RCase {
    std::string json;
    // In the Skipped row, programs holds a string although Applied needs a number there. It is
    // accepted because Skipped has no such field, so the value's type is not checked.
    GuardResponse want;
  } responses[] = {
      {R"({"roots":["/x"],"version":"linux-4","status":"pong"})", Pong{"linux-4", {"/x"}}},
      {R"({"programs":0,"extra":"x","status":"applied"})", Applied{0}},
      {R"({"message":"m","status":"error","code":5})", Error{"m"}},
      {R"({"status":"skipped","programs":"ignored"})", Skipped{}},
  };
  for (const auto& c : responses) {
    auto r = decode_response(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.json;
  }
}

// One refusal, shared by the tests for guard responses, guard requests and update messages: the
// input and the complete error text it must give.
struct Bad {
  std::string json;
  // Matched in full, including the position where there is one. Columns count from 1 and name the
  // last character read, so {"status":"applied"} lacks programs at column 20, its closing brace.
  std::string error;
};

// Field errors in responses carry a position, unlike those in requests, but an unknown status
// carries none. A duplicate is reported at the end of the second key, before its value: the second
// "status" in the removed row ends at column 28. Responses have no array form, so [] is refused at
// column 1, its opening bracket.
TEST(GuardDecoding, BadResponses) {
  Bad cases[] = {
      {R"({"status":"pong","version":"linux-4"})", "missing field `roots` at line 1 column 37"},
      {R"({"status":"pong","roots":[]})", "missing field `version` at line 1 column 28"},
      {R"({"status":"applied"})", "missing field `programs` at line 1 column 20"},
      {R"({"status":"error"})", "missing field `message` at line 1 column 18"},
      {R"({"status":"nope"})",
       "unknown variant `nope`, expected one of `pong`, `applied`, `skipped`, `removed`, `firewall_off`, "
       "`error`"},
      {R"({"status":"Pong","version":"linux-4","roots":[]})",
       "unknown variant `Pong`, expected one of `pong`, `applied`, `skipped`, `removed`, `firewall_off`, "
       "`error`"},
      {R"({"version":"linux-4","roots":[]})", "missing field `status` at line 1 column 32"},
      {R"({"status":"applied","programs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"status":"applied","programs":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
      {R"({"status":"applied","programs":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 34"},
      {R"({"status":"pong","version":3,"roots":[]})",
       "invalid type: integer `3`, expected a string at line 1 column 28"},
      {R"({"status":"pong","version":"v","roots":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 42"},
      {R"({"status":"error","message":"a","message":"b"})", "duplicate field `message` at line 1 column 41"},
      {R"({"status":"removed","status":"removed"})", "duplicate field `status` at line 1 column 28"},
      {R"({"status":"removed"} x)", "trailing characters at line 1 column 22"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line "
       "1 column 0"},
      {R"("removed")",
       "invalid type: string \"removed\", expected internally tagged enum GuardResponse at line 1 column 9"},
      {R"([])", "invalid type: sequence, expected internally tagged enum GuardResponse at line 1 column 1"},
      {R"({"status":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = decode_response(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// The order of checks shows in which error wins. A bad tag stops reading first, then broken or
// trailing text is reported, and only then the variant's fields. So {"op":"remove"} x complains
// about the x at column 17, not about the missing tool_dir. In the array form the lengths leave
// out the tag: ["remove"] has length 0. Apply is refused as an array whatever follows its tag.
TEST(GuardDecoding, BadRequests) {
  Bad cases[] = {
      // The variant's fields are checked once the whole text has been read: no position.
      {R"({"op":"apply","tool_dir":"/t","manifest":"m"})", "missing field `sig`"},
      {R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","pid":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"op":"remove"})", "missing field `tool_dir`"},
      {R"({"op":"remove","tool_dir":null})", "invalid type: null, expected a string"},
      {R"({"op":"remove","tool_dir":"/a","tool_dir":"/b"})", "duplicate field `tool_dir`"},
      {R"({"op":"apply","tool_dir":"/t","manifest":"m","sig":"s","pid":1,"pid":2})", "duplicate field `pid`"},
      // The text itself and its tag are read first and keep their position.
      {R"({"op":"shutdown"})",
       "unknown variant `shutdown`, expected one of `ping`, `apply`, `remove` at line 1 column 16"},
      {R"({"x":[1],"op":"reboot","y":{}})",
       "unknown variant `reboot`, expected one of `ping`, `apply`, `remove` at line 1 column 22"},
      // An unknown tag ends reading at once: nothing after it is looked at.
      {R"({"op":"nope","op":"ping"})",
       "unknown variant `nope`, expected one of `ping`, `apply`, `remove` at line 1 column 12"},
      {R"({"op":"nope"} x)",
       "unknown variant `nope`, expected one of `ping`, `apply`, `remove` at line 1 column 12"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op` at line 1 column 17"},
      {R"({"tool_dir":"/t"})", "missing field `op` at line 1 column 17"},
      {R"({"op":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum GuardRequest at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      // Trailing characters come before any field error.
      {R"({"op":"remove"} x)", "trailing characters at line 1 column 17"},
      {R"({"op":"remove","tool_dir":5)",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 27"},
      // The array form: the tag first, then the fields in order.
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["reboot","/t"])",
       "unknown variant `reboot`, expected one of `ping`, `apply`, `remove` at line 1 column 9"},
      {R"(["remove"])", "invalid length 0, expected struct variant GuardRequest::Remove with 1 element"},
      {R"(["remove","/a","/b"])",
       "invalid length 2, expected struct variant GuardRequest::Remove with 1 element"},
      {R"(["remove",5])", "invalid type: integer `5`, expected a string"},
      {R"(["remove",{"op":"ping"}])", "invalid type: map, expected a string"},
      {R"(["ping",1])", "invalid length 1, expected struct variant GuardRequest::Ping with 0 elements"},
      {R"(["apply","/t","m","s",1])", "invalid type: sequence, expected struct variant GuardRequest::Apply"},
      {R"(["apply"])", "invalid type: sequence, expected struct variant GuardRequest::Apply"},
      {R"(["remove","/t"] x)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // Comparing the full text also pins which of several possible errors is reported, so
    // reordering the checks in the decoder shows up here even if the input is still refused.
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// The same round trip for the update messages, which have their own encode and decode functions in
// package_update. Calls are qualified because netguard, opened above by a using directive, has
// functions of the same names. The package kind travels as the lower-case word deb or rpm.
TEST(UpdateMessages, EncodeDecode) {
  using package_update::InstallUpdate;
  using package_update::Started;
  using package_update::UpdateRequest;
  using package_update::UpdateResponse;
  struct Case {
    UpdateRequest request;
    std::string json;
  } requests[] = {
      {InstallUpdate{"/c/update/tanvo-launcher-update.deb", "c2ln", PackageKind::deb},
       R"({"op":"install_update","path":"/c/update/tanvo-launcher-update.deb","signature":"c2ln","kind":"deb"})"},
      {InstallUpdate{"/u.rpm", "", PackageKind::rpm},
       R"({"op":"install_update","path":"/u.rpm","signature":"","kind":"rpm"})"},
  };
  for (const auto& c : requests) {
    EXPECT_EQ(package_update::encode(c.request), c.json);
    auto back = package_update::decode_request(c.json);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.request);
  }
  // package_update::Error is spelled out in these rows because plain Error would mean the netguard
  // type, which is a different one.
  struct RCase {
    UpdateResponse response;
    std::string json;
  } responses[] = {
      {Started{"1.4.2"}, R"({"status":"started","version":"1.4.2"})"},
      {package_update::Error{"an update is already running"},
       R"({"status":"error","message":"an update is already running"})"},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(package_update::encode(c.response), c.json);
    auto back = package_update::decode_response(c.json);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.response);
  }
  // Decoded only, since encode writes the tag first and would not reproduce this text. The fields
  // come in reverse order with an unknown key between them, and the tag is last.
  auto anywhere = package_update::decode_request(
      R"({"kind":"rpm","x":1,"signature":"s","path":"/p","op":"install_update"})");
  ASSERT_TRUE(anywhere.ok()) << anywhere.error();
  // The parentheses of UpdateRequest(...) also protect the commas inside the braces; without them
  // the preprocessor would split the initializer into extra macro arguments.
  EXPECT_EQ(*anywhere, UpdateRequest(InstallUpdate{"/p", "s", PackageKind::rpm}));
  // The array form: the tag, then path, signature and kind.
  auto array = package_update::decode_request(R"(["install_update","/p","s","deb"])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, UpdateRequest(InstallUpdate{"/p", "s", PackageKind::deb}));
}

// Kind names are matched with case, so DEB is refused. The list of choices is worded by its
// length: one name stands alone, two are joined by "or", and the guard's longer lists begin with
// "one of".
TEST(UpdateMessages, Refusals) {
  Bad requests[] = {
      // Field errors carry no position, as in guard requests.
      {R"({"op":"install_update","path":"/p","signature":"s","kind":"DEB"})",
       "unknown variant `DEB`, expected `deb` or `rpm`"},
      {R"({"op":"install_update","path":"/p","signature":"s","kind":"appimage"})",
       "unknown variant `appimage`, expected `deb` or `rpm`"},
      {R"({"op":"install_update","path":"/p","signature":"s","kind":1})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"op":"install_update","path":"/p","signature":"s"})", "missing field `kind`"},
      {R"({"op":"install_update","path":"/p","kind":"deb"})", "missing field `signature`"},
      {R"({"op":"install_update","path":5,"signature":"s","kind":"deb"})",
       "invalid type: integer `5`, expected a string"},
      {R"(["install_update","/p"])",
       "invalid length 1, expected struct variant UpdateRequest::InstallUpdate with 3 elements"},
      {R"(["install_update","/p","s","deb",1])",
       "invalid length 4, expected struct variant UpdateRequest::InstallUpdate with 3 elements"},
      {R"(["install_update","/p","s","zip"])", "unknown variant `zip`, expected `deb` or `rpm`"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // The service tries an update request first: a guard request is refused here.
      {R"({"op":"ping"})", "unknown variant `ping`, expected `install_update` at line 1 column 12"},
      {R"(["remove","/t"])", "unknown variant `remove`, expected `install_update` at line 1 column 9"},
  };
  for (const auto& c : requests) {
    auto r = package_update::decode_request(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // As with guard responses, a missing field has a position and an unknown status has none. A
  // guard's pong is refused by its tag, so the two kinds of answer are not confused.
  Bad responses[] = {
      {R"({"status":"started"})", "missing field `version` at line 1 column 20"},
      {R"({"status":"pong","version":"linux-4","roots":[]})",
       "unknown variant `pong`, expected `started` or `error`"},
      {R"(null)", "invalid type: null, expected internally tagged enum UpdateResponse at line 1 column 4"},
  };
  for (const auto& c : responses) {
    auto r = package_update::decode_response(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(ProtectionDebug, Table) {
  struct Case {
    Protection p;
    std::string debug;
  } cases[] = {
      {protection::Active{1}, "Active { programs: 1 }"},
      {protection::NotNeeded{}, "NotNeeded"},
      {protection::Unavailable{"declined"}, R"(Unavailable("declined"))"},
      {protection::Failed{"unexpected answer Removed"}, R"(Failed("unexpected answer Removed"))"},
      {protection::Failed{"say \"hi\"\n\x1b"}, R"(Failed("say \"hi\"\n\u{1b}"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.p), c.debug);
}

// The identifier is 16 hexadecimal digits, which is 64 bits. The expected values are fixed, so a
// change in how the path is turned into an id fails here.
TEST(ConfineHelpersTest, AppIdIsTheStartOfTheSha256OfThePathText) {
  EXPECT_EQ(netguard::app_id("/data/tools/abc/1.0/install"), "22f48f538393de83");
  // The path contains the byte 0xff, which is not valid UTF-8, and must still give an id. The
  // literal is split in two because a hex escape takes as many hex digits as follow it: joined up,
  // the c would become part of the escape.
  EXPECT_EQ(netguard::app_id("/data/tools/a\xff"
                             "c/1.0/install"),
            "c6b29ffd0cde9fda");
}

}  // namespace

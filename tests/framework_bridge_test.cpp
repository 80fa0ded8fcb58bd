// The bridge's message forms: what the page may send and what it gets back.
#include <gtest/gtest.h>

#include "framework/bridge.hpp"

namespace {

using framework::Json;

// The expected message also fixes which check speaks first: a text that is not a JSON object is
// malformed, then the name is checked, then the arguments.
TEST(ParseCall, AcceptsObjectsAndBytesAndRefusesTheRest) {
  const struct {
    const char* what;
    std::string text;
    bool ok;
    // Holds the command name where ok is true and the complete error text where it is false.
    std::string error_or_cmd;
  } cases[] = {
      {"plain", R"({"cmd":"launch_tool","args":{"toolId":"x"},"bytes":false})", true, "launch_tool"},
      {"no args", R"({"cmd":"list_running"})", true, "list_running"},
      {"null args", R"({"cmd":"list_running","args":null})", true, "list_running"},
      {"bytes", R"({"cmd":"x","args":[1,2,3],"bytes":true})", true, "x"},
      {"not JSON", "{cmd:", false, "ipc: malformed call"},
      {"not an object", "[1,2]", false, "ipc: malformed call"},
      {"no name", R"({"args":{}})", false, "ipc: call without a command name"},
      {"name not a text", R"({"cmd":5})", false, "ipc: call without a command name"},
      {"args a text", R"({"cmd":"x","args":"a"})", false, "ipc: arguments must be an object"},
      {"args an array without bytes", R"({"cmd":"x","args":[1]})", false, "ipc: arguments must be an object"},
      {"bytes not a list", R"({"cmd":"x","args":{},"bytes":true})", false,
       "ipc: bytes payload must be a list of numbers"},
      {"trailing garbage", R"({"cmd":"x"} x)", false, "ipc: malformed call"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = framework::bridge::parse_call(c.text, "main");
    // Has to be fatal: the lines below read either the value or the error, and the wrong one must
    // not be touched.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->command, c.error_or_cmd);
      EXPECT_EQ(r->window, "main");
      // Calls with absent or null args come through here too, so they must not end up with a null
      // in args.
      EXPECT_TRUE(r->args.is_object() || r->raw_payload);
    } else {
      EXPECT_EQ(r.error(), c.error_or_cmd);
    }
  }
}

TEST(ParseCall, RefusesOversizedCalls) {
  // The letters alone fill kMaxMessageBytes and the JSON around them takes the text past it. The
  // text is well formed, so only its size can get it refused.
  std::string big =
      R"({"cmd":"x","args":{"a":")" + std::string(framework::bridge::kMaxMessageBytes, 'a') + "\"}}";
  auto r = framework::bridge::parse_call(big, "main");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("larger than"), std::string::npos);
}

TEST(EncodeReply, KeepsKeyOrderAndReplacesBadUtf8) {
  Json v = Json::object();
  // "z" goes in before "a" so that a sorted object would show up as a changed order in the reply.
  v["z"] = 1;
  v["a"] = 2;
  EXPECT_EQ(framework::bridge::encode_reply(true, v), R"({"ok":true,"value":{"z":1,"a":2}})");
  EXPECT_EQ(framework::bridge::encode_reply(false, "Command x not found"),
            R"({"ok":false,"error":"Command x not found"})");
  // The byte 0xff never occurs in UTF-8. The reply must carry U+FFFD (ef bf bd) in its place, so
  // one bad byte does not cost the page its answer.
  auto bad = framework::bridge::encode_reply(true, std::string("a\xff"));
  EXPECT_EQ(bad, "{\"ok\":true,\"value\":\"a\xef\xbf\xbd\"}");
}

TEST(BridgeScript, DefinesTheBridgeOnce) {
  const auto& s = framework::bridge::script();
  EXPECT_NE(s.find("__TANVO_IPC__"), std::string::npos);
  EXPECT_NE(s.find("messageHandlers.tanvo"), std::string::npos);
  // The early return lets the script run again in the same page without replacing the bridge
  // already there.
  EXPECT_NE(s.find("if (window.__TANVO_IPC__) return;"), std::string::npos);
}

}  // namespace

// The IPC bridge between the page and the router: the script injected into
// our own top frame at document start, and the two message forms.
//
// Page side (window.__TANVO_IPC__):
//   invoke(cmd, args) -> Promise: resolves with the JSON result, rejects with
//                        the error value (a string for every launcher error)
//   listen(event, handler) -> Promise<unlisten>; handler gets the payload
//   emit(event, payload) -> Promise
//
// Transport: a script message handler with reply named kHandlerName. A call
// is one JSON text {"cmd", "args", "bytes"}; the reply one JSON text
// {"ok": true, "value"} or {"ok": false, "error"}. Events travel as a call of
// the bridge's dispatch function with the name and the payload as JSON text,
// so no script is ever built from data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/ipc.hpp"
#include "platform/result.hpp"

namespace framework::bridge {

inline constexpr std::string_view kHandlerName = "tanvo";
// Largest call text accepted from the page.
inline constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;

// The script that defines window.__TANVO_IPC__.
const std::string& script();

// Reads one call text of the page. Fails with "ipc: ..." on malformed input.
Result<Call> parse_call(std::string_view text, std::string window_label);

// The reply text for an answer.
std::string encode_reply(bool ok, const Json& value);

// The function body run in the page to deliver one event; it receives the
// arguments `name` (text) and `payload` (JSON text).
inline constexpr std::string_view kDispatchBody =
    "const f = window.__TANVO_IPC__ && window.__TANVO_IPC__.__deliver; if (f) f(name, payload);";

// JSON text of an event payload (invalid UTF-8 replaced).
std::string encode_payload(const Json& payload);

}  // namespace framework::bridge

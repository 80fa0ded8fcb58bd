#include "framework/bridge.hpp"

namespace framework::bridge {

const std::string& script() {
  // Kept in one place so its behaviour is reviewed with the native side.
  static const std::string s = R"JS((() => {
  'use strict';
  if (window.__TANVO_IPC__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tanvo;
  if (!channel) return;
  const handlers = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    let payload = args === undefined || args === null ? {} : args;
    let bytes = false;
    if (payload instanceof ArrayBuffer) {
      payload = Array.from(new Uint8Array(payload));
      bytes = true;
    } else if (ArrayBuffer.isView(payload)) {
      payload = Array.from(new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength));
      bytes = true;
    }
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: payload, bytes });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(text).then(
      (reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.value;
        throw r.error;
      },
      (e) => {
        throw String(e && e.message ? e.message : e);
      });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: handler must be a function');
    const id = nextId++;
    handlers.set(id, { event: String(event), handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      () => () => {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
      },
      (e) => {
        handlers.delete(id);
        throw e;
      });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function deliver(name, payloadText) {
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const h of handlers.values()) {
      if (h.event !== name) continue;
      try { h.handler(payload); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, '__TANVO_IPC__', {
    value: Object.freeze({ invoke, listen, emit, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  return s;
}

Result<Call> parse_call(std::string_view text, std::string window_label) {
  if (text.size() > kMaxMessageBytes)
    return err("ipc: call of {} bytes is larger than {}", text.size(), kMaxMessageBytes);
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("ipc: malformed call");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return err("ipc: call without a command name");
  Call c;
  c.command = cmd->get<std::string>();
  c.window = std::move(window_label);
  auto bytes = j.find("bytes");
  c.raw_payload = bytes != j.end() && bytes->is_boolean() && bytes->get<bool>();
  auto args = j.find("args");
  if (args == j.end() || args->is_null()) {
    c.args = Json::object();
  } else if (c.raw_payload) {
    if (!args->is_array()) return err("ipc: bytes payload must be a list of numbers");
    c.args = std::move(*args);
  } else if (args->is_object()) {
    c.args = std::move(*args);
  } else {
    return err("ipc: arguments must be an object");
  }
  return c;
}

std::string encode_reply(bool ok, const Json& value) {
  Json r = Json::object();
  r["ok"] = ok;
  r[ok ? "value" : "error"] = value;
  return r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_payload(const Json& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace framework::bridge

// The page's side of the bridge, injected at document start into the main
// frame of the application's own origin only.
//
// invoke() posts the per-launch key, a blank and one JSON text {id, cmd,
// args} to the script-message handler "tessmaril" (bridge_message.hpp); the
// handler exists in every frame, the key only here, where page scripts cannot
// reach it: the port's postMessage and JSON.stringify are taken before any
// page script runs. The call's answer comes back through __deliver, like
// channel messages and events and in the order the native side posted them
// (a call's channel messages before its answer): "o<json>" resolves,
// "e<json>" rejects with that value unchanged, "b<base64>" resolves raw
// bytes as an ArrayBuffer. A message the native side refuses is answered at
// once, as the reply to the message itself, in the same form.
#include "platform/shell/shell_internal.hpp"

#include "engine/json_write.hpp"

namespace tessmaril_lib::shell {

namespace {
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__TESSMARIL__ || window.top !== window) return;
  const FILES = __FILES__;
  const KEY = __KEY__;
  const port = window.webkit.messageHandlers.tessmaril;
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const channels = new Map();
  const listeners = new Map();
  const calls = new Map();
  let nextChannel = 1;
  let nextListener = 1;
  let nextCall = 1;

  function bytesOf(base64) {
    const text = atob(base64);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out.buffer;
  }

  function settle(answer) {
    if (typeof answer !== 'string' || answer.length === 0) throw 'bridge: malformed answer';
    if (answer[0] === 'b') return bytesOf(answer.slice(1));
    const value = JSON.parse(answer.slice(1));
    if (answer[0] === 'o') return value;
    throw value;
  }

  function invoke(cmd, args) {
    const id = nextCall++;
    let message;
    try {
      message = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (typeof message !== 'string') return Promise.reject('invalid call: arguments are not JSON');
    return new Promise((resolve, reject) => {
      const answer = (text) => {
        let value;
        try {
          value = settle(text);
        } catch (e) {
          reject(e);
          return;
        }
        resolve(value);
      };
      calls.set(id, answer);
      post(KEY + ' ' + message).then(
        (refused) => {
          if (refused === undefined) return;
          calls.delete(id);
          answer(refused);
        },
        (e) => {
          calls.delete(id);
          reject(String(e && e.message ? e.message : e));
        },
      );
    });
  }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __channel: this.id };
    }
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: handler is not a function');
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  }

  function convertFileSrc(path) {
    return FILES + encodeURIComponent(String(path));
  }

  function deliver(kind, name, id, payload) {
    if (kind === 'answer') {
      const answer = calls.get(id);
      if (answer) {
        calls.delete(id);
        answer(payload);
      }
      return;
    }
    const value = JSON.parse(payload);
    const call = (fn) => {
      try {
        fn(value);
      } catch (e) {
        console.error(e);
      }
    };
    if (kind === 'channel') {
      const ch = channels.get(id);
      if (ch && typeof ch.onmessage === 'function') call(ch.onmessage.bind(ch));
    } else if (kind === 'event') {
      const set = listeners.get(name);
      if (set) for (const fn of Array.from(set.values())) call(fn);
    }
  }

  Object.defineProperty(window, '__TESSMARIL__', {
    value: Object.freeze({ invoke, Channel, listen, convertFileSrc, __deliver: deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";
}  // namespace

std::string bridge_script(std::string_view files_base, std::string_view key) {
  std::string s(kScript);
  for (auto [placeholder, value] : {std::pair{std::string_view("__FILES__"), files_base}, {"__KEY__", key}})
    s.replace(s.find(placeholder), placeholder.size(), json_quote(value));
  return s;
}

}  // namespace tessmaril_lib::shell

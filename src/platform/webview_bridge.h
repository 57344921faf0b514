// The script the web view injects into the page's top frame before any page
// script runs: the page's whole view of the back end, `window.__kovra`, with
// invoke(command, args) and listen(event, handler). Calls travel through the
// WebKit script message handler "kovra" with replies; events arrive through
// the non-enumerable __deliver(event, payload) that the shell calls.
//
// Only the top frame gets this script, and every message it sends carries a
// token that the shell made for this run and wrote into the script: a message
// that a frame sends through its own handler object (an iframe, even a
// same-origin about:blank one) has no token and is refused. The handler's
// postMessage is taken before any page script runs, so a page script that
// replaces it never sees the token.
#pragma once

#include <string>
#include <string_view>

namespace kovra_platform {

inline constexpr std::string_view kBridgeHandlerName = "kovra";

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__kovra) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kovra;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = "@KOVRA_BRIDGE_TOKEN@";
  const listeners = new Map();
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  const api = {
    invoke(cmd, args) {
      const message = JSON.stringify({
        cmd: String(cmd), args: args === undefined ? {} : args, token });
      return post(message).then((wire) => {
        const reply = JSON.parse(wire);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
    listen(event, fn) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      const entry = (payload) => fn(payload);
      set.add(entry);
      return Promise.resolve(() => { set.delete(entry); });
    },
  };
  Object.defineProperty(api, "__deliver", { value: deliver });
  Object.freeze(api);
  Object.defineProperty(window, "__kovra", { value: api, writable: false, configurable: false });
})();)JS";

inline constexpr std::string_view kBridgeTokenPlaceholder = "@KOVRA_BRIDGE_TOKEN@";

// The bridge script with `token` (letters, digits and "-" only) written in.
inline std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  script.replace(script.find(kBridgeTokenPlaceholder), kBridgeTokenPlaceholder.size(), token);
  return script;
}

}  // namespace kovra_platform

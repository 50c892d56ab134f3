#include "shell/page_script.h"

namespace shell::page_script {
namespace {

// Runs in the page's own world. It only keeps promises and handlers; every call crosses to the
// bridge as a DOM event carrying JSON text. The bridge may start before or after this script,
// so each side announces itself and requests wait until the bridge is known to be there.
constexpr const char* kPageInterface = R"js((() => {
  "use strict";
  const addListener = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Event = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const send = (type, detail) => dispatch.call(window, new Event(type, { detail }));
  const on = (type, listener, capture) => addListener.call(window, type, listener, capture);

  const pending = new Map();
  const handlers = new Map();
  const waiting = [];
  let bridgeReady = false;
  let nextId = 1;

  on("shell-bridge:ready", () => {
    if (bridgeReady) return;
    bridgeReady = true;
    for (const request of waiting.splice(0)) send("shell-bridge:request", request);
  });
  on("shell-bridge:response", (e) => {
    const [id, reply] = parse(e.detail);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  });
  on("shell-bridge:event", (e) => {
    const [event, payload] = parse(e.detail);
    for (const handler of [...(handlers.get(event) || [])]) {
      try {
        handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  });

  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    const request = stringify({ id, cmd: String(command), args });
    pending.set(id, { resolve, reject });
    if (bridgeReady) send("shell-bridge:request", request);
    else waiting.push(request);
  });

  const listen = async (event, handler) => {
    if (typeof handler !== "function") throw "listen needs a handler function";
    event = String(event);
    // Each registration gets its own entry, so one function may listen twice.
    const entry = (payload) => handler(payload);
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event).add(entry);
    try {
      await invoke("shell:event|listen", { event });
    } catch (error) {
      handlers.get(event).delete(entry);
      throw error;
    }
    let listening = true;
    return async () => {
      if (!listening) return;
      listening = false;
      handlers.get(event).delete(entry);
      await invoke("shell:event|unlisten", { event });
    };
  };

  const emit = async (event, payload = null) => {
    await invoke("shell:event|emit", { event: String(event), payload });
  };

  on("mousedown", (e) => {
    const element = e.target;
    if (e.button !== 0 || !element || typeof element.hasAttribute !== "function" ||
        !element.hasAttribute("data-shell-drag-region")) {
      return;
    }
    e.preventDefault();
    const command = e.detail >= 2 ? "shell:window|toggle_maximize" : "shell:window|start_dragging";
    invoke(command).catch(() => {});
  }, true);

  Object.defineProperty(window, "shell", {
    value: Object.freeze({ invoke, listen, emit }),
    enumerable: true,
  });
  send("shell-bridge:hello");
})();)js";

// Runs in the bridge world of the top frame only.
constexpr const char* kBridge = R"js((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.shell;
  const send = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  const answer = (id, reply) => send("shell-bridge:response", JSON.stringify([id, reply]));

  window.addEventListener("shell-bridge:request", (e) => {
    if (typeof e.detail !== "string") return;
    let id;
    try {
      id = JSON.parse(e.detail).id;
    } catch {
      return;
    }
    handler.postMessage(e.detail).then(
      (reply) => answer(id, JSON.parse(reply)),
      (error) => answer(id, { ok: false, error: String(error) }));
  });
  window.addEventListener("shell-bridge:hello", () => send("shell-bridge:ready"));
  globalThis.__shellDeliver = (detail) => send("shell-bridge:event", detail);
  send("shell-bridge:ready");
})();)js";

void add_script(WebKitUserContentManager* manager, const char* source, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

void install(WebKitUserContentManager* manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         kBridgeWorld);
  add_script(manager, kBridge, kBridgeWorld);
  add_script(manager, kPageInterface, nullptr);
}

std::string delivery_script(std::string_view event, const Json& payload) {
  using json = Json;
  const std::string detail =
      json::array({event, payload}).dump(-1, ' ', false, json::error_handler_t::replace);
  // The detail travels as one string literal; escaping to ASCII keeps it a valid script.
  return "__shellDeliver(" + json(detail).dump(-1, ' ', true, json::error_handler_t::replace) +
         ");";
}

}  // namespace shell::page_script

#pragma once
#include <string>
#include <string_view>

namespace tessaline::framework::gtk {

// Injected at document start into the main frame of every window: the page's only way to the host.
// Every call carries the run's key (spliced in for @KEY@), so a call from any other frame is refused.
inline constexpr std::string_view kBridgeScript = R"JS(
(() => {
  if (window.__TESSALINE_INTERNALS__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  const listeners = new Map();
  const key = '@KEY@';

  function invoke(cmd, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message = { cmd: String(cmd), bytes: true, key };
    } else {
      message = { cmd: String(cmd), args: args === undefined ? {} : args, key };
    }
    if (!handler) return Promise.reject('the host bridge is not available');
    return handler.postMessage(JSON.stringify(message)).then((reply) => {
      if (typeof reply === 'string' && reply[0] === '1') return JSON.parse(reply.slice(1));
      throw typeof reply === 'string' ? reply.slice(1) : String(reply);
    });
  }

  async function listen(event, callback) {
    const id = await invoke('plugin:event|listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function dispatch(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, callback] of [...forEvent]) {
      try { callback({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }

  function emit(event, payloadText) {
    if (listeners.has(event)) dispatch(event, JSON.parse(payloadText));
  }

  // A batch of [event, payload] pairs, parsed once, each event dispatched in order.
  function emitAll(eventsText) {
    for (const [event, payload] of JSON.parse(eventsText)) dispatch(event, payload);
  }

  Object.defineProperty(window, '__TESSALINE_INTERNALS__', {
    value: Object.freeze({ invoke, listen, __emit: emit, __emitAll: emitAll }),
    writable: false,
    configurable: false,
  });

  // Elements marked data-drag-region move the window; a double press toggles maximized.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging', {})
      .catch(() => {});
  });
})();
)JS";

// The bridge script of one run; the key is hexadecimal, so it needs no quoting.
inline std::string bridge_script(const std::string& key) {
    std::string source(kBridgeScript);
    source.replace(source.find("@KEY@"), 5, key);
    return source;
}

}  // namespace tessaline::framework::gtk

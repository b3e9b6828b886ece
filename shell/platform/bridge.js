// Page side of the shell bridge: defines window.__LUMENARY__ before any page
// script runs. Every call is one JSON message {method, params} posted to the
// native "lumenary" handler, answered with {ok, value} or {ok:false, error}.
// Failures reject with the failure string itself, not an Error.
(() => {
  "use strict";
  if (window.__LUMENARY__) return;
  const channel = window.webkit?.messageHandlers?.lumenary;
  if (!channel) return;

  const call = (method, params) =>
    channel.postMessage(JSON.stringify({ method, params: params ?? {} })).then((reply) => {
      const answer = JSON.parse(reply);
      if (!answer.ok) throw answer.error;
      return answer.value;
    });

  const listeners = new Map();
  const emit = (event) => {
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler({ event, payload: null });
      } catch (error) {
        console.error(error);
      }
    }
  };
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      listeners.get(name)?.delete(entry);
    });
  };
  Object.defineProperty(window, "__LUMENARY_EMIT__", { value: emit });

  const bridge = {
    invoke: (name, args) => call("invoke", { name: String(name), args: args ?? {} }),
    listen,
    http: {
      fetch: (input, init) =>
        window.__LUMENARY_HTTP__
          ? window.__LUMENARY_HTTP__(input, init)
          : Promise.reject(new TypeError("The HTTP client service is unavailable")),
    },
    opener: {
      openUrl: (url) => call("opener.openUrl", { url: String(url) }),
      revealItem: (path) => call("opener.revealItem", { path: String(path) }),
    },
    app: {
      getVersion: () => call("app.getVersion"),
      getName: () => call("app.getName"),
    },
    updater: {
      check: () => call("updater.check").then(() => null),
    },
    process: {
      relaunch: () => call("process.relaunch"),
      exit: (code) => call("process.exit", { code: String(code ?? 0) }),
    },
    window: {
      onCloseRequested: (handler) => listen("window:close-requested", handler),
      startDragging: () => call("window.startDragging"),
      toggleMaximize: () => call("window.toggleMaximize"),
    },
  };
  Object.defineProperty(window, "__LUMENARY__", { value: Object.freeze(bridge), enumerable: false });
})();

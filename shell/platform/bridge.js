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

  // HTTP client: "http.open" hands method, URL and headers to the shell, which
  // refuses URLs outside its scope before anything is sent; the body travels as
  // an ArrayBuffer in a fetch of lumenary-http://localhost/{id}, whose response
  // streams the upstream answer. Aborting the signal cancels the native transfer.
  let httpSequence = 0;
  const abortError = (signal) =>
    signal?.reason ?? new DOMException("The operation was aborted.", "AbortError");
  const nullBodyStatus = new Set([101, 103, 204, 205, 304]);
  const ownHeaders = ["access-control-allow-origin", "access-control-expose-headers"];
  const httpFetch = async (input, init) => {
    const request = new Request(input, init);
    const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined);
    if (signal?.aborted) throw abortError(signal);
    // A string is checked as written; the shell parses it strictly.
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : request.url;
    const id = `${Date.now().toString(36)}-${++httpSequence}`;
    const headers = [];
    request.headers.forEach((value, name) => headers.push([name, value]));
    const body =
      request.method === "GET" || request.method === "HEAD" ? null : await request.arrayBuffer();
    try {
      await call("http.open", { id, method: request.method, url, headers });
    } catch (error) {
      throw new TypeError(String(error));
    }
    const abort = () => call("http.abort", { id }).catch(() => {});
    signal?.addEventListener("abort", abort, { once: true });
    let answer;
    try {
      const hasBody = body !== null && body.byteLength > 0;
      answer = await fetch(`lumenary-http://localhost/${id}`, {
        method: hasBody ? "POST" : "GET",
        body: hasBody ? body : undefined,
        signal,
        credentials: "omit",
        cache: "no-store",
      });
    } catch (error) {
      signal?.removeEventListener("abort", abort);
      abort();
      if (signal?.aborted) throw abortError(signal);
      throw new TypeError(`Load failed: ${url}`, { cause: error });
    }
    const responseHeaders = new Headers(answer.headers);
    for (const name of ownHeaders) responseHeaders.delete(name);
    const empty = nullBodyStatus.has(answer.status) || request.method === "HEAD";
    if (empty) answer.body?.cancel().catch(() => {});
    const response = new Response(empty ? null : answer.body, {
      status: answer.status,
      statusText: answer.statusText,
      headers: responseHeaders,
    });
    Object.defineProperty(response, "url", { value: request.url });
    return response;
  };

  const bridge = {
    invoke: (name, args) => call("invoke", { name: String(name), args: args ?? {} }),
    listen,
    http: {
      fetch: (input, init) =>
        window.__LUMENARY_HTTP__ ? window.__LUMENARY_HTTP__(input, init) : httpFetch(input, init),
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

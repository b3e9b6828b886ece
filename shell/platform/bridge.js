// Page side of the shell bridge: defines window.__LUMENARY__ before any page
// script runs. Every call is one JSON message {method, params} posted to the
// native "lumenary" handler, answered with {ok, value} or {ok:false, error}.
// Failures reject with the failure string itself, not an Error. Every member
// returns a Promise and never throws synchronously (arguments that cannot be
// sent, such as a cycle or a BigInt, reject). When the window closes, the
// page's close handlers run, the requests they start are given time to finish,
// and then the shell is told the page has settled.
(() => {
  "use strict";
  if (window.__LUMENARY__) return;
  const channel = window.webkit?.messageHandlers?.lumenary;
  if (!channel) return;

  const call = (method, params) => {
    let message;
    try {
      message = JSON.stringify({ method, params: params ?? {} });
    } catch (error) {
      return Promise.reject(`Bridge arguments could not be sent: ${error?.message ?? error}`);
    }
    return channel.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (!answer.ok) throw answer.error;
      return answer.value;
    });
  };
  // A member that throws synchronously rejects instead.
  const promised =
    (member) =>
    (...args) => {
      try {
        return Promise.resolve(member(...args));
      } catch (error) {
        return Promise.reject(typeof error === "string" ? error : String(error?.message ?? error));
      }
    };

  // Requests in flight (until their response head arrives or they fail), so
  // a closing window can wait for the clean-up requests it started. Only
  // requests started once the close was requested count: a long-lived stream
  // opened earlier must not hold the close until its grace period ends.
  const inFlight = new Set();
  let closeRequested = false;
  const track = (promise) => {
    if (!closeRequested) return promise;
    inFlight.add(promise);
    const done = () => inFlight.delete(promise);
    promise.then(done, done);
    return promise;
  };
  // A task turn that is not throttled in a hidden page (unlike timers).
  const nextTask = () =>
    new Promise((resolve) => {
      const pipe = new MessageChannel();
      pipe.port1.onmessage = () => {
        pipe.port1.close();
        resolve();
      };
      pipe.port2.postMessage(null);
    });
  let closeSettling = false;
  const settleClose = async () => {
    if (closeSettling) return;
    closeSettling = true;
    // Quiet for a few task turns in a row: handlers may take some awaits
    // before their request starts.
    for (let quiet = 0; quiet < 5; ) {
      await nextTask();
      if (inFlight.size > 0) {
        quiet = 0;
        await Promise.allSettled([...inFlight]);
      } else {
        quiet++;
      }
    }
    call("window.closeSettled").catch(() => {});
  };

  const listeners = new Map();
  const emit = (event, payload = null) => {
    if (event === "window:close-requested") closeRequested = true;
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
    if (event === "window:close-requested") settleClose();
  };
  const listen = (event, handler) => {
    if (typeof handler !== "function") throw "The event handler must be a function";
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
      // The browser's own shape for a request that could not be made.
      throw new TypeError("Failed to fetch", { cause: String(error) });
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
      throw new TypeError("Failed to fetch", { cause: error });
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

  // An update the shell offered: downloadAndInstall names the offer's version
  // (the shell keeps the package address and signature) and hears the
  // download's events on a channel of its own.
  let updateSequence = 0;
  const updateOffer = (offer) => ({
    version: offer.version,
    currentVersion: offer.currentVersion,
    date: offer.date,
    body: offer.body,
    downloadAndInstall: promised(async (onEvent) => {
      const id = `${Date.now().toString(36)}-${++updateSequence}`;
      const unlisten = await listen(`updater:download:${id}`, (message) => {
        if (typeof onEvent === "function") onEvent(message.payload);
      });
      try {
        await call("updater.downloadAndInstall", { version: offer.version, id });
      } finally {
        unlisten();
      }
    }),
  });

  const bridge = {
    invoke: promised((name, args) => call("invoke", { name: String(name), args: args ?? {} })),
    listen: promised(listen),
    http: {
      // httpFetch is async: its failures are rejections already.
      fetch: (input, init) =>
        track(
          window.__LUMENARY_HTTP__
            ? promised(window.__LUMENARY_HTTP__)(input, init)
            : httpFetch(input, init),
        ),
    },
    opener: {
      openUrl: promised((url) => call("opener.openUrl", { url: String(url) })),
      revealItem: promised((path) => call("opener.revealItem", { path: String(path) })),
    },
    app: {
      getVersion: promised(() => call("app.getVersion")),
      getName: promised(() => call("app.getName")),
    },
    updater: {
      check: promised(() =>
        call("updater.check").then((offer) => (offer ? Object.freeze(updateOffer(offer)) : null)),
      ),
    },
    process: {
      relaunch: promised(() => call("process.relaunch")),
      exit: promised((code) => call("process.exit", { code: String(code ?? 0) })),
    },
    window: {
      onCloseRequested: promised((handler) => listen("window:close-requested", handler)),
      startDragging: promised(() => call("window.startDragging")),
      toggleMaximize: promised(() => call("window.toggleMaximize")),
    },
  };
  Object.defineProperty(window, "__LUMENARY__", { value: Object.freeze(bridge), enumerable: false });
})();

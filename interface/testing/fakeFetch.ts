// A scripted stand-in for `fetch` (and for the shell's `http.fetch`).
//
// Responses come from routes (matched by method and URL, first match wins,
// optionally limited to a number of uses) and otherwise from a queue consumed
// in order; a request that matches neither fails the test with a clear error.
// Every request is recorded with its URL, method, headers, body text and
// signal. Aborting a request's signal rejects a pending response with the
// signal's reason and errors a streamed body, as a real fetch does.
//
//   const net = new FakeFetch();
//   net.route("GET", "/me", { json: { user: { id: "u1" } } });
//   net.enqueue({ status: 401 }, { json: { ok: true } });
//   const body = controlledBody();             // push chunks by hand
//   net.route("GET", /\/runs\/.*\/events/, { body: body.stream });
//   net.route("POST", "/auth/refresh", () => gate.promise.then(() => ({ json: {...} })));
//   net.install();                             // replaces globalThis.fetch until restore()
//
// Responder values: a `FakeResponseSpec`, a real `Response`, an `Error` to
// reject with, or a function of the recorded request returning any of those
// (or a promise of one).

export interface RecordedRequest {
  url: string;
  method: string;
  headers: Headers;
  /** Body as text when it was a string (or absent). */
  body: string | undefined;
  signal: AbortSignal | undefined;
  /** Whether the request asked to outlive the page. */
  keepalive: boolean;
}

export interface FakeResponseSpec {
  status?: number;
  headers?: Record<string, string>;
  /** Serialised as the body with a JSON content type. */
  json?: unknown;
  /** Body text. */
  text?: string;
  /** Body delivered as these chunks, one read each. */
  chunks?: (string | Uint8Array)[];
  /** A ready-made body stream (see `controlledBody`). */
  body?: ReadableStream<Uint8Array>;
}

export type ResponderValue = FakeResponseSpec | Response | Error;
export type Responder =
  ResponderValue | ((request: RecordedRequest) => ResponderValue | Promise<ResponderValue>);

type UrlMatcher = string | RegExp | ((url: string) => boolean);

interface Route {
  method: string | undefined;
  matcher: UrlMatcher;
  responder: Responder;
  remaining: number;
}

const encoder = new TextEncoder();

function toBytes(chunk: string | Uint8Array): Uint8Array {
  return typeof chunk === "string" ? encoder.encode(chunk) : chunk;
}

/** A body stream whose chunks the test pushes by hand. */
export function controlledBody(): {
  stream: ReadableStream<Uint8Array>;
  push(chunk: string | Uint8Array): void;
  close(): void;
  fail(reason: unknown): void;
} {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
  });
  return {
    stream,
    push: (chunk) => controller.enqueue(toBytes(chunk)),
    close: () => controller.close(),
    fail: (reason) => controller.error(reason),
  };
}

/** A body stream that yields the given chunks one per read, then ends. */
export function chunkedBody(chunks: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  let index = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      const chunk = chunks[index++];
      if (chunk === undefined) controller.close();
      else controller.enqueue(toBytes(chunk));
    },
  });
}

/** A promise the test resolves by hand, for holding a response back. */
export function deferred<T = void>(): {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
} {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("This operation was aborted", "AbortError");
}

function withAbort(body: ReadableStream<Uint8Array>, signal: AbortSignal | undefined) {
  if (!signal) return body;
  const reader = body.getReader();
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (signal.aborted) controller.error(abortReason(signal));
      else signal.addEventListener("abort", () => controller.error(abortReason(signal)));
    },
    async pull(controller) {
      try {
        const { done, value } = await reader.read();
        if (signal.aborted) return;
        if (done) controller.close();
        else controller.enqueue(value);
      } catch (failure) {
        if (!signal.aborted) controller.error(failure);
      }
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  });
}

export function responseFrom(spec: FakeResponseSpec, signal?: AbortSignal): Response {
  const headers = new Headers(spec.headers);
  let body: ReadableStream<Uint8Array> | null = null;
  if (spec.body) body = spec.body;
  else if (spec.chunks) body = chunkedBody(spec.chunks);
  else if (spec.json !== undefined) {
    body = chunkedBody([JSON.stringify(spec.json)]);
    if (!headers.has("content-type")) headers.set("content-type", "application/json");
  } else if (spec.text !== undefined && spec.text !== "") body = chunkedBody([spec.text]);
  const status = spec.status ?? 200;
  const nullBody = status === 204 || status === 205 || status === 304;
  return new Response(nullBody ? null : body ? withAbort(body, signal) : null, {
    status,
    headers,
  });
}

function matches(matcher: UrlMatcher, url: string): boolean {
  if (typeof matcher === "string") {
    const path = url.replace(/^[a-z]+:\/\/[^/]+/i, "");
    return url === matcher || path === matcher || path.split("?")[0] === matcher;
  }
  if (matcher instanceof RegExp) return matcher.test(url);
  return matcher(url);
}

async function recordRequest(input: RequestInfo | URL, init?: RequestInit) {
  const isRequest = typeof input === "object" && !(input instanceof URL);
  const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
  const method = (init?.method ?? (isRequest ? input.method : "GET")).toUpperCase();
  const headers = new Headers(init?.headers ?? (isRequest ? input.headers : undefined));
  let body: string | undefined;
  if (typeof init?.body === "string") body = init.body;
  else if (init?.body instanceof URLSearchParams) body = init.body.toString();
  else if (isRequest && init?.body === undefined && input.body) body = await input.clone().text();
  const signal = init?.signal ?? (isRequest ? input.signal : undefined) ?? undefined;
  const keepalive = init?.keepalive ?? (isRequest ? input.keepalive : false);
  return { url, method, headers, body, signal, keepalive };
}

export class FakeFetch {
  readonly requests: RecordedRequest[] = [];
  private readonly routes: Route[] = [];
  private readonly queue: Responder[] = [];
  private restoreFetch: (() => void) | undefined;

  /** Answers matching requests; `method` undefined matches any method. */
  route(
    method: string | undefined,
    url: UrlMatcher,
    responder: Responder,
    options: { times?: number } = {},
  ): this {
    this.routes.push({
      method: method?.toUpperCase(),
      matcher: url,
      responder,
      remaining: options.times ?? Number.POSITIVE_INFINITY,
    });
    return this;
  }

  /** Answers for requests that match no route, in order. */
  enqueue(...responders: Responder[]): this {
    this.queue.push(...responders);
    return this;
  }

  /** Requests whose URL matches, optionally of one method. */
  requestsTo(url: UrlMatcher, method?: string): RecordedRequest[] {
    return this.requests.filter(
      (r) => matches(url, r.url) && (method === undefined || r.method === method.toUpperCase()),
    );
  }

  /** The fetch function itself, usable as `fetch` or as the bridge's `http.fetch`. */
  readonly fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const request = await recordRequest(input, init);
    this.requests.push(request);
    const { signal } = request;
    if (signal?.aborted) throw abortReason(signal);
    const responder = this.take(request);
    const pending = Promise.resolve(
      typeof responder === "function" ? responder(request) : responder,
    );
    const value = signal
      ? await new Promise<ResponderValue>((resolve, reject) => {
          const onAbort = () => reject(abortReason(signal));
          signal.addEventListener("abort", onAbort, { once: true });
          pending.then(resolve, reject).finally(() => signal.removeEventListener("abort", onAbort));
        })
      : await pending;
    if (value instanceof Error) throw value;
    if (value instanceof Response) return value;
    return responseFrom(value, signal);
  };

  /** Replaces `globalThis.fetch` with this fake until `restore`. */
  install(): this {
    const original = globalThis.fetch;
    globalThis.fetch = this.fetch as typeof fetch;
    this.restoreFetch = () => {
      globalThis.fetch = original;
    };
    return this;
  }

  restore(): void {
    this.restoreFetch?.();
    this.restoreFetch = undefined;
  }

  private take(request: RecordedRequest): Responder {
    for (const route of this.routes) {
      if (route.remaining <= 0) continue;
      if (route.method !== undefined && route.method !== request.method) continue;
      if (!matches(route.matcher, request.url)) continue;
      route.remaining -= 1;
      return route.responder;
    }
    const next = this.queue.shift();
    if (next === undefined) {
      throw new Error(`FakeFetch: no response scripted for ${request.method} ${request.url}`);
    }
    return next;
  }
}

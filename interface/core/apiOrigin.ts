// The API origin every request path is appended to: the hosted origin of the
// build, else the local API on this machine. Fixed for the life of the page.

import { buildSettings } from "../build-settings";

const LOCAL_API_ORIGIN = "http://127.0.0.1:3847";
const LOOPBACK_ORIGIN = /^http:\/\/127\.0\.0\.1:\d{1,5}$/;

/**
 * The local API's origin. A page the local API serves itself talks to the
 * server it came from (a `lumenary serve --port N`); the desktop shell's test
 * mode names its own API so test runs never meet a user's running one.
 */
function localApiOrigin(): string {
  const testOrigin = (globalThis as { __LUMENARY_TEST_API_ORIGIN__?: unknown })
    .__LUMENARY_TEST_API_ORIGIN__;
  if (typeof testOrigin === "string" && LOOPBACK_ORIGIN.test(testOrigin)) return testOrigin;
  const pageOrigin = globalThis.location?.origin;
  if (typeof pageOrigin === "string" && LOOPBACK_ORIGIN.test(pageOrigin)) return pageOrigin;
  return LOCAL_API_ORIGIN;
}

/** The API origin every path is appended to: the hosted origin, else the local API. */
export function apiBaseUrl(): string {
  const hosted = buildSettings.hostedApiOrigin.replace(/\/+$/, "");
  return hosted === "" ? localApiOrigin() : hosted;
}

/** True when the origin is the API run on this machine. */
export function isLocalApiOrigin(origin: string = apiBaseUrl()): boolean {
  return origin.includes("127.0.0.1");
}

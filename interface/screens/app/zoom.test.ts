import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installStorage, type MemoryStorage } from "../../testing/fakeStorage";
import { normalizeZoom, readStoredZoom, setZoom, ZOOM_STORAGE_KEY, zoomForKey } from "./zoom";

let storage: MemoryStorage & { restore(): void };
beforeEach(() => {
  storage = installStorage("localStorage");
});
afterEach(() => storage.restore());

const key = (k: string, mods: Partial<{ meta: boolean; ctrl: boolean; alt: boolean }> = {}) => ({
  key: k,
  metaKey: mods.meta ?? false,
  ctrlKey: mods.ctrl ?? false,
  altKey: mods.alt ?? false,
});

describe("zoom keys", () => {
  test.each([
    ["=", 1.1],
    ["+", 1.1],
    ["-", 0.9],
    ["_", 0.9],
    ["0", 1],
  ])("Cmd+%s on macOS asks for %s", (k, expected) => {
    expect(zoomForKey(key(k, { meta: true }), 1, true)).toBeCloseTo(expected);
  });

  test.each([
    ["=", 1.1],
    ["-", 0.9],
    ["0", 1],
  ])("Ctrl+%s elsewhere asks for %s", (k, expected) => {
    expect(zoomForKey(key(k, { ctrl: true }), 1, false)).toBeCloseTo(expected);
  });

  test.each([
    ["no modifier", key("="), true],
    ["Cmd with Control", key("=", { meta: true, ctrl: true }), true],
    ["Cmd with Option", key("=", { meta: true, alt: true }), true],
    ["Control on macOS", key("=", { ctrl: true }), true],
    ["Meta off macOS", key("=", { meta: true }), false],
    ["another key", key("a", { meta: true }), true],
    ["Ctrl with Alt", key("-", { ctrl: true, alt: true }), false],
  ])("%s passes", (_name, event, mac) => {
    expect(zoomForKey(event, 1, mac)).toBeUndefined();
  });
});

describe("stored zoom", () => {
  test.each([
    [null, 1],
    ["1.2", 1.2],
    ["0.6", 0.6],
    ["1.6", 1.6],
    ["3", 1],
    ["0.5", 1],
    ["abc", 1],
    ["", 1],
    ["Infinity", 1],
  ])("stored %j reads as %s", (stored, expected) => {
    if (stored !== null) storage.setItem(ZOOM_STORAGE_KEY, stored);
    expect(readStoredZoom()).toBe(expected);
  });

  test("a blocked store reads as 1 and ignores writes", () => {
    storage.blocked = true;
    expect(readStoredZoom()).toBe(1);
    expect(setZoom(1.3, undefined)).toBe(1.3);
  });
});

describe("setting the zoom", () => {
  test.each([
    [1.7000000000000002, 1.6],
    [0.5, 0.6],
    [1.2000000000000002, 1.2],
    [1.04, 1],
  ])("%s is rounded and clamped to %s", (input, expected) => {
    expect(normalizeZoom(input)).toBe(expected);
  });

  test("zooming in at 1.6 stays at 1.6", () => {
    storage.setItem(ZOOM_STORAGE_KEY, "1.6");
    const next = zoomForKey(key("=", { meta: true }), readStoredZoom(), true)!;
    expect(setZoom(next, undefined)).toBe(1.6);
    expect(storage.getItem(ZOOM_STORAGE_KEY)).toBe("1.6");
  });

  test("resetting removes the key; other values are stored as text", () => {
    expect(setZoom(1.3, undefined)).toBe(1.3);
    expect(storage.getItem(ZOOM_STORAGE_KEY)).toBe("1.3");
    setZoom(1, undefined);
    expect(storage.getItem(ZOOM_STORAGE_KEY)).toBeNull();
  });
});

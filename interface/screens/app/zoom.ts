// Interface zoom: a factor between 0.6 and 1.6 in steps of 0.1, applied to the
// document's root element and remembered under "app-zoom" (absent means 1).
// The keys are the platform's command modifier (Command on macOS, Control
// elsewhere) with "=" / "+" (in), "-" / "_" (out) and "0" (reset).

import { readPersistent, writePersistent } from "./persistentStore";

export const ZOOM_STORAGE_KEY = "app-zoom";
export const MIN_ZOOM = 0.6;
export const MAX_ZOOM = 1.6;
const STEP = 0.1;

/** The remembered zoom; an unreadable or out-of-range value counts as 1. */
export function readStoredZoom(): number {
  const text = readPersistent(ZOOM_STORAGE_KEY);
  if (text === undefined || text.trim() === "") return 1;
  const value = Number(text);
  return Number.isFinite(value) && value >= MIN_ZOOM && value <= MAX_ZOOM ? value : 1;
}

/** Rounds to one decimal and clamps to the allowed range. */
export function normalizeZoom(zoom: number): number {
  const rounded = Math.round(zoom * 10) / 10;
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, rounded));
}

/** Applies a zoom to the page and remembers it; gives the value applied. */
export function setZoom(zoom: number, root: HTMLElement | undefined = documentRoot()): number {
  const value = normalizeZoom(zoom);
  if (root) root.style.setProperty("zoom", String(value));
  writePersistent(ZOOM_STORAGE_KEY, value === 1 ? undefined : String(value));
  return value;
}

function documentRoot(): HTMLElement | undefined {
  return typeof document === "undefined" ? undefined : document.documentElement;
}

export interface ZoomKey {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
}

/** True when the page runs on macOS, where the command modifier is Command. */
export function isMacPlatform(): boolean {
  if (typeof navigator === "undefined") return false;
  return /mac/i.test(navigator.platform || navigator.userAgent);
}

/**
 * The zoom a key press asks for, or none when the key is not a zoom key. The
 * command modifier must be held, without the other of Command/Control and
 * without Option/Alt.
 */
export function zoomForKey(event: ZoomKey, current: number, mac: boolean): number | undefined {
  const command = mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
  if (!command || event.altKey) return undefined;
  switch (event.key) {
    case "=":
    case "+":
      return current + STEP;
    case "-":
    case "_":
      return current - STEP;
    case "0":
      return 1;
    default:
      return undefined;
  }
}

/**
 * Applies the stored zoom and listens for the zoom keys until the returned
 * function is called. A handled key's default action is suppressed.
 */
export function installZoomKeys(target: Window = window, mac: boolean = isMacPlatform()) {
  setZoom(readStoredZoom());
  const onKeyDown = (event: KeyboardEvent) => {
    const next = zoomForKey(event, readStoredZoom(), mac);
    if (next === undefined) return;
    event.preventDefault();
    setZoom(next);
  };
  target.addEventListener("keydown", onKeyDown);
  return () => target.removeEventListener("keydown", onKeyDown);
}

// Window-drag regions: pressing the primary button on the top strips or the
// conversation header moves the desktop window. Controls inside a region stay
// clickable because a press that starts on one of them is left alone. Outside
// the shell nothing happens.
import type { MouseEvent } from "react";
import { shellBridge } from "../../core/bridge";

const CONTROLS = "button, a, input, textarea, select, [role='button'], [role='menuitem']";

export function startWindowDrag(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target?.closest?.(CONTROLS)) return;
  const drag = shellBridge()?.window?.startDragging;
  if (!drag) return;
  event.preventDefault();
  drag().catch(() => {});
}

// A hover label beside one element: 200 ms after the pointer enters (or the
// keyboard focus arrives), the label floats 10 px right of the element,
// vertically centred on it, above everything and never catching the pointer.
// Leaving (or losing the focus) hides it at once and cancels a pending show;
// a new label hides it too.
import {
  type CSSProperties,
  type ReactNode,
  useCallback,
  useEffect,
  useRef,
  useState,
} from "react";
import { createPortal } from "react-dom";

export const TOOLTIP_DELAY_MS = 200;
export const TOOLTIP_GAP_PX = 10;

/**
 * Where the label goes, in the coordinates of a fixed element of the page.
 * Under the interface zoom (CSS zoom on the root) some engines report
 * element boxes in zoomed pixels while fixed positions are zoomed again, so
 * the box is divided by the scale measured on the element itself (its box
 * against its layout width); where both agree the scale is 1.
 */
export function tooltipPosition(element: HTMLElement): { top: number; left: number } {
  const box = element.getBoundingClientRect();
  const layoutWidth = element.offsetWidth;
  const scale = layoutWidth > 0 && box.width > 0 ? box.width / layoutWidth : 1;
  return {
    top: (box.top + box.height / 2) / scale,
    left: box.right / scale + TOOLTIP_GAP_PX,
  };
}

export interface TooltipProps {
  label: string;
  children: ReactNode;
  className?: string;
}

export function Tooltip({ label, children, className }: TooltipProps) {
  const anchor = useRef<HTMLSpanElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [position, setPosition] = useState<{ top: number; left: number } | undefined>(undefined);

  const hide = useCallback(() => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = undefined;
    setPosition(undefined);
  }, []);

  const show = () => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      const element = anchor.current;
      if (!element) return;
      setPosition(tooltipPosition(element));
    }, TOOLTIP_DELAY_MS);
  };

  // biome-ignore lint/correctness/useExhaustiveDependencies: a new label hides the old one
  useEffect(() => hide(), [label, hide]);
  useEffect(() => hide, [hide]);

  const style: CSSProperties | undefined = position
    ? { position: "fixed", top: position.top, left: position.left, transform: "translateY(-50%)" }
    : undefined;

  return (
    // biome-ignore lint/a11y/noStaticElementInteractions: hover and focus only show a label; the wrapped element stays the control
    <span
      ref={anchor}
      className={className ? `tooltip-anchor ${className}` : "tooltip-anchor"}
      onMouseEnter={show}
      onMouseLeave={hide}
      onFocus={show}
      onBlur={hide}
    >
      {children}
      {position && typeof document !== "undefined"
        ? createPortal(
            <span className="tooltip-popup" role="tooltip" style={style}>
              {label}
            </span>,
            document.body,
          )
        : null}
    </span>
  );
}

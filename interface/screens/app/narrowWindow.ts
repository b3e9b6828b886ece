// When the sidebar folds to its icon strip by itself: a window 600 px wide or
// less starts collapsed, and narrowing to that width collapses it. Widening
// never expands it; only the toggle does.

export const NARROW_WINDOW_PX = 600;

export function isNarrowWindow(innerWidth: number): boolean {
  return innerWidth <= NARROW_WINDOW_PX;
}

export function collapsedAfterResize(collapsed: boolean, innerWidth: number): boolean {
  return isNarrowWindow(innerWidth) ? true : collapsed;
}

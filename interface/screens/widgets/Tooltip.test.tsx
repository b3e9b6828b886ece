// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { Tooltip, tooltipPosition } from "./Tooltip";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function mount(label = "New chat") {
  const view = render(
    <Tooltip label={label}>
      <button type="button">icon</button>
    </Tooltip>,
  );
  const anchor = screen.getByRole("button").parentElement as HTMLElement;
  anchor.getBoundingClientRect = () =>
    ({ top: 100, left: 20, right: 60, bottom: 120, width: 40, height: 20 }) as DOMRect;
  return { view, anchor };
}

test("shows 200 ms after entering, 10 px right of the element and centred on it", () => {
  const { anchor } = mount();
  fireEvent.mouseEnter(anchor);
  act(() => {
    vi.advanceTimersByTime(199);
  });
  expect(screen.queryByRole("tooltip")).toBeNull();
  act(() => {
    vi.advanceTimersByTime(1);
  });
  const popup = screen.getByRole("tooltip");
  expect(popup.textContent).toBe("New chat");
  expect(popup.className).toBe("tooltip-popup");
  expect(popup.style.position).toBe("fixed");
  expect(popup.style.left).toBe("70px");
  expect(popup.style.top).toBe("110px");
  expect(popup.style.transform).toBe("translateY(-50%)");
});

test("leaving before the delay cancels the show; leaving after hides at once", () => {
  const { anchor } = mount();
  fireEvent.mouseEnter(anchor);
  act(() => {
    vi.advanceTimersByTime(150);
  });
  fireEvent.mouseLeave(anchor);
  act(() => {
    vi.advanceTimersByTime(500);
  });
  expect(screen.queryByRole("tooltip")).toBeNull();
  fireEvent.mouseEnter(anchor);
  act(() => {
    vi.advanceTimersByTime(200);
  });
  expect(screen.getByRole("tooltip")).toBeTruthy();
  fireEvent.mouseLeave(anchor);
  expect(screen.queryByRole("tooltip")).toBeNull();
});

test("keyboard focus shows the label too; losing the focus hides it", () => {
  const { anchor } = mount();
  act(() => screen.getByRole("button").focus());
  act(() => {
    vi.advanceTimersByTime(200);
  });
  expect(screen.getByRole("tooltip").textContent).toBe("New chat");
  expect(anchor.contains(document.activeElement)).toBe(true);
  act(() => screen.getByRole("button").blur());
  expect(screen.queryByRole("tooltip")).toBeNull();
});

test("a new label hides the shown one", () => {
  const { anchor, view } = mount("Open sidebar");
  fireEvent.mouseEnter(anchor);
  act(() => {
    vi.advanceTimersByTime(200);
  });
  expect(screen.getByRole("tooltip").textContent).toBe("Open sidebar");
  view.rerender(
    <Tooltip label="Close sidebar">
      <button type="button">icon</button>
    </Tooltip>,
  );
  expect(screen.queryByRole("tooltip")).toBeNull();
});

test.each([
  ["no zoom", 1],
  ["zoom 1.6 reported in zoomed pixels", 1.6],
  ["zoom 0.6 reported in zoomed pixels", 0.6],
])("places the label beside the element under %s", (_case, scale) => {
  const element = document.createElement("span");
  Object.defineProperty(element, "offsetWidth", { value: 40 });
  element.getBoundingClientRect = () =>
    ({
      top: 100 * scale,
      left: 20 * scale,
      right: 60 * scale,
      width: 40 * scale,
      height: 20 * scale,
    }) as DOMRect;
  const position = tooltipPosition(element);
  expect(position.top).toBeCloseTo(110);
  expect(position.left).toBeCloseTo(70);
});

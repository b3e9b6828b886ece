// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, test } from "vitest";
import { controlledBody } from "../../testing/fakeFetch";
import { type Notification, NotificationCenter } from "./notificationCenter";
import { ToastStack } from "./ToastStack";

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

/** A controller whose stream the test writes to. */
function centerWithStream() {
  const body = controlledBody();
  const center = new NotificationCenter({
    openStream: async () => ({ body: body.stream, generation: 1 }),
    checkGeneration: () => {},
    list: async () => [],
    markRead: async () => {},
    claim: async () => false,
    report: async function* () {},
    sleep: () => new Promise(() => {}),
  });
  center.setAuthGeneration(1);
  center.setEnabled(true);
  const send = async (notification: Notification) => {
    body.push(`data: ${JSON.stringify({ type: "notification", notification })}\n`);
    await settle();
  };
  return { center, send };
}

describe("ToastStack", () => {
  test("draws nothing without toasts", () => {
    const { center } = centerWithStream();
    const { container } = render(<ToastStack center={center} />);
    expect(container.innerHTML).toBe("");
    center.dispose();
  });

  test.each([
    ["build_error", "toast-error", "lucide-triangle-alert"],
    ["build_stalled", "toast-stalled", "lucide-circle-pause"],
    ["build_done", "toast-done", "lucide-circle-check"],
    ["digest", "toast-update", "lucide-bell"],
  ])("a %s toast has its own edge and icon", async (kind, edge, icon) => {
    const { center, send } = centerWithStream();
    const { container } = render(<ToastStack center={center} />);
    await send({
      id: "n1",
      kind,
      title: "DEMO-101 · Dark mode",
      body: "Shipped",
      chatThreadId: "t",
    });
    const toast = container.querySelector(".toast");
    expect(toast?.classList.contains(edge)).toBe(true);
    expect(toast?.querySelector(`svg.${icon}`)).not.toBeNull();
    expect(toast?.textContent).toBe("DEMO-101 · Dark modeShipped");
    center.dispose();
  });

  test("stacks in arrival order in a polite status region and dismisses one toast", async () => {
    const { center, send } = centerWithStream();
    render(<ToastStack center={center} />);
    await send({ id: "a", title: "First" });
    await send({ id: "b", title: "Second", body: "More" });
    const region = screen.getByRole("status");
    expect(region.getAttribute("aria-live")).toBe("polite");
    expect(region.textContent).toBe("FirstSecondMore");
    expect(region.querySelectorAll(".toast-body")).toHaveLength(1);
    const dismissers = screen.getAllByRole("button", { name: "Dismiss notification" });
    await userEvent.click(dismissers[0] as HTMLElement);
    expect(screen.getByRole("status").textContent).toBe("SecondMore");
    await userEvent.click(screen.getByRole("button", { name: "Dismiss notification" }));
    expect(screen.queryByRole("status")).toBeNull();
    center.dispose();
  });
});

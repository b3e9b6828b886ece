// @vitest-environment jsdom
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { expect, test, vi } from "vitest";
import { ActionMenu } from "./ActionMenu";

function mount(props: Partial<Parameters<typeof ActionMenu>[0]> = {}) {
  const onRowClick = vi.fn();
  const onDelete = vi.fn();
  const onRename = vi.fn();
  render(
    // biome-ignore lint/a11y/useKeyWithClickEvents lint/a11y/noStaticElementInteractions: stands in for a clickable row
    <div data-testid="row" onClick={onRowClick}>
      <ActionMenu
        ariaLabel="Actions for Trip"
        triggerClassName="recent-menu"
        items={[
          { label: "Rename", onSelect: onRename, disabled: true },
          { label: "Delete", shortcut: "D", danger: true, onSelect: onDelete },
        ]}
        {...props}
      />
    </div>,
  );
  return { onRowClick, onDelete, onRename };
}

test("opens a menu of items; selecting one runs it without reaching the row", async () => {
  const user = userEvent.setup();
  const { onRowClick, onDelete, onRename } = mount();
  const trigger = screen.getByRole("button", { name: "Actions for Trip" });
  expect(trigger.className).toContain("action-menu-trigger");
  expect(trigger.className).toContain("recent-menu");
  await user.click(trigger);
  const menu = await screen.findByRole("menu");
  expect(menu.className).toContain("action-menu-content");
  const del = screen.getByRole("menuitem", { name: /Delete/ });
  expect(del.className).toBe("action-menu-item danger");
  expect(del.textContent).toContain("D");
  const rename = screen.getByRole("menuitem", { name: /Rename/ });
  expect(rename.getAttribute("aria-disabled")).toBe("true");
  await user.click(rename);
  expect(onRename).not.toHaveBeenCalled();
  await user.click(del);
  expect(onDelete).toHaveBeenCalledTimes(1);
  expect(onRowClick).not.toHaveBeenCalled();
  expect(screen.queryByRole("menu")).toBeNull();
  expect(document.activeElement).not.toBe(trigger);
});

test("reports opening and closing to the caller", async () => {
  const user = userEvent.setup();
  const onOpenChange = vi.fn();
  mount({ onOpenChange });
  await user.click(screen.getByRole("button", { name: "Actions for Trip" }));
  await screen.findByRole("menu");
  expect(onOpenChange).toHaveBeenLastCalledWith(true);
  await user.keyboard("{Escape}");
  expect(onOpenChange).toHaveBeenLastCalledWith(false);
});

// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, test } from "vitest";
import { type Confirm, ConfirmDialog, type ConfirmOptions, useConfirm } from "./ConfirmDialog";

let confirm!: Confirm;
function Grab() {
  confirm = useConfirm();
  return <p>beneath</p>;
}

function Orphan() {
  useConfirm();
  return null;
}

function mount() {
  render(
    <ConfirmDialog>
      <Grab />
    </ConfirmDialog>,
  );
  const ask = (options: ConfirmOptions) => {
    let answer!: Promise<boolean>;
    act(() => {
      answer = confirm(options);
    });
    return answer;
  };
  return { ask };
}

describe("ConfirmDialog", () => {
  test("shows the question with defaults, focuses cancel, and confirm answers true", async () => {
    const user = userEvent.setup();
    const { ask } = mount();
    const answer = ask({ title: "Delete this conversation?" });
    const dialog = await screen.findByRole("alertdialog");
    expect(screen.getByText("Delete this conversation?").className).toBe("confirm-title");
    expect(dialog.querySelector(".confirm-body")).toBeNull();
    const cancel = screen.getByRole("button", { name: "Cancel" });
    expect(cancel.className).toBe("confirm-btn confirm-cancel");
    expect(document.activeElement).toBe(cancel);
    const ok = screen.getByRole("button", { name: "Confirm" });
    expect(ok.className).toBe("confirm-btn confirm-ok");
    await user.click(ok);
    await expect(answer).resolves.toBe(true);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  test("labels, body and the danger style come from the options", async () => {
    const { ask } = mount();
    void ask({ title: "T", body: "It can’t be undone.", confirmLabel: "Delete", danger: true });
    await screen.findByRole("alertdialog");
    expect(screen.getByText("It can’t be undone.").className).toBe("confirm-body");
    expect(screen.getByRole("button", { name: "Delete" }).className).toBe(
      "confirm-btn confirm-ok danger",
    );
  });

  test.each([
    [
      "the cancel button",
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.click(screen.getByRole("button", { name: "Cancel" }));
      },
    ],
    [
      "Escape",
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.keyboard("{Escape}");
      },
    ],
  ])("%s answers false", async (_name, act) => {
    const user = userEvent.setup();
    const { ask } = mount();
    const answer = ask({ title: "Sure?" });
    await screen.findByRole("alertdialog");
    await act(user);
    await expect(answer).resolves.toBe(false);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  test("a click outside the dialog is ignored", async () => {
    const user = userEvent.setup();
    const { ask } = mount();
    let settled = false;
    void ask({ title: "Sure?" }).then(() => {
      settled = true;
    });
    await screen.findByRole("alertdialog");
    const overlay = document.querySelector(".confirm-overlay") as HTMLElement;
    await user.click(overlay);
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect(settled).toBe(false);
  });

  test("a second question answers the first false and stays open", async () => {
    const user = userEvent.setup();
    const { ask } = mount();
    const first = ask({ title: "First?" });
    await screen.findByText("First?");
    const second = ask({ title: "Second?" });
    await expect(first).resolves.toBe(false);
    await screen.findByText("Second?");
    await user.click(screen.getByRole("button", { name: "Confirm" }));
    await expect(second).resolves.toBe(true);
  });

  test("useConfirm outside the service fails loudly", () => {
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Orphan />)).toThrow(/ConfirmDialog/);
    } finally {
      console.error = quiet;
    }
  });
});

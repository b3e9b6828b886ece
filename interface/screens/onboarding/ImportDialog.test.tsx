// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, test, vi } from "vitest";
import type { UploadResult } from "../../core/serviceInterface";
import { ImportDialog, type ImportDialogProps } from "./ImportDialog";

const TEXT = '[{"id":"c1"}]';

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function Host({
  upload,
  onImported,
  openChanges,
}: Pick<ImportDialogProps, "upload" | "onImported"> & { openChanges: boolean[] }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        reopen
      </button>
      <ImportDialog
        open={open}
        onOpenChange={(next) => {
          openChanges.push(next);
          setOpen(next);
        }}
        onImported={onImported}
        upload={upload}
      />
    </>
  );
}

function mount(upload: ImportDialogProps["upload"]) {
  const onImported = vi.fn();
  const openChanges: boolean[] = [];
  render(<Host upload={upload} onImported={onImported} openChanges={openChanges} />);
  // A file the input does not accept can still be chosen (an "all files" picker).
  return { onImported, openChanges, user: userEvent.setup({ applyAccept: false }) };
}

const exportFile = (name = "conversations.json") => new File([TEXT], name);

// Generous limit: user-event drives many steps and the shared test machine is slow.
describe("ImportDialog", { timeout: 30000 }, () => {
  test("a chosen file is uploaded with the chosen source and the counts are shown", async () => {
    const upload = vi.fn(
      async (source: string): Promise<UploadResult> => ({
        source,
        inserted: 2,
        updated: 1,
        unchanged: 3,
      }),
    );
    const { onImported, user } = mount(upload);
    expect(screen.getByRole("dialog", { name: "Import history" })).toBeTruthy();
    expect(screen.getByText("We extract conversations.json — up to 100MB")).toBeTruthy();
    await user.click(screen.getByRole("radio", { name: "Claude" }));
    expect(screen.getByText(/Drop your Claude export \.zip here, or/)).toBeTruthy();

    const input = screen.getByLabelText("Choose your Claude export") as HTMLInputElement;
    await user.upload(input, exportFile("Conversations.JSON"));
    expect(await screen.findByText("Imported your Claude history.")).toBeTruthy();
    expect(screen.getByText("2 added · 1 updated · 3 already had")).toBeTruthy();
    expect(upload).toHaveBeenCalledWith("claude", TEXT);
    expect(onImported).toHaveBeenCalledTimes(1);
    expect(input.value).toBe("");

    await user.click(screen.getByRole("button", { name: "Import another" }));
    expect(screen.getByText(/Drop your Claude export/)).toBeTruthy();
    // The same file again runs again.
    await user.upload(input, exportFile("Conversations.JSON"));
    await screen.findByText("Imported your Claude history.");
    expect(upload).toHaveBeenCalledTimes(2);
  });

  test("a refused upload shows the server's text and the user can try again at once", async () => {
    const upload = vi
      .fn()
      .mockRejectedValueOnce(new Error("Upload failed (413)"))
      .mockRejectedValueOnce("not an error");
    const { user } = mount(upload);
    const input = screen.getByLabelText("Choose your ChatGPT export");
    await user.upload(input, exportFile());
    expect((await screen.findByRole("alert")).textContent).toBe("Upload failed (413)");
    await user.upload(input, exportFile());
    expect((await screen.findByRole("alert")).textContent).toBe("Import failed. Please try again.");
    await user.upload(input, new File(["x"], "notes.txt"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Select your export .zip (or the conversations.json inside it).",
    );
  });

  test("while working: Cancel is disabled, ✕ closes, and the upload still reports success", async () => {
    const pending = deferred<UploadResult>();
    const { onImported, openChanges, user } = mount(() => pending.promise);
    await user.upload(screen.getByLabelText("Choose your ChatGPT export"), exportFile());
    expect(await screen.findByText("Uploading conversations…")).toBeTruthy();
    expect(screen.getByText("conversations.json")).toBeTruthy();
    const cancel = screen.getByRole("button", { name: "Working…" }) as HTMLButtonElement;
    expect(cancel.disabled).toBe(true);
    expect((screen.getByRole("radio", { name: "Claude" }) as HTMLButtonElement).disabled).toBe(
      true,
    );

    await user.click(screen.getByRole("button", { name: "Close import" }));
    expect(openChanges).toEqual([false]);
    await act(async () => {
      pending.resolve({ source: "chatgpt", inserted: 1, updated: 0, unchanged: 0 });
    });
    expect(onImported).toHaveBeenCalledTimes(1);
    // Reopened, the dialog starts clean with the source kept.
    await user.click(screen.getByRole("button", { name: "reopen" }));
    expect(screen.getByText(/Drop your ChatGPT export/)).toBeTruthy();
    expect(screen.queryByText("Imported your ChatGPT history.")).toBeNull();
  });

  test("the drop zone opens the file chooser with Enter and Space and takes a dropped file", async () => {
    const upload = vi.fn(async () => ({
      source: "chatgpt",
      inserted: 0,
      updated: 0,
      unchanged: 1,
    }));
    const { user } = mount(upload);
    const input = screen.getByLabelText("Choose your ChatGPT export") as HTMLInputElement;
    const click = vi.spyOn(input, "click");
    const zone = screen.getByRole("button", { name: /Drop your ChatGPT export/ });
    zone.focus();
    await user.keyboard("{Enter}");
    await user.keyboard(" ");
    expect(click).toHaveBeenCalledTimes(2);

    const dropped = new Event("drop", { bubbles: true }) as Event & { dataTransfer: unknown };
    dropped.dataTransfer = { files: [exportFile(), exportFile("second.json")] };
    await act(async () => {
      zone.dispatchEvent(dropped);
    });
    expect(await screen.findByText("0 added · 0 updated · 1 already had")).toBeTruthy();
    expect(upload).toHaveBeenCalledTimes(1);
  });
});

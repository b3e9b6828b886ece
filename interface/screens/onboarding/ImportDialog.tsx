// The import dialog: brings a ChatGPT or Claude data export into memory at
// any time. The user picks the source, then drops or chooses the export; the
// archive is unpacked here and only its conversations file is uploaded. The
// chosen source lives as long as the dialog component (the chat layout);
// everything else is cleared on closing. The ✕ stays usable while working:
// the upload then goes on and its success still reaches `onImported`.
import { CircleCheck, Upload } from "lucide-react";
import { Dialog, RadioGroup } from "radix-ui";
import { type DragEvent, type KeyboardEvent, useRef, useState } from "react";
import "../../assets/dialog.css";
import { uploadHistory } from "../../core/account";
import type { ImportSource, UploadResult } from "../../core/serviceInterface";
import {
  IMPORT_ACCEPT,
  IMPORT_SOURCES,
  type ImportStatus,
  importFailureMessage,
  runImport,
} from "./importPipeline";

export interface ImportDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  /** Called after each successful upload, even one that finished after closing. */
  onImported?(result: UploadResult): void;
  /** The upload operation; the real one unless given (tests). */
  upload?(source: ImportSource, conversationsText: string): Promise<UploadResult>;
}

export function ImportDialog({
  open,
  onOpenChange,
  onImported,
  upload = uploadHistory,
}: ImportDialogProps) {
  const [source, setSource] = useState<ImportSource>("chatgpt");
  const [status, setStatus] = useState<ImportStatus>("idle");
  const [fileName, setFileName] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [result, setResult] = useState<UploadResult | undefined>(undefined);
  const [progress, setProgress] = useState(0);
  const [dragging, setDragging] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  // Each run and each reset takes a new number; a run whose number is stale
  // no longer touches what the dialog shows.
  const run = useRef(0);

  const working = status === "extracting" || status === "uploading";
  const label = IMPORT_SOURCES[source].label;

  const reset = () => {
    run.current += 1;
    setStatus("idle");
    setFileName(undefined);
    setError(undefined);
    setResult(undefined);
    setProgress(0);
    setDragging(false);
  };

  const close = () => {
    reset();
    onOpenChange(false);
  };

  const start = async (file: File) => {
    const mine = ++run.current;
    const current = () => run.current === mine;
    setError(undefined);
    setResult(undefined);
    setFileName(file.name);
    setProgress(0);
    try {
      const uploaded = await runImport(file, source, {
        upload,
        onStatus: (next) => {
          if (current()) setStatus(next);
        },
        onProgress: (fraction) => {
          if (current()) setProgress(fraction);
        },
      });
      if (current()) {
        setResult(uploaded);
        setStatus("done");
      }
      onImported?.(uploaded);
    } catch (failure) {
      if (!current()) return;
      setError(importFailureMessage(failure));
      setStatus("error");
    }
  };

  const choose = () => {
    if (!working) input.current?.click();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      choose();
    }
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragging(false);
    if (working) return;
    const file = event.dataTransfer.files[0];
    if (file) void start(file);
  };

  const resultLabel = result
    ? (IMPORT_SOURCES[result.source as ImportSource]?.label ?? result.source)
    : "";

  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next) close();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog-panel import-panel"
          aria-label="Import history"
          aria-labelledby={undefined}
          aria-describedby={undefined}
        >
          <div className="dialog-header import-head">
            <Dialog.Title className="dialog-title import-title">Import your history</Dialog.Title>
            <Dialog.Close asChild>
              <button type="button" className="import-close" aria-label="Close import">
                ✕
              </button>
            </Dialog.Close>
          </div>
          <p className="import-hint">
            Bring your ChatGPT or Claude conversations into Lumenary. Export your data from that
            app, then drop the .zip here — it's unpacked in your browser, and only your
            conversations are sent.
          </p>
          <RadioGroup.Root
            className="import-sources"
            aria-label="Export source"
            value={source}
            onValueChange={(value) => setSource(value as ImportSource)}
            disabled={working}
            orientation="horizontal"
          >
            {(["chatgpt", "claude"] as const).map((key) => (
              <div key={key} className="import-source">
                <RadioGroup.Item value={key} id={`import-source-${key}`} className="import-radio">
                  <RadioGroup.Indicator className="import-radio-dot" />
                </RadioGroup.Item>
                <label htmlFor={`import-source-${key}`}>{IMPORT_SOURCES[key].label}</label>
              </div>
            ))}
          </RadioGroup.Root>

          {status !== "done" ? (
            // biome-ignore lint/a11y/useSemanticElements: a drop zone holds a drop target and text, which a <button> cannot take.
            <div
              className={dragging ? "import-dropzone dragging" : "import-dropzone"}
              role="button"
              tabIndex={working ? -1 : 0}
              aria-disabled={working}
              onClick={choose}
              onKeyDown={onKeyDown}
              onDragOver={(event) => {
                event.preventDefault();
                if (!working) setDragging(true);
              }}
              onDragLeave={() => setDragging(false)}
              onDrop={onDrop}
            >
              {working ? (
                <>
                  <span className="spinner" aria-hidden="true" />
                  <span className="import-working">
                    {status === "extracting"
                      ? "Unpacking your export…"
                      : "Uploading conversations…"}
                  </span>
                  <span className="import-file">{fileName}</span>
                  {status === "extracting" ? (
                    <div
                      className="import-progress"
                      role="progressbar"
                      aria-label="Unpacking"
                      aria-valuemin={0}
                      aria-valuemax={100}
                      aria-valuenow={Math.round(progress * 100)}
                    >
                      <div style={{ width: `${Math.round(progress * 100)}%` }} />
                    </div>
                  ) : null}
                </>
              ) : (
                <>
                  <Upload size={22} aria-hidden="true" />
                  <span>
                    Drop your {label} export .zip here, or <u>choose a file</u>
                  </span>
                  <span className="import-limit">We extract conversations.json — up to 100MB</span>
                </>
              )}
            </div>
          ) : null}
          <input
            ref={input}
            type="file"
            hidden
            accept={IMPORT_ACCEPT}
            aria-label={`Choose your ${label} export`}
            onChange={(event) => {
              const file = event.currentTarget.files?.[0];
              event.currentTarget.value = "";
              if (file) void start(file);
            }}
          />

          {status === "error" && error ? (
            <p className="import-error" role="alert">
              {error}
            </p>
          ) : null}

          {status === "done" && result ? (
            <div className="import-done">
              <CircleCheck size={22} aria-hidden="true" className="import-done-mark" />
              <p className="import-done-title">Imported your {resultLabel} history.</p>
              <p className="import-done-counts">
                {result.inserted} added · {result.updated} updated · {result.unchanged} already had
              </p>
            </div>
          ) : null}

          <div className="dialog-footer import-footer">
            {status === "done" ? (
              <>
                <button type="button" className="dialog-btn import-btn" onClick={reset}>
                  Import another
                </button>
                <button type="button" className="dialog-btn import-btn primary" onClick={close}>
                  Done
                </button>
              </>
            ) : (
              <button
                type="button"
                className="dialog-btn import-btn"
                onClick={close}
                disabled={working}
              >
                {working ? "Working…" : "Cancel"}
              </button>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

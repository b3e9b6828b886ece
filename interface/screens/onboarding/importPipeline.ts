// The history import pipeline shared by the import dialog and the onboarding's
// export cards: take the conversations text out of the chosen file (a
// ".json" whole, or the "conversations.json" inside a ".zip", unpacked
// locally) and upload it with the chosen source key. Nothing else of an
// archive leaves the machine, and the conversations themselves are never
// read here: the service parses them.
import { buildSettings } from "../../build-settings";
import type { ImportSource, UploadResult } from "../../core/serviceInterface";
import { baseName, listZipEntries, readZipEntry } from "./zipReader";

export const NOT_AN_EXPORT_MESSAGE =
  "Select your export .zip (or the conversations.json inside it).";
export const INVALID_ZIP_MESSAGE = "That doesn't look like a valid .zip export.";
export const NO_CONVERSATIONS_MESSAGE =
  "That zip doesn't contain a conversations.json. Use the export .zip you downloaded from ChatGPT or Claude.";
export const IMPORT_FAILED_MESSAGE = "Import failed. Please try again.";

export const IMPORT_ACCEPT = ".zip,.json,application/zip,application/json";

export type ImportStatus = "idle" | "extracting" | "uploading" | "done" | "error";

export interface ImportSourceInfo {
  key: ImportSource;
  label: string;
  steps: string;
  arrives: string;
  fast: boolean;
  link: string;
}

export const IMPORT_SOURCES: Record<ImportSource, ImportSourceInfo> = {
  claude: {
    key: "claude",
    label: "Claude",
    steps: "Settings → Privacy → Export data",
    arrives: "emailed to you — usually within minutes",
    fast: true,
    link: buildSettings.exportHelp.claude,
  },
  chatgpt: {
    key: "chatgpt",
    label: "ChatGPT",
    steps: "Settings → Data controls → Export data",
    arrives: "emailed when ready — often within a couple of hours, up to ~48h",
    fast: false,
    link: buildSettings.exportHelp.chatgpt,
  },
};

const SOURCE_NAMES: Record<string, string> = {
  claude_code: "Claude Code",
  codex: "Codex",
  wispr: "Wispr Flow",
  chatgpt: "ChatGPT",
  claude: "Claude",
};

/** The display name of a history source key; unknown keys as they are. */
export function historySourceName(key: string): string {
  return SOURCE_NAMES[key] ?? key;
}

class ImportError extends Error {}

/**
 * The conversations text of a chosen file. `onProgress` hears the unpacked
 * fraction (0..1) while a ".zip" is being unpacked.
 */
export async function readConversationsText(
  file: File,
  onProgress?: (fraction: number) => void,
): Promise<string> {
  const name = file.name.toLowerCase();
  if (name.endsWith(".json")) return await file.text();
  if (!name.endsWith(".zip")) throw new ImportError(NOT_AN_EXPORT_MESSAGE);
  let bytes: Uint8Array | undefined;
  try {
    const entries = await listZipEntries(file);
    const entry = entries.find((e) => baseName(e.name).toLowerCase() === "conversations.json");
    if (entry) {
      bytes = await readZipEntry(file, entry, (done, total) => {
        if (total > 0) onProgress?.(done / total);
      });
    }
  } catch {
    throw new ImportError(INVALID_ZIP_MESSAGE);
  }
  if (!bytes) throw new ImportError(NO_CONVERSATIONS_MESSAGE);
  return new TextDecoder("utf-8").decode(bytes);
}

export interface ImportSteps {
  upload(source: ImportSource, conversationsText: string): Promise<UploadResult>;
  onStatus(status: "extracting" | "uploading"): void;
  onProgress?(fraction: number): void;
}

/** Extract, then upload; resolves with the upload result. */
export async function runImport(
  file: File,
  source: ImportSource,
  steps: ImportSteps,
): Promise<UploadResult> {
  steps.onStatus("extracting");
  const text = await readConversationsText(file, steps.onProgress);
  steps.onStatus("uploading");
  return await steps.upload(source, text);
}

/** What the user reads about a failed import. */
export function importFailureMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  return IMPORT_FAILED_MESSAGE;
}

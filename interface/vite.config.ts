// Build and test configuration of the interface. The build settings file is the
// single source of product identity; it is exposed to the code as
// `__BUILD_SETTINGS__`, with HOSTED_API_ORIGIN from the environment overriding
// the hosted origin for one build.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const here = fileURLToPath(new URL(".", import.meta.url));
const settings = JSON.parse(readFileSync(`${here}../config/build-settings.json`, "utf8"));
if (process.env.HOSTED_API_ORIGIN !== undefined) {
  settings.hostedApiOrigin = process.env.HOSTED_API_ORIGIN;
}

export default defineConfig({
  root: here,
  base: "./",
  plugins: [react()],
  define: { __BUILD_SETTINGS__: JSON.stringify(settings) },
  server: { port: 1420, strictPort: true },
  // One style sheet, linked from the page itself, so the start-up screen in
  // index.html is drawn styled before the app's script (loaded after it) runs.
  build: { outDir: `${here}dist`, emptyOutDir: true, assetsInlineLimit: 0, cssCodeSplit: false },
  test: {
    root: here,
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
    environment: "node",
    setupFiles: [`${here}testing/setup.ts`],
    globals: false,
    // A guard against hangs, not a speed goal: the heavier tables take a few
    // seconds on a busy two-core machine.
    testTimeout: 30_000,
  },
});

// Runs the interface benchmarks (bench/*.bench.tsx) with the interface's build
// settings and React transform. Benchmarks print figures; they never assert
// on speed.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const root = fileURLToPath(new URL("..", import.meta.url));
const settings = JSON.parse(readFileSync(`${root}config/build-settings.json`, "utf8"));

export default defineConfig({
  root,
  plugins: [react()],
  define: { __BUILD_SETTINGS__: JSON.stringify(settings) },
  test: {
    root,
    include: ["bench/**/*.bench.ts", "bench/**/*.bench.tsx"],
    environment: "jsdom",
    globals: false,
    testTimeout: 900_000,
    // One benchmark at a time: two running side by side take each other's CPU.
    fileParallelism: false,
  },
});

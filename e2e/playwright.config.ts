// End-to-end suites: "browser" drives Debian's Chromium against `lumenary serve`;
// "desktop" starts the real shell under its own Xvfb with a temporary HOME.
import { defineConfig } from "@playwright/test";

export default defineConfig({
  testMatch: "**/*.e2e.ts",
  timeout: 90_000,
  workers: 1,
  retries: 0,
  // A stray test.only would narrow the run to one test: refuse it everywhere.
  forbidOnly: true,
  reporter: "list",
  projects: [
    {
      name: "browser",
      testDir: "./browser",
      use: {
        launchOptions: {
          executablePath: "/usr/bin/chromium",
          args: [
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
          ],
        },
      },
    },
    { name: "desktop", testDir: "./desktop" },
  ],
});

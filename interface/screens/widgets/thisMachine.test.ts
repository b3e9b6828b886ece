import { describe, expect, test } from "vitest";
import { thisMachine } from "./thisMachine";

describe("thisMachine", () => {
  test.each([
    ["macOS through client hints", { userAgentData: { platform: "macOS" } }, "this Mac"],
    ["macOS through navigator.platform", { platform: "MacIntel" }, "this Mac"],
    [
      "WebKitGTK on Linux",
      {
        platform: "Linux x86_64",
        userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)",
      },
      "this computer",
    ],
    ["Windows", { userAgentData: { platform: "Windows" }, platform: "Win32" }, "this computer"],
    [
      "only a user agent naming macOS",
      { userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5)" },
      "this Mac",
    ],
    ["nothing known", {}, "this computer"],
    ["no navigator", undefined, "this computer"],
  ])("%s", (_name, hints, words) => {
    expect(thisMachine(hints)).toBe(words);
  });
});

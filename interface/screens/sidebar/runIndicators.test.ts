import { expect, test } from "vitest";
import { runIndicatorFor } from "./runIndicators";

test.each([
  ["queued", "Queued", "accent", false],
  ["running", "Working", "accent", true],
  ["waiting_for_device", "Waiting for device", "amber", false],
  ["waiting_for_approval", "Needs approval", "amber", false],
  ["waiting_for_input", "Needs input", "amber", false],
  ["paused", "Needs attention", "amber", false],
])("run state %s shows %j", (state, text, tone, pulsing) => {
  expect(runIndicatorFor(state)).toEqual({ text, tone, pulsing });
});

test.each(["succeeded", "failed", "cancelled", "compacting", "toString", "", undefined])(
  "state %j shows no dot",
  (state) => {
    expect(runIndicatorFor(state)).toBeUndefined();
  },
);

// Vitest runs without globals, so Testing Library cannot clean up on its own.
import { afterEach, beforeAll } from "vitest";

// Reply text is rendered by a Markdown pipeline the app loads on the first
// reply; DOM tests have it ready so a render shows the final text at once.
beforeAll(async () => {
  if (typeof document !== "undefined") {
    const { loadMarkdownPipeline } = await import("../chat/view/Markdown");
    await loadMarkdownPipeline();
  }
});

afterEach(async () => {
  if (typeof document !== "undefined") {
    const { cleanup } = await import("@testing-library/react");
    cleanup();
  }
});

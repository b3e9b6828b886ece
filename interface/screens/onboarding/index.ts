// The first-run flow and history import: the import dialog and pipeline, the
// export ZIP reader and the ingest daemon card.

export { ImportDialog } from "./ImportDialog";
export { OnboardingFlow } from "./OnboardingFlow";

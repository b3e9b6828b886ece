// The first-run flow: explains the idea, lets the user teach one rule at once,
// asks how they work with AI, offers the fastest source of history (export
// cards, the local-sessions card), offers the work-tool connectors, and then
// watches the service digest what arrived. Its step and work style live only
// in this component; it ends through "Skip for now" (reveal false) or the
// importing step's button, by calling `onFinish`.
import {
  ArrowLeft,
  ArrowRight,
  Boxes,
  Download,
  ExternalLink,
  LoaderCircle,
  ShieldCheck,
  Sparkles,
  Terminal,
  Upload,
} from "lucide-react";
import { type ReactNode, useEffect, useRef, useState } from "react";
import { buildSettings } from "../../build-settings";
import { addCorrection, loadProfile, uploadHistory } from "../../core/account";
import { isDesktopShell } from "../../core/bridge";
import type { IngestDaemonStatus } from "../../core/daemon";
import type { ImportSource, Profile, UploadResult } from "../../core/serviceInterface";
import { DaemonStatusCard } from "./DaemonStatusCard";
import {
  historySourceName,
  IMPORT_ACCEPT,
  IMPORT_SOURCES,
  type ImportStatus,
  importFailureMessage,
  runImport,
} from "./importPipeline";
import {
  importingView,
  type OnboardingStep,
  PROFILE_POLL_MS,
  type SourceCard,
  sourceCardOrder,
  type WorkStyle,
} from "./onboardingModel";

export const RULE_SAVE_FAILED = "Couldn't save that rule. Please try again.";

export interface OnboardingServices {
  addCorrection(rule: string): Promise<void>;
  upload(source: ImportSource, conversationsText: string): Promise<UploadResult>;
  loadProfile(): Promise<Profile>;
  readDaemonStatus?(): Promise<IngestDaemonStatus>;
}

const defaultServices: OnboardingServices = {
  addCorrection: (rule) => addCorrection(rule),
  upload: uploadHistory,
  loadProfile,
};

export interface OnboardingFlowProps {
  onFinish(reveal: boolean): void;
  services?: Partial<OnboardingServices>;
  /** Inside the desktop shell; detected unless given (tests). */
  inShell?: boolean;
  /**
   * The connector cards for "linear" and "attio", drawn by the connectors
   * screen. The "connect" step places them; until they are given the step
   * shows its text and button only.
   */
  connectorCards?: ReactNode;
  /** Where the flow opens; always "welcome" in the app (tests start later). */
  initialStep?: OnboardingStep;
}

export function OnboardingFlow({
  onFinish,
  services: given,
  inShell = isDesktopShell(),
  connectorCards,
  initialStep = "welcome",
}: OnboardingFlowProps) {
  const services = { ...defaultServices, ...given };
  const [step, setStep] = useState<OnboardingStep>(initialStep);
  const [style, setStyle] = useState<WorkStyle>("coder");

  return (
    <div className="onb-screen">
      <div className="onb-card">
        <div className="onb-top">
          <span className="onb-brand">Lumenary</span>
          <button type="button" className="onb-skip" onClick={() => onFinish(false)}>
            Skip for now
          </button>
        </div>
        {step === "welcome" ? <WelcomeStep onNext={() => setStep("teach")} /> : null}
        {step === "teach" ? (
          <TeachStep
            addCorrection={services.addCorrection}
            onBack={() => setStep("welcome")}
            onNext={() => setStep("segment")}
          />
        ) : null}
        {step === "segment" ? (
          <SegmentStep
            onBack={() => setStep("teach")}
            onChoose={(chosen) => {
              setStyle(chosen);
              setStep("source");
            }}
          />
        ) : null}
        {step === "source" ? (
          <SourceStep
            style={style}
            inShell={inShell}
            services={services}
            onBack={() => setStep("segment")}
            onNext={() => setStep("connect")}
          />
        ) : null}
        {step === "connect" ? (
          <section className="onb-step" aria-labelledby="onb-connect-title">
            <h1 id="onb-connect-title" className="onb-title">
              Connect your work tools
            </h1>
            <p className="onb-line">
              Optional — while we read your history, connect Linear or Attio so Lumenary knows what
              you’re actually working on. You can always do this later in Connectors.
            </p>
            {connectorCards ? <div className="onb-connectors">{connectorCards}</div> : null}
            <button type="button" className="onb-primary" onClick={() => setStep("importing")}>
              See my standing rules <ArrowRight size={16} aria-hidden="true" />
            </button>
          </section>
        ) : null}
        {step === "importing" ? (
          <ImportingStep loadProfile={services.loadProfile} inShell={inShell} onFinish={onFinish} />
        ) : null}
      </div>
    </div>
  );
}

function BackButton({ onClick }: { onClick(): void }) {
  return (
    <button type="button" className="onb-back" onClick={onClick}>
      <ArrowLeft size={14} aria-hidden="true" /> Back
    </button>
  );
}

function WelcomeStep({ onNext }: { onNext(): void }) {
  return (
    <section className="onb-step" aria-labelledby="onb-welcome-title">
      <h1 id="onb-welcome-title" className="onb-title">
        Your agents, held to the rules you've
        <br />
        already taught them.
      </h1>
      <p className="onb-line">
        Lumenary reads your past AI coding sessions, surfaces the rules you keep re-teaching your
        agents — with receipts — and enforces them on every future run, on any model.
      </p>
      <p className="onb-lead">Here's what you'll see about your agents:</p>
      <figure className="onb-sample" aria-label="Example standing rule">
        <div className="onb-sample-head">
          <span className="onb-tag">example</span>
          <span className="onb-count">4× sessions</span>
        </div>
        <p className="onb-sample-rule">Never create barrel files (index.ts re-exports).</p>
        <blockquote className="onb-quote">“no barrel files — I keep telling you this”</blockquote>
        <div className="onb-sample-foot">
          <ShieldCheck size={14} aria-hidden="true" /> Enforced on your next run
        </div>
      </figure>
      <button type="button" className="onb-primary" onClick={onNext}>
        Let's find yours <ArrowRight size={16} aria-hidden="true" />
      </button>
    </section>
  );
}

function TeachStep({
  addCorrection: save,
  onBack,
  onNext,
}: {
  addCorrection(rule: string): Promise<void>;
  onBack(): void;
  onNext(): void;
}) {
  const [text, setText] = useState("");
  const [state, setState] = useState<"idle" | "saving" | "done">("idle");
  const [error, setError] = useState<string | undefined>(undefined);
  const [saved, setSaved] = useState("");
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const submit = async () => {
    const rule = text.trim();
    if (!rule || state === "saving") return;
    setError(undefined);
    setState("saving");
    try {
      await save(rule);
      if (!live.current) return;
      setSaved(rule);
      setState("done");
    } catch (failure) {
      if (!live.current) return;
      setError(failure instanceof Error && failure.message ? failure.message : RULE_SAVE_FAILED);
      setState("idle");
    }
  };

  if (state === "done") {
    return (
      <section className="onb-step" aria-labelledby="onb-taught-title">
        <div className="onb-enforced">
          <span className="onb-badge">
            <ShieldCheck size={14} aria-hidden="true" /> Enforced on every run
          </span>
          <p className="onb-saved-rule">{saved}</p>
        </div>
        <h1 id="onb-taught-title" className="onb-title">
          That’s the whole idea.
        </h1>
        <p className="onb-line">
          Your agents are now held to that rule — on any model, every run. Next, we’ll read your
          history and surface the rules you keep repeating without realizing it.
        </p>
        <button type="button" className="onb-primary" onClick={onNext}>
          Find the rest from my history <ArrowRight size={16} aria-hidden="true" />
        </button>
      </section>
    );
  }

  const saving = state === "saving";
  return (
    <section className="onb-step" aria-labelledby="onb-teach-title">
      <BackButton onClick={onBack} />
      <h1 id="onb-teach-title" className="onb-title">
        Teach one rule right now.
      </h1>
      <p className="onb-line">
        What are you tired of repeating to your AI? Type it and it’s enforced on every run, starting
        now — no waiting on anything.
      </p>
      <textarea
        className="onb-rule-input"
        rows={2}
        maxLength={500}
        aria-label="A rule to enforce"
        placeholder="e.g. Always run the tests before saying a task is done."
        value={text}
        disabled={saving}
        onChange={(event) => setText(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && (event.metaKey || event.ctrlKey)) {
            event.preventDefault();
            void submit();
          }
        }}
      />
      {error ? (
        <p className="onb-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="onb-actions">
        <button
          type="button"
          className="onb-primary"
          disabled={saving || text.trim() === ""}
          onClick={() => void submit()}
        >
          {saving ? (
            <>
              <LoaderCircle size={16} className="spin" aria-hidden="true" /> Enforcing…
            </>
          ) : (
            <>
              <ShieldCheck size={16} aria-hidden="true" /> Enforce it
            </>
          )}
        </button>
        <button type="button" className="onb-secondary" onClick={onNext}>
          Skip
        </button>
      </div>
    </section>
  );
}

const STYLES: { style: WorkStyle; title: string; text: string; icon: ReactNode }[] = [
  {
    style: "coder",
    title: "I code with AI agents",
    text: "Claude Code, Codex, Wispr Flow… — your local sessions become rules instantly.",
    icon: <Terminal size={18} aria-hidden="true" />,
  },
  {
    style: "chat",
    title: "Mostly ChatGPT / Claude",
    text: "Bring your chat history — we'll mine it for your standing rules.",
    icon: <Sparkles size={18} aria-hidden="true" />,
  },
  {
    style: "both",
    title: "Both — I code and chat with AI",
    text: "We'll pull rules from your coding sessions and your chat history.",
    icon: <Boxes size={18} aria-hidden="true" />,
  },
];

function SegmentStep({ onBack, onChoose }: { onBack(): void; onChoose(style: WorkStyle): void }) {
  return (
    <section className="onb-step" aria-labelledby="onb-segment-title">
      <BackButton onClick={onBack} />
      <h1 id="onb-segment-title" className="onb-title">
        How do you work with AI?
      </h1>
      <p className="onb-line">This just points us at the fastest source of your history.</p>
      <div className="onb-choices">
        {STYLES.map((choice) => (
          <button
            key={choice.style}
            type="button"
            className="onb-choice"
            onClick={() => onChoose(choice.style)}
          >
            <span className="onb-choice-icon">{choice.icon}</span>
            <span className="onb-choice-text">
              <span className="onb-choice-title">{choice.title}</span>
              <span className="onb-choice-desc">{choice.text}</span>
            </span>
          </button>
        ))}
      </div>
    </section>
  );
}

function SourceStep({
  style,
  inShell,
  services,
  onBack,
  onNext,
}: {
  style: WorkStyle;
  inShell: boolean;
  services: OnboardingServices;
  onBack(): void;
  onNext(): void;
}) {
  const order = sourceCardOrder(style);
  const card = (kind: SourceCard, index: number) => {
    const recommended = index === 0;
    if (kind === "local") {
      return inShell ? (
        <DaemonStatusCard
          key={kind}
          recommended={recommended}
          onContinue={onNext}
          {...(services.readDaemonStatus ? { readStatus: services.readDaemonStatus } : {})}
        />
      ) : (
        <BrowserLocalCard key={kind} recommended={recommended} onContinue={onNext} />
      );
    }
    return (
      <ExportCard
        key={kind}
        source={kind}
        recommended={recommended}
        upload={services.upload}
        onImported={onNext}
      />
    );
  };
  return (
    <section className="onb-step" aria-labelledby="onb-source-title">
      <BackButton onClick={onBack} />
      <h1 id="onb-source-title" className="onb-title">
        Connect your history
      </h1>
      <p className="onb-line">
        Ranked by how fast you'll see your rules. Pick one — you can add the others later.
      </p>
      <div className="onb-sources">{order.map(card)}</div>
    </section>
  );
}

function ExportCard({
  source,
  recommended,
  upload,
  onImported,
}: {
  source: ImportSource;
  recommended: boolean;
  upload: OnboardingServices["upload"];
  onImported(): void;
}) {
  const info = IMPORT_SOURCES[source];
  const [status, setStatus] = useState<ImportStatus>("idle");
  const [error, setError] = useState<string | undefined>(undefined);
  const input = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const working = status === "extracting" || status === "uploading";

  const start = async (file: File) => {
    setError(undefined);
    try {
      await runImport(file, source, {
        upload,
        onStatus: (next) => {
          if (live.current) setStatus(next);
        },
      });
      if (!live.current) return;
      setStatus("idle");
      onImported();
    } catch (failure) {
      if (!live.current) return;
      setError(importFailureMessage(failure));
      setStatus("error");
    }
  };

  const headingId = `onb-export-${source}`;
  return (
    <section
      className={recommended ? "onb-source recommended" : "onb-source"}
      aria-labelledby={headingId}
    >
      <div className="onb-source-head">
        <Upload size={18} aria-hidden="true" />
        <h2 id={headingId} className="onb-source-title">
          Import your {info.label} history
        </h2>
        {recommended ? (
          <span className="onb-badge-fast">Fastest · recommended</span>
        ) : (
          <span className="onb-speed">{info.fast ? "minutes" : "up to ~48h"}</span>
        )}
      </div>
      <ol className="onb-steps">
        <li>
          Open{" "}
          <a href={info.link} target="_blank" rel="noreferrer">
            {info.label}
            <ExternalLink size={12} aria-hidden="true" />
          </a>{" "}
          → <strong>{info.steps}</strong>
        </li>
        <li>The export {info.arrives}.</li>
        <li>
          Drop the <code>.zip</code> here — it's unpacked in your browser; only your conversations
          are sent.
        </li>
      </ol>
      <input
        ref={input}
        type="file"
        hidden
        accept={IMPORT_ACCEPT}
        aria-label={`Upload your ${info.label} export`}
        onChange={(event) => {
          const file = event.currentTarget.files?.[0];
          event.currentTarget.value = "";
          if (file) void start(file);
        }}
      />
      <button
        type="button"
        className="onb-source-btn"
        disabled={working}
        onClick={() => input.current?.click()}
      >
        {working ? (
          <>
            <LoaderCircle size={16} className="spin" aria-hidden="true" />
            {status === "extracting" ? " Unpacking…" : " Uploading…"}
          </>
        ) : (
          <>
            <Upload size={16} aria-hidden="true" /> Upload {info.label} export
          </>
        )}
      </button>
      {error ? (
        <p className="onb-error" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}

function BrowserLocalCard({
  recommended,
  onContinue,
}: {
  recommended: boolean;
  onContinue(): void;
}) {
  return (
    <section
      className={recommended ? "onb-source recommended" : "onb-source"}
      aria-labelledby="onb-local-title"
    >
      <div className="onb-source-head">
        <Download size={18} aria-hidden="true" />
        <h2 id="onb-local-title" className="onb-source-title">
          Connect your local coding sessions
        </h2>
        {recommended ? <span className="onb-badge-fast">Instant · recommended</span> : null}
      </div>
      <p className="onb-source-desc">
        The desktop app reads your Claude Code & Codex sessions on this machine — plus Wispr Flow
        dictation, if you use it — and surfaces your rules in minutes. Only the digest ever leaves
        your device.
      </p>
      <a className="onb-source-btn" href={buildSettings.installerDownloads.macos}>
        <Download size={16} aria-hidden="true" /> Download for macOS
      </a>
      <p className="onb-note">
        Universal (Apple Silicon & Intel) · unsigned beta — if macOS blocks the first launch, click{" "}
        <strong>Done</strong>, then System Settings → Privacy & Security →{" "}
        <strong>Open Anyway</strong>.
      </p>
      <p className="onb-note">
        On Windows? <a href={buildSettings.installerDownloads.windows}>Download the Windows app</a>{" "}
        (x64 · SmartScreen: More info → Run anyway).
      </p>
      <button type="button" className="onb-link" onClick={onContinue}>
        Installed and signed in? Watch your history import here →
      </button>
      <p className="onb-note">Already have the CLI? Run:</p>
      <code className="onb-cli">lumenary ingest --source claude_code --yes && lumenary rules</code>
    </section>
  );
}

function ImportingStep({
  loadProfile: load,
  inShell,
  onFinish,
}: {
  loadProfile(): Promise<Profile>;
  inShell: boolean;
  onFinish(reveal: boolean): void;
}) {
  const [profile, setProfile] = useState<Profile | undefined>(undefined);
  const [seconds, setSeconds] = useState(0);

  useEffect(() => {
    let live = true;
    const poll = () => {
      load().then(
        (next) => {
          if (live) setProfile(next);
        },
        () => {},
      );
    };
    poll();
    const polling = setInterval(poll, PROFILE_POLL_MS);
    const ticking = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => {
      live = false;
      clearInterval(polling);
      clearInterval(ticking);
    };
  }, [load]);

  const view = importingView(profile, seconds, inShell);
  return (
    <section className="onb-step" aria-labelledby="onb-importing-title">
      <h1 id="onb-importing-title" className="onb-title">
        {view.title}
      </h1>
      <p className="onb-line">{view.line}</p>
      <div
        className={view.ready ? "onb-progress done" : "onb-progress"}
        role="progressbar"
        aria-label="Distilling your history"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={view.progress}
      >
        <div style={{ width: `${view.progress}%` }} />
      </div>
      <dl className="onb-figures">
        <div>
          <dt>sessions found</dt>
          <dd>{view.conversations.toLocaleString()}</dd>
        </div>
        <div>
          <dt>distilled</dt>
          <dd>{view.digested.toLocaleString()}</dd>
        </div>
        <div>
          <dt>concepts</dt>
          <dd>{view.entities.toLocaleString()}</dd>
        </div>
      </dl>
      {view.sources.length > 0 ? (
        <ul className="onb-chips">
          {view.sources.map((s) => (
            <li key={s.source} className="onb-chip">
              {historySourceName(s.source)} · {s.count.toLocaleString()}
            </li>
          ))}
        </ul>
      ) : (
        <p className="onb-waiting" aria-live="polite">
          {view.waitingLine}
        </p>
      )}
      <button
        type="button"
        className="onb-primary"
        disabled={view.action.disabled}
        onClick={() => onFinish(view.action.reveal)}
      >
        {view.action.label}
      </button>
      {view.note ? <p className="onb-note">{view.note}</p> : null}
    </section>
  );
}

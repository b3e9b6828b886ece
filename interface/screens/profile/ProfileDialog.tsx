// "Your standing rules": what the service learnt from the imported and synced
// history — suggested rules with their evidence, early signals, the rules
// enforced on every run and the things the user works with. Decisions are
// shown at once (see `ProfileModel`). The dialog closes only through its ✕,
// "Let's build" or the empty view's import button.
import { ArrowRight, Boxes, Brain, Check, Plus, ShieldCheck, Sparkles, X } from "lucide-react";
import { Dialog } from "radix-ui";
import { type FormEvent, type ReactNode, useEffect, useState, useSyncExternalStore } from "react";
import {
  addCorrection,
  applyRuleAction,
  loadProfile,
  loadRules,
  removeCorrection,
} from "../../core/account";
import type { EnforcedRule, Profile, RuleSuggestion } from "../../core/serviceInterface";
import { occurrenceLabel, ProfileModel, type ProfileServices, sourcesPhrase } from "./profileModel";

const defaultServices: ProfileServices = {
  loadProfile,
  loadRules,
  applyRuleAction,
  addCorrection: (rule) => addCorrection(rule),
  removeCorrection,
};

export interface ProfileDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  /** Closes this dialog and opens the import dialog; without it no import button is drawn. */
  onImport?: () => void;
  /** The dialog's state; one is made on the real services when absent (tests pass their own). */
  model?: ProfileModel;
}

const preventClose = (event: Event) => event.preventDefault();

export function ProfileDialog({ open, onOpenChange, onImport, model }: ProfileDialogProps) {
  const [own] = useState(() => model ?? new ProfileModel(defaultServices));
  const state = useSyncExternalStore(own.subscribe, own.getSnapshot);

  useEffect(() => {
    if (!open) return;
    own.open();
    return () => own.close();
  }, [open, own]);

  if (!open) return null;
  const { profile, rules, error, loading } = state;

  let body: ReactNode = null;
  if (loading && !profile) {
    body = (
      <div className="profile-loading" role="status">
        <span className="spinner" aria-hidden="true" />
        <p>Reading your history…</p>
      </div>
    );
  } else if (error && !profile) {
    body = (
      <p className="profile-error" role="alert">
        {error}
      </p>
    );
  } else if (profile && rules) {
    const conversations = profile.stats?.conversations ?? 0;
    if (conversations === 0) {
      body = <EmptyView onImport={onImport} />;
    } else if (rules.mining) {
      body = <ProcessingView profile={profile} />;
    } else {
      body = (
        <ReadyView
          profile={profile}
          suggested={rules.rules}
          emerging={rules.emerging}
          enforced={rules.enforced}
          model={own}
          onDone={() => onOpenChange(false)}
        />
      );
    }
  }

  return (
    <Dialog.Root open onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="settings-overlay profile-overlay" />
        <Dialog.Content
          className="settings-panel profile-panel"
          aria-describedby={undefined}
          onEscapeKeyDown={preventClose}
          onPointerDownOutside={preventClose}
          onInteractOutside={preventClose}
        >
          <header className="profile-header">
            <Dialog.Title className="profile-title">
              <Sparkles className="profile-title-mark" size={18} aria-hidden="true" /> Your standing
              rules
            </Dialog.Title>
            <Dialog.Close className="profile-close" aria-label="Close">
              ✕
            </Dialog.Close>
          </header>
          <div className="profile-body">{body}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function EmptyView({ onImport }: { onImport: (() => void) | undefined }) {
  return (
    <div className="profile-empty" role="status">
      <Brain className="profile-empty-mark" size={36} aria-hidden="true" />
      <h3 className="profile-view-title">Nothing to supervise — yet.</h3>
      <p className="profile-hint">
        Import your ChatGPT or Claude history and Lumenary will surface the rules you keep
        re-teaching your agents — then enforce them on every future run, on any model.
      </p>
      {onImport ? (
        <button type="button" className="profile-primary" onClick={onImport}>
          Import your history <ArrowRight size={16} aria-hidden="true" />
        </button>
      ) : null}
    </div>
  );
}

function ProcessingView({ profile }: { profile: Profile }) {
  const { conversations, digested } = profile.stats;
  const percent = conversations > 0 ? Math.round((digested / conversations) * 100) : 0;
  return (
    <div className="profile-processing" role="status" aria-live="polite">
      <span className="spinner" aria-hidden="true" />
      <h3 className="profile-view-title">Reading your history for the rules you keep repeating…</h3>
      <p className="profile-hint">
        We've taken in <strong>{conversations}</strong> sessions from{" "}
        {sourcesPhrase(profile.stats.sources)}. The rules you've corrected most will appear here —
        this usually takes a minute.
      </p>
      <div
        className="profile-progress"
        role="progressbar"
        aria-label="Reading your history"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="profile-progress-fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

interface ReadyViewProps {
  profile: Profile;
  suggested: RuleSuggestion[];
  emerging: RuleSuggestion[];
  enforced: EnforcedRule[];
  model: ProfileModel;
  onDone(): void;
}

function ReadyView({ profile, suggested, emerging, enforced, model, onDone }: ReadyViewProps) {
  const count = profile.stats.conversations;
  const entities = profile.entities ?? [];
  return (
    <div className="profile-ready">
      <p className="profile-lede">
        From <strong>{count.toLocaleString()}</strong> session{count === 1 ? "" : "s"} across{" "}
        {sourcesPhrase(profile.stats.sources)}, here are the rules you keep giving your agents.
        Accept the ones you want <strong>enforced on every run</strong> — on any model.
      </p>
      {suggested.length > 0 ? (
        <ul className="rule-list" aria-label="Suggested rules">
          {suggested.map((rule) => (
            <RuleCard key={rule.id} rule={rule} model={model} sample={false} />
          ))}
        </ul>
      ) : emerging.length > 0 ? (
        <>
          <p className="profile-note">
            Early signals — seen only once or twice so far. We confirm a rule once you've repeated
            it a few times, so a weak guess never gets enforced. A sample while we gather more:
          </p>
          <ul className="rule-list" aria-label="Early signals">
            {emerging.map((rule) => (
              <RuleCard key={rule.id} rule={rule} model={model} sample />
            ))}
          </ul>
        </>
      ) : (
        <p className="profile-note">
          No repeated rules surfaced yet. As you correct your agents, Lumenary spots the ones you
          keep repeating and suggests them here.
        </p>
      )}
      <EnforcedCard enforced={enforced} model={model} />
      {entities.length > 0 ? (
        <section className="profile-card entities-card" aria-labelledby="profile-entities-title">
          <h3 id="profile-entities-title" className="profile-card-title">
            <Boxes size={16} aria-hidden="true" /> What you work with
          </h3>
          <ul className="entity-list">
            {entities.map((entity) => (
              <li
                key={entity.name}
                className="entity"
                {...(entity.description ? { title: entity.description } : {})}
              >
                <span className="entity-name">{entity.name}</span>
                {entity.description ? (
                  <span className="entity-description">{entity.description}</span>
                ) : null}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      <p className="profile-footnote">
        Your rules travel with you into every Lumenary session — on any machine, held to what you've
        already said.
      </p>
      <button type="button" className="profile-primary profile-done" onClick={onDone}>
        Let's build
      </button>
    </div>
  );
}

function RuleCard({
  rule,
  model,
  sample,
}: {
  rule: RuleSuggestion;
  model: ProfileModel;
  sample: boolean;
}) {
  const [decided, setDecided] = useState(false);
  const decide = (action: "accept" | "dismiss") => {
    if (decided) return;
    setDecided(true);
    void (action === "accept" ? model.accept(rule) : model.dismiss(rule));
  };
  return (
    <li className={sample ? "rule-card sample" : "rule-card"}>
      <div className="rule-head">
        <p className="rule-text">{rule.rule}</p>
        <span
          className={sample ? "rule-count sample" : "rule-count"}
          title={`Seen across ${rule.occurrences} of your sessions`}
        >
          {occurrenceLabel(rule.occurrences)}
        </span>
      </div>
      {rule.reason ? <p className="rule-reason">Because you {rule.reason}</p> : null}
      {rule.quote ? <p className="rule-quote">“{rule.quote}”</p> : null}
      <div className="rule-actions">
        <button
          type="button"
          className="rule-accept"
          disabled={decided}
          onClick={() => decide("accept")}
        >
          <Check size={14} aria-hidden="true" /> Enforce this
        </button>
        <button
          type="button"
          className="rule-dismiss"
          disabled={decided}
          onClick={() => decide("dismiss")}
        >
          <X size={14} aria-hidden="true" /> Dismiss
        </button>
      </div>
    </li>
  );
}

function EnforcedCard({ enforced, model }: { enforced: EnforcedRule[]; model: ProfileModel }) {
  const [draft, setDraft] = useState("");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!draft.trim()) return;
    void model.add(draft);
    setDraft("");
  };
  const n = enforced.length;
  return (
    <section className="profile-card enforced-card" aria-labelledby="profile-enforced-title">
      <h3 id="profile-enforced-title" className="profile-card-title">
        <ShieldCheck size={16} aria-hidden="true" /> Enforced on every run
        {n > 0 ? ` · ${n}` : ""}
      </h3>
      {n === 0 ? (
        <p className="profile-note">
          Nothing enforced yet — accept a rule above, or add one below.
        </p>
      ) : (
        <ul className="enforced-list">
          {enforced.map((rule, index) => (
            // Enforced rules are identified by their text, which may repeat.
            // biome-ignore lint/suspicious/noArrayIndexKey: same texts are distinct rows
            <li key={`${index}:${rule.rule}`} className="enforced-rule">
              <span className="enforced-text">{rule.rule}</span>
              <button
                type="button"
                className="enforced-remove"
                aria-label={`Remove: ${rule.rule}`}
                onClick={() => void model.remove(rule.rule)}
              >
                <X size={14} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <form className="enforced-add" onSubmit={submit}>
        <input
          type="text"
          maxLength={500}
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
          placeholder="Add a rule — e.g. “Always run the tests before saying done.”"
          aria-label="Add a rule"
        />
        <button type="submit" aria-label="Add rule" disabled={!draft.trim()}>
          <Plus size={16} aria-hidden="true" />
        </button>
      </form>
    </section>
  );
}

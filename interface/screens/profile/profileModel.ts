// State of the profile dialog: the profile and the rules loaded together, a
// re-poll every 4 s while the service is still mining or digesting, and the
// user's decisions shown at once and sent afterwards. A refused decision
// reloads everything so the screen shows the server's truth again.
//
// Single-threaded like the rest of the interface: results that arrive after
// the dialog closed are still stored, but only an open dialog schedules polls.
import type {
  EnforcedRule,
  Profile,
  RuleAction,
  RuleSuggestion,
  RulesResponse,
} from "../../core/serviceInterface";

export const PROFILE_POLL_MS = 4000;
export const PROFILE_LOAD_FAILED = "Could not load your memory.";

export interface ProfileServices {
  loadProfile(): Promise<Profile>;
  loadRules(): Promise<RulesResponse>;
  applyRuleAction(id: string, action: RuleAction): Promise<void>;
  addCorrection(rule: string): Promise<void>;
  removeCorrection(rule: string): Promise<void>;
}

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ProfileState {
  profile?: Profile;
  rules?: RulesResponse;
  error?: string;
  loading: boolean;
}

const browserTimers: Timers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class ProfileModel {
  private state: ProfileState = { loading: false };
  private readonly listeners = new Set<() => void>();
  private isOpen = false;
  private timer: unknown;

  constructor(
    private readonly services: ProfileServices,
    private readonly timers: Timers = browserTimers,
  ) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): ProfileState => this.state;

  private update(change: Partial<ProfileState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  open(): void {
    if (this.isOpen) return;
    this.isOpen = true;
    this.update({ loading: true });
    void this.poll().finally(() => this.update({ loading: false }));
  }

  close(): void {
    this.isOpen = false;
    this.cancelPoll();
  }

  private cancelPoll(): void {
    if (this.timer !== undefined) this.timers.clearTimeout(this.timer);
    this.timer = undefined;
  }

  /** One load of the profile and the rules together. */
  async poll(): Promise<void> {
    let profile: Profile;
    let rules: RulesResponse;
    try {
      [profile, rules] = await Promise.all([
        this.services.loadProfile(),
        this.services.loadRules(),
      ]);
    } catch (failure) {
      const message = failure instanceof Error ? failure.message : "";
      this.update({ error: message || PROFILE_LOAD_FAILED });
      return;
    }
    this.update({ profile, rules, error: undefined });
    const stillWorking = rules.mining || !profile.ready;
    if (this.isOpen && (profile.stats?.conversations ?? 0) > 0 && stillWorking) {
      this.cancelPoll();
      this.timer = this.timers.setTimeout(() => {
        this.timer = undefined;
        if (this.isOpen) void this.poll();
      }, PROFILE_POLL_MS);
    }
  }

  private withRules(change: (rules: RulesResponse) => RulesResponse): void {
    if (this.state.rules) this.update({ rules: change(this.state.rules) });
  }

  /** Sends a decision; a refusal reloads everything, with no message. */
  private send(request: Promise<void>): Promise<void> {
    return request.catch(() => this.poll());
  }

  accept(rule: RuleSuggestion): Promise<void> {
    this.withRules((rules) => ({
      ...rules,
      rules: rules.rules.filter((r) => r.id !== rule.id),
      emerging: rules.emerging.filter((r) => r.id !== rule.id),
      enforced: [
        ...rules.enforced,
        rule.reason === undefined ? { rule: rule.rule } : { rule: rule.rule, reason: rule.reason },
      ],
    }));
    return this.send(this.services.applyRuleAction(rule.id, "accept"));
  }

  dismiss(rule: RuleSuggestion): Promise<void> {
    this.withRules((rules) => ({
      ...rules,
      rules: rules.rules.filter((r) => r.id !== rule.id),
      emerging: rules.emerging.filter((r) => r.id !== rule.id),
    }));
    return this.send(this.services.applyRuleAction(rule.id, "dismiss"));
  }

  remove(text: string): Promise<void> {
    this.withRules((rules) => ({
      ...rules,
      enforced: rules.enforced.filter((r: EnforcedRule) => r.rule !== text),
    }));
    return this.send(this.services.removeCorrection(text));
  }

  add(text: string): Promise<void> {
    const rule = text.trim();
    if (!rule) return Promise.resolve();
    this.withRules((rules) => ({ ...rules, enforced: [...rules.enforced, { rule }] }));
    return this.send(this.services.addCorrection(rule));
  }
}

const SOURCE_NAMES: Record<string, string> = {
  chatgpt: "ChatGPT",
  claude: "Claude",
  claude_code: "Claude Code",
  codex: "Codex",
  wispr: "Wispr Flow",
  cli: "the CLI",
  desktop: "the desktop app",
};

/** "your history", "Claude", or "Claude Code, the CLI & the desktop app". */
export function sourcesPhrase(sources: { source: string }[] | undefined): string {
  const names = (sources ?? []).map((s) => SOURCE_NAMES[s.source] ?? s.source);
  if (names.length === 0) return "your history";
  if (names.length === 1) return names[0] as string;
  return `${names.slice(0, -1).join(", ")} & ${names[names.length - 1]}`;
}

/** "1× session", "4× sessions". */
export function occurrenceLabel(occurrences: number): string {
  return `${occurrences}× ${occurrences === 1 ? "session" : "sessions"}`;
}

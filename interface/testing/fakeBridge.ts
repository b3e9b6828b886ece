// Installs a fake `window.__LUMENARY__` so code under test runs "inside the
// desktop shell". Shell commands are answered by handlers given per name (a
// handler that throws a string makes the command fail with that string, like
// the shell); unknown commands fail. Invocations, opened URLs and listeners
// are recorded; `emit` delivers a UI event. `http.fetch` is the given fetch
// (usually a `FakeFetch`). In the node test environment a bare `window`
// object is created for the duration and removed again by `uninstall`.
//
//   const shell = installFakeBridge({
//     fetch: net.fetch,
//     commands: { read_session: () => JSON.stringify(session), clear_session: () => null },
//   });
//   ...
//   shell.uninstall();

import type { LumenaryBridge, ShellCommandResult } from "../core/bridge";

export type CommandHandler = (
  args: Record<string, string>,
) => ShellCommandResult | Promise<ShellCommandResult>;

export interface FakeBridgeOptions {
  commands?: Record<string, CommandHandler>;
  fetch?: LumenaryBridge["http"]["fetch"];
  /** Make the URL opener fail (the interface then falls back to window.open). */
  openerFails?: boolean;
}

export interface FakeBridge {
  bridge: LumenaryBridge;
  invocations: { name: string; args: Record<string, string> }[];
  openedUrls: string[];
  setCommand(name: string, handler: CommandHandler): void;
  emit(event: string): void;
  uninstall(): void;
}

export function installFakeBridge(options: FakeBridgeOptions = {}): FakeBridge {
  const commands = new Map(Object.entries(options.commands ?? {}));
  const listeners = new Map<string, Set<() => void>>();
  const invocations: FakeBridge["invocations"] = [];
  const openedUrls: string[] = [];

  const bridge: LumenaryBridge = {
    async invoke(name, args = {}) {
      invocations.push({ name, args });
      const handler = commands.get(name);
      if (!handler) throw `Unknown command: ${name}`;
      return handler(args);
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(handler);
      return () => set.delete(handler);
    },
    http: {
      fetch: options.fetch ?? (() => Promise.reject(new TypeError("No fake fetch installed"))),
    },
    opener: {
      async openUrl(url) {
        if (options.openerFails) throw "Opener refused";
        openedUrls.push(url);
      },
    },
  };

  const g = globalThis as { window?: Window & typeof globalThis };
  const createdWindow = g.window === undefined;
  if (createdWindow) g.window = {} as Window & typeof globalThis;
  g.window!.__LUMENARY__ = bridge;

  return {
    bridge,
    invocations,
    openedUrls,
    setCommand: (name, handler) => commands.set(name, handler),
    emit(event) {
      for (const handler of listeners.get(event) ?? []) handler();
    },
    uninstall() {
      if (createdWindow) delete g.window;
      else if (g.window) delete g.window.__LUMENARY__;
    },
  };
}

// The screens' access to the persistent interface store (browser localStorage,
// which the web view keeps across restarts). A blocked or missing store reads
// as empty and ignores writes: the keys kept here are conveniences.

export function persistentStore(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export function readPersistent(key: string): string | undefined {
  try {
    return persistentStore()?.getItem(key) ?? undefined;
  } catch {
    return undefined;
  }
}

export function writePersistent(key: string, value: string | undefined): void {
  try {
    const store = persistentStore();
    if (value === undefined) store?.removeItem(key);
    else store?.setItem(key, value);
  } catch {
    // A full or blocked store only loses the setting.
  }
}

// An in-memory `Storage` for localStorage / sessionStorage in tests, with a
// `blocked` switch that makes every access throw as a private window's
// blocked storage does. `installStorage` puts one on globalThis (works in the
// node environment too) and returns it with a restore function.

export class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>();
  blocked = false;

  private check(): void {
    if (this.blocked) throw new DOMException("The operation is insecure.", "SecurityError");
  }

  get length(): number {
    this.check();
    return this.items.size;
  }

  clear(): void {
    this.check();
    this.items.clear();
  }

  getItem(key: string): string | null {
    this.check();
    return this.items.get(key) ?? null;
  }

  key(index: number): string | null {
    this.check();
    return Array.from(this.items.keys())[index] ?? null;
  }

  removeItem(key: string): void {
    this.check();
    this.items.delete(key);
  }

  setItem(key: string, value: string): void {
    this.check();
    this.items.set(key, String(value));
  }
}

export function installStorage(
  name: "localStorage" | "sessionStorage",
): MemoryStorage & { restore(): void } {
  const storage = new MemoryStorage();
  const previous = Object.getOwnPropertyDescriptor(globalThis, name);
  Object.defineProperty(globalThis, name, { configurable: true, get: () => storage });
  return Object.assign(storage, {
    restore() {
      if (previous) Object.defineProperty(globalThis, name, previous);
      else delete (globalThis as Record<string, unknown>)[name];
    },
  });
}

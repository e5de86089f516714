// Small helpers of the controllers: guarded calls and one-shot timers that can be restarted.
import { invoke } from "../bridge";

export function errText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// Calls a command; on failure logs `tag` with the error and gives `fallback`.
export async function tryInvoke<T>(tag: string, cmd: string, args: Record<string, unknown>, fallback: T): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    console.log(tag, e);
    return fallback;
  }
}

export class Timer {
  private id: ReturnType<typeof setTimeout> | null = null;
  get pending(): boolean {
    return this.id !== null;
  }
  start(ms: number, fn: () => void): void {
    this.stop();
    this.id = setTimeout(() => {
      this.id = null;
      fn();
    }, ms);
  }
  // Arms only when nothing is pending.
  arm(ms: number, fn: () => void): void {
    if (this.id === null) this.start(ms, fn);
  }
  stop(): void {
    if (this.id !== null) clearTimeout(this.id);
    this.id = null;
  }
}

export function asList(v: string | string[] | null): string[] {
  if (v === null || v === undefined) return [];
  return Array.isArray(v) ? v : [v];
}

export function objOrNull(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

// Runs a background refresh whose failure is only logged.
export function quietly(tag: string, p: Promise<unknown>): void {
  p.catch((e) => console.log(tag, e));
}

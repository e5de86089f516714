// The page's one door to the back end: commands, event subscriptions, the open dialog and
// opening links with the system. Every view goes through these four functions.
import { pickTransport, type Transport, type TransportKind } from "./transport";

export interface HostEvent<T> {
  event: string;
  payload: T;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
}

type Handler = (e: HostEvent<unknown>) => void;

const handlers = new Map<string, Set<Handler>>();
let chosen: { kind: TransportKind; transport: Transport } | null | undefined;

function transport(): Transport {
  if (chosen === undefined) {
    chosen = pickTransport();
    chosen?.transport.setEventSink((event, payload) => {
      for (const h of [...(handlers.get(event) ?? [])]) {
        try {
          h({ event, payload });
        } catch (e) {
          console.error("[BRIDGE] handler of", event, "failed:", e);
        }
      }
    });
  }
  if (!chosen) throw "no host bridge in this page";
  return chosen.transport;
}

export function transportKind(): TransportKind | null {
  try {
    transport();
  } catch {
    return null;
  }
  return chosen?.kind ?? null;
}

// Calls command `cmd`; resolves with its result, rejects with its error text.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await transport().request({ op: "invoke", cmd, args })) as T;
}

// Subscribes `handler` to `event`; resolves once the host confirmed, with the function that
// ends the subscription.
export async function listen<T = unknown>(
  event: string,
  handler: (e: HostEvent<T>) => void,
): Promise<() => Promise<void>> {
  const t = transport();
  const h = handler as Handler;
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(h);
  let sub: number;
  try {
    sub = (await t.request({ op: "listen", event })) as number;
  } catch (e) {
    set.delete(h);
    throw e;
  }
  let ended = false;
  return async () => {
    if (ended) return;
    ended = true;
    handlers.get(event)?.delete(h);
    await t.request({ op: "unlisten", event, sub });
  };
}

// The host's open dialog: null when cancelled, else one entry or a list of entries.
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const frozen = Object.freeze({ ...options });
  return (await transport().request({ op: "dialog", options: frozen })) as string | string[] | null;
}

// Opens an http, https, mailto or tel address with the system's handler.
export async function openExternal(url: string): Promise<void> {
  await transport().request({ op: "open", url });
}

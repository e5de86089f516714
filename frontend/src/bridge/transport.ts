// The three ways the page reaches the back end, all speaking the host's bridge messages:
// the desktop window's injected host object, the loopback WebSocket of the test bridge
// (when the address carries "#qb-token="), and a mock object that tests of the page install.

export type HostRequest =
  | { op: "invoke"; cmd: string; args: Record<string, unknown> }
  | { op: "listen"; event: string }
  | { op: "unlisten"; event: string; sub: number }
  | { op: "dialog"; options: Readonly<Record<string, unknown>> }
  | { op: "open"; url: string };

export type HostAnswer = { ok: unknown } | { err: string };

export type EventSink = (event: string, payload: unknown) => void;

export interface Transport {
  // Resolves with the answer's value; rejects with the host's error text.
  request(message: HostRequest): Promise<unknown>;
  // Where events for this page's subscriptions go; set once, before the first listen.
  setEventSink(sink: EventSink): void;
}

interface InjectedHost {
  post(message: HostRequest): Promise<HostAnswer>;
}

export interface BridgeMock {
  invoke(cmd: string, args: Record<string, unknown>): unknown;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): unknown;
  openDialog?(options: Readonly<Record<string, unknown>>): unknown;
  openExternal?(url: string): unknown;
}

declare global {
  interface Window {
    __qb_host?: InjectedHost;
    __qb_emit?: (event: string, payloadText: string) => void;
    __QB_MOCK__?: BridgeMock;
  }
}

function settle(answer: HostAnswer): unknown {
  if (answer && typeof answer === "object" && "err" in answer) throw answer.err;
  if (answer && typeof answer === "object" && "ok" in answer) return answer.ok;
  throw "malformed answer from the host";
}

class InjectedTransport implements Transport {
  constructor(private readonly host: InjectedHost) {}

  async request(message: HostRequest): Promise<unknown> {
    return settle(await this.host.post(message));
  }

  setEventSink(sink: EventSink): void {
    // The host passes the payload as a text argument; it is never part of a script.
    window.__qb_emit = (event: string, payloadText: string) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse(payloadText);
      } catch {
        console.error("[BRIDGE] unreadable payload of", event);
        return;
      }
      sink(event, payload);
    };
  }
}

class SocketTransport implements Transport {
  private opened: Promise<WebSocket> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private sink: EventSink = () => {};

  constructor(private readonly url: string) {}

  setEventSink(sink: EventSink): void {
    this.sink = sink;
  }

  async request(message: HostRequest): Promise<unknown> {
    const socket = await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ ...message, id }));
    });
  }

  private connect(): Promise<WebSocket> {
    if (this.opened) return this.opened;
    this.opened = new Promise((resolve, reject) => {
      const socket = new WebSocket(this.url);
      socket.onopen = () => resolve(socket);
      socket.onerror = () => reject("bridge connection failed");
      socket.onclose = () => {
        this.opened = null;
        for (const p of this.pending.values()) p.reject("bridge connection closed");
        this.pending.clear();
      };
      socket.onmessage = (m: MessageEvent) => this.receive(String(m.data));
    });
    return this.opened;
  }

  private receive(text: string): void {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(text);
    } catch {
      console.error("[BRIDGE] unreadable message from the host");
      return;
    }
    if (typeof message.event === "string") {
      this.sink(message.event, message.payload);
      return;
    }
    const id = typeof message.id === "number" ? message.id : -1;
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    try {
      p.resolve(settle(message as HostAnswer));
    } catch (e) {
      p.reject(e);
    }
  }
}

class MockTransport implements Transport {
  private sink: EventSink = () => {};
  private readonly unsubscribers = new Map<number, unknown>();
  private nextSub = 1;

  constructor(private readonly mock: BridgeMock) {}

  setEventSink(sink: EventSink): void {
    this.sink = sink;
  }

  async request(message: HostRequest): Promise<unknown> {
    switch (message.op) {
      case "invoke":
        return await this.mock.invoke(message.cmd, message.args);
      case "listen": {
        const sub = this.nextSub++;
        const event = message.event;
        const off = await this.mock.listen(event, (e) => this.sink(event, e?.payload));
        this.unsubscribers.set(sub, off);
        return sub;
      }
      case "unlisten": {
        const off = this.unsubscribers.get(message.sub);
        this.unsubscribers.delete(message.sub);
        if (typeof off === "function") await off();
        return null;
      }
      case "dialog":
        return this.mock.openDialog ? await this.mock.openDialog(message.options) : null;
      case "open":
        if (this.mock.openExternal) await this.mock.openExternal(message.url);
        return null;
    }
  }
}

export type TransportKind = "host" | "socket" | "mock";

// The token of the test bridge, from an address fragment "#qb-token=T".
export function testBridgeToken(hash: string): string | null {
  const m = /(?:^#|&)qb-token=([^&]+)/.exec(hash);
  return m ? decodeURIComponent(m[1]) : null;
}

export function pickTransport(): { kind: TransportKind; transport: Transport } | null {
  if (window.__qb_host && typeof window.__qb_host.post === "function") {
    return { kind: "host", transport: new InjectedTransport(window.__qb_host) };
  }
  const token = testBridgeToken(window.location.hash);
  if (token !== null) {
    const url = `ws://${window.location.host}/bridge?token=${encodeURIComponent(token)}`;
    return { kind: "socket", transport: new SocketTransport(url) };
  }
  if (window.__QB_MOCK__) return { kind: "mock", transport: new MockTransport(window.__QB_MOCK__) };
  return null;
}

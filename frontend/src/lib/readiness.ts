// What the page tells the user about its connection: the overlay's step, the sidebar's status
// line and when the local-mode card leaves. Connected peers are connectivity of their own: a
// node that has them is never told it is not connected, whatever bootstrap, relays, hubras or
// Nostr say.

export interface Readiness {
  bootstrapOk: boolean;
  networkReady: boolean;
  nostrConnected: boolean;
  hasPeers: boolean;
  allReady: boolean;
  relayActive: boolean;
  hubraEntryOk: boolean;
}

export interface OverlayStep {
  text: string | null;
  state: "pending" | "ok";
  // The network counts as reached: the overlay leaves its "net" phase shortly.
  ready: boolean;
  // Reached through connected peers alone (no bootstrap or Nostr, as on a local network):
  // the overlay then closes even without groups, since nothing may ever list one.
  peersOnly: boolean;
}

// The two rule sets of the overlay; where both give a text the second one's stands.
// `text` null keeps the step as it was.
export function overlayStep(r: Readiness, phase: "net" | "groups" | null, state: "pending" | "ok"): OverlayStep {
  const spec = networkStep(r, phase, state);
  if (phase === "net" && !spec.ready && r.hasPeers) return { text: "Red lista", state: "ok", ready: true, peersOnly: true };
  return spec;
}

function networkStep(r: Readiness, phase: "net" | "groups" | null, state: "pending" | "ok"): OverlayStep {
  let text: string | null = null;
  let ready = false;
  if (!r.networkReady && !r.bootstrapOk) {
    text = "Iniciando red P2P...";
    state = "pending";
  } else if (r.networkReady && !r.nostrConnected) {
    text = "Conectando con Nostr...";
    state = "pending";
  } else if (r.networkReady && r.nostrConnected && phase === "net") {
    text = "Red lista";
    state = "ok";
    ready = true;
  }
  if (phase === "net") {
    if (r.bootstrapOk && !r.relayActive) {
      text = "Buscando relays...";
      state = "pending";
    } else if (r.relayActive && !r.hubraEntryOk) {
      text = "Buscando hubras en la red...";
      state = "pending";
    } else if (r.hubraEntryOk && !r.nostrConnected) {
      text = "Hubra conectado, conectando Nostr...";
      state = "ok";
    }
  }
  return { text, state, ready, peersOnly: false };
}

// The line under the sidebar's chips; empty until a network status has arrived.
export function statusLine(r: Readiness, statusKnown: boolean): string {
  if (r.allReady) return "✓ Conectado a la red";
  if (r.networkReady || r.nostrConnected || r.hasPeers) return "⚠ Conexion parcial";
  return statusKnown ? "Conectando..." : "";
}

// The local-mode card says the node is not connected, so it goes once that is untrue.
export function localCardLeaves(r: Readiness): boolean {
  return r.allReady || r.hasPeers;
}

// The page with the bridge answered by the test: the build's files served through request
// routing on an address that reaches no network, the test bridge's WebSocket answered by a
// table of commands (every call recorded with its arguments, in order),
// events pushed by the test, media from a small picture, and pictures kept for people.
import { readFileSync, existsSync, mkdirSync } from "node:fs";
import { join, extname } from "node:path";

export const ORIGIN = "http://qb.test";
export const MEDIA_PORT = 47999;
const DIST = process.env.QB_FRONTEND_DIST ?? new URL("../../../../frontend/dist", import.meta.url).pathname;
export const PICTURES = process.env.QB_PAGE_PICTURES ?? "/tmp/qb-page-pictures";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// A 2x2 PNG, served for every picture the media server would give.
export const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DwnYGBgYGJAQoAAP//GwIDAXhxXm0AAAAASUVORK5CYII=",
  "base64",
);

export function peerId(n) {
  return `12D3KooW${String(n).repeat(44).slice(0, 44)}`;
}

export function cid(n) {
  return n.toString(16).padStart(64, "0");
}

export function message(over = {}) {
  return {
    id: "m1",
    group_id: "g1",
    sender_name: "Ana",
    sender_peer_id: peerId(2),
    text: "hola",
    timestamp: Math.floor(Date.now() / 1000),
    time_str: "10:00",
    is_own: false,
    media_cid: "",
    media_type: "",
    media_filename: "",
    media_size: 0,
    media_width: 0,
    media_height: 0,
    media_available: true,
    media_on_disk: false,
    media_start_ready: false,
    thumb_cid: "",
    ...over,
  };
}

export const OK_STATUS = {
  nat_status: "Peer abierto",
  direct_connections: 2,
  relay_connections: 0,
  hole_punch_attempted: false,
  hole_punch_success: false,
  hole_punch_failed: false,
  hole_punch_detail: "",
  relay_active: true,
  relay_reservation_only: false,
  relay_peer_circuits: 0,
  ip_stack: "IPv4 + IPv6",
  upnp_status: "ok",
  upnp_detail: "",
  nostr_status: "Conectado",
  nostr_peers_discovered: 1,
  bootstrap_entries: [{ url: "/ip4/127.0.0.1/tcp/1", status: "ok" }],
  hubra_entries: [{ url: "http://127.0.0.1:2", status: "ok" }],
  mdns_entries: [],
  strategies: [],
};

// Answers of a node that is connected and has one group, for tests that only change a few.
export function defaultCommands() {
  return {
    get_node_info: () => ({
      peer_id: peerId(1),
      peer_id_short: "12D3…1111",
      display_name: "Yo",
      connected_peers: 2,
      listeners: [],
      groups_count: 1,
      build_timestamp: "2026-01-01 00:00",
    }),
    get_app_version: () => "0.0.275",
    check_latest_version: () => ({ current: "0.0.275", latest: "0.0.275", telegram_url: "", update_available: false, checked: true }),
    get_global_score: () => 0.5,
    get_media_server_port: () => MEDIA_PORT,
    get_identity_status: () => ({ is_new: false, seed_acknowledged: true }),
    get_seed_phrase: () => "uno dos tres cuatro cinco seis siete ocho nueve diez once doce",
    list_groups: () => [{ id: "g1", name: "Montaña", description: "", message_count: 1, total_size: 0, is_current: false, is_creator: true }],
    get_shared_files: () => [],
    get_shared_albums: () => [],
    get_shared_files_count: () => 0,
    get_media_group_counts: () => [],
    get_media_path_cmd: () => ({ custom_path: "", default_path: "/data/media", volume_id: "", available: true, relocated_to: "" }),
    get_bootstrap_nodes: () => [],
    get_hubra_nodes: () => ["http://127.0.0.1:2"],
    get_hubra_stats: () => ({ enabled: false, scope: "", groups_pinned: 0, messages_stored: 0, media_count: 0, storage_bytes: 0 }),
    get_vessa_stats: () => ({ enabled: false, capacity_gb: 50, used_bytes: 0, used_gb: 0, fragments_count: 0, hits_served_today: 0, shard_prefixes: [], shard_bits: 0, coverage_fraction: 0, coverage_label: "" }),
    get_vessa_path_cmd: () => ({ custom_path: "", default_path: "/data/vessa", resolved_root: "/data/vessa", volume_id: "", available: true, relocated_to: "" }),
    get_hubra_max_storage: () => 1024,
    get_config_value: () => null,
    discover_groups: () => [],
    get_directory_stats: () => [0, 0],
    get_filter_enabled: () => true,
    get_trending_groups: () => [],
    search_groups_remote: () => ({ groups: [], total: 0, has_more: false, hubra_page_size: 20 }),
    get_network_stats: () => ({ total_groups: 0, total_messages: 0, timestamp: 0 }),
    get_hubra_network: () => ({ hubras: [], total_hubras: 0, discovered_hubras: 0, total_storage_mb: 0, total_messages: 0, total_groups: 0, total_media: 0, total_clients: 0 }),
    get_peers: () => [{ peer_id: peerId(2), short_id: "12D3…2222" }],
    get_network_status: () => OK_STATUS,
    get_nostr_status: () => ({ connected_relays: 2, peers_discovered: 1, last_announce: 0, relays: [] }),
    get_backup_queue: () => [],
    resolve_storage_volumes: () => null,
    switch_group: () => null,
    get_messages: () => [],
    get_messages_before: () => [],
    get_group_members_count: () => 2,
    get_group_reputation: () => ({ my_score: 0.7, can_post_media: true, rate_limit: "normal" }),
    get_peer_reputation: () => ({ group_score: 0.7, global_score: 0.6, likes_received: 1, reports_received: 0, media_sent: 0, days_active: 3, is_new_user: false }),
    get_messages_moderation: () => ({}),
    get_health_data: () => ({}),
    get_media_sources: () => ({}),
    check_vessa_availability: () => ({}),
    get_content_filter_status: () => ({ csam_active: true, terrorism_active: true, blocklist_sha256_count: 0, blocklist_phash_count: 0, total_blocked_events: 0, last_blocklist_update: "" }),
    get_media_storage_breakdown: () => ({ total_bytes: 0, total_files: 0, total_groups: 0, groups: [] }),
    get_vessa_peers: () => [],
  };
}

// Starts the page: `commands` overrides the default answers (a function gets the arguments
// and may return a promise; a thrown text is the command's error).
export async function openPage(page, { commands = {}, clock = false, mediaStatus = 200 } = {}) {
  const table = { ...defaultCommands(), ...commands };
  const calls = [];
  const listeners = new Map();
  const state = { socket: null, nextSub: 1, errors: [], logs: [] };
  page.on("pageerror", (e) => state.errors.push(String(e)));
  page.on("console", (m) => state.logs.push(m.text()));

  await page.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    let path = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = join(DIST, path);
    if (!existsSync(file)) path = "/index.html";
    route.fulfill({ status: 200, contentType: TYPES[extname(path)] ?? "application/octet-stream", body: readFileSync(join(DIST, path)) });
  });
  await page.route(`http://localhost:${MEDIA_PORT}/**`, (route) =>
    mediaStatus === 200
      ? route.fulfill({ status: 200, contentType: "image/png", body: PNG, headers: { "Access-Control-Allow-Origin": "*" } })
      : route.fulfill({ status: mediaStatus, body: "" }),
  );
  await page.routeWebSocket(/\/bridge\?token=/, (ws) => {
    state.socket = ws;
    ws.onMessage(async (text) => {
      const m = JSON.parse(String(text));
      const reply = (body) => ws.send(JSON.stringify({ id: m.id, ...body }));
      if (m.op === "listen") {
        const sub = state.nextSub++;
        listeners.set(m.event, (listeners.get(m.event) ?? 0) + 1);
        return reply({ ok: sub });
      }
      if (m.op === "unlisten") {
        listeners.set(m.event, Math.max(0, (listeners.get(m.event) ?? 1) - 1));
        return reply({ ok: null });
      }
      if (m.op === "dialog") return reply({ ok: state.dialogAnswer ?? null });
      if (m.op === "open") {
        calls.push({ cmd: "open", args: { url: m.url } });
        return reply({ ok: null });
      }
      calls.push({ cmd: m.cmd, args: m.args });
      const fn = table[m.cmd];
      if (!fn) return reply({ err: `Command ${m.cmd} not found` });
      try {
        const v = await fn(m.args, calls);
        reply({ ok: v === undefined ? null : v });
      } catch (e) {
        reply({ err: typeof e === "string" ? e : String(e?.message ?? e) });
      }
    });
  });
  if (clock) {
    // Time stands still unless the test lets it pass.
    await page.clock.install({ time: new Date("2026-06-01T10:00:00Z") });
    await page.clock.pauseAt(new Date("2026-06-01T10:00:01Z"));
  }
  await page.goto(`${ORIGIN}/#qb-token=test-token-0123456789abcdef0123456789`);
  await page.waitForSelector(".app-layout");

  return {
    calls,
    state,
    table,
    // Pushes `event` with `payload` to the page's subscriptions.
    emit(event, payload) {
      state.socket?.send(JSON.stringify({ event, payload }));
    },
    listening: (event) => (listeners.get(event) ?? 0) > 0,
    async waitListening(event) {
      await waitFor(() => (listeners.get(event) ?? 0) > 0);
    },
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    async waitCall(cmd, count = 1) {
      await waitFor(() => calls.filter((c) => c.cmd === cmd).length >= count);
      return calls.filter((c) => c.cmd === cmd);
    },
    setDialogAnswer(v) {
      state.dialogAnswer = v;
    },
  };
}

export async function waitFor(ok, ms = 15000) {
  const until = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > until) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function picture(page, name, locator) {
  mkdirSync(PICTURES, { recursive: true });
  const path = join(PICTURES, `${name}.png`);
  // Transitions are finished first, so the picture shows where the state has got to.
  if (locator) await locator.screenshot({ path, animations: "disabled" });
  else await page.screenshot({ path, animations: "disabled" });
  return path;
}

// Presses the mouse on `locator`, lets `ms` of the fake clock pass, then releases (or not).
export async function press(page, locator, ms, { release = true } = {}) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  if (ms > 0) await page.clock.runFor(ms);
  if (release) await page.mouse.up();
}

// The ready network that closes the overlay once Nostr is connected.
export const READY = {
  get_network_status: () => OK_STATUS,
};

// A node with no connected peer: the overlay waits for the network and offers local mode.
export const ALONE = {
  get_node_info: () => ({ ...defaultCommands().get_node_info(), connected_peers: 0 }),
  get_peers: () => [],
};

// What a node with one connected peer and nothing else (no bootstrap, relay, hubra or Nostr)
// is told about its connection, and the version badge when no hubra answers.
import { test, expect } from "@playwright/test";
import { openPage, picture, peerId, OK_STATUS, ALONE } from "../harness.mjs";

const ONE_PEER = {
  get_node_info: () => ({ peer_id: peerId(1), peer_id_short: "12D3…1111", display_name: "Yo", connected_peers: 1, listeners: [], groups_count: 1, build_timestamp: "" }),
  get_peers: () => [{ peer_id: peerId(2), short_id: "12D3…2222" }],
  get_network_status: () => ({ ...OK_STATUS, nat_status: "Desconocido", relay_active: false, bootstrap_entries: [], hubra_entries: [] }),
  get_hubra_nodes: () => [],
  get_nostr_status: () => ({ connected_relays: 0, peers_discovered: 0, last_announce: 0, relays: [] }),
};

test("one connected peer: the overlay closes, the sidebar and Explore show the node connected", async ({ page }) => {
  const h = await openPage(page, { clock: true, commands: ONE_PEER });
  await h.waitListening("new-message");
  await expect(page.locator(".co-process-line")).toHaveText(/^✓\s*Red\ lista$/);
  await page.clock.runFor(800);
  await expect(page.locator(".connect-overlay")).toHaveCount(0);
  // The 5 s poll reads the same truth again.
  await page.clock.runFor(5000);
  await h.waitCall("get_peers");
  const chips = page.locator(".indicators .ind-chip");
  await expect(chips.nth(2)).toHaveText("1 en linea");
  await expect(chips.nth(2)).toHaveClass(/ind-chip-ok/);
  await expect(page.locator(".ind-status")).toHaveText(["⚠ Conexion parcial", "🔋 Actualmente solo local"]);
  await expect(page.getByText("Conectando...", { exact: true })).toHaveCount(0);
  await expect(page.locator(".counter").first()).toHaveText("1 Usuario total ahora mismo conectado");
  await expect(page.getByText("No estas conectado a la red", { exact: false })).toHaveCount(0);
  await picture(page, "one-peer-connected");
  expect(h.state.errors).toEqual([]);
});

test("one connected peer: the local-mode card, which says the node is not connected, does not stay", async ({ page }) => {
  const h = await openPage(page, { clock: true, commands: ONE_PEER });
  await h.waitListening("new-message");
  await page.getByTitle("Usar en modo local").click();
  await expect(page.getByText("Modo local")).toHaveCount(0);
  await expect(page.getByRole("heading", { name: "Explorar Grupos" })).toBeVisible();
});

test("no peer at all: the overlay keeps waiting and the sidebar says it is connecting", async ({ page }) => {
  const h = await openPage(page, { clock: true, commands: { ...ONE_PEER, ...ALONE } });
  await h.waitListening("new-message");
  await page.clock.runFor(5000);
  await h.waitCall("get_network_status");
  await expect(page.locator(".co-process-line")).toHaveText(/^▸\s*Iniciando\ red\ P2P\.\.\.$/);
  await expect(page.locator(".indicators .ind-chip").nth(2)).toHaveText("0 en linea");
  await expect(page.locator(".ind-status")).toHaveText(["Conectando..."]);
});

test("the version badge: no hubra answers, then an error, then a check; it never stays 'comprobando…'", async ({ page }) => {
  const answers = [
    () => ({ current: "0.0.275", latest: "0.0.275", telegram_url: "", update_available: false, checked: false }),
    () => {
      throw "request failed: timed out";
    },
    () => ({ current: "0.0.275", latest: "0.0.275", telegram_url: "", update_available: false, checked: true }),
  ];
  const h = await openPage(page, {
    clock: true,
    commands: { ...ONE_PEER, check_latest_version: (_a, calls) => answers[calls.filter((c) => c.cmd === "check_latest_version").length - 1]() },
  });
  await h.waitListening("new-message");
  await page.clock.runFor(800);
  const badge = page.locator(".version-badge");
  await expect(badge).toHaveText("versión comprobando…");
  await page.clock.runFor(7200);
  await h.waitCall("check_latest_version", 1);
  await expect(badge).toHaveText("versión v0.0.275 sin comprobar");
  await expect(badge.locator("span")).toHaveAttribute("title", "Ningún hubra respondió; se volverá a comprobar más tarde");
  await picture(page, "version-unchecked", page.locator(".counters"));
  await page.clock.runFor(20000);
  await h.waitCall("check_latest_version", 2);
  await expect(badge).toHaveText("versión v0.0.275 sin comprobar");
  await page.clock.runFor(20000);
  await h.waitCall("check_latest_version", 3);
  await expect(badge).toHaveText("versión v0.0.275 ✓");
});

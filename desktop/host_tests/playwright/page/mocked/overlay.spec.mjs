// The connect overlay's phases and texts, the 120 s slow-network line and the update check's
// schedule, on Playwright's clock.
import { test, expect } from "@playwright/test";
import { openPage, picture, peerId, OK_STATUS, ALONE, waitFor } from "../harness.mjs";

test("the overlay follows the readiness flags through both phases", async ({ page }) => {
  let status = { ...OK_STATUS, nat_status: "Desconocido", relay_active: false, bootstrap_entries: [{ url: "b", status: "pending" }], hubra_entries: [] };
  let groups = [];
  const h = await openPage(page, {
    clock: true,
    commands: {
      ...ALONE,
      get_network_status: () => status,
      list_groups: () => groups,
      get_nostr_status: () => ({ connected_relays: 0, peers_discovered: 0, last_announce: 0, relays: [] }),
      get_hubra_nodes: () => [],
    },
  });
  const overlay = page.locator(".connect-overlay");
  await expect(overlay).toHaveClass(/phase-net/);
  await expect(page.locator(".co-process-line")).toHaveText(/^▸\s*Iniciando\ red\ P2P\.\.\.$/);
  await h.waitListening("new-message");

  status = { ...status, bootstrap_entries: [{ url: "b", status: "ok" }] };
  await page.clock.runFor(5000);
  await expect(page.locator(".co-process-line")).toHaveText(/^▸\s*Buscando\ relays\.\.\.$/);

  status = { ...status, relay_active: true };
  await page.clock.runFor(5000);
  await expect(page.locator(".co-process-line")).toHaveText(/^▸\s*Buscando\ hubras\ en\ la\ red\.\.\.$/);

  status = { ...status, hubra_entries: [{ url: "h", status: "ok" }] };
  await page.clock.runFor(5000);
  await expect(page.locator(".co-process-line")).toHaveText(/^✓\s*Hubra\ conectado,\ conectando\ Nostr\.\.\.$/);
  await expect(page.locator(".co-process-line")).toHaveClass(/co-process-line ok/);

  // 120 s after the page loaded (checked every 10 s) the slow-network line appears.
  await page.clock.runFor(104000);
  await expect(page.getByText("Tardando mas de lo normal")).toHaveCount(0);
  await page.clock.runFor(1000);
  await expect(page.getByText("Tardando mas de lo normal, ponte en contacto con el grupo de soporte o espera algun minuto mas")).toBeVisible();
  await expect(page.getByRole("link", { name: "Grupo de soporte" })).toBeVisible();
  await picture(page, "connect-overlay-net");

  h.emit("nostr-status", "Conectado");
  await expect(page.locator(".co-process-line")).toHaveText(/^✓\s*Red\ lista$/);
  await page.clock.runFor(799);
  await expect(overlay).toHaveClass(/phase-net/);
  await page.clock.runFor(1);
  await expect(overlay).toHaveClass(/phase-groups/);
  await expect(page.getByText("Buscando grupos en la red")).toBeVisible();
  await expect(page.getByText("Tiempo estimado: <1 minuto")).toBeVisible();
  await picture(page, "connect-overlay-groups");

  groups = [{ id: "g1", name: "Montaña", description: "", message_count: 0, total_size: 0, is_creator: false }];
  h.emit("groups-changed", null);
  await expect(overlay).toHaveCount(0);
  await expect(page.getByRole("heading", { name: "Explorar Grupos" })).toBeVisible();
  expect(h.state.errors).toEqual([]);
});

test("closing the overlay gives the local-mode card, which leaves by itself when all is ready", async ({ page }) => {
  let ready = false;
  const h = await openPage(page, {
    clock: true,
    commands: {
      ...ALONE,
      get_peers: () => (ready ? [{ peer_id: peerId(2), short_id: "12D3…2222" }] : []),
      get_network_status: () => (ready ? OK_STATUS : { ...OK_STATUS, bootstrap_entries: [] }),
      get_nostr_status: () => ({ connected_relays: ready ? 1 : 0, peers_discovered: 0, last_announce: 0, relays: [] }),
    },
  });
  await h.waitListening("new-message");
  await page.getByTitle("Usar en modo local").click();
  await expect(page.getByText("Modo local")).toBeVisible();
  await page.getByText("← Volver a esperar").click();
  await expect(page.locator(".connect-overlay")).toHaveClass(/phase-net/);
  await page.getByTitle("Usar en modo local").click();
  // Settings over the local card, then everything becomes ready.
  ready = true;
  h.emit("nostr-status", "Conectado (2 relays)");
  await page.clock.runFor(5000);
  await expect(page.getByText("Modo local")).toHaveCount(0);
});

test("opening Settings over the overlay suspends it; the sidebar button brings it back", async ({ page }) => {
  const h = await openPage(page, { clock: true, commands: { ...ALONE, get_network_status: () => ({ ...OK_STATUS, bootstrap_entries: [] }) } });
  await h.waitListening("new-message");
  await page.getByText("⚙ Ajustes").click();
  await expect(page.getByText("Configuracion")).toBeVisible();
  await expect(page.locator(".connect-overlay")).toHaveCount(0);
  await page.getByText("⚙ Ajustes").click();
  await expect(page.locator(".connect-overlay")).toBeVisible();
});

test("the update check runs at 8 s, then every 20 s five times, then every 300 s; a checked answer ends it", async ({ page }) => {
  let checked = false;
  const h = await openPage(page, {
    clock: true,
    commands: {
      ...ALONE,
      get_network_status: () => ({ ...OK_STATUS, bootstrap_entries: [] }),
      check_latest_version: () => {
        if (h.callsOf("check_latest_version").length === 3) throw "sin hubra";
        return { current: "0.0.275", latest: "", telegram_url: "", update_available: false, checked };
      },
    },
  });
  const count = () => h.callsOf("check_latest_version").length;
  await h.waitListening("new-message");
  await page.clock.runFor(7990);
  expect(count()).toBe(0);
  const expectAfter = async (ms, n) => {
    await page.clock.runFor(ms);
    await waitFor(() => count() >= n);
    expect(count()).toBe(n);
  };
  await expectAfter(10, 1);
  for (let n = 2; n <= 6; n++) {
    await page.clock.runFor(19990);
    expect(count()).toBe(n - 1);
    await expectAfter(10, n);
  }
  await page.clock.runFor(299990);
  expect(count()).toBe(6);
  checked = true;
  await expectAfter(10, 7);
  await page.clock.runFor(600000);
  expect(count()).toBe(7);
  await page.getByTitle("Usar en modo local").click();
  await page.getByText("Entendido, continuar").click();
  await expect(page.locator(".version-badge")).toContainText("v0.0.275 ✓");
});

for (const [url, want] of [
  ["javascript:alert(1)", "https://quillbeam.app/soporte"],
  ["https://evil.example/x", "https://quillbeam.app/soporte"],
  ["https://quillbeam.app/nueva", "https://quillbeam.app/nueva"],
]) {
  test(`an update answer pointing at ${url} opens ${want}`, async ({ page }) => {
    const h = await openPage(page, {
      clock: true,
      commands: {
        ...ALONE,
        get_network_status: () => ({ ...OK_STATUS, bootstrap_entries: [] }),
        check_latest_version: () => ({ current: "0.0.275", latest: "0.0.280", telegram_url: url, update_available: true, checked: true }),
      },
    });
    await h.waitListening("new-message");
    await page.getByTitle("Usar en modo local").click();
    await page.getByText("Entendido, continuar").click();
    await page.clock.runFor(8000);
    await expect(page.getByText("Nueva versión disponible")).toBeVisible();
    await expect(page.getByRole("link", { name: "Abrir grupo de soporte" })).toHaveAttribute("href", want);
    await page.getByText("Recordar más tarde").click();
    await expect(page.getByText("Nueva versión disponible")).toHaveCount(0);
    await expect(page.locator(".version-badge a")).toHaveAttribute("href", want);
  });
}

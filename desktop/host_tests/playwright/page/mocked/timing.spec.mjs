// Debounces, throttles, every hold with its hint, the carousel and the profile popup's late
// answers, on Playwright's clock.
import { test, expect } from "@playwright/test";
import { openPage, picture, press, message, peerId, waitFor, OK_STATUS, ALONE } from "../harness.mjs";

const GROUP = { id: "g1", name: "Montaña", description: "", message_count: 1, total_size: 0, is_creator: true };

async function ready(page, commands = {}) {
  const h = await openPage(page, { clock: true, commands: { ...ALONE, get_network_status: () => ({ ...OK_STATUS, bootstrap_entries: [] }), ...commands } });
  await h.waitListening("new-message");
  await page.getByTitle("Usar en modo local").click();
  await page.getByText("Entendido, continuar").click();
  return h;
}

test("group-list refresh 250 ms after the first ask, one at a time", async ({ page }) => {
  const h = await ready(page);
  const before = h.callsOf("list_groups").length;
  h.emit("new-message", message({ group_id: "otro", id: "x1" }));
  await page.clock.runFor(100);
  h.emit("new-message", message({ group_id: "otro", id: "x2" }));
  await page.clock.runFor(140);
  expect(h.callsOf("list_groups").length).toBe(before);
  await page.clock.runFor(10);
  await waitFor(() => h.callsOf("list_groups").length === before + 1);
  await page.clock.runFor(1000);
  expect(h.callsOf("list_groups").length).toBe(before + 1);
});

test("directory-updated reloads trending and browsing 250 ms after the last event", async ({ page }) => {
  const h = await ready(page);
  const trending = () => h.callsOf("get_trending_groups").length;
  const t0 = trending();
  h.emit("directory-updated", "dir-sync");
  await page.clock.runFor(200);
  h.emit("directory-updated", "dir-sync");
  await page.clock.runFor(240);
  expect(trending()).toBe(t0);
  await page.clock.runFor(10);
  await waitFor(() => trending() === t0 + 1);
  expect(h.callsOf("discover_groups").length).toBeGreaterThanOrEqual(3);
});

test("search waits 300 ms after the last keystroke; a peer id looks the user up at once", async ({ page }) => {
  const h = await ready(page, {
    lookup_peer: ({ peerId }) => ({ peer_id: peerId, display_name: "<b>Bea</b>", global_score: 0.42, is_connected: true }),
  });
  const input = page.getByPlaceholder("Buscar Grupo o Usuario");
  const remote = () => h.callsOf("search_groups_remote").filter((c) => c.args.sort === "relevance");
  await input.pressSequentially("viaj");
  await page.clock.runFor(299);
  expect(remote().length).toBe(0);
  await page.clock.runFor(1);
  await waitFor(() => remote().length === 1);
  expect(remote()[0].args).toEqual({ query: "viaj", tag: "", sort: "relevance", offset: 0, limit: 20 });
  await expect(page.getByText("No se encontraron grupos")).toBeVisible();

  await input.fill("");
  await input.pressSequentially("abcdefghij0123456789XYZ");
  await page.clock.runFor(300);
  await expect(page.getByText("Grupo desconocido")).toBeVisible();
  await expect(page.getByText("ID: abcdefghij012345...")).toBeVisible();

  const peer = peerId(7);
  await input.fill(peer);
  await waitFor(() => h.callsOf("lookup_peer").length === 1);
  await expect(page.locator(".pc-name")).toHaveText("<b>Bea</b>");
  await expect(page.getByText("Reputacion global: 42%")).toBeVisible();
  const n = remote().length;
  await page.clock.runFor(1000);
  expect(remote().length).toBe(n);
});

test("vessa stats reload at most once per 400 ms of stored fragments", async ({ page }) => {
  const h = await ready(page);
  const stats = () => h.callsOf("get_vessa_stats").length;
  const s0 = stats();
  h.emit("vessa-fragment-stored", null);
  await page.clock.runFor(100);
  h.emit("vessa-fragment-stored", null);
  await page.clock.runFor(200);
  h.emit("vessa-fragment-stored", null);
  await page.clock.runFor(99);
  expect(stats()).toBe(s0);
  await page.clock.runFor(1);
  await waitFor(() => stats() === s0 + 1);
  h.emit("vessa-fragment-stored", null);
  await page.clock.runFor(400);
  await waitFor(() => stats() === s0 + 2);
});

test("vessa availability of the listed media is asked 600 ms after the list changed", async ({ page }) => {
  const media = message({ id: "v1", media_cid: "c".repeat(64), media_type: "image/png", thumb_cid: "d".repeat(64), text: "" });
  const h = await ready(page, { get_messages: () => [media] });
  await page.getByRole("button", { name: /Montaña/ }).click();
  await h.waitCall("get_group_members_count");
  const asks = () => h.callsOf("check_vessa_availability");
  await page.clock.runFor(590);
  expect(asks().length).toBe(0);
  await page.clock.runFor(10);
  await waitFor(() => asks().length === 1);
  expect(asks()[0].args.cids.sort()).toEqual(["c".repeat(64), "d".repeat(64)]);
});

test("the recovery phrase hold: 1400 ms does nothing, 1500 ms shows the words; the ring half full", async ({ page }) => {
  const h = await ready(page);
  await page.getByText("⚙ Ajustes").click();
  const hold = page.getByRole("button", { name: "Manten pulsado para ver tu frase (contraseña)" });
  await hold.scrollIntoViewIfNeeded();
  await press(page, hold, 750, { release: false });
  await expect(hold).toHaveAttribute("style", /--hold-progress: (49|50)%/);
  await picture(page, "hold-ring-half", hold);
  await page.clock.runFor(650);
  await page.mouse.up();
  await expect(hold).toBeVisible();
  expect(h.callsOf("get_seed_phrase").length).toBe(0);
  await press(page, hold, 1500);
  await expect(page.locator(".seed-word").first()).toContainText("uno");
  await expect(page.locator(".seed-word")).toHaveCount(12);
});

test("report holds: a short press hints in the severity colour, a full hold opens and closes reasons, low reasons send at once", async ({ page }) => {
  const msg = message({ id: "t1", text: "mira esto" });
  const h = await ready(page, { get_messages: () => [msg], report_message: () => null });
  await page.getByRole("button", { name: /Montaña/ }).click();
  await page.locator(".thb-more").click();
  await page.getByText("⚠ Reportar").click();
  await expect(page.getByRole("heading", { name: "Reportar mensaje" })).toBeVisible();
  const med = page.locator(".sev-b-med");
  await press(page, med, 300);
  await expect(page.locator(".hint")).toHaveText("Manten pulsado, no solo click");
  await expect(page.locator(".hint")).toHaveCSS("color", "rgb(201, 160, 64)");
  await page.clock.runFor(2000);
  await expect(page.locator(".hint")).toHaveCount(0);
  await press(page, med, 1500);
  await expect(page.locator(".reason")).toHaveCount(3);
  await press(page, med, 1500);
  await expect(page.locator(".reason")).toHaveCount(0);

  // No reason chosen: the button refuses and says so for 2 s.
  const submit = page.locator(".report-submit");
  await press(page, submit, 600);
  await expect(page.getByText("Selecciona un motivo antes de reportar")).toBeVisible();
  await page.clock.runFor(2000);
  await expect(page.getByText("Selecciona un motivo antes de reportar")).toHaveCount(0);

  await press(page, page.locator(".sev-b-low"), 500);
  await page.getByLabel("Spam / Publicidad Irrelevante").check();
  await press(page, submit, 499);
  expect(h.callsOf("report_message").length).toBe(0);
  await press(page, submit, 500);
  await waitFor(() => h.callsOf("report_message").length === 1);
  expect(h.callsOf("report_message")[0].args).toEqual({ messageId: "t1", groupId: "g1", reason: "spam" });
  await expect(page.locator(".report-dialog")).toHaveCount(0);
});

test("a medium reason needs 1500 ms and the confirmation; a high one 3000 ms", async ({ page }) => {
  const msg = message({ id: "p1", media_cid: "e".repeat(64), media_type: "image/jpeg", text: "" });
  const h = await ready(page, { get_messages: () => [msg], report_message: () => null });
  await page.getByRole("button", { name: /Montaña/ }).click();
  await page.getByTitle("Reportar", { exact: true }).click();
  await expect(page.getByRole("heading", { name: "Reportar foto" })).toBeVisible();
  await press(page, page.locator(".sev-b-med"), 1500);
  await page.getByLabel("Estafa").check();
  const submit = page.locator(".report-submit");
  await press(page, submit, 1400);
  await expect(page.getByText("Confirmo que la información")).toHaveCount(0);
  await press(page, submit, 1500);
  await page.getByRole("button", { name: "Volver" }).click();
  expect(h.callsOf("report_message").length).toBe(0);
  await press(page, page.locator(".sev-b-med"), 1500);
  await press(page, page.locator(".sev-b-high"), 3000);
  await page.getByLabel("Terrorismo / Violencia extrema").check();
  await press(page, submit, 2900);
  await expect(page.getByText("Confirmo que la información")).toHaveCount(0);
  await press(page, submit, 3000);
  await page.getByRole("button", { name: "Confirmo" }).click();
  await waitFor(() => h.callsOf("report_message").length === 1);
  expect(h.callsOf("report_message")[0].args.reason).toBe("terrorism");
  // Reported: no like button, the report button is disabled with its count.
  await expect(page.locator(".like-btn")).toHaveCount(0);
  await expect(page.locator(".report-btn")).toBeDisabled();
  await expect(page.locator(".report-btn")).toHaveText("⚠1");
});

test("storage holds: 200 ms hints for 2.5 s and deletes nothing, 1.2 s deletes; the usage bars", async ({ page }) => {
  let bd = {
    total_bytes: 3 * 1073741824,
    total_files: 40,
    total_groups: 3,
    groups: [
      { id: "g1", name: "Montaña", bytes: 2 * 1073741824, file_count: 30 },
      { id: "g2", name: "<i>Viaje</i>", bytes: 900 * 1048576, file_count: 9 },
      { id: "g3", name: "", bytes: 10 * 1024, file_count: 1 },
    ],
  };
  const h = await ready(page, {
    get_media_storage_breakdown: () => bd,
    delete_all_media: () => 40,
    delete_group_media: () => 9,
  });
  await page.getByText("⚙ Ajustes").click();
  await page.getByText("📊 Espacio usado en este dispositivo").click();
  await expect(page.getByText("Uso de almacenamiento")).toBeVisible();
  await expect(page.locator(".usage .g-name").nth(1)).toHaveText("<i>Viaje</i>");
  await expect(page.locator(".usage .g-name").nth(2)).toHaveText("g3");
  await picture(page, "storage-usage", page.locator(".usage"));
  const all = page.locator(".del-all");
  await press(page, all, 200);
  await expect(page.getByText("⚠ Mantén pulsado para eliminar")).toBeVisible();
  await page.clock.runFor(2400);
  await expect(page.getByText("⚠ Mantén pulsado para eliminar")).toBeVisible();
  await page.clock.runFor(100);
  await expect(page.getByText("⚠ Mantén pulsado para eliminar")).toHaveCount(0);
  expect(h.callsOf("delete_all_media").length).toBe(0);
  // A hold past 400 ms released early shows no hint.
  await press(page, all, 600);
  await expect(page.getByText("⚠ Mantén pulsado para eliminar")).toHaveCount(0);
  await press(page, page.locator(".del-group").nth(1), 1200);
  await waitFor(() => h.callsOf("delete_group_media").length === 1);
  expect(h.callsOf("delete_group_media")[0].args).toEqual({ groupId: "g2" });
  await press(page, all, 1200);
  await waitFor(() => h.callsOf("delete_all_media").length === 1);
});

test("the carousel turns every 5 s, keeps the leaving slide 600 ms, stops on hover", async ({ page }) => {
  const now = Math.floor(new Date("2026-06-01T10:00:00Z").getTime() / 1000);
  const g = (i, over = {}) => ({ id: `t${i}`, name: `Grupo ${i}`, description: "d", creator_name: "c", created_at: now - 40 * 86400, tags: [], member_count: 10, is_joined: false, activity_score: 3, ...over });
  // The slides count the members the back end answers for each group.
  const h = await ready(page, {
    get_trending_groups: () => [g(0), g(1, { member_count: 500 }), g(2, { created_at: now - 86400 })],
    get_group_members_count: ({ groupId }) => (groupId === "t1" ? 500 : 10),
  });
  await waitFor(() => h.callsOf("get_trending_groups").length >= 1);
  const slides = page.locator(".slide");
  await expect(slides).toHaveCount(3);
  await expect(slides.nth(0)).toHaveClass(/active/);
  await expect(slides.nth(0).locator(".sl-badge")).toHaveText("▲ Mas activo ahora");
  await expect(slides.nth(1).locator(".sl-badge")).toHaveText("🔥 Mas miembros de la red");
  await expect(slides.nth(2).locator(".sl-badge")).toHaveText("✨ Crecimiento rapido");
  await page.clock.runFor(5000);
  await expect(slides.nth(1)).toHaveClass(/active/);
  await expect(slides.nth(0)).toHaveClass(/exit/);
  await page.clock.runFor(600);
  await expect(slides.nth(0)).not.toHaveClass(/exit/);
  await page.locator(".carousel").hover();
  await page.clock.runFor(12000);
  await expect(slides.nth(1)).toHaveClass(/active/);
  await page.mouse.move(5, 5);
  await page.clock.runFor(5000);
  await expect(slides.nth(2)).toHaveClass(/active/);
  await page.locator(".cdot").nth(0).click();
  await expect(slides.nth(0)).toHaveClass(/active/);
  await page.clock.runFor(4999);
  await expect(slides.nth(0)).toHaveClass(/active/);
});

test("a profile's late answers are dropped once another profile is open", async ({ page }) => {
  let releaseFirst;
  const firstDone = new Promise((r) => (releaseFirst = r));
  const a = peerId(3);
  const b = peerId(4);
  const msgs = [message({ id: "1", sender_name: "Ana", sender_peer_id: a }), message({ id: "2", sender_name: "Bea", sender_peer_id: b, text: "y" })];
  const h = await ready(page, {
    get_messages: () => msgs,
    get_peer_reputation: async ({ peerId: p }) => {
      if (p === a) await firstDone;
      return { group_score: p === a ? 0.9 : 0.1, global_score: p === a ? 0.9 : 0.1, likes_received: 1, reports_received: 0, media_sent: 2, days_active: 4, is_new_user: false };
    },
    get_global_score: async ({ peerId: p }) => {
      if (p === a) await firstDone;
      return p === a ? 0.9 : 0.1;
    },
  });
  await page.getByRole("button", { name: /Montaña/ }).click();
  await page.locator(".msg-author", { hasText: "Ana" }).click();
  await expect(page.getByText("Calculando reputacion...")).toBeVisible();
  await page.locator(".modal-overlay").click({ position: { x: 5, y: 5 } });
  await page.locator(".msg-author", { hasText: "Bea" }).click();
  await expect(page.locator(".bv").first()).toHaveText("10%");
  releaseFirst();
  await waitFor(() => h.callsOf("get_global_score").filter((c) => c.args.peerId === a).length === 1);
  await page.clock.runFor(100);
  await expect(page.locator(".profile .name")).toHaveText("Bea");
  await expect(page.locator(".bv").first()).toHaveText("10%");
  await expect(page.locator(".bv").nth(1)).toHaveText("10%");
});

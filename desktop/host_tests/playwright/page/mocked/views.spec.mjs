// Hostile input held as text, a failed send given back, and the pictures of the chat's
// media indicators, the upload strip and the group's replication.
import { test, expect } from "@playwright/test";
import { openPage, picture, press, message, cid, peerId, waitFor, OK_STATUS, ALONE } from "../harness.mjs";

async function ready(page, commands = {}) {
  const h = await openPage(page, { clock: true, commands: { ...ALONE, get_network_status: () => ({ ...OK_STATUS, bootstrap_entries: [] }), ...commands } });
  await h.waitListening("new-message");
  await page.getByTitle("Usar en modo local").click();
  await page.getByText("Entendido, continuar").click();
  return h;
}

test("markup from peers stays text: messages, names, file names, album documents", async ({ page }) => {
  const evil = "<img src=x onerror=window.__pwned=1>";
  const msgs = [
    message({ id: "1", text: evil, sender_name: `<b onmouseover=window.__pwned=2>Eva</b>` }),
    message({ id: "2", text: "", media_cid: cid(5), media_type: "application/pdf", media_filename: `<svg onload=window.__pwned=3>.pdf`, media_size: 2048 }),
    message({ id: "3", text: '{"name":"<script>window.__pwned=4</script>","files":[{"size":5}]}', media_type: "application/x-quillbeam-album" }),
    message({ id: "4", text: '["not","an","album"]', media_type: "application/x-quillbeam-album" }),
    message({ id: "5", text: 've a https://x.org/"><img src=y onerror=window.__pwned=5> ya' }),
  ];
  const h = await ready(page, {
    list_groups: () => [{ id: "g1", name: "<iframe src=javascript:window.__pwned=6>", description: "", message_count: 5, total_size: 0, is_creator: false }],
    get_messages: () => msgs,
  });
  await page.locator(".group-item").first().click();
  await expect(page.locator(".msg-text").first()).toHaveText(evil);
  await expect(page.locator(".msg-author").first()).toHaveText("<b onmouseover=window.__pwned=2>Eva</b>");
  await expect(page.locator(".file-row")).toContainText("<svg onload=window.__pwned=3>.pdf (2 KB)");
  await expect(page.locator(".ad-name")).toHaveText("<script>window.__pwned=4</script>");
  await expect(page.locator(".album-doc")).toHaveCount(1);
  await expect(page.locator(".g-name").first()).toHaveText("<iframe src=javascript:window.__pwned=6>");
  const link = page.locator(".link-censor[data-type=link]");
  await expect(link).toHaveAttribute("data-url", 'https://x.org/"><img');
  await link.click();
  await expect(link).toHaveClass(/revealed/);
  await link.click();
  await waitFor(() => h.callsOf("open").length === 1);
  expect(h.callsOf("open")[0].args.url).toBe('https://x.org/"><img');
  await page.mouse.move(300, 300);
  await page.clock.runFor(1000);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  expect(await page.locator("img[src=x], img[src=y], iframe, svg[onload], script:not([src])").count()).toBe(0);
  expect(h.state.errors).toEqual([]);
});

test("a failed send gives the text and reply back and says why", async ({ page }) => {
  const h = await ready(page, {
    get_messages: () => [message({ id: "1", text: "hola" })],
    send_message: () => {
      throw "Network task dropped";
    },
  });
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  await page.locator(".group-item").first().click();
  await page.locator(".msg-input").fill("  adios  ");
  await page.locator(".send").click();
  await waitFor(() => dialogs.length === 1);
  expect(dialogs[0]).toBe("No se pudo enviar el mensaje: Network task dropped");
  await expect(page.locator(".msg-input")).toHaveValue("adios");
  expect(h.callsOf("send_message")[0].args).toEqual({ groupId: "g1", text: "adios", replyToId: null });
});

test("media indicators: a download bar, health bars, backup badges and source chips", async ({ page }) => {
  const now = Math.floor(new Date("2026-06-01T10:00:00Z").getTime() / 1000);
  const img = (n, over = {}) =>
    message({ id: `i${n}`, text: "", media_cid: cid(n), media_type: "image/png", media_filename: `f${n}.png`, media_size: 300000, media_width: 640, media_height: 480, timestamp: now - n * 7200, ...over });
  const msgs = [img(1, { is_own: true, sender_peer_id: peerId(1) }), img(2), img(3), img(4, { text: "con texto" })];
  const h = await ready(page, {
    get_messages: () => msgs,
    get_health_data: () => ({
      [cid(1)]: { replicas: 1, includes_self: true, status: "risk", status_color: "", hubra_count: 0 },
      [cid(2)]: { replicas: 3, includes_self: false, status: "ok", status_color: "", hubra_count: 0 },
      [cid(3)]: { replicas: 6, includes_self: true, status: "healthy", status_color: "", hubra_count: 1 },
    }),
    get_media_sources: ({ cids }) => Object.fromEntries(cids.map((c) => [c, { in_disk: c === cid(1) }])),
    check_vessa_availability: ({ cids }) => Object.fromEntries(cids.map((c) => [c, c === cid(2) ? 1 : 0])),
  });
  await page.locator(".group-item").first().click();
  await h.waitCall("get_media_sources");
  h.emit("attestations-batch", { [cid(3)]: 4 });
  h.emit("media-progress", { cid: cid(4), bytes_received: 1048576, total_size: 4194304 });
  await page.clock.runFor(600);
  await h.waitCall("check_vessa_availability");
  await expect(page.locator(".dl-text")).toHaveText("1.0 MB / 4.0 MB (25%)");
  await expect(page.locator(".up-status.sent")).toHaveText(/Enviado/);
  await expect(page.locator(".up-status.net")).toHaveText(/En red/);
  await expect(page.locator(".up-status.safe")).toHaveText(/Seguro/);
  await expect(page.locator(".source-label.local")).toHaveCount(1);
  await expect(page.locator(".source-label.p2p")).toHaveText("P2P 25%");
  await expect(page.locator(".msg-meta").first()).toContainText("10:00 · 293.0 KB · 640x480 · hace 2 horas");
  await picture(page, "chat-media-indicators");
  // Crossing 2 MiB asks the picture again with a new version.
  h.emit("media-progress", { cid: cid(4), bytes_received: 3 * 1048576, total_size: 4194304 });
  await expect(page.locator(`img[src*="${cid(4)}?v=1"]`)).toHaveCount(1);
  h.emit("media-ready", cid(4));
  await expect(page.locator(".dl-bar")).toHaveCount(0);
  await expect(page.locator(`img[src*="${cid(4)}?v=2"]`)).toHaveCount(1);
});

test("the upload strip estimates progress from time and ends with Listo", async ({ page }) => {
  let resolveSend;
  const h = await ready(page, {
    send_media_file: () => new Promise((r) => (resolveSend = r)),
  });
  await page.locator(".group-item").first().click();
  h.setDialogAnswer(["qbfile:00000000000000000000000000000000/playa.jpg", "qbfile:00000000000000000000000000000001/clip.mp4"]);
  await page.locator(".attach").click();
  await waitFor(() => h.callsOf("send_media_file").length === 1);
  const first = h.callsOf("send_media_file")[0].args;
  expect(first.mimeType).toBe("image/jpeg");
  expect(typeof first.batchTs).toBe("number");
  h.emit("upload-progress", [{ upload_id: "u1", filename: "playa.jpg", mime_type: "image/jpeg", bytes_sent: 0, bytes_total: 10 * 1048576, speed_bps: 0, eta_secs: 0, pct: 0 }]);
  await page.clock.runFor(2000);
  // 10 MiB is expected to take 4 s; after 2 s: (1 - 0.5²) × 90 = 67.5 → 68 %.
  await expect(page.locator(".us-text")).toHaveText("playa.jpg · 68%");
  await expect(page.locator(".us-count")).toHaveText("1 / 2");
  await picture(page, "upload-strip-midway", page.locator(".upload-strip-wrap"));
  resolveSend(message({ id: "s1", is_own: true, media_cid: cid(9), media_type: "image/jpeg", text: "" }));
  await waitFor(() => h.callsOf("send_media_file").length === 2);
  expect(h.callsOf("send_media_file")[1].args.mimeType).toBe("video/mp4");
  expect(h.callsOf("send_media_file")[1].args.batchTs).toBe(first.batchTs);
  resolveSend(message({ id: "s2", is_own: true, media_cid: cid(10), media_type: "video/mp4", text: "" }));
  await page.clock.runFor(100);
  h.emit("upload-progress", []);
  await expect(page.locator(".us-text")).toHaveText("✓ Listo");
  await page.clock.runFor(1200);
  await expect(page.locator(".upload-strip-wrap")).toHaveCount(0);
});

test("a two-file send whose last empty progress list comes before the send returns ends with Listo", async ({ page }) => {
  let resolveSend;
  const h = await ready(page, { send_media_file: () => new Promise((r) => (resolveSend = r)) });
  await page.locator(".group-item").first().click();
  h.setDialogAnswer(["qbfile:00000000000000000000000000000000/playa.jpg", "qbfile:00000000000000000000000000000001/v.mp4"]);
  await page.locator(".attach").click();
  await waitFor(() => h.callsOf("send_media_file").length === 1);
  const up = (id, name) => [{ upload_id: id, filename: name, mime_type: "", bytes_sent: 0, bytes_total: 1048576, speed_bps: 0, eta_secs: 0, pct: 0 }];
  h.emit("upload-progress", up("u1", "playa.jpg"));
  await expect(page.locator(".us-text")).toHaveText(/^playa\.jpg · \d+%$/);
  // Between the files the back end's map is empty for a moment.
  h.emit("upload-progress", []);
  resolveSend(message({ id: "s1", is_own: true, media_cid: cid(9), media_type: "image/jpeg", text: "" }));
  await waitFor(() => h.callsOf("send_media_file").length === 2);
  h.emit("upload-progress", up("u2", "v.mp4"));
  await page.clock.runFor(2000);
  await expect(page.locator(".us-text")).toHaveText("v.mp4 · 90%");
  await expect(page.locator(".us-count")).toHaveText("2 / 2");
  // The last upload left the map before the command answered.
  h.emit("upload-progress", []);
  await page.clock.runFor(500);
  await expect(page.locator(".us-text")).toHaveText("v.mp4 · 90%");
  resolveSend(message({ id: "s2", is_own: true, media_cid: cid(10), media_type: "video/mp4", text: "" }));
  await expect(page.locator(".us-text")).toHaveText("✓ Listo");
  await expect(page.locator(".upload-strip-wrap")).toHaveClass(/done/);
  await expect(page.locator(".us-count")).toHaveCount(0);
  await expect(page.locator(".us-cancel")).toHaveCount(0);
  await picture(page, "upload-strip-done", page.locator(".upload-strip-wrap"));
  await page.clock.runFor(1199);
  await expect(page.locator(".upload-strip-wrap")).toHaveCount(1);
  await page.clock.runFor(1);
  await expect(page.locator(".upload-strip-wrap")).toHaveCount(0);
});

test("the group info dots: a replication of 2 of 3 is partial", async ({ page }) => {
  const h = await ready(page, {
    get_group_replication: () => ({ group_id: "g1", group_name: "Montaña", description: "", message_count: 1, replication: 2, target: 3, syncing: true, hubras_with_group: [peerId(8), "short"], has_hubras: true, total_known_hubras: 2, queryable_hubras: 2 }),
    list_groups: () => [{ id: "g1", name: "Montaña", description: "Rutas y refugios", message_count: 1, total_size: 0, is_creator: false }],
  });
  await page.locator(".group-item").first().click();
  await page.getByTitle("Info del grupo").click();
  await h.waitCall("get_group_replication");
  await expect(page.locator(".repl-dot")).toHaveCount(3);
  await expect(page.locator(".repl-dot.active")).toHaveCount(2);
  await expect(page.locator(".repl-num")).toHaveText("R=2/3");
  await expect(page.locator(".repl-num")).toHaveClass(/is-warn/);
  await expect(page.getByText("Replicacion parcial")).toBeVisible();
  await expect(page.getByText("🗑 Eliminar grupo")).toHaveCount(0);
  await expect(page.locator(".group-info code").nth(1)).toHaveText(`${peerId(8).slice(0, 10)}...${peerId(8).slice(-8)}`);
  await picture(page, "group-info-dots", page.locator(".group-info"));
});

test("tags split at commas; a new group opens", async ({ page }) => {
  const h = await ready(page, {
    create_new_group: ({ name }) => ({ id: "g9", name, description: "", message_count: 0, total_size: 0, is_current: false, is_creator: true }),
  });
  await page.getByText("+ Crear grupo").click();
  await page.getByPlaceholder("Mi grupo").fill("  Nuevo  ");
  await page.getByPlaceholder("crypto, tecnologia, noticias...").fill("a, ,b,");
  await page.getByRole("button", { name: "Crear", exact: true }).click();
  await waitFor(() => h.callsOf("create_new_group").length === 1);
  expect(h.callsOf("create_new_group")[0].args).toEqual({ name: "Nuevo", description: "", tags: ["a", "b"] });
  await waitFor(() => h.callsOf("switch_group").length === 1);
  expect(h.callsOf("switch_group")[0].args).toEqual({ groupId: "g9" });
});

test("the protection badges follow the content filter's status", async ({ page }) => {
  let fail = true;
  await ready(page, {
    get_content_filter_status: () => {
      if (fail) throw "sin respuesta";
      return { csam_active: true, terrorism_active: false };
    },
  });
  await page.getByText("⚙ Ajustes").click();
  await expect(page.getByText("Bloqueo CSAM: estado desconocido")).toBeVisible();
  await expect(page.getByText("Bloqueo terrorismo: estado desconocido")).toBeVisible();
  fail = false;
  await page.getByText("⚙ Ajustes").click();
  await page.getByText("⚙ Ajustes").click();
  await expect(page.getByText("Bloqueo CSAM activo")).toBeVisible();
  await expect(page.getByText("Bloqueo terrorismo inactivo")).toBeVisible();
  await expect(page.getByText("— Nodos que almacenan fragmentos de media")).toBeVisible();
});

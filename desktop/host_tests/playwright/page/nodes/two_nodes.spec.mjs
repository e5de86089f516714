// Two real nodes, each driven through its own page in Chromium as its user would: each user
// starts new, keeps the phrase and picks a name, and sees the other node connected; A creates
// a group, B joins it by its id and both count two members, they
// exchange messages and replies, an image that B opens in the lightbox and a video that B
// plays through HLS from its own media server; B's like and low-severity report reach A; B's
// community filter and video mode hold; A sees B's name and B moves its media folder through
// the dialog. The cases run in order on the same nodes. Runs inside one network namespace
// (scripts/netns-run).
import { test, expect } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { startNode, waitUntil, programExists } from "./program.mjs";
import { picture } from "../harness.mjs";

test.describe.configure({ mode: "serial" });

// A small true-colour PNG with a gradient, so that thumbnails can be made of it.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([(x * 255) / width, (y * 255) / height, 160], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Escape closes the lightbox; pressed again while the overlay is still there.
async function closeLightbox(page) {
  await expect(async () => {
    if (await page.locator(".lightbox-overlay").count()) await page.keyboard.press("Escape");
    await expect(page.locator(".lightbox-overlay")).toHaveCount(0, { timeout: 2000 });
  }).toPass({ timeout: 30000 });
}

// Made when the nodes start: the runner also loads this file to list its cases.
let work = "";
let A;
let B;
let browser;
let pa;
let pb;
let groupId = "";
const hlsRequests = [];

// The user's answer to the next open dialog, through the test bridge's own operation.
async function chooseFiles(page, node, paths) {
  await page.evaluate(
    async ({ port, token, paths }) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/bridge?token=${encodeURIComponent(token)}`);
      await new Promise((resolve, reject) => {
        ws.onopen = () => ws.send(JSON.stringify({ op: "test.dialog_answer", answer: paths, id: 1 }));
        ws.onmessage = () => resolve();
        ws.onerror = () => reject(new Error("test bridge refused"));
      });
      ws.close();
    },
    { port: new URL(node.address).port, token: node.token, paths },
  );
}

// With the other node connected and no other network (no bootstrap, hubra or Nostr), the
// connect overlay says the network is there and leaves by itself, and no local-mode card
// tells the user it is not connected.
async function overlayLeavesByItself(page) {
  await expect(page.locator(".connect-overlay")).toHaveCount(0, { timeout: 60000 });
  await expect(page.getByText("Modo local")).toHaveCount(0);
}

// A first start as its user meets it: a new user, the phrase kept by holding the button, a
// name; the other node is already there.
async function openNodePage(node, name) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.log(`[${node.label}] page error:`, String(e)));
  await page.goto(node.url);
  await page.waitForSelector(".app-layout");
  await page.getByText("Crear Usuario Nuevo").click();
  await expect(page.locator(".seed-word")).toHaveCount(12);
  await page.getByText("He guardado mi frase").hover();
  await page.mouse.down();
  const nameInput = page.getByPlaceholder("Escribe tu nombre...");
  await nameInput.waitFor({ timeout: 30000 });
  await page.mouse.up();
  await nameInput.fill(name);
  await page.getByRole("button", { name: "Continuar" }).click();
  await expect(nameInput).toHaveCount(0);
  await overlayLeavesByItself(page);
  return page;
}

test.beforeAll(async ({ browser: shared }) => {
  test.skip(!programExists(), "the quillbeam program is not built");
  browser = shared;
  work = mkdtempSync(join(tmpdir(), "qb-page-nodes-"));
  A = await startNode("a", work);
  B = await startNode("b", work);
  pa = await openNodePage(A, "Ana");
  pb = await openNodePage(B, "Beto");
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) {
    if (pa) await picture(pa, `nodes-failed-${info.title.slice(0, 24)}-a`).catch(() => {});
    if (pb) await picture(pb, `nodes-failed-${info.title.slice(0, 24)}-b`).catch(() => {});
  }
});

test.afterAll(async () => {
  await pa?.close();
  await pb?.close();
  const codes = await Promise.all([A?.stop(), B?.stop()]);
  for (const [n, code] of [
    [A, codes[0]],
    [B, codes[1]],
  ]) {
    if (!n) continue;
    expect(code, `${n.label} exit`).toBe(0);
    expect(n.stderr()).not.toContain("Sanitizer");
    expect(n.stderr()).not.toContain("runtime error");
  }
  if (work && !process.env.QB_KEEP_NODES) rmSync(work, { recursive: true, force: true });
});

test("each page shows the one peer it is connected to", async () => {
  for (const [page, label] of [
    [pa, "a"],
    [pb, "b"],
  ]) {
    const chip = page.locator(".indicators .ind-chip").nth(2);
    await expect(chip).toHaveText("1 en linea", { timeout: 30000 });
    await expect(chip).toHaveClass(/ind-chip-ok/);
    await expect(page.locator(".ind-status").first()).toHaveText("⚠ Conexion parcial");
    await expect(page.getByText("Conectando...", { exact: true })).toHaveCount(0);
    await expect(page.locator(".counter").first()).toHaveText("1 Usuario total ahora mismo conectado");
    await picture(page, `nodes-one-peer-${label}`);
  }
});

test("A creates a group and B joins it by its id", async () => {
  await pa.getByText("+ Crear grupo").click();
  await pa.getByPlaceholder("Mi grupo").fill("Cumbres");
  await pa.getByPlaceholder("De que trata...").fill("Rutas de montaña");
  await pa.getByRole("button", { name: "Crear", exact: true }).click();
  await expect(pa.locator(".chat-header .g-name")).toHaveText("Cumbres");
  groupId = (await pa.locator(".chat-header .g-id code").textContent()).trim();
  expect(groupId).toMatch(/^[0-9a-f]{32}$/);
  // B's node has heard the group's announce: the id can be joined.
  await waitUntil(() => B.sql(`select count(*) from directory where id='${groupId}'`) === "1", 180000, "the announce at B");
  await pb.getByPlaceholder("Buscar Grupo o Usuario").fill(groupId);
  // The id finds the group (the directory has it by now); unknown, it would offer "Unirse por ID".
  await expect(pb.getByText(`Mostrando 1 de 1 resultado para '${groupId}'`)).toBeVisible();
  await pb.locator(".group-card .join-btn").click();
  await expect(pb.locator(".chat-header .g-name")).toHaveText("Cumbres");
  await expect(pb.locator(".group-item.active")).toContainText("Cumbres");
  // Each header counts both members, as the member count answers.
  for (const page of [pa, pb]) await expect(page.locator(".chat-header .g-members")).toHaveText("2 miembros", { timeout: 90000 });
});

test("they exchange messages and replies", async () => {
  await pa.locator(".msg-input").fill("Hola desde A");
  await pa.locator(".msg-input").press("Enter");
  await expect(pa.locator(".msg-text", { hasText: "Hola desde A" })).toHaveCount(1);
  // B hears it (event or poll) and answers.
  await expect(pb.locator(".msg-text", { hasText: "Hola desde A" })).toHaveCount(1, { timeout: 90000 });
  await pb.locator(".msg-input").fill("Hola A, soy B");
  await pb.locator(".send").click();
  await expect(pa.locator(".msg-text", { hasText: "Hola A, soy B" })).toHaveCount(1, { timeout: 90000 });
  // A replies to its own message from the message menu.
  await pa.locator(".message.own", { hasText: "Hola desde A" }).click({ button: "right" });
  await pa.getByText("↩ Responder").click();
  await expect(pa.locator(".reply-bar")).toContainText("Hola desde A");
  await pa.locator(".msg-input").fill("Y esto responde a mi saludo");
  await pa.locator(".msg-input").press("Enter");
  const quoted = pb.locator(".message", { hasText: "Y esto responde a mi saludo" }).locator(".reply-quote");
  await expect(quoted).toContainText("Hola desde A", { timeout: 90000 });
  expect(B.sql(`select count(*) from messages where group_id='${groupId}' and reply_to_id != ''`)).toBe("1");
});

test("an image from A opens in B's lightbox from B's media server", async () => {
  const file = join(work, "cumbre.png");
  writeFileSync(file, png(96, 64));
  await chooseFiles(pa, A, [file]);
  await pa.locator(".attach").click();
  await expect(pa.locator(".message.own .media-thumb")).toHaveCount(1, { timeout: 60000 });
  const tile = pb.locator(".message .media-thumb").first();
  await expect(tile).toBeVisible({ timeout: 90000 });
  await tile.click();
  const img = pb.locator(".lb-image");
  await expect(img).toBeVisible();
  await waitUntil(() => img.evaluate((el) => el.complete && el.naturalWidth === 96), 90000, "the image in B's lightbox");
  expect(await img.getAttribute("src")).toMatch(/^http:\/\/localhost:\d+\/media\/[0-9a-f]{64}/);
  await picture(pb, "nodes-lightbox-image");
  await pb.keyboard.press("Escape");
  await expect(pb.locator(".lightbox-overlay")).toHaveCount(0);
  // B replies to A's image from the media menu.
  await pb.locator(".message .media-thumb").first().click({ button: "right" });
  await pb.getByText("↩ Responder").click();
  await pb.locator(".msg-input").fill("Qué vista");
  await pb.locator(".msg-input").press("Enter");
  await expect(pa.locator(".message", { hasText: "Qué vista" }).locator(".reply-quote")).toContainText("[Imagen]", {
    timeout: 90000,
  });
});

test("a video from A plays through HLS from B's media server", async () => {
  const file = join(work, "ruta.mp4");
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=14:size=320x240:rate=25",
    "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", file,
  ]);
  await chooseFiles(pa, A, [file]);
  await pa.locator(".attach").click();
  pb.on("request", (r) => {
    if (r.url().includes("/hls/")) hlsRequests.push(r.url());
  });
  // The video's init file and first segments reach B (prefetched once the tile has been in
  // view for a moment); once they are there the tile says it is ready. The group is reopened
  // now and then, if need be, but seldom: reopening remounts the tile and restarts that moment.
  const badge = pb.locator(".message .play-badge").first();
  await expect(badge).toBeVisible({ timeout: 120000 });
  let reopened = Date.now();
  await waitUntil(
    async () => {
      if (await pb.locator(".message .play-badge.play-ready").count()) return true;
      if (Date.now() - reopened < 15000) return false;
      reopened = Date.now();
      await pb.locator(".group-item", { hasText: "Cumbres" }).click();
      return false;
    },
    180000,
    "the video's first segments at B",
  );
  const logs = [];
  pb.on("console", (m) => logs.push(m.text()));
  await pb.locator(".message .play-badge.play-ready").first().click();
  const video = pb.locator(".lb-video");
  await expect(video).toBeVisible({ timeout: 60000 });
  await waitUntil(() => video.evaluate((v) => v.currentTime > 1), 120000, "the video's time to advance");
  expect(hlsRequests.some((u) => u.endsWith("/playlist.m3u8"))).toBe(true);
  expect(hlsRequests.some((u) => /seg_[0-9a-f]+\./.test(u))).toBe(true);
  expect(logs.some((l) => l.startsWith("[HLS] Initializing player for"))).toBe(true);
  await picture(pb, "nodes-lightbox-video-playing");
  await closeLightbox(pb);
});

test("B's like and low-severity report reach A", async () => {
  const text = pb.locator(".message", { hasText: "Hola desde A" }).first();
  await text.locator(".like-btn").click();
  await expect(text.locator(".like-btn")).toHaveClass(/liked/, { timeout: 60000 });
  await waitUntil(() => A.sql("select count(*) from likes") === "1", 90000, "the like at A");

  await pb.locator(".message .media-thumb").first().scrollIntoViewIfNeeded();
  const media = pb.locator(".message", { has: pb.locator(".media-thumb img") }).first();
  await media.locator(".report-btn").click();
  await pb.locator(".sev-b-low").hover();
  await pb.mouse.down();
  await pb.waitForTimeout(700);
  await pb.mouse.up();
  await pb.getByLabel("Spam / Publicidad Irrelevante").check();
  await pb.locator(".report-submit").hover();
  await pb.mouse.down();
  await pb.waitForTimeout(700);
  await pb.mouse.up();
  await expect(pb.locator(".report-dialog")).toHaveCount(0);
  await waitUntil(() => A.sql("select count(*) from reports") === "1", 90000, "the report at A");
  expect(A.sql("select reason from reports")).toBe("spam");
});

test("B's settings hold: the community filter in the store, the video mode after a reload", async () => {
  await pb.getByText("⚙ Ajustes").click();
  const filter = pb.getByLabel(/Filtro comunitario/);
  await expect(filter).toBeChecked();
  await filter.uncheck();
  await expect(pb.getByText("Filtro comunitario — Inactivo")).toBeVisible();
  await waitUntil(() => B.sql("select value from config where key='moderation:filter_enabled'") === "false", 30000, "the filter setting");
  await pb.getByText("⚙ Ajustes").click();

  await pb.locator(".group-item", { hasText: "Cumbres" }).click();
  await pb.locator(".message .media-thumb").first().click();
  await pb.locator(".lightbox-overlay").waitFor();
  await closeLightbox(pb);
  await pb.locator(".message .play-badge").first().click();
  await pb.getByText("🎛 Estandar").click();
  await expect(pb.getByText("🤚 Scrub")).toBeVisible();
  await pb.reload();
  await pb.waitForSelector(".app-layout");
  expect(await pb.evaluate(() => localStorage.getItem("video-mode"))).toBe("scrub");
  await overlayLeavesByItself(pb);
  await pb.locator(".group-item", { hasText: "Cumbres" }).click();
  await pb.locator(".message .play-badge").first().click();
  await expect(pb.getByText("🤚 Scrub")).toBeVisible();
  await closeLightbox(pb);
});

test("B's display name reaches A and B's media folder moves through the dialog", async () => {
  // A sees B's messages under the name B chose at its first start.
  await pa.locator(".group-item", { hasText: "Cumbres" }).click();
  const fromB = pa.locator(".message", { hasText: "Hola A, soy B" });
  await expect(fromB.locator(".msg-author")).toHaveText("Beto", { timeout: 60000 });

  // B moves its media to a folder of its choice; the files go with it.
  const folder = join(work, "b-media");
  mkdirSync(folder);
  await pb.getByText("⚙ Ajustes").click();
  await chooseFiles(pb, B, [folder]);
  const section = pb.locator(".st-section", { has: pb.getByRole("heading", { name: "Almacenamiento de Media" }) });
  await section.getByRole("button", { name: "Cambiar carpeta" }).click();
  await expect(section.getByText("Carpeta guardada")).toBeVisible();
  await section.getByRole("button", { name: "Si, mover todo" }).click();
  await expect(section.getByText(/^Listo: [1-9]\d* movidos$/)).toBeVisible({ timeout: 60000 });
  expect(B.sql("select value from config where key='media:custom_path'")).toBe(folder);
  const moved = execFileSync("find", [folder, "-type", "f"], { encoding: "utf8" }).trim().split("\n").filter(Boolean);
  expect(moved.length).toBeGreaterThan(0);
  await pb.getByText("⚙ Ajustes").click();
});

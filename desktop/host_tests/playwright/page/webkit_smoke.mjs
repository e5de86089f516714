// The page in the real window (WebKitGTK under Xvfb): a windowed node W boots the page (its
// debug lines show the start-up commands and subscriptions); a headless node S sends an image
// and a video into a group W joined; W's user, at the keyboard, opens the image and steps to
// the video, which plays through HLS: W's media server logs each request it admitted from
// the page's origin. A picture of the screen is kept. Run with
// `scripts/host-display-run node --experimental-websocket page/webkit_smoke.mjs`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startNode, stopChild, waitUntil } from "./nodes/program.mjs";
import { PICTURES } from "./harness.mjs";

const PROGRAM = process.env.QB_QUILLBEAM;

function read(p) {
  try {
    return readFileSync(p, "utf8");
  } catch {
    return "";
  }
}

// One request over a node's test bridge.
function bridge(address, token) {
  const ws = new WebSocket(`${address.replace("http", "ws")}bridge?token=${encodeURIComponent(token)}`);
  const opened = new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("test bridge refused"));
  });
  let next = 1;
  const pending = new Map();
  ws.onmessage = (m) => {
    const msg = JSON.parse(String(m.data));
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if ("err" in msg) p.reject(new Error(msg.err));
    else p.resolve(msg.ok);
  };
  const request = async (body) => {
    await opened;
    const id = next++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ ...body, id }));
    });
  };
  return {
    call: (cmd, args = {}) => request({ op: "invoke", cmd, args }),
    async chooseFile(path) {
      await request({ op: "test.dialog_answer", answer: [path] });
      const chosen = await request({ op: "dialog", options: { multiple: true } });
      return Array.isArray(chosen) ? chosen[0] : chosen;
    },
    close: () => ws.close(),
  };
}

function xdo(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8", timeout: 60000 }).trim();
}

// A picture of the whole screen, into the pictures folder.
function grab(name) {
  mkdirSync(PICTURES, { recursive: true });
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "x11grab", "-i", process.env.DISPLAY, "-frames:v", "1", "-y", join(PICTURES, `${name}.png`)]);
}

function keys(key, times = 1) {
  for (let i = 0; i < times; i++) xdo("key", key);
}

test("the real window boots the page and plays an image and an HLS video from its media server", { timeout: 540000 }, async () => {
  assert.ok(PROGRAM, "QB_QUILLBEAM names the program");
  const work = mkdtempSync(join(tmpdir(), "qb-webkit-smoke-"));
  const S = await startNode("s", work);
  // W's user has been here before: the phrase was acknowledged on an earlier, headless start,
  // so the window opens on the app rather than the first-start dialogs.
  const earlier = await startNode("w", work);
  const eb = bridge(earlier.address, earlier.token);
  await eb.call("acknowledge_seed_phrase");
  eb.close();
  assert.equal(await earlier.stop(), 0);
  const wDir = earlier.dir;
  const token = randomBytes(24).toString("hex");
  const out = join(work, "w.stdout");
  const w = spawn(PROGRAM, ["--data-dir", wDir, "--test-bridge-port", "0"], {
    env: {
      ...process.env,
      QB_TEST_BRIDGE_TOKEN: token,
      QUILLNODE_ALLOW_LOOPBACK: "1",
      QUILLBEAM_LOG: "quillbeam=debug,quillbeam_desktop=debug,libp2p=info",
    },
    stdio: ["ignore", openSync(out, "w"), openSync(join(work, "w.stderr"), "w")],
  });
  const wExit = new Promise((r) => w.on("exit", (code, signal) => r(code ?? `ended by ${signal}`)));
  let browser;
  let s;
  let wb;
  let failed = true;
  const log = () => read(join(wDir, "quillbeam.log"));
  const waitLog = (re, what, ms = 120000) => waitUntil(() => re.test(log()), ms, what);
  try {
    const address = await waitUntil(() => /TEST-BRIDGE (http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(read(out))?.[1], 120000, "W's bridge");
    // The page booted in the window: its start-up commands and subscriptions reach the host.
    await waitLog(/\[BRIDGE\] invoke get_media_server_port/, "the page's start-up commands");
    await waitLog(/\[BRIDGE\] listen new-message/, "the page's subscriptions");
    for (const cmd of ["get_node_info", "get_app_version", "list_groups", "get_shared_files"])
      assert.match(log(), new RegExp(`\\[BRIDGE\\] invoke ${cmd}\\b`));
    for (const ev of ["peers-changed", "media-ready", "upload-progress"]) assert.match(log(), new RegExp(`\\[BRIDGE\\] listen ${ev}\\b`));

    s = bridge(S.address, S.token);
    wb = bridge(address, token);
    const group = await s.call("create_new_group", { name: "Ventana", description: "", tags: [] });
    await waitUntil(() => {
      try {
        return execFileSync("sqlite3", [join(wDir, "db", "quillbeam.db"), `select count(*) from directory where id='${group.id}'`], { encoding: "utf8" }).trim() === "1";
      } catch {
        return false;
      }
    }, 180000, "the group's announce at W");
    await wb.call("join_group", { groupId: group.id });

    const img = join(work, "foto.png");
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", "-y", img]);
    const vid = join(work, "clip.mp4");
    execFileSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=14:size=320x240:rate=25",
      "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", vid,
    ]);
    // The picture comes last, so that it sits at the bottom of the list where both pages
    // scroll to.
    const video = await s.call("send_media_file", { groupId: group.id, filePath: await s.chooseFile(vid), mimeType: "video/mp4", batchTs: null });
    await s.call("send_message", { groupId: group.id, text: "y ahora la foto", replyToId: null });
    const image = await s.call("send_media_file", { groupId: group.id, filePath: await s.chooseFile(img), mimeType: "image/png", batchTs: null });
    assert.ok(video.hls_manifest, "the video travels with its HLS playlist");
    await waitUntil(async () => (await wb.call("get_messages", { groupId: group.id, limit: 50 })).length === 3, 120000, "the messages at W");

    // W's user at the window. Where each control lies is read from the same page, in the
    // same state and size, in Chromium on W's test bridge; the click goes to the window.
    const geometry = xdo("getwindowgeometry", xdo("search", "--sync", "--onlyvisible", "--name", "^QuillBeam$").split("\n")[0]);
    const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(geometry).map(Number);
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
    const mirror = await browser.newPage({ viewport: { width, height } });
    // The mirror loads no media: every request the media server logs is the window's.
    await mirror.route(/^http:\/\/localhost:\d+\//, (route) => route.abort());
    await mirror.goto(`${address}#qb-token=${token}`);
    await mirror.waitForSelector(".app-layout");
    const click = async (locator) => {
      const box = await locator.boundingBox();
      xdo("mousemove", "--sync", String(Math.round(box.x + box.width / 2)), String(Math.round(box.y + box.height / 2)));
      xdo("click", "1");
      await locator.click();
    };
    const switches = () => (log().match(/\[BRIDGE\] invoke switch_group/g) ?? []).length;
    // W is connected to S and to nothing else: the connect overlay leaves by itself, in the
    // mirror once its first poll has read the peer, and in the window, whose page has read
    // the same node since W started, long before.
    await mirror.locator(".connect-overlay").waitFor({ state: "detached", timeout: 60000 });
    assert.equal(await mirror.getByText("Modo local").count(), 0);
    await click(mirror.locator(".group-item", { hasText: "Ventana" }));
    // Each click opens the group twice: once in the window, once in the mirror.
    await waitUntil(() => switches() >= 2, 180000, "the group opened in W's window").catch((e) => {
      throw new Error(`${e.message} (switch_group calls: ${switches()})`);
    });
    // The video's tile is in view: its init file and first segments are prefetched to W.
    await waitUntil(
      async () => (await wb.call("get_messages", { groupId: group.id, limit: 50 })).find((m) => m.id === video.id)?.media_start_ready,
      180000,
      "the video's first segments at W",
    );
    await click(mirror.locator(".group-item", { hasText: "Ventana" }));
    await waitUntil(() => switches() >= 4, 180000, "the group reopened").catch((e) => {
      throw new Error(`${e.message} (switch_group calls: ${switches()})`);
    });
    // Both pages scroll to the newest message. In the window the user goes to the last tile
    // from the message input, backwards. How many steps that takes depends on what follows
    // the tile (messages sent in one second are ordered by id, and the two media may form an
    // album card), so it is counted in the mirror first.
    const last = mirror.locator(".album-tile, .message .media-thumb").last();
    await last.waitFor();
    const target = await last.elementHandle();
    await mirror.locator(".msg-input").focus();
    let back = 0;
    while (!(await target.evaluate((el) => el === document.activeElement))) {
      assert.ok(++back <= 40, "the last tile is reachable from the message input");
      await mirror.keyboard.press("Shift+Tab");
    }
    const input = await mirror.locator(".msg-input").boundingBox();
    xdo("mousemove", "--sync", String(Math.round(input.x + input.width / 2)), String(Math.round(input.y + input.height / 2)));
    xdo("click", "1");
    keys("shift+Tab", back);
    keys("Return");
    await last.click();
    await mirror.locator(".lightbox-overlay").waitFor();
    const imageGet = new RegExp(`\\[MEDIA-SERVER\\] GET /media/${image.media_cid}`);
    const playlistGet = new RegExp(`\\[MEDIA-SERVER\\] GET /hls/${video.media_cid}/playlist\\.m3u8`);
    const segmentGet = /\[MEDIA-SERVER\] GET \/hls\/[0-9a-f]{64}\/seg_[0-9a-f]{64}\./;
    const step = async () => {
      const forward = (await mirror.locator(".lb-arrow", { hasText: "❯" }).count()) > 0;
      keys(forward ? "Right" : "Left");
      await mirror.keyboard.press(forward ? "ArrowRight" : "ArrowLeft");
    };
    const videoPlays = async () => {
      await waitLog(playlistGet, "the video's playlist");
      await waitLog(segmentGet, "a video segment", 120000);
    };
    if (await mirror.locator(".lb-image").count()) {
      await waitLog(imageGet, "the image from W's media server");
      await step();
      await videoPlays();
    } else {
      await videoPlays();
      await step();
      await waitLog(imageGet, "the image from W's media server");
      await step();
    }
    // The window's console (on its standard error): the HLS player started on the video.
    const consoleText = read(join(work, "w.stderr"));
    assert.match(consoleText, new RegExp(`CONSOLE LOG \\[HLS\\] Initializing player for ${video.media_cid}`));
    await new Promise((r) => setTimeout(r, 1500));
    mkdirSync(PICTURES, { recursive: true });
    grab("webkit-window-video");
    failed = false;
  } catch (e) {
    try {
      grab("webkit-window-failed");
    } catch {
      // no picture
    }
    throw e;
  } finally {
    // Everything this test started ends here, whatever its outcome, so that a failure is
    // reported at once instead of at the time limit.
    await browser?.close().catch(() => {});
    s?.close();
    wb?.close();
    const codes = [await stopChild(w, wExit), await S.stop()];
    if (!process.env.QB_KEEP_NODES) rmSync(work, { recursive: true, force: true });
    if (!failed) assert.deepEqual(codes, [0, 0], "both programs end cleanly");
  }
});

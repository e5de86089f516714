// The page from the test bridge in Debian's Chromium: the headless fixture serves the
// application's page, and the page's own bridge module round-trips commands and events
// over the WebSocket. Run with `node --test`; QB_HOST_FIXTURE names the fixture program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

function startFixture(token, dataDir) {
  const child = spawn(process.env.QB_HOST_FIXTURE, ["--headless", "--app-page", "--data-dir", dataDir], {
    env: { ...process.env, QB_TEST_BRIDGE_TOKEN: token },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const address = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (line.startsWith("TEST-BRIDGE ")) resolve(line.slice("TEST-BRIDGE ".length));
    });
    child.on("exit", (code) => reject(new Error(`fixture ended with ${code}`)));
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, address, exited };
}

test("the page round-trips invoke and listen over the test bridge", async () => {
  const token = randomBytes(24).toString("hex");
  const dataDir = mkdtempSync(join(tmpdir(), "qb-playwright-"));
  const fixture = startFixture(token, dataDir);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  try {
    const address = await fixture.address;
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    const page = await browser.newPage();
    await page.goto(`${address}#qb-token=${token}`);
    await page.waitForFunction(() => window.__qb_bridge !== undefined);
    await page.waitForSelector(".app-layout");

    assert.equal(await page.evaluate(() => window.__qb_bridge.invoke("echo_text", { text: "hola" })), "hola");
    assert.equal(
      await page.evaluate(() => window.__qb_bridge.invoke("nope_nope_nope").catch((e) => `rejected: ${e}`)),
      "rejected: Command nope_nope_nope not found",
    );
    const events = await page.evaluate(async () => {
      const bridge = window.__qb_bridge;
      const seen = [];
      let first;
      const arrived = new Promise((resolve) => (first = resolve));
      const off = await bridge.listen("ev", (e) => {
        seen.push(e.payload);
        first();
      });
      await bridge.invoke("emit_back", { event: "ev", payload: JSON.stringify({ s: 'q" </script> \u2028 ${x}' }) });
      await arrived;
      await off();
      // After the unsubscription nothing more arrives; a fence event shows the order.
      const fence = new Promise((resolve) => bridge.listen("fence", () => resolve()));
      await bridge.invoke("emit_back", { event: "ev", payload: "2" });
      await bridge.invoke("emit_back", { event: "fence", payload: "3" });
      await fence;
      return seen;
    });
    assert.deepEqual(events, [{ s: 'q" </script> \u2028 ${x}' }]);
    assert.equal(await page.evaluate(() => window.__qb_bridge.openDialog({ multiple: true })), null);
    assert.match(
      await page.evaluate(() => window.__qb_bridge.openExternal("file:///etc/passwd").catch((e) => `rejected: ${e}`)),
      /^rejected: address refused/,
    );
  } finally {
    await browser.close();
    fixture.child.kill("SIGTERM");
    assert.equal(await fixture.exited, 0);
    rmSync(dataDir, { recursive: true, force: true });
  }
});

// The lightbox's video at the window sizes the application allows: the close button and the
// controls stay on the video's own box, which is the picture itself, at 800×500 and up.
import { test, expect } from "@playwright/test";
import { readFileSync } from "node:fs";
import { openPage, picture, message, cid, OK_STATUS, ALONE, MEDIA_PORT } from "../harness.mjs";

const VIDEOS = {
  wide: { bytes: readFileSync(new URL("./media/wide.webm", import.meta.url)), w: 1280, h: 720 },
  tall: { bytes: readFileSync(new URL("./media/tall.webm", import.meta.url)), w: 720, h: 1280 },
};

// The frame the lightbox gives its media: the window less 80 px each side, 48 above, 64 below.
function fitted(win, v) {
  const fw = win.width - 160;
  const fh = win.height - 112;
  const s = Math.min(1, fw / v.w, fh / v.h);
  const w = v.w * s;
  const h = v.h * s;
  return { left: 80 + (fw - w) / 2, top: 48 + (fh - h) / 2, width: w, height: h };
}

async function openVideo(page, kind, mode) {
  const v = VIDEOS[kind];
  await page.addInitScript((m) => localStorage.setItem("video-mode", m), mode);
  const h = await openPage(page, {
    commands: {
      ...ALONE,
      get_network_status: () => ({ ...OK_STATUS, bootstrap_entries: [] }),
      get_messages: () => [message({ id: "v1", text: "", media_cid: cid(7), media_type: "video/webm", media_filename: `${kind}.webm`, media_size: v.bytes.length, media_on_disk: true, media_width: v.w, media_height: v.h })],
      get_group_media: () => [],
    },
  });
  await page.route(`http://localhost:${MEDIA_PORT}/media/**`, (route) =>
    route.fulfill({ status: 200, contentType: "video/webm", body: v.bytes, headers: { "Access-Control-Allow-Origin": "*" } }),
  );
  await h.waitListening("new-message");
  await page.getByTitle("Usar en modo local").click();
  await page.getByText("Entendido, continuar").click();
  await page.locator(".group-item").first().click();
  await page.locator(".message .play-badge").click();
  await expect.poll(() => page.locator(".lb-video").evaluate((el) => el.videoWidth)).toBe(v.w);
  return v;
}

const box = (loc) => loc.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});

async function closeCorner(page) {
  const b = await box(page.locator(".lb-close"));
  return [Math.round(b.top), Math.round(b.right)];
}

function inside(inner, outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;
}

for (const [wname, win] of [
  ["800x500", { width: 800, height: 500 }],
  ["1280x800", { width: 1280, height: 800 }],
  ["1920x1080", { width: 1920, height: 1080 }],
]) {
  for (const kind of ["wide", "tall"]) {
    for (const mode of ["standard", "scrub"]) {
      test(`a ${kind} video at ${wname} in ${mode} mode keeps its close button and controls on the picture`, async ({ page }) => {
        await page.setViewportSize(win);
        const v = await openVideo(page, kind, mode);
        const want = fitted(win, v);
        const video = page.locator(".lb-video");
        // The element is the picture: no bars beside it for the native controls to span.
        await expect.poll(async () => {
          const b = await box(video);
          return [b.left, b.top, b.width, b.height].map((x) => Math.round(x));
        }).toEqual([want.left, want.top, want.width, want.height].map((x) => Math.round(x)));
        const frame = await box(video);
        // The close button sits 8 px inside the picture's top right corner.
        await expect.poll(() => closeCorner(page)).toEqual([Math.round(frame.top + 8), Math.round(frame.right - 8)]);
        expect(inside(await box(page.locator(".lb-close")), frame)).toBe(true);
        if (mode === "scrub") {
          const bar = await box(page.locator(".lb-progress"));
          expect(bar.left).toBe(frame.left);
          expect(bar.right).toBe(frame.right);
          expect(bar.bottom).toBe(frame.bottom);
        }
        if (wname === "800x500") await picture(page, `lightbox-video-${kind}-${mode}-800x500`);
      });
    }
  }
}

test("the close button follows the video when the window is resized", async ({ page }) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const v = await openVideo(page, "wide", "standard");
  await page.setViewportSize({ width: 800, height: 500 });
  const want = fitted({ width: 800, height: 500 }, v);
  await expect.poll(async () => Math.round((await box(page.locator(".lb-video"))).width)).toBe(Math.round(want.width));
  await expect.poll(() => closeCorner(page)).toEqual([Math.round(want.top + 8), Math.round(want.left + want.width - 8)]);
});

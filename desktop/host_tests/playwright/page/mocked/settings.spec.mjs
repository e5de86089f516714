// Settings and drops with the bridge answered by the test: the display name, the media
// folder chosen in the dialog and moved with its progress, and files dropped on the chat.
import { test, expect } from "@playwright/test";
import { openPage, waitFor, OK_STATUS, ALONE } from "../harness.mjs";

async function ready(page, commands = {}) {
  const h = await openPage(page, { clock: true, commands: { ...ALONE, get_network_status: () => ({ ...OK_STATUS, bootstrap_entries: [] }), ...commands } });
  await h.waitListening("new-message");
  await page.getByTitle("Usar en modo local").click();
  await page.getByText("Entendido, continuar").click();
  return h;
}

test("the display name: at most 24 characters, trimmed, then the node is read again", async ({ page }) => {
  let name = "Yo";
  const h = await ready(page, {
    set_display_name: (a) => {
      name = a.name;
      return null;
    },
    get_node_info: () => ({ peer_id: "12D3KooWself", peer_id_short: "12D3…self", display_name: name, connected_peers: 0, listeners: [], groups_count: 0, build_timestamp: "" }),
  });
  await page.getByText("⚙ Ajustes").click();
  await page.getByRole("button", { name: "Cambiar", exact: true }).click();
  const input = page.getByPlaceholder("Tu nombre", { exact: true });
  await expect(input).toHaveAttribute("maxlength", "24");
  await input.fill("  Montañera <b>  ");
  await input.press("Enter");
  await waitFor(() => h.callsOf("set_display_name").length === 1);
  expect(h.callsOf("set_display_name")[0].args).toEqual({ name: "Montañera <b>" });
  await expect(page.locator(".profile-name")).toHaveText("Montañera <b>");
});

test("the media folder: chosen in the dialog, moved with its progress, the result read out", async ({ page }) => {
  let finish;
  const h = await ready(page, {
    set_media_path: () => null,
    migrate_media: () => new Promise((r) => (finish = r)),
  });
  await page.getByText("⚙ Ajustes").click();
  h.setDialogAnswer("/mnt/disco/QuillBeam");
  await page.locator(".st-section", { hasText: "Almacenamiento de Media" }).getByRole("button", { name: "Cambiar carpeta" }).click();
  await waitFor(() => h.callsOf("set_media_path").length === 1);
  expect(h.callsOf("set_media_path")[0].args).toEqual({ path: "/mnt/disco/QuillBeam" });
  await expect(page.getByText("Quieres mover los archivos existentes a la nueva carpeta?")).toBeVisible();
  await expect(page.getByText("A: /mnt/disco/QuillBeam")).toBeVisible();
  await page.getByRole("button", { name: "Si, mover todo" }).click();
  await h.waitListening("migrate-progress");
  await waitFor(() => h.callsOf("migrate_media").length === 1);
  h.emit("migrate-progress", { total_files: 4, total_bytes: 2147483648, moved: 0, bytes_moved: 0 });
  await expect(page.getByText("4 archivos (2.00 GB) por mover...")).toBeVisible();
  h.emit("migrate-progress", { total_files: 4, total_bytes: 2147483648, moved: 3, bytes_moved: 1073741824 });
  await expect(page.getByText("Moviendo: 3/4 (1.00/2.00 GB) 75%")).toBeVisible();
  finish({ moved: 3, skipped: 1, errors: 0 });
  await expect(page.getByText("Listo: 3 movidos, 1 ya estaba")).toBeVisible();
  await waitFor(() => !h.listening("migrate-progress"));
  // The custom folder has no media\\ sub-folder: the split is offered.
  await expect(page.getByRole("button", { name: "Separar en media\\ y vessa\\" })).toBeVisible();
});

test("files dropped on the chat: only media, only over the list or the input", async ({ page }) => {
  const h = await ready(page, { send_media_file: () => null });
  await page.locator(".group-item").first().click();
  await h.waitListening("drag-drop");
  const box = await page.locator("#messages-container").boundingBox();
  const inside = { x: box.x + 40, y: box.y + 40 };
  h.emit("drag-over", { position: inside });
  await expect(page.locator("#messages-container")).toHaveClass(/drag-over/);
  h.emit("drag-leave", null);
  await expect(page.locator("#messages-container")).not.toHaveClass(/drag-over/);
  h.emit("drag-drop", { paths: ["qbfile:00000000000000000000000000000000/notas.txt"], position: inside });
  h.emit("drag-drop", { paths: ["qbfile:00000000000000000000000000000001/a.png"], position: { x: 10, y: 10 } });
  await page.clock.runFor(100);
  expect(h.callsOf("send_media_file").length).toBe(0);
  h.emit("drag-drop", {
    paths: ["qbfile:00000000000000000000000000000002/b.JPG", "qbfile:00000000000000000000000000000003/c.txt", "qbfile:00000000000000000000000000000004/d.webm"],
    position: inside,
  });
  await waitFor(() => h.callsOf("send_media_file").length === 2);
  const [b, d] = h.callsOf("send_media_file").map((c) => c.args);
  expect(b.mimeType).toBe("image/jpeg");
  expect(d.mimeType).toBe("video/webm");
  expect(b.batchTs).toBe(d.batchTs);
  expect(typeof b.batchTs).toBe("number");
});

import { test, expect } from "@playwright/test";
import { openPage, picture } from "../harness.mjs";

test("boots, makes its start-up calls in order and leaves the overlay when ready", async ({ page }) => {
  const h = await openPage(page);
  await h.waitListening("new-message");
  const order = h.calls.map((c) => c.cmd);
  const first = ["get_node_info", "get_app_version", "get_global_score", "get_media_server_port", "get_identity_status", "list_groups"];
  let at = -1;
  for (const cmd of first) {
    const i = order.indexOf(cmd);
    expect(i, cmd).toBeGreaterThan(at);
    at = i;
  }
  await expect(page.locator(".sidebar")).toContainText("QuillBeam");
  await picture(page, "boot");
  expect(h.state.errors).toEqual([]);
});

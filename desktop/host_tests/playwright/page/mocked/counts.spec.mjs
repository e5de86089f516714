// Member counts as the back end answers them, and every counted text at one.
import { test, expect } from "@playwright/test";
import { openPage, picture, message, waitFor } from "../harness.mjs";

const NOW = Math.floor(new Date("2026-06-01T10:00:00Z").getTime() / 1000);
const dir = (id, name, members, over = {}) => ({ id, name, description: "", creator_name: "Ana", created_at: NOW - 40 * 86400, tags: [], member_count: members, is_joined: false, activity_score: 0, ...over });

async function connected(page, commands) {
  const h = await openPage(page, { clock: true, commands });
  await h.waitListening("new-message");
  await page.clock.runFor(800);
  await expect(page.locator(".connect-overlay")).toHaveCount(0);
  return h;
}

test("the chat header shows the last asked member count; a slower older answer does not replace it", async ({ page }) => {
  let releaseFirst;
  const first = new Promise((r) => (releaseFirst = r));
  const h = await connected(page, {
    get_group_members_count: async (_a, calls) => {
      const n = calls.filter((c) => c.cmd === "get_group_members_count").length;
      if (n === 1) {
        await first;
        return 3;
      }
      return 1;
    },
  });
  await page.locator(".group-item").first().click();
  await h.waitCall("get_group_members_count", 1);
  h.emit("group-members-updated", null);
  await expect(page.locator(".g-members")).toHaveText("1 miembro");
  releaseFirst();
  await waitFor(() => h.callsOf("get_group_members_count").length === 2);
  await page.clock.runFor(100);
  await expect(page.locator(".g-members")).toHaveText("1 miembro");
  await expect(page.locator(".g-meta span").first()).toHaveText("1 msg · 0 B");
  await expect(page.locator(".g-count")).toHaveText("1 mensaje");
  await picture(page, "chat-header-one-member", page.locator(".chat-header"));
});

test("Explore's cards, trending and carousel show what get_group_members_count answers, zero included", async ({ page }) => {
  const answers = { d1: 0, d2: 1, d3: 12, t1: 1 };
  const h = await connected(page, {
    list_groups: () => [{ id: "g1", name: "Montaña", description: "", message_count: 1, total_size: 0, is_creator: true }],
    discover_groups: () => [dir("d1", "Ríos", 40), dir("d2", "Lagos", 40), dir("d3", "Valles", 40), dir("d4", "Cuevas", 9)],
    get_trending_groups: () => [dir("t1", "Cimas", 30, { activity_score: 1 })],
    get_group_members_count: ({ groupId }) => {
      if (groupId === "d4") throw "Network task dropped";
      return answers[groupId] ?? 2;
    },
    get_network_stats: () => ({ total_groups: 1, total_messages: 0, timestamp: 0 }),
  });
  await page.clock.runFor(100);
  const card = (name) => page.locator(".group-card", { hasText: name }).locator(".gc-members");
  await expect(card("Ríos")).toHaveText("0 miembros");
  await expect(card("Lagos")).toHaveText("1 miembro");
  await expect(card("Valles")).toHaveText("12 miembros");
  // A failed ask leaves the listed count.
  await expect(card("Cuevas")).toHaveText("9 miembros");
  const trend = page.locator(".trend-card", { hasText: "Cimas" });
  await expect(trend.locator(".muted").first()).toHaveText("por Ana · 1 miembro");
  await expect(trend.locator(".muted").nth(1)).toHaveText("1 miembro");
  const slide = page.locator(".slide.active");
  await expect(slide.locator(".sl-stats")).toHaveText("1 msg/h 1 miembro");
  await expect(page.locator(".counter").nth(1)).toHaveText("1 Grupo en la red");
  await expect(page.getByText("Mostrando 4 grupos locales")).toBeVisible();
  await picture(page, "explore-member-counts");
  expect(h.state.errors).toEqual([]);
});

test("counted texts at one: browse totals, search results, album cards", async ({ page }) => {
  const h = await connected(page, {
    search_groups_remote: ({ query }) => ({ groups: [dir(query ? "s1" : "b1", query ? "Hallado" : "Nube", 5)], total: 1, has_more: false, hubra_page_size: 20 }),
    get_messages: () => [message({ id: "1", text: '{"name":"Viaje","files":[{"size":2048}]}', media_type: "application/x-quillbeam-album" })],
  });
  await expect(page.getByText("Mostrando 1 de 1 grupo en la red")).toBeVisible();
  await page.getByPlaceholder("Buscar Grupo o Usuario").fill("nube");
  await page.clock.runFor(300);
  await expect(page.getByText("Mostrando 1 de 1 resultado para 'nube'")).toBeVisible();
  await page.locator(".group-item").first().click();
  await expect(page.locator(".ad-meta")).toHaveText("1 archivo · 2.0 KB");
  expect(h.state.errors).toEqual([]);
});

// Explore's small rules: what a query looks like, the badges of cards and slides.
import type { DirectoryGroupView } from "./types";

export function looksLikeGroupId(query: string): boolean {
  const q = query.trim();
  return q.length >= 20 && /^[A-Za-z0-9_-]+$/.test(q);
}

export function looksLikePeerId(query: string): boolean {
  const q = query.trim();
  return q.length >= 40 && q.startsWith("12D3Koo");
}

const WEEK = 604800;

export function cardBadge(g: DirectoryGroupView, nowSeconds: number, recommended: boolean): string {
  if (recommended) return "★ Para ti";
  if (nowSeconds - g.created_at < WEEK) return "Nuevo";
  if (g.member_count > 50) return "Popular";
  return "";
}

export function slideBadge(g: DirectoryGroupView, index: number, nowSeconds: number): string {
  if (index === 0) return "▲ Mas activo ahora";
  if (g.member_count > 200) return "🔥 Mas miembros de la red";
  if (nowSeconds - g.created_at < WEEK) return "✨ Crecimiento rapido";
  return "⚡ Nuevo contenido reciente";
}

export function topByMembers(list: readonly DirectoryGroupView[], n = 5): DirectoryGroupView[] {
  return [...list]
    .sort((a, b) => (b.member_count ?? 0) - (a.member_count ?? 0))
    .slice(0, n)
    .map((g) => ({ ...g, activity_score: 0 }));
}

export function distinctTags(...lists: readonly (readonly DirectoryGroupView[])[]): string[] {
  const seen = new Set<string>();
  for (const l of lists) for (const g of l) for (const t of g.tags ?? []) if (t) seen.add(t);
  return [...seen];
}

// The groups of `list` whose ids are not in `have`.
export function newOnly(have: readonly DirectoryGroupView[], page: readonly DirectoryGroupView[]): DirectoryGroupView[] {
  const ids = new Set(have.map((g) => g.id));
  return page.filter((g) => !ids.has(g.id));
}

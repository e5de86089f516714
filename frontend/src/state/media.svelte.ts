// Media presence for every view: the media server's port, URL versions, downloads, the
// ready set, sources, attestations, vessa confirmations, health, the on-demand fetch with
// its retries and the visibility-driven prefetch queue.
import { SvelteMap, SvelteSet } from "svelte/reactivity";
import { invoke } from "../bridge";
import * as R from "../lib/media-rules";
import type { HealthEntry, MessageView } from "../lib/types";
import { objOrNull } from "./util";
import type { Root } from "./root.svelte";

type Item = Partial<MessageView>;

export class Media implements R.Presence {
  port = $state(0);
  bumps = new SvelteMap<string, number>();
  ready = new SvelteSet<string>();
  progress = new SvelteMap<string, R.Progress>();
  sourceTag = new SvelteMap<string, string>();
  attested = new SvelteMap<string, number>();
  vessa = new SvelteMap<string, number>();
  sources = new SvelteMap<string, { in_disk: boolean }>();
  healthMap = $state<Map<string, HealthEntry> | null>(null);
  inFlight = new Set<string>();
  retries = new Map<string, number>();
  private streamMemo = new Map<string, boolean>();
  private vessaTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly root: Root) {}

  get health(): ReadonlyMap<string, HealthEntry> | null {
    return this.healthMap;
  }

  mediaUrl = (cid: string) => R.mediaUrl(this, cid);
  thumbUrl = (cid: string) => R.thumbUrl(this, cid);
  thumbHqUrl = (cid: string) => R.thumbHqUrl(this, cid);
  playlistUrl = (cid: string) => R.playlistUrl(this, cid);
  inlineThumb = (m: Item) => R.inlineThumb(m);
  isReady = (m: Item) => R.isReady(this, m);
  isOnDisk = (m: Item) => R.isOnDisk(this, m);
  shouldStream = (m: Item): boolean => {
    const cid = m.media_cid ?? "";
    const memo = this.streamMemo.get(cid);
    if (memo !== undefined) return memo;
    const v = R.shouldStreamRule(this, m);
    if (cid) this.streamMemo.set(cid, v);
    return v;
  };
  isPlayable = (m: Item) => R.isPlayableRule(this, m, this.shouldStream(m));
  backupBadge = (cid: string, mine: boolean) => R.backupBadge(this, cid, mine);
  chips = (cid: string) => R.drawnChips(this, cid);
  healthOf = (cid: string) => R.healthLevel(this.healthMap?.get(cid));
  clearStreamMemo(): void {
    this.streamMemo.clear();
  }

  bump(cid: string): void {
    if (cid) this.bumps.set(cid, (this.bumps.get(cid) ?? 0) + 1);
  }

  // ---- on-demand fetch ----

  async fetchOnDemand(cid: string, groupId: string, author: string | null | undefined): Promise<void> {
    if (!cid || this.inFlight.has(cid)) return;
    this.inFlight.add(cid);
    try {
      await invoke("fetch_media_on_demand", { cid, groupId, author: author ?? null });
    } catch (e) {
      console.log("[FETCH-MEDIA]", e);
    } finally {
      this.inFlight.delete(cid);
    }
  }

  retryImage(cid: string, author?: string | null): void {
    if (!cid || this.inFlight.has(cid) || this.progress.has(cid)) return;
    const n = (this.retries.get(cid) ?? 0) + 1;
    this.retries.set(cid, n);
    if (n > 3) return;
    setTimeout(() => {
      if (this.inFlight.has(cid)) return;
      void this.fetchOnDemand(cid, this.root.selectedGroupId ?? "", author);
    }, 2000 * n);
  }

  // ---- events ----

  onProgress(p: unknown): void {
    const o = objOrNull(p);
    if (!o || typeof o.cid !== "string") return;
    const before = this.progress.get(o.cid)?.bytes_received;
    const received = Number(o.bytes_received) || 0;
    this.progress.set(o.cid, {
      bytes_received: received,
      total_size: Number(o.total_size) || 0,
      source: typeof o.source === "string" ? o.source : "p2p",
    });
    if (R.crossesBump(before, received)) this.bump(o.cid);
  }

  onReady(p: unknown): void {
    if (typeof p !== "string" || !p) return;
    this.progress.delete(p);
    this.inFlight.delete(p);
    this.retries.delete(p);
    this.ready.add(p);
    this.root.chat.markAvailable(p);
    this.bump(p);
    void this.refreshSources([p]);
  }

  onSource(p: unknown): void {
    const o = objOrNull(p);
    if (o && typeof o.cid === "string" && typeof o.source === "string") this.sourceTag.set(o.cid, o.source);
  }

  onAttestations(p: unknown): void {
    const o = objOrNull(p);
    if (!o) return;
    for (const [cid, n] of Object.entries(o)) if (typeof n === "number") this.attested.set(cid, n);
  }

  onHealthUpdated(): void {
    void this.refreshHealth();
    void this.refreshSources(this.cidsOf(this.root.chat.messages, true));
  }

  // ---- refreshes ----

  cidsOf(list: readonly Item[], withHls: boolean): string[] {
    const s = new Set<string>();
    for (const m of list) {
      if (m.media_cid) s.add(m.media_cid);
      if (withHls) {
        for (const c of m.hls_segment_cids ?? []) if (c) s.add(c);
        if (m.hls_init_cid) s.add(m.hls_init_cid);
      }
    }
    return [...s];
  }

  async refreshSources(cids: readonly string[]): Promise<void> {
    const list = [...new Set(cids.filter((c) => !!c))];
    if (!list.length) return;
    try {
      const r = objOrNull(await invoke("get_media_sources", { cids: list }));
      for (const [cid, v] of Object.entries(r ?? {})) {
        const o = objOrNull(v);
        if (o) this.sources.set(cid, { in_disk: o.in_disk === true });
      }
    } catch (e) {
      console.log("[MEDIA-SRC] refresh failed:", e);
    }
  }

  async refreshHealth(): Promise<void> {
    try {
      const r = objOrNull(await invoke("get_health_data"));
      const m = new Map<string, HealthEntry>();
      for (const [cid, v] of Object.entries(r ?? {})) {
        const o = objOrNull(v);
        if (o) m.set(cid, { replicas: Number(o.replicas) || 0, includes_self: o.includes_self === true });
      }
      this.healthMap = m;
    } catch (e) {
      console.log("[HEALTH] refresh failed:", e);
    }
  }

  async refreshVessa(cids: readonly string[]): Promise<void> {
    const list = [...new Set(cids.filter((c) => !!c))];
    if (!list.length) return;
    try {
      const r = objOrNull(await invoke("check_vessa_availability", { cids: list }));
      for (const [cid, n] of Object.entries(r ?? {})) if (typeof n === "number") this.vessa.set(cid, n);
    } catch (e) {
      console.log("check_vessa_availability error:", e);
    }
  }

  async refreshVessaOfMessages(): Promise<void> {
    const cids: string[] = [];
    for (const m of this.root.chat.messages) {
      if (m.media_cid) cids.push(m.media_cid);
      if (m.thumb_cid) cids.push(m.thumb_cid);
    }
    await this.refreshVessa(cids);
  }

  // 600 ms after the message list changed (a newer change restarts the wait).
  scheduleVessaOfMessages(): void {
    if (this.vessaTimer) clearTimeout(this.vessaTimer);
    this.vessaTimer = setTimeout(() => {
      this.vessaTimer = null;
      void this.refreshVessaOfMessages();
    }, 600);
  }
}

// ---- prefetch ----

interface Queued {
  cid: string;
  item: Item;
}

// One queue per scrolling list: elements registered with it are watched and, after 250 ms in
// view, their items are prefetched with at most 3 running at once.
export class PrefetchQueue {
  private queue: Queued[] = [];
  private queued = new Set<string>();
  private timers = new Map<Element, ReturnType<typeof setTimeout>>();
  private items = new Map<Element, Item>();
  private running = 0;
  private observer: IntersectionObserver | null = null;

  constructor(
    private readonly media: Media,
    root: Element | null,
  ) {
    if (typeof IntersectionObserver !== "undefined")
      this.observer = new IntersectionObserver((entries) => this.onEntries(entries), {
        root,
        rootMargin: "50% 0px",
        threshold: 0.01,
      });
  }

  observe(el: Element, item: Item): () => void {
    this.items.set(el, item);
    this.observer?.observe(el);
    return () => {
      this.observer?.unobserve(el);
      this.items.delete(el);
      const t = this.timers.get(el);
      if (t) clearTimeout(t);
      this.timers.delete(el);
    };
  }

  destroy(): void {
    this.observer?.disconnect();
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    this.queue = [];
    this.queued.clear();
  }

  private onEntries(entries: IntersectionObserverEntry[]): void {
    for (const e of entries) {
      const item = this.items.get(e.target);
      if (!item) continue;
      if (e.isIntersecting) {
        if (this.timers.has(e.target)) continue;
        this.timers.set(
          e.target,
          setTimeout(() => {
            this.timers.delete(e.target);
            this.enqueue(item);
          }, 250),
        );
      } else {
        const t = this.timers.get(e.target);
        if (t) clearTimeout(t);
        this.timers.delete(e.target);
        const cid = item.media_cid ?? "";
        const at = this.queue.findIndex((q) => q.cid === cid);
        if (at >= 0) {
          this.queue.splice(at, 1);
          this.queued.delete(cid);
        }
      }
    }
  }

  enqueue(item: Item): void {
    const cid = item.media_cid ?? "";
    if (!cid || this.media.isReady(item) || this.queued.has(cid)) return;
    this.queued.add(cid);
    this.queue.push({ cid, item });
    this.pump();
  }

  private pump(): void {
    while (this.running < 3 && this.queue.length) {
      const next = this.queue.shift()!;
      this.running++;
      void prefetchSteps(next.item).finally(() => {
        this.running--;
        this.pump();
      });
    }
  }
}

export async function prefetchSteps(item: Item): Promise<void> {
  const author = item.sender_peer_id ?? null;
  const t = item.media_type ?? "";
  try {
    if (t.startsWith("image/")) {
      await invoke("prefetch_media", { cid: item.media_cid, author });
    } else if (t.startsWith("video/") && item.hls_manifest) {
      if (item.hls_init_cid) await invoke("fetch_hls_segment", { cid: item.hls_init_cid, author });
      for (const c of (item.hls_segment_cids ?? []).slice(0, 3)) await invoke("fetch_hls_segment", { cid: c, author });
    }
  } catch {
    // prefetch errors are ignored
  }
}

// Explore: the local directory, trending, the endless browse list, searches, the peer
// lookup, tags, the featured carousel and joining.
import { SvelteMap } from "svelte/reactivity";
import { invoke } from "../bridge";
import { looksLikePeerId, newOnly, topByMembers, distinctTags } from "../lib/explore-rules";
import type { DirectoryGroupView, PeerLookup, RemoteGroupPage } from "../lib/types";
import { Timer } from "./util";
import type { Root } from "./root.svelte";

export class Explore {
  query = $state("");
  tag = $state("Todos");
  mode = $state<"trending" | "search">("trending");
  directory = $state<DirectoryGroupView[]>([]);
  dirStats = $state<[number, number]>([0, 0]);
  trending = $state<DirectoryGroupView[]>([]);
  browse = $state<DirectoryGroupView[]>([]);
  browseTotal = $state(0);
  browseHasMore = $state(false);
  browseNext = 0;
  browseLoading = $state(false);
  results = $state<DirectoryGroupView[]>([]);
  resultsTotal = $state(0);
  resultsHasMore = $state(false);
  resultsNext = 0;
  resultsLoading = $state(false);
  lookup = $state<PeerLookup | null>(null);
  lookupLoading = $state(false);
  slides = $state<DirectoryGroupView[]>([]);
  // Member counts as `get_group_members_count` last answered them, by group id.
  readonly memberCounts = new SvelteMap<string, number>();
  active = $state(0);
  leaving = $state(-1);
  private carousel: ReturnType<typeof setInterval> | null = null;
  private exitTimer = new Timer();
  private searchTimer = new Timer();
  private followUp = new Timer();

  constructor(private readonly root: Root) {}

  get tags(): string[] {
    return distinctTags(this.directory, this.browse);
  }

  tagArg(): string {
    return this.tag === "Todos" ? "" : this.tag;
  }

  joined(id: string): boolean {
    return this.root.groups.some((g) => g.id === id);
  }

  async open(): Promise<void> {
    this.query = "";
    this.results = [];
    this.resultsTotal = 0;
    this.resultsHasMore = false;
    this.lookup = null;
    this.tag = "Todos";
    this.mode = "trending";
    this.browse = [];
    this.browseTotal = 0;
    this.browseHasMore = false;
    this.browseNext = 0;
    await this.refreshDirectory();
    await this.loadTrending();
    void this.loadBrowseGroups(false);
  }

  async refreshDirectory(): Promise<void> {
    try {
      const q = this.query.trim();
      const list =
        q || this.tag !== "Todos"
          ? await invoke<DirectoryGroupView[]>("search_groups", { query: q, tag: this.tag })
          : await invoke<DirectoryGroupView[]>("discover_groups");
      this.directory = Array.isArray(list) ? list : [];
      const stats = await invoke<number[]>("get_directory_stats");
      if (Array.isArray(stats)) this.dirStats = [Number(stats[0]) || 0, Number(stats[1]) || 0];
      await this.refreshCounts(this.directory);
    } catch (e) {
      console.log("refreshDirectory error:", e);
    }
    this.root.evaluateOverlay();
  }

  // Member counts in batches of 10, each batch asked at once. What the back end answers is
  // what the cards show, zero included; a failed ask leaves the listed count.
  private async refreshCounts(list: readonly DirectoryGroupView[]): Promise<void> {
    for (let i = 0; i < list.length; i += 10) {
      const batch = list.slice(i, i + 10);
      const counts = await Promise.all(
        batch.map((g) =>
          invoke<number>("get_group_members_count", { groupId: g.id }).then(
            (n) => (typeof n === "number" && Number.isFinite(n) ? n : null),
            () => null,
          ),
        ),
      );
      batch.forEach((g, k) => {
        const n = counts[k];
        if (n !== null && this.memberCounts.get(g.id) !== n) this.memberCounts.set(g.id, n);
      });
    }
  }

  members(g: DirectoryGroupView): number {
    return this.memberCounts.get(g.id) ?? g.member_count ?? 0;
  }

  // The group as its card shows it: with the answered member count.
  shown(g: DirectoryGroupView): DirectoryGroupView {
    return { ...g, member_count: this.members(g) };
  }

  async loadTrending(): Promise<void> {
    try {
      const l = await invoke<DirectoryGroupView[]>("get_trending_groups", { limit: 10 });
      this.trending = Array.isArray(l) ? l : [];
      void this.refreshCounts(this.trending);
    } catch (e) {
      console.log("loadTrending error:", e);
      this.trending = [];
    }
  }

  async loadBrowseGroups(more: boolean): Promise<void> {
    this.browseLoading = true;
    const offset = more ? this.browseNext : 0;
    try {
      const page = await invoke<RemoteGroupPage>("search_groups_remote", {
        query: "",
        tag: this.tagArg(),
        sort: "newest",
        offset,
        limit: 20,
      });
      const groups = Array.isArray(page?.groups) ? page.groups : [];
      this.browse = more ? [...this.browse, ...newOnly(this.browse, groups)] : groups;
      this.browseTotal = Number(page?.total) || 0;
      this.browseHasMore = page?.has_more === true;
      this.browseNext = offset + (page?.hubra_page_size ? Number(page.hubra_page_size) : groups.length);
      await this.refreshCounts(this.browse);
    } catch (e) {
      console.log("loadBrowseGroups error:", e);
    } finally {
      this.browseLoading = false;
    }
  }

  async doRemoteSearch(more: boolean): Promise<void> {
    const q = this.query.trim();
    if (!q) {
      this.mode = "trending";
      this.results = [];
      this.resultsTotal = 0;
      this.resultsHasMore = false;
      this.resultsNext = 0;
      return;
    }
    this.mode = "search";
    this.resultsLoading = true;
    const offset = more ? this.resultsNext : 0;
    try {
      const page = await invoke<RemoteGroupPage>("search_groups_remote", {
        query: q,
        tag: this.tagArg(),
        sort: "relevance",
        offset,
        limit: 20,
      });
      const groups = Array.isArray(page?.groups) ? page.groups : [];
      this.results = more ? [...this.results, ...groups] : groups;
      this.resultsTotal = Number(page?.total) || 0;
      this.resultsHasMore = page?.has_more === true;
      this.resultsNext = offset + groups.length;
      void this.refreshCounts(groups);
    } catch (e) {
      console.log("doRemoteSearch error:", e);
    } finally {
      this.resultsLoading = false;
    }
  }

  onInput(): void {
    this.searchTimer.stop();
    const q = this.query.trim();
    if (looksLikePeerId(q)) {
      this.lookupLoading = true;
      this.lookup = null;
      invoke<PeerLookup>("lookup_peer", { peerId: q })
        .then((r) => {
          if (this.query.trim() === q) this.lookup = r ?? null;
        })
        .catch((e) => console.log("[PEER_LOOKUP]", e))
        .finally(() => (this.lookupLoading = false));
      return;
    }
    this.lookup = null;
    this.lookupLoading = false;
    this.searchTimer.start(300, () => void this.doRemoteSearch(false));
    void this.refreshDirectory();
  }

  chooseTag(tag: string): void {
    this.tag = tag;
    if (this.query.trim()) void this.doRemoteSearch(false);
    else void this.loadBrowseGroups(false);
    void this.refreshDirectory();
  }

  onDirectoryUpdated(): void {
    void this.refreshDirectory();
    if (!this.root.exploreShown) return;
    this.followUp.start(250, () => {
      void this.loadTrending();
      void this.loadBrowseGroups(false);
    });
  }

  onScroll(el: HTMLElement): void {
    if (el.scrollHeight - el.scrollTop - el.clientHeight < 300 && this.browseHasMore && !this.browseLoading)
      void this.loadBrowseGroups(true);
  }

  async join(id: string): Promise<void> {
    if (this.joined(id)) {
      this.root.exploreShown = false;
      await this.root.chat.selectGroup(id);
      return;
    }
    await invoke("join_group", { groupId: id });
    await this.root.refreshGroups();
    void this.refreshDirectory();
    this.root.exploreShown = false;
    await this.root.chat.selectGroup(id);
  }

  async joinById(): Promise<void> {
    const id = this.query.trim();
    await invoke("join_group", { groupId: id });
    this.query = "";
    await this.root.refreshGroups();
    this.root.exploreShown = false;
    await this.root.chat.selectGroup(id);
  }

  // ---- carousel ----

  fillCarouselFromDirectory(): void {
    this.slides = topByMembers(this.directory.map((g) => this.shown(g)));
    this.active = 0;
    this.startCarousel();
  }

  fillCarouselFromTrending(): void {
    if (!this.trending.length) return;
    this.slides = this.trending.slice(0, 5);
    this.active = 0;
    this.startCarousel();
  }

  startCarousel(): void {
    this.stopCarousel();
    this.carousel = setInterval(() => {
      if (this.slides.length < 2) return;
      this.go((this.active + 1) % this.slides.length);
    }, 5000);
  }

  stopCarousel(): void {
    if (this.carousel) clearInterval(this.carousel);
    this.carousel = null;
  }

  go(i: number): void {
    if (i === this.active) return;
    this.leaving = this.active;
    this.active = i;
    this.exitTimer.start(600, () => (this.leaving = -1));
  }

  dot(i: number): void {
    this.go(i);
    this.startCarousel();
  }
}

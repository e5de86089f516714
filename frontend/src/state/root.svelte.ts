// The page's whole state, owned by the root component: identity, groups, network status,
// readiness, the view flags, the start-up sequence, the permanent timers and the event
// subscriptions. Each view's own state lives in the controller beside it, reached from here.
import { invoke, listen } from "../bridge";
import type {
  EndpointStatus,
  GroupListItem,
  HubraNetworkInfo,
  NetworkStatus,
  NodeInfo,
  NostrStatus,
  PeerReputation,
  PeerView,
  UpdateCheck,
} from "../lib/types";
import { counted } from "../lib/format";
import { overlayStep, type Readiness } from "../lib/readiness";
import { Chat } from "./chat.svelte";
import { Explore } from "./explore.svelte";
import { Identity } from "./identity.svelte";
import { Lightbox } from "./lightbox.svelte";
import { Media } from "./media.svelte";
import { Modals } from "./modals.svelte";
import { Moderation } from "./moderation.svelte";
import { Settings } from "./settings.svelte";
import { Shared } from "./shared.svelte";
import { Timer, errText, objOrNull, quietly } from "./util";

type Phase = "net" | "groups" | null;

export class Root {
  // Identity and version.
  node = $state<NodeInfo | null>(null);
  nameDraft = $state("");
  seedAcknowledged = $state<boolean | null>(null);
  seedPhrase = $state("");
  version = $state("");
  update = $state<UpdateCheck | null>(null);
  updateDismissed = $state(false);
  updateAttempts = 0;
  // An attempt could not be made (no hubra answered): the version stands unconfirmed while
  // the checking goes on.
  updateUnchecked = $state(false);

  // Groups.
  groups = $state<GroupListItem[]>([]);
  selectedGroupId = $state<string | null>(null);
  followedGroupId: string | null = null;
  currentGroup = $derived(this.groups.find((g) => g.id === this.selectedGroupId) ?? null);

  // Network.
  peers = $state<PeerView[]>([]);
  connectedPeers = $state(0);
  networkStatus = $state<NetworkStatus | null>(null);
  nostrText = $state("Conectando...");
  nostrStatus = $state<NostrStatus | null>(null);
  nostrPeers = $state(0);
  hubraNodes = $state<string[]>([]);
  bootstrapNodes = $state<string[]>([]);
  hubraNetwork = $state<HubraNetworkInfo | null>(null);
  networkGroups = $state(0);

  // Reputation.
  groupRep = $state<{ my_score: number } | null>(null);
  myRep = $state<PeerReputation | null>(null);
  globalScore = $state<number | null>(null);

  // View flags.
  overlayShown = $state(true);
  phase = $state<Phase>("net");
  overlaySuspended = $state(false);
  overlayStart = Date.now();
  takingLong = $state(false);
  stepText = $state("Iniciando red P2P...");
  stepState = $state<"pending" | "ok">("pending");
  localMode = $state(false);
  settingsOpen = $state(false);
  mediaOpen = $state(false);
  exploreShown = $state(true);
  copyNote = $state(false);
  aboutOpen = $state(false);
  tooltip = $state<{ text: string; x: number; y: number } | null>(null);

  // Derived readiness.
  bootstrapOk = $derived(okIn(this.networkStatus?.bootstrap_entries));
  hubraOk = $derived(this.hubraNodes.length > 0 || okIn(this.networkStatus?.hubra_entries));
  natOpen = $derived(this.networkStatus?.nat_status === "Peer abierto");
  networkReady = $derived(this.bootstrapOk && (!!this.networkStatus?.relay_active || this.natOpen));
  nostrConnected = $derived(this.nostrText.includes("Conectado"));
  hasPeers = $derived(this.connectedPeers > 0);
  allReady = $derived(this.networkReady && this.nostrConnected && this.hasPeers && this.hubraOk);
  readiness = $derived<Readiness>({
    bootstrapOk: this.bootstrapOk,
    networkReady: this.networkReady,
    nostrConnected: this.nostrConnected,
    hasPeers: this.hasPeers,
    allReady: this.allReady,
    relayActive: !!this.networkStatus?.relay_active,
    hubraEntryOk: okIn(this.networkStatus?.hubra_entries),
  });

  readonly media: Media;
  readonly chat: Chat;
  readonly lightbox: Lightbox;
  readonly explore: Explore;
  readonly settings: Settings;
  readonly shared: Shared;
  readonly moderation: Moderation;
  readonly identity: Identity;
  readonly modals: Modals;

  private readonly refreshTimer = new Timer();
  private readonly closeTimer = new Timer();
  private readonly copyTimer = new Timer();
  private readonly updateTimer = new Timer();
  private readonly vessaThrottle = new Timer();
  private intervals: ReturnType<typeof setInterval>[] = [];
  private cleanups: (() => void)[] = [];

  constructor() {
    this.media = new Media(this);
    this.chat = new Chat(this);
    this.lightbox = new Lightbox(this);
    this.explore = new Explore(this);
    this.settings = new Settings(this);
    this.shared = new Shared(this);
    this.moderation = new Moderation(this);
    this.identity = new Identity(this);
    this.modals = new Modals(this);
  }

  // Which content view is drawn: the first rule that holds.
  get mainView(): "overlay" | "local" | "update" | "settings" | "media" | "chat" | "explore" {
    if (this.overlayShown) return "overlay";
    if (this.localMode) return "local";
    if (this.update?.update_available && !this.updateDismissed) return "update";
    if (this.settingsOpen) return "settings";
    if (this.mediaOpen) return "media";
    if (this.currentGroup && !this.exploreShown) return "chat";
    return "explore";
  }

  // ---- start-up ----

  async start(): Promise<void> {
    const step = async (name: string, body: () => Promise<unknown>) => {
      try {
        await body();
      } catch (e) {
        console.log(`[INIT] ${name} FAILED:`, e);
      }
    };
    const onContext = (e: MouseEvent) => {
      const t = e.target as Element | null;
      if (!t?.closest?.("[data-ctx]")) e.preventDefault();
    };
    document.addEventListener("contextmenu", onContext);
    this.cleanups.push(() => document.removeEventListener("contextmenu", onContext));

    console.log("[INIT] onMount start");
    await step("get_node_info", async () => {
      const info = await invoke<NodeInfo>("get_node_info");
      console.log("[INIT] get_node_info OK:", info?.peer_id_short, info?.groups_count);
      this.node = info;
      this.nameDraft = info?.display_name ?? "";
      this.connectedPeers = info?.connected_peers ?? 0;
    });
    await step("get_app_version", async () => {
      this.version = String((await invoke("get_app_version")) ?? "");
    });
    await step("update_check", async () => this.armUpdateCheck(8000));
    await step("get_global_score", () => this.loadGlobalScore());
    await step("get_media_server_port", async () => {
      const port = Number(await invoke("get_media_server_port")) || 0;
      this.media.port = port;
      console.log("[INIT] Media server on port", port);
    });
    await step("get_identity_status", async () => {
      const st = objOrNull(await invoke("get_identity_status"));
      this.seedAcknowledged = st?.seed_acknowledged === true;
      if (st?.seed_acknowledged !== true) {
        await this.identity.fetchSeed();
        this.identity.welcomeOpen = true;
      }
    });
    await step("refreshGroups", () => this.refreshGroups(true));
    await step("refreshShared", () => this.shared.refreshShared());
    await step("get_media_path_cmd", () => this.settings.loadMediaPath());
    await step("get_bootstrap_nodes", () => this.loadBootstrapNodes());
    await step("get_hubra_nodes", () => this.loadHubraNodes());
    await step("loadHubraStats", () => this.settings.loadHubraStats());
    await step("loadVessaStats", () => this.settings.loadVessaStats());
    await step("loadVessaPath", () => this.settings.loadVessaPath());
    await step("get_hubra_max_storage", () => this.settings.loadHubraMax());
    await step("get_config_value", () => this.settings.loadVolunteer());
    await step("refreshDirectory", () => this.explore.refreshDirectory());

    this.moderation.loadFilter();
    this.explore.fillCarouselFromDirectory();
    this.explore
      .loadTrending()
      .then(() => this.explore.fillCarouselFromTrending())
      .catch((e) => console.log("[INIT] loadTrending:", e));
    this.explore.loadBrowseGroups(false).catch((e) => console.log("[INIT] loadBrowseGroups:", e));
    invoke<{ total_groups: number }>("get_network_stats")
      .then((s) => {
        if ((s?.total_groups ?? 0) > 0) this.networkGroups = s.total_groups;
      })
      .catch((e) => console.log("[INIT] get_network_stats:", e));
    invoke<HubraNetworkInfo>("get_hubra_network")
      .then((h) => {
        this.hubraNetwork = h;
        if ((h?.total_groups ?? 0) > 0 && !this.networkGroups) this.networkGroups = h.total_groups;
      })
      .catch((e) => console.log("[INIT] hubra network:", e));

    this.startTimers();
    await this.subscribe();
    this.lightbox.registerWindowHandlers();
  }

  destroy(): void {
    for (const c of this.cleanups) c();
    this.cleanups = [];
    for (const i of this.intervals) clearInterval(i);
    this.intervals = [];
    this.explore.stopCarousel();
  }

  private armUpdateCheck(delay: number): void {
    this.updateTimer.start(delay, () => void this.checkUpdate());
  }

  private async checkUpdate(): Promise<void> {
    this.updateAttempts++;
    const n = this.updateAttempts;
    try {
      const r = await invoke<UpdateCheck>("check_latest_version");
      if (r?.checked === true) {
        this.update = r;
        this.updateUnchecked = false;
        console.log("[UPDATE-CHECK] current=", r.current, "latest=", r.latest, "available=", r.update_available);
        return;
      }
    } catch (e) {
      console.log(`[UPDATE-CHECK] attempt ${n} failed:`, e);
    }
    this.updateUnchecked = true;
    this.armUpdateCheck(n < 6 ? 20000 : 300000);
  }

  private startTimers(): void {
    const every = (ms: number, fn: () => void) => this.intervals.push(setInterval(fn, ms));
    every(5000, () => void this.pollNetwork());
    every(30000, () => void this.media.refreshVessaOfMessages());
    void this.modals.refreshBackup();
    every(5000, () => void this.modals.refreshBackup());
    every(30000, () => {
      if (this.followedGroupId) void this.chat.poll();
    });
    every(10000, () => {
      if (this.overlayShown && !this.takingLong && Date.now() - this.overlayStart >= 120000) this.takingLong = true;
    });
  }

  async pollNetwork(): Promise<void> {
    invoke<PeerView[]>("get_peers")
      .then((p) => {
        this.peers = Array.isArray(p) ? p : [];
        this.connectedPeers = this.peers.length;
      })
      .catch(() => {});
    invoke<NetworkStatus>("get_network_status")
      .then((s) => (this.networkStatus = s))
      .catch(() => {});
    invoke<NostrStatus>("get_nostr_status")
      .then((s) => (this.nostrStatus = s))
      .catch(() => {});
  }

  private async subscribe(): Promise<void> {
    const subs: [string, (p: unknown) => void][] = [
      ["peers-changed", (p) => (this.connectedPeers = Number(p) || 0)],
      ["groups-changed", () => quietly("refreshGroups error:", this.refreshGroups())],
      [
        "group-deleted",
        (p) => {
          const id = objOrNull(p)?.group_id;
          if (id && id === this.selectedGroupId) this.clearSelection();
          quietly("refreshGroups error:", this.refreshGroups());
        },
      ],
      [
        "message-deleted",
        (p) => {
          const o = objOrNull(p);
          if (o && o.group_id === this.selectedGroupId) this.chat.removeMessage(String(o.message_id));
        },
      ],
      ["media-progress", (p) => this.media.onProgress(p)],
      [
        "media-ready",
        (p) => {
          this.media.onReady(p);
          if (this.mediaOpen) void this.shared.refreshShared();
        },
      ],
      ["directory-updated", () => this.explore.onDirectoryUpdated()],
      [
        "network-stats",
        (p) => {
          this.networkGroups = Number(p) || 0;
          void this.loadHubraNetwork();
        },
      ],
      ["media-source", (p) => this.media.onSource(p)],
      [
        "vessa-fragment-stored",
        () => this.vessaThrottle.arm(400, () => quietly("loadVessaStats error:", this.settings.loadVessaStats())),
      ],
      ["attestations-batch", (p) => this.media.onAttestations(p)],
      ["upload-progress", (p) => this.chat.onUploadProgress(p)],
      ["upload-finished", (p) => this.chat.onUploadFinished(p)],
      ["nostr-status", (p) => (this.nostrText = String(p ?? ""))],
      ["nostr-peers-discovered", (p) => (this.nostrPeers = Number(p) || 0)],
    ];
    const later: [string, (p: unknown) => void][] = [
      [
        "hubra-discovered",
        () => {
          this.loadHubraNodes()
            .then(() => this.loadHubraNetwork())
            .catch((e) => console.log("hubra-discovered refresh failed:", e));
        },
      ],
      ["health-updated", () => this.media.onHealthUpdated()],
      [
        "vessa-confirmed",
        (p) => {
          const cid = objOrNull(p)?.cid;
          if (typeof cid === "string") void this.media.refreshVessa([cid]);
          void this.modals.refreshBackup();
        },
      ],
      ["group-members-updated", () => void this.chat.loadMemberCount()],
      [
        "moderation-updated",
        (p) => {
          if (p === this.followedGroupId) void this.moderation.loadFor(this.chat.messages.map((m) => m.id));
        },
      ],
      [
        "reputation-updated",
        () => {
          void this.loadGlobalScore();
          void this.loadReputation();
        },
      ],
      ["tombstone-created", (p) => this.moderation.onTombstone(p)],
      ["new-message", (p) => this.chat.onNewMessage(p)],
    ];
    try {
      for (const [name, fn] of subs) await listen(name, (e) => fn(e.payload));
      try {
        const st = await invoke<NostrStatus>("get_nostr_status");
        if ((st?.connected_relays ?? 0) > 0) {
          this.nostrText = `Conectado (${counted(st.connected_relays, "relay", "relays")})`;
          this.nostrPeers = st.peers_discovered ?? 0;
        }
      } catch {
        // the 5 s poll asks again
      }
      for (const [name, fn] of later) await listen(name, (e) => fn(e.payload));
    } catch {
      // one subscription failed: the rest are skipped
    }
  }

  // ---- overlay ----

  // Re-evaluated whenever the readiness flags change while the overlay is shown.
  evaluateOverlay(): void {
    if (!this.overlayShown) return;
    const step = overlayStep(this.readiness, this.phase, this.stepState);
    if (step.ready)
      this.closeTimer.arm(800, () => {
        if (this.groups.length > 0 || step.peersOnly) this.closeOverlay();
        else this.phase = "groups";
      });
    if (step.text !== null) {
      this.stepText = step.text;
      this.stepState = step.state;
    }
    if (this.phase === "groups" && (this.groups.length > 0 || this.explore.directory.length > 0)) this.closeOverlay();
  }

  private closeOverlay(): void {
    this.overlayShown = false;
    this.phase = null;
  }

  closeToLocal(): void {
    this.overlayShown = false;
    this.phase = null;
    this.localMode = true;
  }

  backToWaiting(): void {
    this.localMode = false;
    this.overlayShown = true;
    this.phase = "net";
  }

  suspendOverlay(): void {
    if (this.overlayShown) {
      this.overlayShown = false;
      this.overlaySuspended = true;
    }
  }

  // ---- sidebar actions ----

  toggleSettings(): void {
    if (this.settingsOpen) {
      this.settingsOpen = false;
      this.settings.stopTimers();
      if (this.overlaySuspended && this.phase) {
        this.overlaySuspended = false;
        this.overlayShown = true;
      }
      return;
    }
    this.suspendOverlay();
    this.settingsOpen = true;
    this.settings.onOpen();
  }

  openExplore(): void {
    this.exploreShown = true;
    this.settingsOpen = false;
    this.mediaOpen = false;
    void this.explore.open();
  }

  openMedia(): void {
    this.suspendOverlay();
    this.mediaOpen = true;
    this.exploreShown = false;
    this.settingsOpen = false;
    this.shared.galleryOn = false;
    void this.shared.refreshShared();
    void this.media.refreshHealth();
    quietly("get_media_path_cmd error:", this.settings.loadMediaPath());
  }

  clearSelection(): void {
    this.selectedGroupId = null;
    this.followedGroupId = null;
    this.chat.messages = [];
  }

  // ---- loads ----

  async refreshGroups(log = false): Promise<void> {
    const list = await invoke<GroupListItem[]>("list_groups");
    this.groups = Array.isArray(list) ? list : [];
    if (log) console.log("[INIT] refreshGroups OK:", this.groups.length);
  }

  // The debounced group-list refresh: one pending at a time, 250 ms after the first ask.
  requestGroupRefresh(): void {
    this.refreshTimer.arm(250, () => {
      this.refreshGroups().catch((e) => console.log("refreshGroups error:", e));
    });
  }

  async loadBootstrapNodes(): Promise<void> {
    const l = await invoke<string[]>("get_bootstrap_nodes");
    this.bootstrapNodes = Array.isArray(l) ? l : [];
  }

  async loadHubraNodes(): Promise<void> {
    const l = await invoke<string[]>("get_hubra_nodes");
    this.hubraNodes = Array.isArray(l) ? l : [];
  }

  async loadHubraNetwork(): Promise<void> {
    try {
      this.hubraNetwork = await invoke<HubraNetworkInfo>("get_hubra_network");
    } catch (e) {
      console.log("get_hubra_network error:", e);
    }
  }

  async loadGlobalScore(): Promise<void> {
    const id = this.node?.peer_id;
    if (!id) return;
    try {
      this.globalScore = Number(await invoke("get_global_score", { peerId: id }));
    } catch (e) {
      console.log("get_global_score error:", e);
    }
  }

  async loadReputation(): Promise<void> {
    const gid = this.selectedGroupId;
    if (!gid) return;
    invoke<{ my_score: number }>("get_group_reputation", { groupId: gid })
      .then((r) => {
        if (this.selectedGroupId === gid) this.groupRep = r;
      })
      .catch((e) => console.log("get_group_reputation error:", e));
    const me = this.node?.peer_id;
    if (me)
      invoke<PeerReputation>("get_peer_reputation", { peerId: me, groupId: gid })
        .then((r) => {
          if (this.selectedGroupId === gid) this.myRep = r;
        })
        .catch((e) => console.log("get_peer_reputation error:", e));
  }

  async reloadNode(): Promise<void> {
    try {
      this.node = await invoke<NodeInfo>("get_node_info");
    } catch (e) {
      console.log("get_node_info error:", e);
    }
  }

  // ---- copy helper and tooltip ----

  async copy(text: string): Promise<void> {
    try {
      if (navigator.clipboard?.writeText) await navigator.clipboard.writeText(text);
      else copyByCommand(text);
    } catch {
      copyByCommand(text);
    }
    this.copyNote = true;
    this.copyTimer.start(2000, () => (this.copyNote = false));
  }

  showTip(text: string, x: number, y: number): void {
    this.tooltip = { text, x, y: y - 8 };
  }

  hideTip(): void {
    this.tooltip = null;
  }

  failText(e: unknown): string {
    return `Error: ${errText(e)}`;
  }
}

function okIn(list: EndpointStatus[] | undefined): boolean {
  return !!list?.some((e) => e.status === "ok");
}

// The fallback where the asynchronous clipboard is missing (a non-secure origin).
function copyByCommand(text: string): void {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand("copy");
  } finally {
    area.remove();
  }
}

// Settings: logs, identity, manual nodes, the contribution roles with their sliders, the
// vessa and media folders with their moves, and the content-filter status.
import { invoke, listen, openDialog } from "../bridge";
import type {
  ContentFilterStatus,
  HubraStats,
  MigrationResult,
  PathInfo,
  StorageBreakdown,
  VessaPeer,
  VessaStats,
} from "../lib/types";
import { fragmentsText, migrateProgressText, resultText, syncText } from "../lib/move-texts";
import { HUBRA_MB, VESSA_GB, hubraIndex, vessaIndex } from "../lib/sliders";
import { Timer, asList, errText, objOrNull, quietly } from "./util";
import type { Root } from "./root.svelte";

// Whether a custom folder needs splitting into media\ and vessa\ folders.
export function needsReorganize(custom: string): boolean {
  let p = custom;
  while (p.endsWith("/") || p.endsWith("\\")) p = p.slice(0, -1);
  p = p.toLowerCase();
  return !(p.endsWith("\\media") || p.endsWith("/media"));
}

export class Settings {
  editingName = $state(false);
  peerCopied = $state(false);
  phraseShown = $state(false);
  phraseCopied = $state(false);
  expanded = $state({ nostr: false, bootstrap: false, hubra: false, relays: false, hubras: false });

  connectAddress = $state("");
  connectStatus = $state("");
  hubraAddress = $state("");
  hubraStatus = $state("");
  syncStatus = $state("");
  logStatus = $state("");
  logPath = $state("");

  volunteer = $state(false);
  hubraEnabled = $state(false);
  hubraMax = $state(1024);
  hubraIndexPos = $state(hubraIndex(1024));
  hubraStats = $state<HubraStats | null>(null);
  vessaEnabled = $state(false);
  vessaCapacity = $state(50);
  vessaIndexPos = $state(vessaIndex(50));
  vessaStats = $state<VessaStats | null>(null);
  vessaPeers = $state<VessaPeer[]>([]);
  vessaPath = $state<PathInfo | null>(null);
  vessaStatus = $state("");
  vessaMoving = $state(false);

  mediaCustom = $state("");
  mediaDefault = $state("");
  mediaStatus = $state("");
  mediaBusy = $state(false);
  offerMove = $state(false);
  offerReset = $state(false);
  reorgBusy = $state(false);
  fragBusy = $state(false);
  breakdown = $state<StorageBreakdown | null>(null);
  filter = $state<ContentFilterStatus | null>(null);
  filterKnown = $state(false);

  private hubraTimer: ReturnType<typeof setInterval> | null = null;
  private vessaTimer: ReturnType<typeof setInterval> | null = null;
  private timers = new Map<string, Timer>();

  constructor(private readonly root: Root) {}

  // Shows `text` in the status field `key` for `ms` (kept when ms is 0).
  private status(key: "connectStatus" | "hubraStatus" | "syncStatus" | "logStatus" | "peerCopied" | "phraseCopied", value: string | boolean, ms: number): void {
    (this as Record<string, unknown>)[key] = value;
    let t = this.timers.get(key);
    if (!t) this.timers.set(key, (t = new Timer()));
    if (ms > 0) t.start(ms, () => ((this as Record<string, unknown>)[key] = typeof value === "boolean" ? false : ""));
  }

  onOpen(): void {
    quietly("get_media_path_cmd error:", this.loadMediaPath());
    void this.loadBreakdown();
    void this.loadFilterStatus();
    if (this.hubraEnabled) {
      quietly("loadHubraStats error:", this.loadHubraStats());
      this.hubraTimer = setInterval(() => {
        if (this.hubraEnabled) quietly("loadHubraStats error:", this.loadHubraStats());
      }, 10000);
    }
    const vessa = () => {
      quietly("loadVessaStats error:", this.loadVessaStats());
      void this.loadVessaPeers();
    };
    vessa();
    this.vessaTimer = setInterval(vessa, 10000);
  }

  stopTimers(): void {
    if (this.hubraTimer) clearInterval(this.hubraTimer);
    if (this.vessaTimer) clearInterval(this.vessaTimer);
    this.hubraTimer = this.vessaTimer = null;
  }

  // ---- loads ----

  async loadMediaPath(): Promise<void> {
    const info = objOrNull(await invoke("get_media_path_cmd"));
    this.mediaCustom = String(info?.custom_path ?? "");
    this.mediaDefault = String(info?.default_path ?? "");
  }

  async loadHubraStats(): Promise<void> {
    const s = await invoke<HubraStats>("get_hubra_stats");
    this.hubraStats = s;
    this.hubraEnabled = s?.enabled === true;
  }

  async loadVessaStats(): Promise<void> {
    const s = await invoke<VessaStats>("get_vessa_stats");
    this.vessaStats = s;
    this.vessaEnabled = s?.enabled === true;
    if (typeof s?.capacity_gb === "number") {
      this.vessaCapacity = s.capacity_gb;
      this.vessaIndexPos = vessaIndex(s.capacity_gb);
    }
  }

  async loadVessaPeers(): Promise<void> {
    try {
      const l = await invoke<VessaPeer[]>("get_vessa_peers");
      this.vessaPeers = Array.isArray(l) ? l : [];
    } catch (e) {
      console.log("get_vessa_peers error:", e);
    }
  }

  async loadVessaPath(): Promise<void> {
    this.vessaPath = await invoke<PathInfo>("get_vessa_path_cmd");
  }

  async loadHubraMax(): Promise<void> {
    const v = Number(await invoke("get_hubra_max_storage"));
    if (Number.isFinite(v)) {
      this.hubraMax = v;
      this.hubraIndexPos = hubraIndex(v);
    }
  }

  async loadVolunteer(): Promise<void> {
    this.volunteer = (await invoke("get_config_value", { key: "bootstrap:volunteer" })) === "true";
  }

  async loadBreakdown(): Promise<void> {
    try {
      this.breakdown = await invoke<StorageBreakdown>("get_media_storage_breakdown");
    } catch (e) {
      console.log("get_media_storage_breakdown error:", e);
    }
  }

  async loadFilterStatus(): Promise<void> {
    try {
      this.filter = await invoke<ContentFilterStatus>("get_content_filter_status");
      this.filterKnown = true;
    } catch (e) {
      console.log("get_content_filter_status error:", e);
      this.filter = null;
      this.filterKnown = false;
    }
  }

  // ---- support and identity ----

  async exportLogs(): Promise<void> {
    this.logStatus = "Exportando...";
    try {
      this.logPath = String(await invoke("export_logs"));
      this.logStatus = "";
    } catch (e) {
      this.status("logStatus", this.root.failText(e), 5000);
    }
  }

  revealLog(): void {
    invoke("reveal_in_explorer", { path: this.logPath }).catch((e) => console.log("reveal_in_explorer failed:", e));
  }

  async saveName(): Promise<void> {
    const name = this.root.nameDraft.trim();
    this.editingName = false;
    if (!name) return;
    await invoke("set_display_name", { name });
    await this.root.reloadNode();
  }

  copyPeer(): void {
    const id = this.root.node?.peer_id;
    if (!id) return;
    void this.root.copy(id);
    this.status("peerCopied", true, 2000);
  }

  async showPhrase(): Promise<void> {
    if (!this.root.seedPhrase) await this.root.identity.fetchSeed();
    this.phraseShown = true;
  }

  copyPhrase(): void {
    void this.root.copy(this.root.seedPhrase);
    this.status("phraseCopied", true, 2000);
  }

  // ---- manual nodes ----

  async connect(): Promise<void> {
    const address = this.connectAddress.trim();
    if (!address) return;
    this.connectStatus = "Conectando...";
    try {
      const r = await invoke("connect_to_node", { address });
      await this.root.loadBootstrapNodes().catch(() => {});
      this.connectAddress = "";
      this.status("connectStatus", `Conectado a ${String(r)}`, 3000);
    } catch (e) {
      this.status("connectStatus", this.root.failText(e), 5000);
    }
  }

  async removeBootstrap(address: string): Promise<void> {
    await invoke("remove_bootstrap_node", { address });
    await this.root.loadBootstrapNodes();
  }

  async addHubra(): Promise<void> {
    const address = this.hubraAddress.trim();
    if (!address) return;
    this.hubraStatus = "Guardando...";
    try {
      await invoke("add_hubra_node", { address });
      await this.root.loadHubraNodes().catch(() => {});
      this.hubraAddress = "";
      this.status("hubraStatus", "Hubra guardado", 3000);
    } catch (e) {
      this.status("hubraStatus", this.root.failText(e), 5000);
    }
  }

  async removeHubra(address: string): Promise<void> {
    await invoke("remove_hubra_node", { address });
    await this.root.loadHubraNodes();
  }

  async syncHubra(): Promise<void> {
    this.syncStatus = "Sincronizando...";
    try {
      const r = objOrNull(await invoke("sync_from_hubra"));
      const synced = Number(r?.synced) || 0;
      const errors = Array.isArray(r?.errors) ? r.errors.length : 0;
      if (synced > 0) void this.root.chat.poll();
      this.status("syncStatus", syncText(synced, errors), 5000);
    } catch (e) {
      this.status("syncStatus", this.root.failText(e), 5000);
    }
  }

  // ---- roles ----

  async toggleVolunteer(on: boolean): Promise<void> {
    this.volunteer = on;
    try {
      await invoke("toggle_bootstrap_volunteer", { enabled: on });
    } catch (e) {
      console.log("toggle_bootstrap_volunteer error:", e);
    }
  }

  async toggleHubra(on: boolean): Promise<void> {
    this.hubraEnabled = on;
    try {
      await invoke("toggle_hubra", { enabled: on });
      await this.loadHubraStats();
    } catch (e) {
      console.log("toggle_hubra error:", e);
    }
  }

  hubraSlide(i: number): void {
    this.hubraIndexPos = i;
    this.hubraMax = HUBRA_MB[i];
  }

  hubraRelease(): void {
    invoke("set_hubra_max_storage", { maxMb: this.hubraMax }).catch((e) => console.log("set_hubra_max_storage error:", e));
  }

  async toggleVessa(on: boolean): Promise<void> {
    this.vessaEnabled = on;
    try {
      await invoke("toggle_vessa", { enabled: on });
      if (on) await invoke("set_vessa_capacity_gb", { capacityGb: this.vessaCapacity });
      await this.loadVessaStats();
    } catch (e) {
      console.log("toggle_vessa error:", e);
      this.vessaEnabled = !on;
    }
  }

  vessaSlide(i: number): void {
    this.vessaIndexPos = i;
    this.vessaCapacity = VESSA_GB[i];
  }

  async vessaRelease(): Promise<void> {
    try {
      await invoke("set_vessa_capacity_gb", { capacityGb: this.vessaCapacity });
      await this.loadVessaStats();
    } catch (e) {
      console.log("set_vessa_capacity_gb error:", e);
    }
  }

  // ---- vessa folder ----

  async chooseVessaFolder(): Promise<void> {
    const chosen = asList(await openDialog({ directory: true, title: "Elegir carpeta para vessa" }))[0];
    if (!chosen) return;
    try {
      await invoke("set_vessa_path", { path: chosen });
      await this.loadVessaPath();
      this.vessaStatus = 'Carpeta guardada. Pulsa "Mover fragmentos" para mover los ya almacenados.';
    } catch (e) {
      this.vessaStatus = this.root.failText(e);
    }
  }

  async migrateVessa(): Promise<void> {
    this.vessaMoving = true;
    this.vessaStatus = "Moviendo fragmentos...";
    try {
      this.vessaStatus = resultText(await invoke<MigrationResult>("migrate_vessa"));
      await this.loadVessaStats().catch(() => {});
    } catch (e) {
      this.vessaStatus = this.root.failText(e);
    } finally {
      this.vessaMoving = false;
    }
  }

  async resetVessa(): Promise<void> {
    try {
      await invoke("reset_vessa_path");
      await this.loadVessaPath();
      this.vessaStatus = "Vessa restablecido a carpeta por defecto";
    } catch (e) {
      this.vessaStatus = this.root.failText(e);
    }
  }

  // ---- media folder ----

  async chooseMediaFolder(): Promise<void> {
    this.mediaStatus = "";
    const chosen = asList(await openDialog({ directory: true, title: "Elegir carpeta para media" }))[0];
    if (!chosen) return;
    try {
      await invoke("set_media_path", { path: chosen });
      this.mediaCustom = chosen;
      this.mediaStatus = "Carpeta guardada";
      this.offerMove = true;
      this.offerReset = false;
    } catch (e) {
      this.mediaStatus = this.root.failText(e);
    }
  }

  async moveAll(): Promise<void> {
    this.mediaBusy = true;
    this.mediaStatus = "Calculando...";
    let off: (() => Promise<void>) | null = null;
    try {
      off = await listen("migrate-progress", (e) => {
        const p = objOrNull(e.payload);
        if (p)
          this.mediaStatus = migrateProgressText({
            total_files: Number(p.total_files) || 0,
            total_bytes: Number(p.total_bytes) || 0,
            moved: Number(p.moved) || 0,
            bytes_moved: Number(p.bytes_moved) || 0,
          });
      });
      this.mediaStatus = resultText(await invoke<MigrationResult>("migrate_media"));
    } catch (e) {
      this.mediaStatus = this.root.failText(e);
    } finally {
      if (off) await off().catch(() => {});
      this.mediaBusy = false;
      this.offerMove = false;
    }
  }

  async moveExisting(): Promise<void> {
    this.mediaBusy = true;
    this.mediaStatus = "Moviendo archivos...";
    try {
      this.mediaStatus = resultText(await invoke<MigrationResult>("migrate_media"));
    } catch (e) {
      this.mediaStatus = this.root.failText(e);
    } finally {
      this.mediaBusy = false;
    }
  }

  async resetMoveAll(): Promise<void> {
    this.mediaBusy = true;
    this.mediaStatus = "Moviendo archivos...";
    try {
      const r = await invoke<MigrationResult>("migrate_media_to_default");
      await invoke("reset_media_path");
      this.mediaCustom = "";
      this.mediaStatus = resultText(r);
    } catch (e) {
      this.mediaStatus = this.root.failText(e);
    } finally {
      this.mediaBusy = false;
      this.offerReset = false;
    }
  }

  async resetOnly(): Promise<void> {
    try {
      await invoke("reset_media_path");
      this.mediaCustom = "";
      this.mediaStatus = "Restablecido (archivos no movidos)";
    } catch (e) {
      this.mediaStatus = this.root.failText(e);
    } finally {
      this.offerReset = false;
    }
  }

  async reorganize(): Promise<void> {
    this.reorgBusy = true;
    this.mediaStatus = "Moviendo archivos a carpeta media/...";
    try {
      this.mediaStatus = resultText(await invoke<MigrationResult>("reorganize_storage"), ["omitido", "omitidos"]);
      await Promise.allSettled([this.loadMediaPath(), this.loadVessaPath(), this.loadVessaStats(), this.loadBreakdown()]);
    } catch (e) {
      this.mediaStatus = this.root.failText(e);
    } finally {
      this.reorgBusy = false;
    }
  }

  async consolidate(): Promise<void> {
    this.fragBusy = true;
    this.mediaStatus = "Organizando fragmentos...";
    try {
      const r = await invoke<MigrationResult>("consolidate_fragments");
      this.mediaStatus = fragmentsText(r);
    } catch (e) {
      this.mediaStatus = `Error: ${errText(e)}`;
    } finally {
      this.fragBusy = false;
    }
  }
}

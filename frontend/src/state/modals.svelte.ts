// The overlays the root hosts: confirmations, group creation and information, the hubra
// network, storage usage with its holds, the backup tray, the volume banner and the menus.
import { SvelteSet } from "svelte/reactivity";
import { invoke } from "../bridge";
import type { BackupQueueItem, GroupReplication, MediaGroupRef, MessageView, StorageVolumeStatus } from "../lib/types";
import { Timer, errText, objOrNull } from "./util";
import type { Root } from "./root.svelte";

export function splitTags(text: string): string[] {
  return text
    .split(",")
    .map((t) => t.trim())
    .filter((t) => !!t);
}

export type MenuView = "menu" | "groups" | "share" | "share-album";

export interface MediaMenu {
  x: number;
  y: number;
  flipUp: boolean;
  cid: string;
  filename: string;
  view: MenuView;
  groups: MediaGroupRef[];
  loading: boolean;
  shareSelected: string[];
  sharing: boolean;
  msgId: string | null;
  groupId: string | null;
  isOwn: boolean;
  albumId: string | null;
  msg: MessageView | null;
}

export class Modals {
  confirmFile = $state<string | null>(null);
  confirmLeave = $state<string | null>(null);
  confirmDelete = $state<string | null>(null);

  createOpen = $state(false);
  createName = $state("");
  createDescription = $state("");
  createTags = $state("");
  creating = $state(false);

  infoOpen = $state(false);
  infoLoading = $state(false);
  replication = $state<GroupReplication | null>(null);

  hubraOpen = $state(false);

  usageOpen = $state(false);
  usageLoading = $state(false);
  holdKey = $state<string | null>(null);
  hintKey = $state<string | null>(null);
  private hintTimer = new Timer();

  backup = $state<BackupQueueItem[]>([]);
  trayOpen = $state(false);

  volumes = $state<Record<string, StorageVolumeStatus>>({});
  dismissed = new SvelteSet<string>();
  retrying = $state(false);

  mediaMenu = $state<MediaMenu | null>(null);
  fileMenu = $state<{ x: number; y: number; cid: string } | null>(null);
  albumMenu = $state<{ x: number; y: number; albumId: string } | null>(null);

  constructor(private readonly root: Root) {}

  // ---- confirmations ----

  async confirmFileDelete(): Promise<void> {
    const cid = this.confirmFile;
    this.confirmFile = null;
    if (!cid) return;
    await invoke("delete_shared_file", { cid });
    await this.root.shared.refreshShared();
  }

  async confirmLeaveGroup(): Promise<void> {
    const id = this.confirmLeave;
    this.confirmLeave = null;
    if (!id) return;
    await invoke("leave_group", { groupId: id });
    if (this.root.selectedGroupId === id) this.root.clearSelection();
    await this.root.refreshGroups();
    await this.root.explore.refreshDirectory();
  }

  async confirmDeleteGroup(): Promise<void> {
    const id = this.confirmDelete;
    this.confirmDelete = null;
    if (!id) return;
    try {
      await invoke("delete_group", { groupId: id });
      if (this.root.selectedGroupId === id) this.root.clearSelection();
      await this.root.refreshGroups();
    } catch (e) {
      alert(errText(e));
    }
  }

  // ---- create group ----

  async createGroup(): Promise<void> {
    const name = this.createName.trim();
    if (!name || this.creating) return;
    this.creating = true;
    try {
      const g = await invoke<{ id: string }>("create_new_group", {
        name,
        description: this.createDescription.trim(),
        tags: splitTags(this.createTags),
      });
      this.createOpen = false;
      this.createName = "";
      this.createDescription = "";
      await this.root.refreshGroups();
      if (g?.id) await this.root.chat.selectGroup(g.id);
    } finally {
      this.creating = false;
    }
  }

  // ---- group info ----

  async openInfo(): Promise<void> {
    this.infoOpen = true;
    await this.loadReplication();
  }

  async loadReplication(): Promise<void> {
    const gid = this.root.selectedGroupId;
    if (!gid) return;
    this.infoLoading = true;
    this.replication = null;
    try {
      this.replication = await invoke<GroupReplication>("get_group_replication", { groupId: gid });
    } catch (e) {
      console.log("Failed to get replication info:", e);
    }
    this.infoLoading = false;
  }

  // ---- storage usage ----

  async openUsage(): Promise<void> {
    this.usageOpen = true;
    this.usageLoading = true;
    await this.root.settings.loadBreakdown();
    this.usageLoading = false;
  }

  closeUsage(): void {
    this.usageOpen = false;
    this.holdKey = null;
    this.hintKey = null;
  }

  // A hold released within its first 400 ms shows the hint for 2.5 s.
  usageReleased(key: string, elapsedMs: number): void {
    this.holdKey = null;
    if (elapsedMs < 400) {
      this.hintKey = key;
      this.hintTimer.start(2500, () => (this.hintKey = null));
    }
  }

  async usageHeld(key: string): Promise<void> {
    this.holdKey = null;
    try {
      if (key === "all") {
        const n = await invoke("delete_all_media");
        console.log(`[STORAGE] deleted ${n} files total`);
      } else {
        const n = await invoke("delete_group_media", { groupId: key });
        console.log(`[STORAGE] deleted ${n} files from group ${key.slice(0, 8)}`);
      }
    } catch (e) {
      console.log(key === "all" ? "[STORAGE] delete_all_media failed:" : "[STORAGE] delete_group_media failed:", e);
    }
    await this.root.settings.loadBreakdown();
    await this.root.refreshGroups().catch(() => {});
  }

  // ---- backup tray ----

  async refreshBackup(): Promise<void> {
    try {
      const l = await invoke<BackupQueueItem[]>("get_backup_queue");
      this.backup = (Array.isArray(l) ? l : []).map((b) => ({
        ...b,
        thumb: (b.mime ?? "").startsWith("image/") ? this.root.media.thumbUrl(b.cid) : "",
      }));
    } catch (e) {
      console.log("[BACKUP] queue refresh failed:", e);
    }
  }

  openTray(): void {
    this.trayOpen = true;
    void this.refreshBackup();
  }

  // ---- storage volumes ----

  onVolume(p: unknown): void {
    const o = objOrNull(p);
    if (!o || typeof o.role !== "string") return;
    this.volumes = { ...this.volumes, [o.role]: o as unknown as StorageVolumeStatus };
  }

  async retryVolumes(): Promise<void> {
    this.retrying = true;
    try {
      await invoke("resolve_storage_volumes");
    } catch (e) {
      console.log("[storage] resolve_storage_volumes failed", e);
    }
    this.retrying = false;
  }

  // ---- menus ----

  openMediaMenu(e: MouseEvent, cid: string, filename: string, msg: MessageView | null): void {
    e.preventDefault();
    this.root.chat.menu = null;
    this.mediaMenu = {
      x: Math.min(e.clientX, window.innerWidth - 220),
      y: e.clientY,
      flipUp: e.clientY > window.innerHeight * 0.45,
      cid,
      filename,
      view: "menu",
      groups: [],
      loading: false,
      shareSelected: [],
      sharing: false,
      msgId: msg?.id ?? null,
      groupId: msg?.group_id ?? null,
      isOwn: msg?.is_own === true,
      albumId: null,
      msg,
    };
  }

  async showGroups(): Promise<void> {
    const m = this.mediaMenu;
    if (!m) return;
    m.view = "groups";
    m.loading = true;
    const cid = m.cid;
    let groups: MediaGroupRef[] = [];
    try {
      const r = await invoke<MediaGroupRef[]>("get_media_groups", { cid });
      groups = Array.isArray(r) ? r : [];
    } catch {
      groups = [];
    }
    const now = this.mediaMenu;
    if (now && now.cid === cid) {
      now.groups = groups;
      now.loading = false;
    }
  }

  toggleShare(id: string): void {
    const m = this.mediaMenu;
    if (!m) return;
    m.shareSelected = m.shareSelected.includes(id) ? m.shareSelected.filter((x) => x !== id) : [...m.shareSelected, id];
  }

  async shareToGroups(): Promise<void> {
    const m = this.mediaMenu;
    if (!m || !m.shareSelected.length) return;
    m.sharing = true;
    try {
      await invoke("share_media_to_groups", { mediaCid: m.cid, targetGroupIds: [...m.shareSelected] });
      this.mediaMenu = null;
    } catch (e) {
      console.log("[SHARE]", e);
      m.sharing = false;
    }
  }

  async sendAlbum(): Promise<void> {
    const m = this.mediaMenu;
    if (!m || !m.albumId || !m.shareSelected.length) return;
    m.sharing = true;
    const n = m.shareSelected.length;
    try {
      for (const gid of m.shareSelected) {
        const msg = await invoke<MessageView>("send_album_to_group", { albumId: m.albumId, groupId: gid });
        if (msg && this.root.selectedGroupId === gid && !this.root.chat.messages.some((x) => x.id === msg.id))
          this.root.chat.messages = [...this.root.chat.messages, msg];
      }
      this.root.requestGroupRefresh();
      this.mediaMenu = null;
      this.root.shared.showToast(`Album enviado a ${n} ${n > 1 ? "grupos" : "grupo"}`, 3000);
    } catch (e) {
      console.log("[SHARE-ALBUM]", e);
      m.sharing = false;
    }
  }

  async deleteFromMenu(): Promise<void> {
    const m = this.mediaMenu;
    this.mediaMenu = null;
    if (!m?.msgId || !m.groupId) return;
    try {
      await invoke("delete_media", { messageId: m.msgId, groupId: m.groupId });
      this.root.chat.removeMessage(m.msgId);
      this.root.shared.galleryList = this.root.shared.galleryList.filter((x) => x.id !== m.msgId);
    } catch (e) {
      alert(errText(e));
    }
  }

  saveToDisk(cid: string, filename: string): void {
    this.mediaMenu = null;
    this.fileMenu = null;
    invoke("save_media_to_disk", { cid, filename }).catch((e) => console.log("[SAVE]", e));
  }

  async joinFromMenu(id: string): Promise<void> {
    this.mediaMenu = null;
    try {
      await this.root.explore.join(id);
    } catch (e) {
      console.log("join failed", e);
    }
  }
}

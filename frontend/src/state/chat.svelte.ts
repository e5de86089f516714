// The chat of the selected group: its messages, paging, the poll and `new-message`, text and
// file sends with the upload strip, the message menu and making an album from a selection.
import { SvelteMap, SvelteSet } from "svelte/reactivity";
import { invoke, listen, openDialog } from "../bridge";
import { counted, fileNameOf, nowSeconds } from "../lib/format";
import { MEDIA_EXTENSIONS, isMediaFile, mimeOf } from "../lib/mime";
import { mergePoll } from "../lib/runs";
import type { MessageView, UploadProgress } from "../lib/types";
import { stripPercent, stripText } from "../lib/upload";
import { Timer, asList, errText, objOrNull } from "./util";
import type { Root } from "./root.svelte";

export interface ReplyTarget {
  id: string;
  sender_name: string;
  text: string;
  media_type: string;
}

export class Chat {
  messages = $state<MessageView[]>([]);
  loading = $state(false);
  syncGrace = $state(false);
  loadingOlder = $state(false);
  hasOlder = $state(true);
  input = $state("");
  reply = $state<ReplyTarget | null>(null);
  memberCount = $state<number | null>(null);
  private memberAsk = 0;
  statusBox = $state("");

  // Upload strip.
  uploads = $state<UploadProgress[]>([]);
  firstSeen = new SvelteMap<string, number>();
  fileTotal = $state(0);
  fileCounter = $state(0);
  fileName = $state("");
  targetGroup = $state<string | null>(null);
  sending = $state(false);
  cancelRequested = false;
  // The back end's empty list came while the send still ran: the strip ends with the send.
  private finishedDuringSend = false;
  cancelling = $state(false);
  cancelled = $state(false);
  done = $state(false);
  tick = $state(0);

  // Selection mode and menus.
  selecting = $state(false);
  selected = new SvelteSet<string>();
  albumName = $state("");
  menu = $state<{ x: number; y: number; ids: string[]; groupId: string } | null>(null);
  dropHighlight = $state(false);
  highlighted = $state<string | null>(null);

  container: HTMLElement | null = null;
  inputEl: HTMLElement | null = null;
  private graceTimer = new Timer();
  private hideTimer = new Timer();
  private ticker: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly root: Root) {}

  get showStrip(): boolean {
    return this.uploads.length > 0 || this.done || this.cancelling;
  }

  get otherGroup(): boolean {
    return !!this.targetGroup && this.targetGroup !== this.root.selectedGroupId;
  }

  get stripPct(): number {
    void this.tick;
    return stripPercent(this.uploads, this.firstSeen, Date.now(), this.done);
  }

  get stripLabel(): string {
    const g = this.root.groups.find((x) => x.id === this.targetGroup);
    return stripText({
      cancelling: this.cancelling,
      cancelled: this.cancelled,
      done: this.done,
      otherGroup: this.otherGroup,
      groupName: g?.name ?? null,
      fileName: this.fileName,
      percent: this.stripPct,
    });
  }

  // ---- opening a group ----

  async selectGroup(groupId: string): Promise<void> {
    const r = this.root;
    console.log("[SELECT] selectGroup:", groupId);
    r.settingsOpen = false;
    r.exploreShown = false;
    r.mediaOpen = false;
    r.shared.galleryOn = false;
    r.shared.galleryList = [];
    r.lightbox.close();
    r.selectedGroupId = groupId;
    this.memberCount = null;
    r.followedGroupId = groupId;
    r.groupRep = null;
    r.myRep = null;
    this.hasOlder = true;
    this.loading = true;
    this.messages = [];
    this.syncGrace = true;
    this.graceTimer.start(8000, () => (this.syncGrace = false));
    try {
      await invoke("switch_group", { groupId });
      console.log("[SELECT] switch_group OK");
      const page = await invoke<MessageView[]>("get_messages", { groupId, limit: 50 });
      const list = Array.isArray(page) ? page : [];
      console.log("[SELECT] get_messages OK:", list.length);
      if (r.selectedGroupId !== groupId) return;
      this.messages = list;
      if (list.length) {
        this.syncGrace = false;
        this.graceTimer.stop();
      }
      this.loading = false;
      r.moderation.clear();
      await r.refreshGroups();
      this.scrollToBottom(true);
      void r.media.refreshHealth();
      void r.media.refreshSources(r.media.cidsOf(list, true));
      void this.loadMemberCount();
      void r.loadReputation();
      void r.moderation.loadFor(list.map((m) => m.id));
      r.media.scheduleVessaOfMessages();
    } catch (e) {
      console.log("[SELECT] selectGroup ERROR:", e);
      this.loading = false;
    }
  }

  // The header shows the last asked count: an older, slower answer never overwrites it.
  async loadMemberCount(): Promise<void> {
    const gid = this.root.selectedGroupId;
    if (!gid) return;
    const ask = ++this.memberAsk;
    try {
      const n = await invoke<number>("get_group_members_count", { groupId: gid });
      if (typeof n !== "number" || !Number.isFinite(n)) return;
      this.root.explore.memberCounts.set(gid, n);
      if (this.root.selectedGroupId === gid && ask === this.memberAsk) this.memberCount = n;
    } catch (e) {
      console.log("get_group_members_count error:", e);
    }
  }

  // ---- paging and polling ----

  async loadOlder(): Promise<void> {
    const gid = this.root.selectedGroupId;
    if (!gid || !this.hasOlder || this.loadingOlder || !this.messages.length) return;
    this.loadingOlder = true;
    const first = this.messages[0];
    try {
      const page = await invoke<MessageView[]>("get_messages_before", {
        groupId: gid,
        beforeTimestamp: first.timestamp,
        beforeId: first.id,
        limit: 50,
      });
      if (this.root.selectedGroupId !== gid) return;
      if (!Array.isArray(page) || !page.length) {
        this.hasOlder = false;
        return;
      }
      const el = this.container;
      const before = el?.scrollHeight ?? 0;
      this.messages = [...page, ...this.messages];
      requestAnimationFrame(() => {
        if (el) el.scrollTop += el.scrollHeight - before;
      });
      this.root.media.scheduleVessaOfMessages();
    } catch (e) {
      console.log("loadOlderMessages error:", e);
    } finally {
      this.loadingOlder = false;
    }
  }

  onScroll(): void {
    const el = this.container;
    if (el && el.scrollTop < 200) void this.loadOlder();
  }

  async poll(): Promise<void> {
    const gid = this.root.followedGroupId;
    if (!gid) return;
    let page: MessageView[];
    try {
      page = await invoke<MessageView[]>("get_messages", { groupId: gid, limit: 50 });
    } catch {
      return;
    }
    if (this.root.followedGroupId !== gid || !Array.isArray(page) || !page.length) return;
    const near = this.nearBottom();
    const merged = mergePoll(this.messages, page);
    if (!merged) return;
    this.messages = merged;
    this.root.media.scheduleVessaOfMessages();
    if (near) this.scrollToBottom(false);
  }

  onNewMessage(p: unknown): void {
    if (typeof p === "string") {
      if (this.root.followedGroupId) void this.poll().then(() => this.root.requestGroupRefresh());
      else this.root.requestGroupRefresh();
      return;
    }
    const m = objOrNull(p) as MessageView | null;
    if (m && m.group_id === this.root.followedGroupId && !this.messages.some((x) => x.id === m.id)) {
      const near = this.nearBottom();
      this.messages = [...this.messages, m];
      this.root.media.scheduleVessaOfMessages();
      if (near) this.scrollToBottom(false);
    }
    this.root.requestGroupRefresh();
  }

  removeMessage(id: string): void {
    this.messages = this.messages.filter((m) => m.id !== id);
  }

  markAvailable(cid: string): void {
    if (!this.messages.some((m) => m.media_cid === cid)) return;
    this.messages = this.messages.map((m) =>
      m.media_cid === cid ? { ...m, media_available: true, media_on_disk: true } : m,
    );
  }

  nearBottom(): boolean {
    const el = this.container;
    if (!el) return true;
    return el.scrollHeight - el.scrollTop - el.clientHeight < 150;
  }

  scrollToBottom(force: boolean): void {
    if (!force && !this.nearBottom()) return;
    setTimeout(() => {
      const el = this.container;
      if (el) el.scrollTop = el.scrollHeight;
    }, 50);
  }

  scrollToMessage(id: string): void {
    const el = document.getElementById(`msg-${id}`);
    if (!el) return;
    el.scrollIntoView({ behavior: "smooth", block: "center" });
    this.highlighted = id;
    setTimeout(() => {
      if (this.highlighted === id) this.highlighted = null;
    }, 1500);
  }

  // ---- sending text ----

  async sendText(): Promise<void> {
    const text = this.input.trim();
    const gid = this.root.selectedGroupId;
    if (!text || !gid) return;
    const reply = this.reply;
    this.input = "";
    this.reply = null;
    this.statusBox = "";
    try {
      const m = await invoke<MessageView>("send_message", { groupId: gid, text, replyToId: reply?.id ?? null });
      if (m && this.root.selectedGroupId === gid && !this.messages.some((x) => x.id === m.id)) {
        this.messages = [...this.messages, m];
        this.scrollToBottom(true);
      }
      this.root.requestGroupRefresh();
    } catch (e) {
      // The text and its reply come back unless something new was typed meanwhile.
      if (this.input.trim() === "" && this.root.selectedGroupId === gid) {
        this.input = text;
        this.reply = reply;
      }
      this.statusBox = `No se pudo enviar el mensaje: ${errText(e)}`;
      alert(this.statusBox);
    }
  }

  setReply(m: MessageView, text?: string): void {
    this.reply = { id: m.id, sender_name: m.sender_name, text: text ?? (m.media_cid ? "[Media]" : m.text), media_type: m.media_type };
    setTimeout(() => this.inputEl?.focus(), 0);
  }

  // ---- sending files ----

  async attach(): Promise<void> {
    const chosen = asList(
      await openDialog({
        multiple: true,
        filters: [{ name: "Media", extensions: [...MEDIA_EXTENSIONS] }],
        title: "Enviar imagenes o videos",
      }),
    );
    if (chosen.length) await this.sendFiles(chosen);
  }

  async sendFiles(paths: readonly string[]): Promise<void> {
    const gid = this.root.selectedGroupId;
    if (!gid || !paths.length) return;
    this.sending = true;
    this.targetGroup = gid;
    const batchTs = paths.length > 1 ? nowSeconds() : null;
    this.fileTotal = paths.length;
    this.fileCounter = 1;
    this.cancelRequested = false;
    this.finishedDuringSend = false;
    const errors: string[] = [];
    let sent = 0;
    for (const path of paths) {
      if (this.cancelRequested) break;
      const name = fileNameOf(path);
      this.fileCounter = sent + 1;
      this.fileName = name;
      try {
        const m = await invoke<MessageView>("send_media_file", {
          groupId: gid,
          filePath: path,
          mimeType: mimeOf(name),
          batchTs,
        });
        sent++;
        if (m && this.root.selectedGroupId === gid && !this.messages.some((x) => x.id === m.id))
          this.messages = [...this.messages, m];
        this.root.requestGroupRefresh();
      } catch (e) {
        const t = errText(e);
        if (t.includes("UPLOAD_CANCELLED") || this.cancelRequested) {
          console.log("Upload cancelled:", t);
          break;
        }
        errors.push(`${name} (${t})`);
      }
    }
    if (this.root.selectedGroupId === gid) this.scrollToBottom(true);
    if (errors.length) alert(`Error enviando ${counted(errors.length, "archivo", "archivos")}: ${errors.join(", ")}`);
    this.sending = false;
    if (this.finishedDuringSend) {
      this.finishedDuringSend = false;
      this.finishStrip();
    }
  }

  onUploadProgress(p: unknown): void {
    const list = Array.isArray(p) ? (p as UploadProgress[]) : [];
    if (list.length) {
      this.hideTimer.stop();
      this.done = false;
      this.cancelling = false;
      this.cancelled = false;
      const ids = new Set(list.map((u) => u.upload_id));
      for (const id of [...this.firstSeen.keys()]) if (!ids.has(id)) this.firstSeen.delete(id);
      for (const u of list) if (!this.firstSeen.has(u.upload_id)) this.firstSeen.set(u.upload_id, Date.now());
      this.uploads = list;
      this.fileName = list[0].filename;
      this.finishedDuringSend = false;
      if (!this.ticker) this.ticker = setInterval(() => this.tick++, 80);
      return;
    }
    if (this.sending) {
      this.finishedDuringSend = true;
      return;
    }
    this.finishStrip();
  }

  // Nothing is uploading any more: "done" for a moment, then the strip goes.
  private finishStrip(): void {
    this.stopTicker();
    this.firstSeen.clear();
    if (this.uploads.length || this.cancelling) this.done = true;
    this.uploads = [];
    this.cancelling = false;
    this.hideTimer.start(1200, () => this.resetStrip());
  }

  onUploadFinished(p: unknown): void {
    if (typeof p === "string") this.uploads = this.uploads.filter((u) => u.upload_id !== p);
  }

  private resetStrip(): void {
    this.done = false;
    this.cancelled = false;
    this.fileTotal = 0;
    this.fileCounter = 0;
    this.targetGroup = null;
    this.fileName = "";
  }

  private stopTicker(): void {
    if (this.ticker) clearInterval(this.ticker);
    this.ticker = null;
  }

  cancelUploads(): void {
    this.cancelling = true;
    this.cancelled = true;
    this.cancelRequested = true;
    this.stopTicker();
    const first = this.uploads[0];
    if (first) invoke("cancel_upload", { uploadId: first.upload_id }).catch(() => {});
  }

  // ---- drops on the chat ----

  private dropActive(): boolean {
    return !!this.root.selectedGroupId && !this.root.mediaOpen && !this.root.shared.galleryOn;
  }

  private inDropArea(pos: unknown): boolean {
    const o = objOrNull(pos);
    if (!o) return false;
    const el = document.elementFromPoint(Number(o.x) || 0, Number(o.y) || 0);
    return !!el?.closest("#messages-container, .chat-input-area");
  }

  async subscribeDrops(): Promise<() => void> {
    const offs = await Promise.all([
      listen("drag-over", (e) => {
        if (!this.dropActive()) return;
        this.dropHighlight = this.inDropArea(objOrNull(e.payload)?.position);
      }),
      listen("drag-leave", () => (this.dropHighlight = false)),
      listen("drag-drop", (e) => {
        this.dropHighlight = false;
        const o = objOrNull(e.payload);
        if (!o || !this.dropActive() || this.sending || !this.inDropArea(o.position)) return;
        const paths = (Array.isArray(o.paths) ? o.paths : []).filter(
          (p): p is string => typeof p === "string" && isMediaFile(p),
        );
        if (paths.length) void this.sendFiles(paths);
      }),
    ]);
    return () => offs.forEach((off) => void off());
  }

  // ---- message menu and deletion ----

  openMenu(e: MouseEvent, m: MessageView): void {
    e.preventDefault();
    let x = e.clientX;
    let y = e.clientY;
    if (window.innerWidth - x < 200) x = Math.max(8, window.innerWidth - 208);
    if (window.innerHeight - y < 120) y = Math.max(8, window.innerHeight - 128);
    this.menu = { x, y, ids: [m.id], groupId: m.group_id };
  }

  async deleteMessages(ids: readonly string[], groupId: string): Promise<void> {
    this.menu = null;
    for (const id of ids) {
      try {
        await invoke("delete_media", { messageId: id, groupId });
        this.removeMessage(id);
      } catch (e) {
        alert(errText(e));
      }
    }
  }

  // ---- album from selection ----

  startSelection(cid: string): void {
    this.selecting = true;
    this.selected.clear();
    this.selected.add(cid);
    this.albumName = "";
  }

  toggleSelected(cid: string): void {
    if (this.selected.has(cid)) this.selected.delete(cid);
    else this.selected.add(cid);
  }

  cancelSelection(): void {
    this.selecting = false;
    this.selected.clear();
  }

  async createAlbumFromSelection(): Promise<void> {
    const name = this.albumName.trim();
    if (!name) return;
    try {
      const id = await invoke<string>("create_album_from_cids", { albumName: name, cids: [...this.selected] });
      await this.root.shared.reloadAfterAlbumChange();
      this.cancelSelection();
      this.root.shared.openAlbumInMediaView(String(id));
    } catch (e) {
      console.log("[ALBUM]", e);
    }
  }

  // ---- album messages ----

  async openAlbumMessage(m: MessageView, name: string): Promise<void> {
    const sh = this.root.shared;
    let album = sh.albums.find((a) => a.name === name);
    if (!album) {
      try {
        const id = String(await invoke("import_album", { albumJson: m.text }));
        await sh.loadAll();
        album = sh.albums.find((a) => a.id === id) ?? { id, name, created_at: 0 };
      } catch (e) {
        console.log("[IMPORT]", e);
        return;
      }
    }
    this.root.selectedGroupId = null;
    this.root.followedGroupId = null;
    sh.openAlbumInMediaView(album.id);
  }
}

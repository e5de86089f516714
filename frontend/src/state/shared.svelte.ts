// The Media view (shared files, albums, filters, links, drags and drops) and the group
// gallery that replaces the chat's list.
import { invoke, listen, openDialog } from "../bridge";
import { MEDIA_EXTENSIONS, mimeOf } from "../lib/mime";
import { prefs, write, type Layout, type Owner } from "../lib/prefs";
import { counted } from "../lib/format";
import { shareLink } from "../lib/links";
import type { AlbumView, MediaGroupCount, MessageView, SharedFileView } from "../lib/types";
import { Timer, asList, objOrNull } from "./util";
import type { Root } from "./root.svelte";

export type TypeFilter = "all" | "image" | "video";
export type Sort = "date_desc" | "date_asc" | "size_desc" | "size_asc";

export function typeMatches(mime: string, t: TypeFilter): boolean {
  return t === "all" || (mime ?? "").startsWith(t === "image" ? "image/" : "video/");
}

export function looseFiles(files: readonly SharedFileView[], albums: readonly AlbumView[], owner: Owner, t: TypeFilter): SharedFileView[] {
  const ids = new Set(albums.map((a) => a.id));
  return files.filter(
    (f) =>
      (!f.album_id || !ids.has(f.album_id)) &&
      (owner === "all" || (owner === "mine" ? f.is_own : !f.is_own)) &&
      typeMatches(f.mime_type, t),
  );
}

export function galleryShown(list: readonly MessageView[], t: TypeFilter, sort: Sort): MessageView[] {
  const seen = new Set<string>();
  const out = list.filter((m) => {
    if (!m.media_cid || seen.has(m.media_cid)) return false;
    seen.add(m.media_cid);
    return typeMatches(m.media_type, t);
  });
  const key = (m: MessageView) => (sort.startsWith("date") ? m.timestamp : m.media_size || 0);
  out.sort((a, b) => (sort.endsWith("desc") ? key(b) - key(a) : key(a) - key(b)));
  return out;
}

export class Shared {
  files = $state<SharedFileView[]>([]);
  total = $state(0);
  hasMore = $state(false);
  loading = $state(false);
  loadingMore = $state(false);
  groupFilter = $state("");
  groupCounts = $state<MediaGroupCount[]>([]);
  albums = $state<AlbumView[]>([]);
  openAlbum = $state<string | null>(null);
  renaming = $state<string | null>(null);
  renameDraft = $state("");
  newAlbumForm = $state(false);
  newAlbumName = $state("");
  type = $state<TypeFilter>("all");
  owner = $state<Owner>(prefs.sharedOwner());
  showInfo = $state(prefs.sharedShowInfo());
  layout = $state<Layout>(prefs.galleryLayout());
  toast = $state("");
  drag = $state<{ cid: string; mouseX: number; mouseY: number; overAlbumId: string | null } | null>(null);
  press: { cid: string; x: number; y: number } | null = null;
  dropAlbum = $state<string | null>(null);

  // Gallery.
  galleryOn = $state(false);
  galleryLoading = $state(false);
  galleryList = $state<MessageView[]>([]);
  galleryType = $state<TypeFilter>("all");
  sort = $state<Sort>("date_desc");
  sortOpen = $state(false);
  sortHover = $state<"date" | "size" | null>(null);
  col = $state(180);
  galleryInfo = $state(prefs.galleryShowInfo());
  stackSelected = $state(false);

  private toastTimer = new Timer();

  constructor(private readonly root: Root) {}

  get loose(): SharedFileView[] {
    return looseFiles(this.files, this.albums, this.owner, this.type);
  }

  albumFiles(id: string): SharedFileView[] {
    return this.files.filter((f) => f.album_id === id && typeMatches(f.mime_type, this.type));
  }

  get galleryItems(): MessageView[] {
    return galleryShown(this.galleryList, this.galleryType, this.sort);
  }

  showToast(text: string, ms: number): void {
    this.toast = text;
    this.toastTimer.start(ms, () => (this.toast = ""));
  }

  private filterArgs(): Record<string, unknown> {
    return this.groupFilter ? { groupId: this.groupFilter } : {};
  }

  async refreshShared(): Promise<void> {
    this.loading = true;
    try {
      const [files, albums, count, counts] = await Promise.all([
        invoke<SharedFileView[]>("get_shared_files", { limit: 80, offset: 0, ...this.filterArgs() }),
        invoke<AlbumView[]>("get_shared_albums"),
        invoke<number>("get_shared_files_count", this.filterArgs()),
        invoke<MediaGroupCount[]>("get_media_group_counts"),
      ]);
      this.files = Array.isArray(files) ? files : [];
      this.albums = Array.isArray(albums) ? albums : [];
      this.total = Number(count) || 0;
      this.groupCounts = Array.isArray(counts) ? counts : [];
      this.hasMore = this.files.length === 80;
    } catch (e) {
      console.log("[SHARED] refresh error:", e);
    } finally {
      this.loading = false;
    }
  }

  async loadAll(): Promise<void> {
    await this.refreshShared();
  }

  async reloadAfterAlbumChange(): Promise<void> {
    const [albums, files] = await Promise.all([
      invoke<AlbumView[]>("get_shared_albums"),
      invoke<SharedFileView[]>("get_shared_files"),
    ]);
    this.albums = Array.isArray(albums) ? albums : [];
    this.files = Array.isArray(files) ? files : [];
  }

  setGroupFilter(id: string): void {
    this.groupFilter = id;
    void this.refreshShared();
  }

  async loadMore(): Promise<void> {
    if (!this.hasMore || this.loadingMore || this.loading) return;
    this.loadingMore = true;
    try {
      const page = await invoke<SharedFileView[]>("get_shared_files", {
        limit: 80,
        offset: this.files.length,
        ...this.filterArgs(),
      });
      const list = Array.isArray(page) ? page : [];
      if (list.length) this.files = [...this.files, ...list];
      this.hasMore = list.length === 80;
    } catch (e) {
      console.log("[SHARED] loadMore error:", e);
    } finally {
      this.loadingMore = false;
    }
  }

  onGridScroll(el: HTMLElement): void {
    if (el.scrollHeight - el.scrollTop - el.clientHeight < 1500) void this.loadMore();
  }

  openAlbumInMediaView(id: string): void {
    this.root.openMedia();
    this.openAlbum = id;
  }

  setOwner(o: Owner): void {
    this.owner = o;
    write("shared-owner", o);
  }

  toggleInfo(): void {
    this.showInfo = !this.showInfo;
    write("shared-show-info", String(this.showInfo));
  }

  toggleLayout(): void {
    this.layout = this.layout === "uniform" ? "masonry" : "uniform";
    write("gallery-layout", this.layout);
  }

  toggleGalleryInfo(): void {
    this.galleryInfo = !this.galleryInfo;
    write("gallery-show-info", String(this.galleryInfo));
  }

  async chooseFiles(): Promise<void> {
    const paths = asList(
      await openDialog({ multiple: true, filters: [{ name: "Archivos", extensions: [...MEDIA_EXTENSIONS] }], title: "Tu Media Compartida" }),
    );
    if (!paths.length) return;
    try {
      await invoke("share_files", { paths });
    } catch (e) {
      console.log("share_files error:", e);
    }
    await this.refreshShared();
  }

  openFolder(): void {
    const path = this.root.settings.mediaCustom || this.root.settings.mediaDefault;
    invoke("reveal_in_explorer", { path }).catch((e) => console.log("[OPEN]", e));
  }

  // ---- albums ----

  async createAlbum(): Promise<void> {
    const name = this.newAlbumName.trim();
    if (!name) return;
    const a = await invoke<AlbumView>("create_shared_album", { name });
    this.albums = [a, ...this.albums];
    this.newAlbumForm = false;
    this.newAlbumName = "";
  }

  startRename(id: string): void {
    this.openAlbum = id;
    this.renaming = id;
    this.renameDraft = this.albums.find((a) => a.id === id)?.name ?? "";
  }

  async rename(): Promise<void> {
    const id = this.renaming;
    const name = this.renameDraft.trim();
    if (!id || !name) return;
    await invoke("rename_shared_album", { albumId: id, name });
    this.albums = this.albums.map((a) => (a.id === id ? { ...a, name } : a));
    this.renaming = null;
  }

  async deleteAlbum(id: string): Promise<void> {
    await invoke("delete_shared_album", { albumId: id });
    this.albums = this.albums.filter((a) => a.id !== id);
    if (this.openAlbum === id) this.openAlbum = null;
    const files = await invoke<SharedFileView[]>("get_shared_files");
    this.files = Array.isArray(files) ? files : [];
  }

  async removeFromAlbum(cid: string): Promise<void> {
    await invoke("set_file_album", { cid, albumId: "" });
    this.files = this.files.map((f) => (f.cid === cid ? { ...f, album_id: "" } : f));
  }

  async downloadAll(id: string): Promise<void> {
    const list = this.albumFiles(id);
    let n = 0;
    for (const f of list) {
      try {
        await invoke("fetch_media_on_demand", { cid: f.cid, groupId: "" });
        n++;
      } catch {
        // a failed file is skipped
      }
    }
    if (n > 0) this.showToast(`Descargando ${counted(n, "archivo", "archivos")}...`, 3000);
  }

  // ---- links ----

  copyFileLink(cid: string): void {
    const base = this.root.hubraNodes[0];
    if (!base) return this.showToast("Conectando al hubra...", 3000);
    void this.root.copy(shareLink(base, cid));
    this.showToast("Enlace copiado!", 2000);
  }

  async copyAlbumLink(id: string): Promise<void> {
    const base = this.root.hubraNodes[0];
    if (!base) return this.showToast("Conectando al hubra...", 3000);
    try {
      const shareId = String(await invoke("share_album", { albumId: id }));
      void this.root.copy(shareLink(base, shareId));
      this.showToast("Enlace del album copiado!", 2000);
    } catch (e) {
      this.showToast(this.root.failText(e), 3000);
    }
  }

  // ---- in-page drag onto albums ----

  pressTile(e: MouseEvent, cid: string): void {
    if (e.button !== 0 || !this.albums.length) return;
    this.press = { cid, x: e.clientX, y: e.clientY };
  }

  pointerMove(e: MouseEvent): void {
    if (this.drag) {
      this.drag.mouseX = e.clientX;
      this.drag.mouseY = e.clientY;
      return;
    }
    const p = this.press;
    if (p && Math.abs(e.clientX - p.x) + Math.abs(e.clientY - p.y) > 8) {
      this.drag = { cid: p.cid, mouseX: e.clientX, mouseY: e.clientY, overAlbumId: null };
      document.body.classList.add("is-file-dragging");
    }
  }

  async pointerUp(): Promise<void> {
    this.press = null;
    const d = this.drag;
    if (!d) return;
    document.body.classList.remove("is-file-dragging");
    // The click that ends a drag must not open the tile.
    setTimeout(() => (this.drag = null), 0);
    if (d.overAlbumId) {
      const albumId = d.overAlbumId;
      try {
        await invoke("set_file_album", { cid: d.cid, albumId });
        this.files = this.files.map((f) => (f.cid === d.cid ? { ...f, album_id: albumId } : f));
      } catch (e) {
        console.log("set_file_album error:", e);
      }
    }
  }

  // ---- system drops on the Media view ----

  async subscribeDrops(): Promise<() => void> {
    const albumAt = (pos: unknown): string | null => {
      const o = objOrNull(pos);
      if (!o) return null;
      const el = document.elementFromPoint(Number(o.x) || 0, Number(o.y) || 0)?.closest(".album-stack");
      if (!el) return null;
      const stacks = [...document.querySelectorAll(".album-stack")];
      return this.albums[stacks.indexOf(el)]?.id ?? null;
    };
    const offs = await Promise.all([
      listen("drag-over", (e) => (this.dropAlbum = albumAt(objOrNull(e.payload)?.position))),
      listen("drag-leave", () => (this.dropAlbum = null)),
      listen("drag-drop", async (e) => {
        const o = objOrNull(e.payload);
        const album = albumAt(o?.position);
        this.dropAlbum = null;
        const paths = (Array.isArray(o?.paths) ? o.paths : []).filter((p): p is string => typeof p === "string");
        if (!paths.length) return;
        try {
          const added = await invoke<SharedFileView[]>("share_files", { paths });
          if (album) for (const f of added ?? []) await invoke("set_file_album", { cid: f.cid, albumId: album });
          await this.refreshShared();
        } catch (err) {
          console.log("Error sharing dropped files:", err);
        }
      }),
    ]);
    return () => offs.forEach((off) => void off());
  }

  // Files dropped on an album stack as page drag data.
  async dropFilesOnAlbum(albumId: string, files: FileList): Promise<void> {
    for (const file of [...files]) {
      try {
        const data = await readBase64(file);
        const mime = file.type || mimeOf(file.name);
        const f = await invoke<SharedFileView>("share_file_data", { fileData: data, fileName: file.name, mimeType: mime });
        if (f?.cid) await invoke("set_file_album", { cid: f.cid, albumId });
      } catch (e) {
        console.log("Error sharing dropped file:", e);
      }
    }
    await this.refreshShared();
  }

  // ---- gallery ----

  async toggleGallery(): Promise<void> {
    if (this.galleryOn) {
      this.galleryOn = false;
      return;
    }
    const gid = this.root.selectedGroupId;
    if (!gid) return;
    this.galleryOn = true;
    this.stackSelected = false;
    this.root.lightbox.close();
    this.galleryList = [];
    this.galleryLoading = true;
    try {
      const l = await invoke<MessageView[]>("get_group_media", { groupId: gid });
      this.galleryList = Array.isArray(l) ? l : [];
    } catch (e) {
      console.log("Error loading gallery:", e);
      this.galleryList = [];
    } finally {
      this.galleryLoading = false;
    }
    void this.root.media.refreshHealth();
  }

  async importGroup(): Promise<void> {
    const g = this.root.currentGroup;
    if (!g || !this.galleryList.length) return;
    const id = String(await invoke("create_album_from_group", { groupId: g.id, albumName: g.name || "Grupo" }));
    await this.refreshShared();
    this.openAlbumInMediaView(id);
  }
}

function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const s = String(r.result ?? "");
      resolve(s.slice(s.indexOf(",") + 1));
    };
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

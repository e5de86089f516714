// The lightbox: one image or video of a list over the window, with zoom and pan, stepping,
// fullscreen, the two video modes with their gestures, download seeks and reloads; and the
// hover preview and in-place scrub of video tiles.
import { invoke } from "../bridge";
import { prefs, write, applyStoredVolume } from "../lib/prefs";
import type { MessageView, SharedFileView } from "../lib/types";
import type { Root } from "./root.svelte";

export type Item = Partial<MessageView> & { media_cid: string };

export function fileAsItem(f: SharedFileView): Item {
  return {
    media_cid: f.cid,
    media_type: f.mime_type,
    media_filename: f.filename,
    media_size: f.size,
    timestamp: f.added_at,
    is_own: f.is_own,
    media_on_disk: f.is_own,
    media_available: true,
  };
}

export function clampZoom(z: number): number {
  return Math.min(5, Math.max(0.2, Math.round(z * 100) / 100));
}

// Byte offset of a seek inside a download of `total` bytes.
export function seekOffset(time: number, duration: number, total: number): number | null {
  if (!(total > 0) || !(duration > 0)) return null;
  return Math.floor((time / duration) * total);
}

// The axis a scrub gesture decides on once it moved more than 8 px; null while undecided.
export function gestureAxis(dx: number, dy: number): "h" | "v" | null {
  if (Math.abs(dx) <= 8 && Math.abs(dy) <= 8) return null;
  return Math.abs(dy) > 4 * Math.abs(dx) ? "v" : "h";
}

export class Lightbox {
  item = $state<Item | null>(null);
  list = $state<Item[]>([]);
  index = $state(0);
  zoom = $state(1);
  panX = $state(0);
  panY = $state(0);
  panning = $state(false);
  panStart = { x: 0, y: 0, px: 0, py: 0 };
  rect = $state({ top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0 });
  fullscreen = $state(false);
  fsIdle = $state(false);
  paused = $state(true);
  current = $state(0);
  duration = $state(0);
  progress = $state(0);
  standard = $state(prefs.videoMode() !== "scrub");
  gesture = $state<{
    active: boolean;
    axis: "h" | "v" | null;
    x: number;
    y: number;
    time: number;
    volume: number;
    wasPlaying: boolean;
  } | null>(null);
  longPress = $state(false);
  scrubLabel = $state(-1);
  volumeLabel = $state(-1);
  volume = $state(1);
  lastGestureEnd = 0;
  resumeTime: number | null = null;
  overlayEl: HTMLElement | null = null;
  video: HTMLVideoElement | null = null;
  private lpTimers: ReturnType<typeof setTimeout>[] = [];
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private inline: {
    video: HTMLVideoElement;
    tile: HTMLElement;
    x: number;
    time: number;
    moved: boolean;
    item: Item;
    list: Item[];
  } | null = null;
  hoverPlaying: HTMLVideoElement | null = null;

  constructor(private readonly root: Root) {}

  get open(): boolean {
    return this.item !== null;
  }

  // ---- open, step, close ----

  async openLightbox(item: Item, list: readonly Item[] | null): Promise<void> {
    const media = this.root.media;
    pauseInlineVideos();
    this.hoverPlaying = null;
    this.zoom = 1;
    this.panX = this.panY = 0;
    const l = [...(list ?? [])];
    let i = l.indexOf(item);
    if (i < 0) i = l.findIndex((x) => x.media_cid === item.media_cid);
    if (i < 0) i = 0;
    this.list = l.length ? l : [item];
    this.index = l.length ? i : 0;
    this.item = this.list[this.index];
    media.clearStreamMemo();
    const shown = this.item;
    const cid = shown.media_cid;
    if (cid) {
      const streamsReady = (shown.media_type ?? "").startsWith("video/") && media.shouldStream(shown) && media.isReady(shown);
      if (!streamsReady) void media.fetchOnDemand(cid, this.root.selectedGroupId ?? "", shown.sender_peer_id);
      media.bump(cid);
    }
    this.resetVideo();
    this.preloadNeighbours();
    const gid = this.root.selectedGroupId;
    if (!this.root.shared.galleryOn && gid) {
      try {
        const all = await invoke<MessageView[]>("get_group_media", { groupId: gid });
        if (Array.isArray(all) && all.length && this.item) {
          const at = all.findIndex((m) => m.media_cid === this.item?.media_cid);
          this.list = all as Item[];
          if (at >= 0) this.index = at;
          else this.index = Math.min(this.index, all.length - 1);
          this.item = this.list[this.index];
        }
      } catch {
        // the list that was passed in stays
      }
    }
  }

  step(d: 1 | -1): void {
    const n = this.index + d;
    if (!this.item || n < 0 || n >= this.list.length) return;
    this.index = n;
    this.item = this.list[n];
    const media = this.root.media;
    void media.fetchOnDemand(this.item.media_cid, this.root.selectedGroupId ?? "", this.item.sender_peer_id);
    if ((this.item.media_type ?? "").startsWith("video/")) media.bump(this.item.media_cid);
    this.zoom = 1;
    this.panX = this.panY = 0;
    this.resetVideo();
    this.preloadNeighbours();
  }

  close(): void {
    if (!this.item) return;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    this.root.media.clearStreamMemo();
    this.item = null;
    this.list = [];
    this.index = 0;
    this.zoom = 1;
    this.panX = this.panY = 0;
    this.fullscreen = false;
    this.resetVideo();
  }

  private resetVideo(): void {
    this.progress = 0;
    this.current = 0;
    this.duration = 0;
    this.scrubLabel = -1;
    this.volumeLabel = -1;
    this.paused = true;
    this.gesture = null;
    this.longPress = false;
    for (const t of this.lpTimers) clearTimeout(t);
    this.lpTimers = [];
  }

  private preloadNeighbours(): void {
    for (const off of [-1, 1, -2, 2]) {
      const it = this.list[this.index + off];
      if (it?.media_cid && (it.media_type ?? "").startsWith("image/")) {
        const img = new Image();
        img.src = this.root.media.mediaUrl(it.media_cid);
      }
    }
  }

  registerWindowHandlers(): void {
    const onKey = (e: KeyboardEvent) => {
      if (!this.item) return;
      if (this.fullscreen) {
        if (e.key === "Escape") document.exitFullscreen?.().catch(() => {});
        return;
      }
      if (e.key === "ArrowLeft") this.step(-1);
      else if (e.key === "ArrowRight") this.step(1);
      else if (e.key === "Escape") this.close();
    };
    const onFs = () => {
      this.fullscreen = !!document.fullscreenElement;
      if (!this.fullscreen) this.fsIdle = false;
    };
    const onMove = (e: MouseEvent) => {
      this.gestureMove(e);
      this.inlineMove(e);
    };
    const onUp = () => {
      this.gestureUp();
      this.inlineUp();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("fullscreenchange", onFs);
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  }

  // ---- backdrop, zoom, pan, fullscreen ----

  backdropClick(onOverlay: boolean): void {
    if (onOverlay && performance.now() - this.lastGestureEnd < 300) return;
    this.close();
  }

  wheel(deltaY: number): void {
    this.zoom = clampZoom(this.zoom + (deltaY > 0 ? -0.15 : 0.15));
    if (this.zoom <= 1) this.panX = this.panY = 0;
  }

  resetZoom(): void {
    this.zoom = 1;
    this.panX = this.panY = 0;
  }

  panDown(e: MouseEvent): void {
    if (this.zoom <= 1) return;
    e.preventDefault();
    this.panning = true;
    this.panStart = { x: e.clientX, y: e.clientY, px: this.panX, py: this.panY };
  }

  panMove(e: MouseEvent): void {
    if (!this.panning) return;
    this.panX = this.panStart.px + (e.clientX - this.panStart.x);
    this.panY = this.panStart.py + (e.clientY - this.panStart.y);
  }

  panEnd(): void {
    this.panning = false;
  }

  toggleFullscreen(): void {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else this.overlayEl?.requestFullscreen?.().catch(() => {});
  }

  fsMouseMove(): void {
    if (!this.fullscreen) return;
    this.fsIdle = false;
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(() => (this.fsIdle = true), 3000);
  }

  setMode(standard: boolean): void {
    this.standard = standard;
    write("video-mode", standard ? "standard" : "scrub");
  }

  // ---- video ----

  videoMounted(el: HTMLVideoElement): void {
    this.video = el;
    applyStoredVolume(el);
    this.volume = el.muted ? 0 : el.volume;
  }

  loadedMetadata(el: HTMLVideoElement): void {
    if (this.resumeTime !== null) {
      el.currentTime = this.resumeTime;
      this.resumeTime = null;
    }
  }

  timeUpdate(el: HTMLVideoElement): void {
    this.duration = Number.isFinite(el.duration) ? el.duration : 0;
    this.current = el.currentTime;
    if (this.gesture?.axis !== "h" && this.duration > 0) this.progress = (el.currentTime / this.duration) * 100;
  }

  // A failing video is reloaded once with a new URL 2 s later, where it was.
  videoError(el: HTMLVideoElement): void {
    const item = this.item;
    const media = this.root.media;
    if (!item) return;
    const cid = item.media_cid;
    if (!(media.inFlight.has(cid) || media.progress.has(cid)) || (media.bumps.get(cid) ?? 0) > 1) return;
    const t = el.currentTime;
    setTimeout(() => {
      media.bump(cid);
      if (this.item?.media_cid === cid && t > 0) this.resumeTime = t;
    }, 2000);
  }

  downloadSeek(time: number, duration: number): void {
    const item = this.item;
    if (!item) return;
    const pr = this.root.media.progress.get(item.media_cid);
    if (!pr) return;
    const total = pr.total_size || item.media_size || 0;
    const off = seekOffset(time, duration, total);
    if (off !== null) invoke("seek_media_download", { cid: item.media_cid, byteOffset: off }).catch(() => {});
  }

  seekToFraction(f: number): void {
    const v = this.video;
    if (!v || !(this.duration > 0)) return;
    v.currentTime = Math.min(1, Math.max(0, f)) * this.duration;
    this.progress = f * 100;
    this.downloadSeek(v.currentTime, this.duration);
  }

  // ---- scrub gestures ----

  gestureDown(e: MouseEvent): void {
    const v = this.video;
    if (this.standard || !v || !(this.duration > 0)) return;
    e.preventDefault();
    this.gesture = {
      active: true,
      axis: null,
      x: e.clientX,
      y: e.clientY,
      time: v.currentTime,
      volume: v.muted ? 0 : v.volume,
      wasPlaying: !v.paused,
    };
    this.lpTimers.push(setTimeout(() => (this.longPress = true), 150));
    this.lpTimers.push(
      setTimeout(() => {
        if (this.gesture && !this.gesture.axis) {
          this.gesture = null;
          this.longPress = false;
          this.toggleFullscreen();
        }
      }, 700),
    );
  }

  private stopLongPress(): void {
    for (const t of this.lpTimers) clearTimeout(t);
    this.lpTimers = [];
    this.longPress = false;
  }

  gestureMove(e: MouseEvent): void {
    const g = this.gesture;
    const v = this.video;
    if (!g || !v) return;
    const dx = e.clientX - g.x;
    const dy = e.clientY - g.y;
    if (!g.axis) {
      const axis = gestureAxis(dx, dy);
      if (!axis) return;
      g.axis = axis;
      this.stopLongPress();
      if (axis === "h") v.pause();
    }
    if (g.axis === "h") {
      const w = v.getBoundingClientRect().width || 500;
      const t = Math.min(this.duration, Math.max(0, g.time + (dx * this.duration) / w));
      v.currentTime = t;
      this.progress = (t / this.duration) * 100;
      this.scrubLabel = Math.round(this.progress);
    } else {
      const vol = Math.min(1, Math.max(0, g.volume - dy / 150));
      v.volume = vol;
      v.muted = vol === 0;
      this.volume = vol;
      this.volumeLabel = Math.round(vol * 100);
      write("video-volume", String(vol));
    }
  }

  gestureUp(): void {
    const g = this.gesture;
    const v = this.video;
    if (!g) return;
    this.gesture = null;
    this.stopLongPress();
    if (!v) return;
    if (!g.axis) {
      if (v.paused) v.play().catch(() => {});
      else v.pause();
      return;
    }
    this.lastGestureEnd = performance.now();
    if (g.axis === "v") {
      setTimeout(() => (this.volumeLabel = -1), 600);
    } else {
      this.scrubLabel = -1;
      this.downloadSeek(v.currentTime, this.duration);
      if (g.wasPlaying) v.play().catch(() => {});
    }
  }

  // ---- tiles: hover preview and inline scrub ----

  hoverPlay(tile: HTMLElement, video: HTMLVideoElement): void {
    pauseInlineVideos(video);
    applyStoredVolume(video);
    const fill = tile.querySelector<HTMLElement>(".iv-progress-fill");
    video.ontimeupdate = () => {
      if (fill && video.duration > 0) fill.style.width = `${(video.currentTime / video.duration) * 100}%`;
    };
    if (video.error || video.networkState === HTMLMediaElement.NETWORK_NO_SOURCE) {
      const m = /\/media\/([0-9a-fA-F]+)/.exec(video.currentSrc || video.src || "");
      if (m) void this.root.media.fetchOnDemand(m[1], this.root.selectedGroupId ?? "", null);
      return;
    }
    tile.classList.add("iv-playing");
    this.hoverPlaying = video;
    video.play().catch(() => {
      video.muted = true;
      video.play().catch(() => {});
    });
  }

  hoverStop(tile: HTMLElement, video: HTMLVideoElement): void {
    if (this.inline) return;
    video.ontimeupdate = null;
    video.pause();
    tile.classList.remove("iv-playing");
    if (this.hoverPlaying === video) this.hoverPlaying = null;
  }

  inlineScrubStart(e: MouseEvent, tile: HTMLElement, video: HTMLVideoElement, item: Item, list: Item[]): void {
    if (e.button === 2) return;
    if (!(video.duration > 0) || !Number.isFinite(video.duration)) {
      void this.openLightbox(item, list);
      return;
    }
    e.preventDefault();
    video.pause();
    tile.classList.add("iv-scrubbing");
    this.inline = { video, tile, x: e.clientX, time: video.currentTime, moved: false, item, list };
  }

  private inlineMove(e: MouseEvent): void {
    const s = this.inline;
    if (!s) return;
    const dx = e.clientX - s.x;
    if (!s.moved && Math.abs(dx) <= 6) return;
    s.moved = true;
    const w = s.tile.getBoundingClientRect().width || 300;
    const d = s.video.duration;
    s.video.currentTime = Math.min(d, Math.max(0, s.time + (dx * d) / w));
    const fill = s.tile.querySelector<HTMLElement>(".iv-progress-fill");
    if (fill) fill.style.width = `${(s.video.currentTime / d) * 100}%`;
  }

  private inlineUp(): void {
    const s = this.inline;
    if (!s) return;
    this.inline = null;
    s.tile.classList.remove("iv-scrubbing");
    if (s.moved) {
      s.video.play().catch(() => {});
      return;
    }
    this.hoverStop(s.tile, s.video);
    this.resumeTime = s.video.currentTime;
    void this.openLightbox(s.item, s.list);
  }
}

export function pauseInlineVideos(except?: HTMLVideoElement): void {
  for (const v of document.querySelectorAll<HTMLVideoElement>("video.gallery-thumb, video.album-video, video.media-video")) {
    if (v !== except && !v.paused) v.pause();
    if (v !== except) v.closest(".iv-playing")?.classList.remove("iv-playing");
  }
}

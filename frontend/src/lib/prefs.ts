// The page's persistent choices in local storage.

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
}

export type VideoMode = "standard" | "scrub";
export type Layout = "uniform" | "masonry";
export type Owner = "mine" | "others" | "all";

export const prefs = {
  videoMode: (): VideoMode => (read("video-mode") === "scrub" ? "scrub" : "standard"),
  galleryLayout: (): Layout => (read("gallery-layout") === "masonry" ? "masonry" : "uniform"),
  galleryShowInfo: (): boolean => read("gallery-show-info") !== "false",
  sharedShowInfo: (): boolean => read("shared-show-info") !== "false",
  sharedOwner: (): Owner => {
    const v = read("shared-owner");
    return v === "others" || v === "all" ? v : "mine";
  },
  // The stored volume, when it is a number.
  videoVolume: (): number | null => {
    const v = read("video-volume");
    if (v === null || v.trim() === "") return null;
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  },
};

// Applies the stored volume to a video element and keeps writing it back while unmuted.
export function applyStoredVolume(el: HTMLMediaElement): void {
  const v = prefs.videoVolume();
  if (v !== null) {
    const c = Math.min(1, Math.max(0, v));
    el.volume = c;
    if (c === 0) el.muted = true;
  }
}

export function trackVolume(el: HTMLMediaElement): () => void {
  const onChange = () => {
    if (!el.muted) write("video-volume", String(el.volume));
  };
  el.addEventListener("volumechange", onChange);
  return () => el.removeEventListener("volumechange", onChange);
}

// The one way the views play a streamed video: hls.js where media source extensions exist,
// the element's own HLS playback otherwise. It also asks the back end for the init file and
// the segments just ahead of the player, and re-asks a failing segment at most 3 times.
import Hls from "hls.js";
import { invoke } from "../bridge";
import { applyStoredVolume, trackVolume } from "./prefs";

export interface HlsHandle {
  destroy(): void;
}

// The CID inside a fragment address: the hex run after "seg_" or "init_", up to the next dot.
export function cidOfFragmentUrl(url: string): string | null {
  const m = /(?:seg_|init_)([0-9a-fA-F]+)\./.exec(url);
  return m ? m[1].toLowerCase() : null;
}

// The segments to ask for after a seek to `time`: i to i+3 that exist.
export function segmentsAfterSeek(time: number, duration: number, segments: readonly string[]): string[] {
  if (!segments.length || !Number.isFinite(duration) || duration <= 0) return [];
  const len = duration / segments.length;
  const i = Math.floor(time / len);
  return segments.slice(Math.max(0, i), i + 4);
}

const POLICY = {
  default: {
    maxTimeToFirstByteMs: 60000,
    maxLoadTimeMs: 120000,
    timeoutRetry: { maxNumRetry: 30, retryDelayMs: 2000, maxRetryDelayMs: 10000 },
    errorRetry: { maxNumRetry: 30, retryDelayMs: 2000, maxRetryDelayMs: 10000 },
  },
};

export function hlsConfig() {
  return {
    maxBufferLength: 30,
    maxMaxBufferLength: 60,
    startLevel: -1,
    debug: false,
    fragLoadPolicy: POLICY,
    keyLoadPolicy: POLICY,
    certLoadPolicy: POLICY,
    playlistLoadPolicy: POLICY,
  };
}

export function attachHlsPlayer(
  video: HTMLVideoElement,
  playlistUrl: string,
  segmentCids: readonly string[],
  initCid: string | null | undefined,
  author: string | null | undefined,
): HlsHandle {
  applyStoredVolume(video);
  const stopVolume = trackVolume(video);
  const requested = new Set<string>();
  const retries = new Map<string, number>();
  const segs = segmentCids ?? [];
  const request = (cid: string | null | undefined) => {
    if (!cid || requested.has(cid)) return;
    requested.add(cid);
    console.log("[HLS-P2P] Requesting segment:", cid.slice(0, 16));
    invoke("fetch_hls_segment", { cid, author: author ?? null }).catch(() => {});
  };
  if (initCid) request(initCid);
  segs.slice(0, 3).forEach(request);
  let destroyed = false;

  if (Hls.isSupported()) {
    const hls = new Hls(hlsConfig());
    hls.loadSource(playlistUrl);
    hls.attachMedia(video);
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      if (!destroyed) video.play().catch(() => {});
    });
    hls.on(Hls.Events.FRAG_LOADING, (_e, data) => {
      request(cidOfFragmentUrl(data.frag.url));
      const s = data.frag.sn;
      if (typeof s === "number" && segs.length) for (const k of [s + 1, s + 2, s + 3]) if (k < segs.length) request(segs[k]);
    });
    const onSeek = () => {
      if (!segs.length || !hls.levels?.length) return;
      segmentsAfterSeek(video.currentTime, video.duration, segs).forEach(request);
    };
    video.addEventListener("seeking", onSeek);
    hls.on(Hls.Events.ERROR, (_e, data) => {
      const url = data.frag?.url ?? data.url ?? "";
      const cid = url ? cidOfFragmentUrl(url) : null;
      if (cid) {
        const n = retries.get(cid) ?? 0;
        if (n < 3) {
          retries.set(cid, n + 1);
          requested.delete(cid);
          request(cid);
        }
      }
      if (!data.fatal) return;
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
        console.log("[HLS] Fatal network error, retrying...");
        hls.startLoad();
      } else if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
        console.log("[HLS] Media error, recovering...");
        hls.recoverMediaError();
      } else {
        console.log("[HLS] Fatal error:", data);
      }
    });
    return {
      destroy() {
        destroyed = true;
        video.removeEventListener("seeking", onSeek);
        stopVolume();
        hls.destroy();
      },
    };
  }
  if (video.canPlayType("application/vnd.apple.mpegurl")) {
    video.src = playlistUrl;
    video.play().catch(() => {});
    return {
      destroy() {
        destroyed = true;
        stopVolume();
        video.removeAttribute("src");
        video.load();
      },
    };
  }
  console.log("[HLS] HLS not supported");
  stopVolume();
  return { destroy() {} };
}

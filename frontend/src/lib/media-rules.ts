// Readiness of a media item and its three small indicators: health bars, backup badge and
// source chips. Pure functions over the presence maps, so that the views and the tests
// share them.
import { formatBytes } from "./format";
import type { HealthEntry, MessageView } from "./types";

export const MiB2 = 2 * 1024 * 1024;

export interface Progress {
  bytes_received: number;
  total_size: number;
  source: string;
}

export interface Presence {
  port: number;
  bumps: ReadonlyMap<string, number>;
  ready: ReadonlySet<string>;
  progress: ReadonlyMap<string, Progress>;
  sourceTag: ReadonlyMap<string, string>;
  attested: ReadonlyMap<string, number>;
  vessa: ReadonlyMap<string, number>;
  sources: ReadonlyMap<string, { in_disk: boolean }>;
  health: ReadonlyMap<string, HealthEntry> | null;
}

function withVersion(p: Presence, base: string, cid: string): string {
  if (!p.port || !cid) return "";
  const n = p.bumps.get(cid) ?? 0;
  return `http://localhost:${p.port}/${base}/${cid}${n > 0 ? `?v=${n}` : ""}`;
}

export const mediaUrl = (p: Presence, cid: string) => withVersion(p, "media", cid);
export const thumbUrl = (p: Presence, cid: string) => withVersion(p, "thumb", cid);
export const thumbHqUrl = (p: Presence, cid: string) => withVersion(p, "thumb_hq", cid);
export function playlistUrl(p: Presence, cid: string): string {
  return p.port && cid ? `http://localhost:${p.port}/hls/${cid}/playlist.m3u8` : "";
}
export function inlineThumb(m: Pick<MessageView, "thumb_data_b64">): string {
  return m.thumb_data_b64 ? `data:image/jpeg;base64,${m.thumb_data_b64}` : "";
}

type M = Partial<MessageView>;

export function isVideo(m: M): boolean {
  return (m.media_type ?? "").startsWith("video/");
}
export function isImage(m: M): boolean {
  return (m.media_type ?? "").startsWith("image/");
}

export function isOnDisk(p: Presence, m: M): boolean {
  return !!m.media_on_disk || (!!m.media_cid && p.ready.has(m.media_cid));
}

export function isReady(p: Presence, m: M): boolean {
  const cid = m.media_cid;
  if (!cid) return false;
  if (m.media_on_disk || m.media_start_ready || p.ready.has(cid)) return true;
  if (isVideo(m) && m.hls_init_cid) {
    const segs = (m.hls_segment_cids ?? []).filter((s) => !!s).slice(0, 3);
    return p.ready.has(m.hls_init_cid) && segs.length > 0 && segs.every((s) => p.ready.has(s));
  }
  return false;
}

export function shouldStreamRule(p: Presence, m: M): boolean {
  if (!m.hls_manifest || isOnDisk(p, m)) return false;
  if (isReady(p, m)) return true;
  return m.media_available === false;
}

export function isPlayableRule(p: Presence, m: M, streams: boolean): boolean {
  if (isOnDisk(p, m)) return true;
  if (streams && isReady(p, m)) return true;
  const pr = m.media_cid ? p.progress.get(m.media_cid) : undefined;
  return !!pr && (pr.bytes_received >= MiB2 || (pr.total_size > 0 && pr.bytes_received >= pr.total_size));
}

export interface HealthLevel {
  color: string;
  lit: number;
  placeholder: boolean;
  hidden: boolean;
  tip: string;
}

export function healthLevel(entry: HealthEntry | undefined | null): HealthLevel {
  if (!entry) return { color: "#6b7280", lit: 0, placeholder: true, hidden: false, tip: "" };
  const r = Number(entry.replicas) || 0;
  let tip: string;
  if (r === 1 && entry.includes_self) tip = "Solo tú mantienes esta media";
  else tip = `${r === 1 ? "1 usuario mantiene" : `${r} usuarios mantienen`} esta media${entry.includes_self ? " (incluido tú)" : ""}`;
  if (r === 0) return { color: "#ef4444", lit: 0, placeholder: false, hidden: true, tip };
  if (r <= 2) return { color: "#f97316", lit: 1, placeholder: false, hidden: false, tip };
  if (r <= 4) return { color: "#eab308", lit: 2, placeholder: false, hidden: false, tip };
  return { color: "#22c55e", lit: 3, placeholder: false, hidden: false, tip };
}

export interface Badge {
  kind: "safe" | "net" | "sent";
  label: string;
  tip: string;
}

export function backupBadge(p: Presence, cid: string, sentByMe: boolean): Badge | null {
  const att = p.attested.get(cid) ?? 0;
  const n = att > 0 ? att : (p.vessa.get(cid) ?? 0);
  const q = att > 0 ? "(firmado)" : "(según los Vessas)";
  if (n >= 3) return { kind: "safe", label: "Seguro", tip: `Respaldo en ${n} nodos ${q}` };
  if (n >= 1)
    return {
      kind: "net",
      label: n > 1 ? `En red · ${n}` : "En red",
      tip: `Respaldo en ${n} ${n > 1 ? "nodos" : "nodo"} ${q}`,
    };
  if (sentByMe) return { kind: "sent", label: "Enviado", tip: "Enviada al grupo · esperando respaldo" };
  return null;
}

export interface Chip {
  cls: "p2p" | "loading" | "local" | "vessa" | "attested" | "nodata";
  label: string;
}

export function sourceChips(p: Presence, cid: string): Chip[] {
  const pr = p.progress.get(cid);
  if (pr && pr.bytes_received < pr.total_size) {
    return [{ cls: "p2p", label: `P2P ${Math.round((pr.bytes_received / pr.total_size) * 100)}%` }];
  }
  const src = p.sources.get(cid);
  if (!src) return [{ cls: "loading", label: "…" }];
  const chips: Chip[] = [];
  if (src.in_disk) chips.push({ cls: "local", label: "Local" });
  const v = p.vessa.get(cid) ?? 0;
  if (v > 1) chips.push({ cls: "vessa", label: `Vessa ${v}` });
  else if (v === 1 || p.sourceTag.get(cid) === "vessa") chips.push({ cls: "vessa", label: "Vessa" });
  const a = p.attested.get(cid) ?? 0;
  if (a > 0) chips.push({ cls: "attested", label: `Verificado ${a}` });
  if (!chips.length) chips.push({ cls: "nodata", label: "No disponible" });
  return chips;
}

// The chips the views draw (the vessa and attestation chips are left out).
export function drawnChips(p: Presence, cid: string): Chip[] {
  return sourceChips(p, cid).filter((c) => c.cls !== "vessa" && c.cls !== "attested");
}

// A progress report bumps the URL version when the received bytes cross 2 MiB.
export function crossesBump(before: number | undefined, after: number): boolean {
  return (before ?? 0) < MiB2 && after >= MiB2;
}

export function downloadLabel(pr: Progress): string {
  const p = pr.total_size > 0 ? Math.floor((pr.bytes_received * 100) / pr.total_size) : 0;
  return `${formatBytes(pr.bytes_received)} / ${formatBytes(pr.total_size)} (${p}%)`;
}

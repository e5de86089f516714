// The upload strip's progress is estimated from elapsed time, not from the payload.

export function expectedMs(bytesTotal: number): number {
  return Math.max(800, Math.min(30000, Math.round((bytesTotal / 1048576) * 400)));
}

export function uploadPercent(bytesTotal: number, elapsedMs: number): number {
  const x = Math.min(1, Math.max(0, elapsedMs) / expectedMs(bytesTotal));
  return Math.min(90, Math.round((1 - (1 - x) ** 2) * 90));
}

export function stripPercent(
  uploads: readonly { upload_id: string; bytes_total: number }[],
  firstSeen: ReadonlyMap<string, number>,
  now: number,
  done: boolean,
): number {
  if (done) return 100;
  if (!uploads.length) return 0;
  let sum = 0;
  for (const u of uploads) sum += uploadPercent(u.bytes_total, now - (firstSeen.get(u.upload_id) ?? now));
  return Math.round(sum / uploads.length);
}

export interface StripState {
  cancelling: boolean;
  cancelled: boolean;
  done: boolean;
  otherGroup: boolean;
  groupName: string | null;
  fileName: string;
  percent: number;
}

export function stripText(s: StripState): string {
  if (s.cancelling && !s.done) return "Cancelando…";
  if (s.done && s.cancelled) return "✕ Cancelado";
  if (s.done) return s.otherGroup ? `✓ Listo · ${s.groupName ?? "otro grupo"}` : "✓ Listo";
  if (s.otherGroup) return `Subiendo a ${s.groupName ?? "otro grupo"} · ${s.percent}%`;
  return `${s.fileName} · ${s.percent}%`;
}

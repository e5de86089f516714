// The status texts of moving files between folders and of a hubra sync.
import { counted } from "./format";
import type { MigrationResult } from "./types";

export function gb(bytes: number): string {
  return ((Number(bytes) || 0) / 1073741824).toFixed(2);
}

// `skipped` gives the words for the files left where they were.
export function resultText(
  r: MigrationResult | null | undefined,
  skipped: [string, string] = ["ya estaba", "ya estaban"],
  prefix = "Listo: ",
  movedTo = "",
): string {
  let t = `${prefix}${counted(r?.moved ?? 0, "movido", "movidos")}${movedTo}`;
  if (r?.skipped) t += `, ${counted(r.skipped, ...skipped)}`;
  if (r?.errors) t += `, ${counted(r.errors, "error", "errores")}`;
  return t;
}

export function fragmentsText(r: MigrationResult | null | undefined): string {
  return resultText(r, ["ya estaba", "ya estaban"], "Fragmentos: ", " a _fragments");
}

export function migrateProgressText(p: { total_files: number; total_bytes: number; moved: number; bytes_moved: number }): string {
  if (p.moved === 0 && p.total_bytes > 0)
    return `${counted(p.total_files, "archivo", "archivos")} (${gb(p.total_bytes)} GB) por mover...`;
  const pct = p.total_files > 0 ? Math.round((p.moved * 100) / p.total_files) : 0;
  return `Moviendo: ${p.moved}/${p.total_files} (${gb(p.bytes_moved)}/${gb(p.total_bytes)} GB) ${pct}%`;
}

export function syncText(synced: number, errors: number): string {
  let t = synced > 0 ? `${counted(synced, "mensaje sincronizado", "mensajes sincronizados")}` : "Sin mensajes nuevos";
  if (errors) t += ` (${counted(errors, "error", "errores")})`;
  return t;
}

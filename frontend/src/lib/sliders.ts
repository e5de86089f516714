// The two storage sliders: their positions, where a value sits and how it reads.

export const HUBRA_MB = [
  100, 250, 500, 1024, 2048, 5120, 10240, 20480, 51200, 102400, 204800, 512000, 1048576, 2097152, 3145728,
  5242880, 10485760, 0,
] as const;
export const VESSA_GB = [10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 0] as const;

export function sliderIndex(table: readonly number[], value: number, fallback: number): number {
  const i = table.indexOf(value);
  return i >= 0 ? i : table.indexOf(fallback);
}

export function hubraIndex(mb: number): number {
  return sliderIndex(HUBRA_MB, mb, 1024);
}

export function vessaIndex(gb: number): number {
  return sliderIndex(VESSA_GB, gb, 50);
}

export function hubraLabel(mb: number): string {
  if (mb === 0) return "Todo el espacio disponible";
  if (mb >= 1048576) return `${Math.round(mb / 1048576)} TB`;
  if (mb >= 1024) return `${Math.round(mb / 1024)} GB`;
  return `${mb} MB`;
}

export function vessaLabel(gb: number): string {
  if (gb === 0) return "Todo el espacio disponible";
  if (gb >= 1024) {
    const tb = gb / 1024;
    return Number.isInteger(tb) ? `${tb} TB` : `${tb.toFixed(1)} TB`;
  }
  return `${gb} GB`;
}

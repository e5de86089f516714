// Small display rules shared by the views: byte sizes, ages, name colours, scores.

export function formatBytes(n: number | null | undefined): string {
  const b = Number(n) || 0;
  if (b < 1024) return `${b} B`;
  if (b < 1048576) return `${(b / 1024).toFixed(1)} KB`;
  if (b < 1073741824) return `${(b / 1048576).toFixed(1)} MB`;
  return `${(b / 1073741824).toFixed(2)} GB`;
}

// The string hash of the name colours: h <- c + ((h << 5) - h) over UTF-16 code units.
export function nameHash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = text.charCodeAt(i) + ((h << 5) - h);
  return h;
}

export const AVATAR_PALETTE = [
  "#e17055",
  "#0984e3",
  "#00b894",
  "#6c5ce7",
  "#fd79a8",
  "#e84393",
  "#00cec9",
  "#636e72",
  "#d35400",
  "#2d3436",
];
export const TAG_PALETTE = ["#e17055", "#0984e3", "#00b894", "#6c5ce7", "#fd79a8", "#fdcb6e", "#636e72", "#00cec9"];

export function avatarColor(name: string | null | undefined): string {
  return AVATAR_PALETTE[Math.abs(nameHash(name ?? "")) % AVATAR_PALETTE.length];
}

export function tagColor(tag: string | null | undefined): string {
  return TAG_PALETTE[Math.abs(nameHash(tag ?? "")) % TAG_PALETTE.length];
}

export function initialOf(name: string | null | undefined, fallback = "?"): string {
  const t = (name ?? "").trim();
  return t ? t[0].toUpperCase() : fallback;
}

// Hue of a group's coloured initial: first character code × 37 mod 360.
export function groupHue(id: string | null | undefined): number {
  const s = id ?? "";
  return s.length ? (s.charCodeAt(0) * 37) % 360 : 0;
}

// The form of a counted word: singular for exactly one.
export function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

// "<n> <word>", the word in the form the count asks.
export function counted(n: number, one: string, many: string): string {
  return `${n} ${plural(n, one, many)}`;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

export function dateLabel(tsSeconds: number): string {
  const d = new Date(tsSeconds * 1000);
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`;
}

// The age label of a message: empty under an hour.
export function messageAge(tsSeconds: number, nowSeconds: number): string {
  const age = Math.max(0, nowSeconds - tsSeconds);
  if (age < 3600) return "";
  const hours = Math.floor(age / 3600);
  if (age < 86400) return `hace ${hours} ${plural(hours, "hora", "horas")}`;
  const days = Math.floor(age / 86400);
  if (days < 7) return `hace ${days} ${plural(days, "dia", "dias")}`;
  const date = dateLabel(tsSeconds);
  if (days < 30) {
    const w = Math.floor(days / 7);
    return `hace ${w} ${plural(w, "semana", "semanas")} · ${date}`;
  }
  if (days < 365) {
    const m = Math.floor(days / 30);
    return `hace ${m} ${plural(m, "mes", "meses")} · ${date}`;
  }
  const y = Math.floor(days / 365);
  return `hace ${y} ${plural(y, "año", "años")} · ${date}`;
}

// The age of a directory group.
export function groupAge(createdAt: number, nowSeconds: number): string {
  const s = Math.max(0, nowSeconds - createdAt);
  if (s < 60) return "hace unos segundos";
  if (s < 3600) return `hace ${Math.floor(s / 60)} min`;
  if (s < 86400) return `hace ${Math.floor(s / 3600)}h`;
  if (s < 30 * 86400) return `hace ${counted(Math.floor(s / 86400), "dia", "dias")}`;
  return `hace ${counted(Math.floor(s / (30 * 86400)), "mes", "meses")}`;
}

// Score colour: green from 0.5, yellow from 0.2, else red.
export function scoreColor(score: number): string {
  if (score >= 0.5) return "#22c55e";
  if (score >= 0.2) return "#eab308";
  return "#ef4444";
}

export function pct(score: number): number {
  return Math.round((Number(score) || 0) * 100);
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function fileNameOf(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const name = i >= 0 ? path.slice(i + 1) : path;
  return name || "file";
}

// A like sum: one decimal below 10, rounded from 10 on.
export function likeSum(v: number): string {
  return v < 10 ? v.toFixed(1) : String(Math.round(v));
}

export function shortPeer(id: string): string {
  return id.length > 20 ? `${id.slice(0, 10)}...${id.slice(-8)}` : id;
}

// Display runs of the chat: media without text from one sender with one timestamp form an
// album card of up to 12; everything else stands alone.
import type { MessageView } from "./types";

export const ALBUM_MAX = 12;

export type Row = { kind: "single"; msg: MessageView } | { kind: "album"; msgs: MessageView[] };

function joinable(m: MessageView): boolean {
  return !!m.media_cid && !m.text;
}

export function messageRuns(list: readonly MessageView[]): Row[] {
  const rows: Row[] = [];
  let run: MessageView[] = [];
  const close = () => {
    if (run.length === 1) rows.push({ kind: "single", msg: run[0] });
    else if (run.length > 1) rows.push({ kind: "album", msgs: run });
    run = [];
  };
  for (const m of list) {
    if (
      joinable(m) &&
      run.length > 0 &&
      run.length < ALBUM_MAX &&
      run[0].sender_peer_id === m.sender_peer_id &&
      run[0].timestamp === m.timestamp
    ) {
      run.push(m);
      continue;
    }
    close();
    if (joinable(m)) run.push(m);
    else rows.push({ kind: "single", msg: m });
  }
  close();
  return rows;
}

export function albumGridClass(n: number): string {
  return n >= 5 ? "album-grid album-many" : `album-grid album-${n}`;
}

// The text of a replied-to message as the quote shows it.
export function quoteText(m: Pick<MessageView, "text" | "media_type" | "media_cid">): string {
  if (m.text) return m.text;
  const t = m.media_type ?? "";
  if (t.startsWith("image/")) return "[Imagen]";
  if (t.startsWith("video/")) return "[Video]";
  return "[Archivo]";
}

export function cut80(text: string): string {
  return text.length > 80 ? `${text.slice(0, 80)}...` : text;
}

// Newest-page merge of the poll, when the page brings new ids: the listed messages the page
// does not hold (older ones), then the page in its order, which within one second is the
// order the back end stored them in; sorted by timestamp, ties keeping that order. A listed
// message keeps its record.
export function mergePoll(list: readonly MessageView[], page: readonly MessageView[]): MessageView[] | null {
  const listed = new Map(list.map((m) => [m.id, m]));
  if (page.every((m) => listed.has(m.id))) return null;
  const inPage = new Set(page.map((m) => m.id));
  const out = [...list.filter((m) => !inPage.has(m.id)), ...page.map((m) => listed.get(m.id) ?? m)];
  out.sort((a, b) => a.timestamp - b.timestamp);
  return out;
}

// An album message's document, when its text is one: a name and a list of files.
export function parseAlbumDoc(text: string): { name: string; files: unknown[] } | null {
  try {
    const doc: unknown = JSON.parse(text);
    if (!doc || typeof doc !== "object" || Array.isArray(doc)) return null;
    const d = doc as Record<string, unknown>;
    const files = Array.isArray(d.files) ? d.files : null;
    if (!files) return null;
    return { name: typeof d.name === "string" ? d.name : "", files };
  } catch {
    return null;
  }
}

export function albumDocSize(files: readonly unknown[]): number {
  let s = 0;
  for (const f of files) {
    if (f && typeof f === "object") {
      const v = Number((f as Record<string, unknown>).size);
      if (Number.isFinite(v) && v > 0) s += v;
    }
  }
  return s;
}

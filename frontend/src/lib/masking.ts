// Links and phone numbers in message texts are masked until the reader clicks them. The
// text is split into runs that the view draws as text nodes, so no part of a message can
// become markup.

export type Run = { kind: "text"; text: string } | { kind: "link"; url: string } | { kind: "phone"; text: string };

const HAS_LINK = /https?:\/\/|www\.|\.com\b|\.org\b|\.net\b|\.io\b/i;
const PHONE_SOURCE = String.raw`(?:\+?\d{1,3}[\s.-]?)?\(?\d{2,4}\)?[\s.-]?\d{3,4}[\s.-]?\d{3,4}\b`;
const LINK_RUN = /https?:\/\/\S*/gi;
const LINK_OR_WWW_RUN = /(?:https?:\/\/|www\.)\S*/gi;

export function hasLink(text: string): boolean {
  return HAS_LINK.test(text);
}

export function hasPhone(text: string): boolean {
  return new RegExp(PHONE_SOURCE).test(text.replace(LINK_OR_WWW_RUN, ""));
}

export function hasLinkOrPhone(text: string): boolean {
  return hasLink(text) || hasPhone(text);
}

function phoneRuns(text: string, out: Run[]): void {
  const re = new RegExp(PHONE_SOURCE, "g");
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m[0].length === 0) {
      re.lastIndex++;
      continue;
    }
    if (m.index > at) out.push({ kind: "text", text: text.slice(at, m.index) });
    out.push({ kind: "phone", text: m[0] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ kind: "text", text: text.slice(at) });
}

export function maskRuns(text: string): Run[] {
  const out: Run[] = [];
  let at = 0;
  for (const m of text.matchAll(LINK_RUN)) {
    const i = m.index ?? 0;
    if (i > at) phoneRuns(text.slice(at, i), out);
    out.push({ kind: "link", url: m[0] });
    at = i + m[0].length;
  }
  if (at < text.length) phoneRuns(text.slice(at), out);
  return out;
}

export type ContentType = "video" | "photo" | "link" | "phone" | "message";

export function contentTypeOf(m: { media_cid?: string; media_type?: string; text?: string }): ContentType {
  const t = m.media_type ?? "";
  if (m.media_cid && t.startsWith("video/")) return "video";
  if (m.media_cid && t.startsWith("image/")) return "photo";
  const text = m.text ?? "";
  if (/https?:\/\/|www\./i.test(text)) return "link";
  if (hasPhone(text)) return "phone";
  return "message";
}

export function reportTitle(type: string | null | undefined): string {
  switch (type) {
    case "video":
      return "Reportar video";
    case "photo":
      return "Reportar foto";
    case "link":
      return "Reportar enlace";
    case "phone":
      return "Reportar numero de telefono";
    case "message":
      return "Reportar mensaje";
    default:
      return "Reportar contenido";
  }
}

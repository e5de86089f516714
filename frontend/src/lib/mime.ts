// File extension to MIME type, for sends, shares and the drop filter.
export const MIME_BY_EXT: Readonly<Record<string, string>> = Object.freeze({
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  mp4: "video/mp4",
  m4v: "video/x-m4v",
  webm: "video/webm",
  mov: "video/quicktime",
  avi: "video/x-msvideo",
  mkv: "video/x-matroska",
  flv: "video/x-flv",
  wmv: "video/x-ms-wmv",
  "3gp": "video/3gpp",
  ogv: "video/ogg",
});

export const MEDIA_EXTENSIONS: readonly string[] = Object.freeze(Object.keys(MIME_BY_EXT));

export function extensionOf(name: string): string {
  const base = name.slice(Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\")) + 1);
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

export function mimeOf(name: string): string {
  return Object.hasOwn(MIME_BY_EXT, extensionOf(name)) ? MIME_BY_EXT[extensionOf(name)] : "application/octet-stream";
}

export function isMediaFile(name: string): boolean {
  return Object.hasOwn(MIME_BY_EXT, extensionOf(name));
}

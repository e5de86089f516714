// The page's pure rules, as tables of cases.
import { describe, expect, it } from "vitest";
import { avatarColor, counted, formatBytes, groupAge, likeSum, messageAge, nameHash, tagColor } from "../src/lib/format";
import { fragmentsText, migrateProgressText, resultText, syncText } from "../src/lib/move-texts";
import { localCardLeaves, overlayStep, statusLine, type Readiness } from "../src/lib/readiness";
import { mimeOf, isMediaFile } from "../src/lib/mime";
import { albumGridClass, messageRuns, mergePoll, parseAlbumDoc } from "../src/lib/runs";
import { expectedMs, stripText, uploadPercent, stripPercent } from "../src/lib/upload";
import { contentTypeOf, hasLink, hasPhone, maskRuns, reportTitle } from "../src/lib/masking";
import { hubraIndex, hubraLabel, vessaIndex, vessaLabel, HUBRA_MB, VESSA_GB } from "../src/lib/sliders";
import * as R from "../src/lib/media-rules";
import { cardBadge, looksLikeGroupId, looksLikePeerId, slideBadge } from "../src/lib/explore-rules";
import { hubraBase, shareLink, supportLink, SUPPORT_URL } from "../src/lib/links";
import { cidOfFragmentUrl, segmentsAfterSeek } from "../src/lib/hls-player";
import type { MessageView } from "../src/lib/types";

const NOW = 1_780_000_000;
const DAY = 86400;

function msg(over: Partial<MessageView>): MessageView {
  return {
    id: "x",
    group_id: "g",
    sender_name: "a",
    sender_peer_id: "p1",
    text: "",
    timestamp: 100,
    time_str: "10:00",
    is_own: false,
    media_cid: "",
    media_type: "",
    media_filename: "",
    media_size: 0,
    media_width: 0,
    media_height: 0,
    media_available: true,
    media_on_disk: false,
    media_start_ready: false,
    thumb_cid: "",
    ...over,
  };
}

describe("byte sizes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741823, "1024.0 MB"],
    [1073741824, "1.00 GB"],
    [5 * 1073741824 + 0.5 * 1073741824, "5.50 GB"],
  ])("%d bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("age labels", () => {
  it.each([
    [3599, ""],
    [3600, "hace 1 hora"],
    [2 * 3600, "hace 2 horas"],
    [DAY, "hace 1 dia"],
    [6 * DAY, "hace 6 dias"],
    [7 * DAY, "hace 1 semana · "],
    [14 * DAY, "hace 2 semanas · "],
    [30 * DAY, "hace 1 mes · "],
    [90 * DAY, "hace 3 meses · "],
    [365 * DAY, "hace 1 año · "],
    [800 * DAY, "hace 2 años · "],
  ])("%d seconds old reads %s…", (age, start) => {
    const label = messageAge(NOW - age, NOW);
    if (start === "") expect(label).toBe("");
    else expect(label.startsWith(start)).toBe(true);
  });
  it("dates carry a two-digit day and month", () => {
    const ts = Date.UTC(2026, 0, 5, 12) / 1000;
    expect(messageAge(ts, ts + 10 * DAY)).toMatch(/ · 0[45]\/01\/2026$/);
  });
  it.each([
    [59, "hace unos segundos"],
    [60, "hace 1 min"],
    [3599, "hace 59 min"],
    [3600, "hace 1h"],
    [86399, "hace 23h"],
    [3 * DAY, "hace 3 dias"],
    [30 * DAY, "hace 1 mes"],
  ])("a group %d seconds old reads %s", (age, text) => expect(groupAge(NOW - age, NOW)).toBe(text));
});

describe("avatar hash", () => {
  it("follows the 32-bit shift-and-subtract hash", () => {
    expect(nameHash("")).toBe(0);
    expect(nameHash("a")).toBe(97);
    expect(nameHash("ab")).toBe(98 + ((97 << 5) - 97));
    // Long names leave the 32-bit range in the subtraction, as the page's hash does.
    let h = 0;
    for (const c of "QuillBeam usuario muy largo") h = c.charCodeAt(0) + ((h << 5) - h);
    expect(nameHash("QuillBeam usuario muy largo")).toBe(h);
  });
  it.each([
    ["a", "#636e72", "#0984e3"],
    ["", "#e17055", "#e17055"],
    ["Ana", undefined, undefined],
  ])("%s takes palette entries by |h| mod 10 and mod 8", (name, avatar, tag) => {
    const h = Math.abs(nameHash(name));
    expect(avatarColor(name)).toBe(
      ["#e17055", "#0984e3", "#00b894", "#6c5ce7", "#fd79a8", "#e84393", "#00cec9", "#636e72", "#d35400", "#2d3436"][h % 10],
    );
    expect(tagColor(name)).toBe(["#e17055", "#0984e3", "#00b894", "#6c5ce7", "#fd79a8", "#fdcb6e", "#636e72", "#00cec9"][h % 8]);
    if (avatar) expect(avatarColor(name)).toBe(avatar);
    if (tag) expect(tagColor(name)).toBe(tag);
  });
});

describe("MIME table", () => {
  it.each([
    ["a.jpg", "image/jpeg"],
    ["a.JPEG", "image/jpeg"],
    ["x/y/b.png", "image/png"],
    ["c:\\d\\e.GIF", "image/gif"],
    ["f.webp", "image/webp"],
    ["g.bmp", "image/bmp"],
    ["h.mp4", "video/mp4"],
    ["h.m4v", "video/x-m4v"],
    ["h.webm", "video/webm"],
    ["h.mov", "video/quicktime"],
    ["h.avi", "video/x-msvideo"],
    ["h.mkv", "video/x-matroska"],
    ["h.flv", "video/x-flv"],
    ["h.wmv", "video/x-ms-wmv"],
    ["h.3gp", "video/3gpp"],
    ["h.ogv", "video/ogg"],
    ["notes.txt", "application/octet-stream"],
    ["noext", "application/octet-stream"],
    ["qbfile:0123456789abcdef0123456789abcdef/clip.MP4", "video/mp4"],
    ["toString", "application/octet-stream"],
    ["a.constructor", "application/octet-stream"],
  ])("%s is %s", (name, mime) => expect(mimeOf(name)).toBe(mime));
  it("the drop filter takes the 16 extensions only", () => {
    expect(isMediaFile("a.png")).toBe(true);
    expect(isMediaFile("a.txt")).toBe(false);
    expect(isMediaFile("a.__proto__")).toBe(false);
  });
});

describe("album runs", () => {
  const media = (id: string, sender = "p1", ts = 100, text = "") =>
    msg({ id, sender_peer_id: sender, timestamp: ts, text, media_cid: `c${id}`, media_type: "image/png" });
  it("three media of one sender and one time form one card; a later fourth stands alone", () => {
    const rows = messageRuns([media("1"), media("2"), media("3"), media("4", "p1", 101)]);
    expect(rows.map((r) => (r.kind === "album" ? r.msgs.length : 1))).toEqual([3, 1]);
  });
  it("thirteen form an album of 12 and a single message", () => {
    const rows = messageRuns(Array.from({ length: 13 }, (_, i) => media(String(i))));
    expect(rows.map((r) => r.kind)).toEqual(["album", "single"]);
    expect(rows[0].kind === "album" && rows[0].msgs.length).toBe(12);
  });
  it.each([
    ["another sender", media("2", "p2")],
    ["a caption", media("2", "p1", 100, "mira")],
    ["a text", msg({ id: "2", text: "hola", timestamp: 100 })],
  ])("%s breaks a run", (_, second) => {
    const rows = messageRuns([media("1"), second, media("3")]);
    expect(rows.every((r) => r.kind === "single")).toBe(true);
  });
  it.each([
    [1, "album-grid album-1"],
    [2, "album-grid album-2"],
    [4, "album-grid album-4"],
    [5, "album-grid album-many"],
    [12, "album-grid album-many"],
  ])("%d tiles have class %s", (n, cls) => expect(albumGridClass(n)).toBe(cls));
  it("the poll merges new ids and sorts by time, one second in the page's order", () => {
    const a = msg({ id: "b", timestamp: 5 });
    const merged = mergePoll([a], [msg({ id: "a", timestamp: 5 }), a, msg({ id: "c", timestamp: 1 })]);
    expect(merged?.map((m) => m.id)).toEqual(["c", "a", "b"]);
    expect(mergePoll([a], [a])).toBeNull();
  });
  it.each([
    ["a later message whose id sorts first", ["x"], ["x", "a"], ["x", "a"]],
    ["a listed message the page no longer holds", ["o", "x"], ["x", "n"], ["o", "x", "n"]],
    ["the page's order over the list's", ["q", "p"], ["p", "q", "n"], ["p", "q", "n"]],
  ])("the poll keeps the store's order within one second: %s", (_, listed, page, want) => {
    const at5 = (id: string) => msg({ id, timestamp: 5 });
    const list = listed.map(at5);
    const merged = mergePoll(list, page.map(at5));
    expect(merged?.map((m) => m.id)).toEqual(want);
    expect(merged?.find((m) => m.id === listed[listed.length - 1])).toBe(list[list.length - 1]);
  });
  it.each([
    ['{"name":"Viaje","files":[{"size":10},{"size":5}]}', { name: "Viaje", n: 2 }],
    ['{"name":"<img src=x onerror=alert(1)>","files":[]}', { name: "<img src=x onerror=alert(1)>", n: 0 }],
    ['{"files":"no"}', null],
    ["[1,2]", null],
    ["not json", null],
    ['{"name":3,"files":[]}', { name: "", n: 0 }],
  ])("album document %s", (text, want) => {
    const doc = parseAlbumDoc(text);
    if (want === null) expect(doc).toBeNull();
    else expect({ name: doc?.name, n: doc?.files.length }).toEqual(want);
  });
});

describe("upload progress", () => {
  it.each([
    [0, 800],
    [1048576, 800],
    [10 * 1048576, 4000],
    [100 * 1048576, 30000],
  ])("%d bytes are expected to take %d ms", (bytes, ms) => expect(expectedMs(bytes)).toBe(ms));
  it.each([
    [0, 0],
    [400, 68],
    [800, 90],
    [5000, 90],
  ])("1 MiB after %d ms shows %d%%", (elapsed, pct) => expect(uploadPercent(1048576, elapsed)).toBe(pct));
  it("the strip shows the rounded average, and 100 when done", () => {
    const seen = new Map([
      ["a", 0],
      ["b", 400],
    ]);
    const ups = [
      { upload_id: "a", bytes_total: 1048576 },
      { upload_id: "b", bytes_total: 1048576 },
    ];
    expect(stripPercent(ups, seen, 800, false)).toBe(Math.round((90 + 68) / 2));
    expect(stripPercent(ups, seen, 800, true)).toBe(100);
  });
  const base = { cancelling: false, cancelled: false, done: false, otherGroup: false, groupName: null, fileName: "a.png", percent: 42 };
  it.each([
    [{}, "a.png · 42%"],
    [{ cancelling: true }, "Cancelando…"],
    [{ done: true, cancelled: true }, "✕ Cancelado"],
    [{ done: true }, "✓ Listo"],
    [{ done: true, otherGroup: true, groupName: "Viaje" }, "✓ Listo · Viaje"],
    [{ otherGroup: true, groupName: "Viaje" }, "Subiendo a Viaje · 42%"],
    [{ otherGroup: true }, "Subiendo a otro grupo · 42%"],
  ])("%o reads %s", (over, text) => expect(stripText({ ...base, ...over })).toBe(text));
});

describe("masking", () => {
  it.each([
    ["hola", false, false],
    ["mira https://x.org/a", true, false],
    ["www.ejemplo.es", true, false],
    ["ejemplo.com", true, false],
    ["llama al 612 345 678", false, true],
    ["+34 612-345-678", false, true],
    ["https://a.b/612345678", true, false],
    ["año 2024", false, false],
  ])("%s: link %s, phone %s", (text, link, phone) => {
    expect(hasLink(text)).toBe(link);
    expect(hasPhone(text)).toBe(phone);
  });
  it("splits into text, link and phone runs, keeping every character", () => {
    const text = 've a HTTPS://x.org/?a="<b>" o llama 612 345 678 ya';
    const runs = maskRuns(text);
    expect(runs.map((r) => r.kind)).toEqual(["text", "link", "text", "phone", "text"]);
    expect(runs[1]).toEqual({ kind: "link", url: 'HTTPS://x.org/?a="<b>"' });
    expect(runs.map((r) => (r.kind === "link" ? r.url : r.text)).join("")).toBe(text);
  });
  it("www addresses count as links without a mask", () => {
    expect(maskRuns("www.x.com").map((r) => r.kind)).toEqual(["text"]);
  });
  it.each([
    [{ media_cid: "c", media_type: "video/mp4" }, "video", "Reportar video"],
    [{ media_cid: "c", media_type: "image/png" }, "photo", "Reportar foto"],
    [{ text: "ver WWW.x.es" }, "link", "Reportar enlace"],
    [{ text: "612 345 678" }, "phone", "Reportar numero de telefono"],
    [{ text: "hola" }, "message", "Reportar mensaje"],
  ])("%o is %s", (m, type, title) => {
    expect(contentTypeOf(m)).toBe(type);
    expect(reportTitle(type)).toBe(title);
  });
  it("an unknown type's title", () => expect(reportTitle("otra")).toBe("Reportar contenido"));
  it.each([
    [2.345, "2.3"],
    [12.6, "13"],
    [9.99, "10.0"],
  ])("a like sum of %d reads %s", (v, t) => expect(likeSum(v)).toBe(t));
});

describe("slider labels and positions", () => {
  it.each([
    [2048, "2 TB", 2],
    [1536, "1.5 TB", 2],
    [0, "Todo el espacio disponible", VESSA_GB.length - 1],
    [50, "50 GB", 2],
    [10000, "9.8 TB", 9],
  ])("vessa %d GB reads %s at position %d", (gb, label, pos) => {
    expect(vessaLabel(gb)).toBe(label);
    expect(vessaIndex(gb)).toBe(pos);
  });
  it.each([
    [1000, "1000 MB", 3],
    [1024, "1 GB", 3],
    [5120, "5 GB", 5],
    [1048576, "1 TB", 12],
    [0, "Todo el espacio disponible", HUBRA_MB.length - 1],
    [100, "100 MB", 0],
  ])("hubra %d MB reads %s at position %d", (mb, label, pos) => {
    expect(hubraLabel(mb)).toBe(label);
    expect(hubraIndex(mb)).toBe(pos);
  });
});

function presence(over: Partial<R.Presence> = {}): R.Presence {
  return {
    port: 4000,
    bumps: new Map(),
    ready: new Set(),
    progress: new Map(),
    sourceTag: new Map(),
    attested: new Map(),
    vessa: new Map(),
    sources: new Map(),
    health: null,
    ...over,
  };
}

describe("readiness and shouldStream", () => {
  const video = msg({ media_cid: "v", media_type: "video/mp4", hls_manifest: "#EXTM3U", hls_init_cid: "i", hls_segment_cids: ["s0", "s1", "s2", "s3"] });
  it.each([
    ["no CID", msg({}), presence(), false, false],
    ["on disk", msg({ media_cid: "a", media_on_disk: true }), presence(), true, false],
    ["start ready", msg({ media_cid: "a", media_start_ready: true }), presence(), true, false],
    ["announced ready", msg({ media_cid: "a" }), presence({ ready: new Set(["a"]) }), true, false],
    ["init and three segments ready", video, presence({ ready: new Set(["i", "s0", "s1", "s2"]) }), true, true],
    ["a segment missing", video, presence({ ready: new Set(["i", "s0", "s1"]) }), false, false],
    ["not available on the network", { ...video, media_available: false }, presence(), false, true],
    ["on disk never streams", { ...video, media_on_disk: true }, presence(), true, false],
  ])("%s", (_, m, p, ready, stream) => {
    expect(R.isReady(p, m)).toBe(ready);
    expect(R.shouldStreamRule(p, m)).toBe(stream);
  });
  it("a download of 2 MiB or a complete one plays", () => {
    const m = msg({ media_cid: "a", media_type: "video/mp4" });
    expect(R.isPlayableRule(presence({ progress: new Map([["a", { bytes_received: R.MiB2 - 1, total_size: 10 * R.MiB2, source: "p2p" }]]) }), m, false)).toBe(false);
    expect(R.isPlayableRule(presence({ progress: new Map([["a", { bytes_received: R.MiB2, total_size: 10 * R.MiB2, source: "p2p" }]]) }), m, false)).toBe(true);
    expect(R.isPlayableRule(presence({ progress: new Map([["a", { bytes_received: 10, total_size: 10, source: "p2p" }]]) }), m, false)).toBe(true);
  });
  it("addresses are empty until the port is known and carry the version once bumped", () => {
    expect(R.mediaUrl(presence({ port: 0 }), "a")).toBe("");
    expect(R.thumbUrl(presence(), "a")).toBe("http://localhost:4000/thumb/a");
    expect(R.thumbHqUrl(presence({ bumps: new Map([["a", 2]]) }), "a")).toBe("http://localhost:4000/thumb_hq/a?v=2");
    expect(R.playlistUrl(presence({ bumps: new Map([["a", 2]]) }), "a")).toBe("http://localhost:4000/hls/a/playlist.m3u8");
  });
  it.each([
    [undefined, 3 * 1048576, true],
    [1048576, 3 * 1048576, true],
    [3 * 1048576, 4 * 1048576, false],
  ])("from %s to %d bytes bumps: %s", (before, after, bumps) => expect(R.crossesBump(before, after)).toBe(bumps));
});

describe("health bars and backup badges", () => {
  it.each([
    [undefined, "#6b7280", 0, true, false, ""],
    [{ replicas: 0, includes_self: false }, "#ef4444", 0, false, true, "0 usuarios mantienen esta media"],
    [{ replicas: 1, includes_self: true }, "#f97316", 1, false, false, "Solo tú mantienes esta media"],
    [{ replicas: 1, includes_self: false }, "#f97316", 1, false, false, "1 usuario mantiene esta media"],
    [{ replicas: 3, includes_self: true }, "#eab308", 2, false, false, "3 usuarios mantienen esta media (incluido tú)"],
    [{ replicas: 5, includes_self: false }, "#22c55e", 3, false, false, "5 usuarios mantienen esta media"],
  ])("%o", (entry, color, lit, placeholder, hidden, tip) => {
    expect(R.healthLevel(entry)).toEqual({ color, lit, placeholder, hidden, tip });
  });
  it.each([
    [0, 0, false, null],
    [0, 0, true, { kind: "sent", label: "Enviado", tip: "Enviada al grupo · esperando respaldo" }],
    [0, 1, false, { kind: "net", label: "En red", tip: "Respaldo en 1 nodo (según los Vessas)" }],
    [2, 1, false, { kind: "net", label: "En red · 2", tip: "Respaldo en 2 nodos (firmado)" }],
    [0, 3, true, { kind: "safe", label: "Seguro", tip: "Respaldo en 3 nodos (según los Vessas)" }],
    [4, 0, false, { kind: "safe", label: "Seguro", tip: "Respaldo en 4 nodos (firmado)" }],
  ])("attested %d, vessa %d, mine %s", (att, vessa, mine, badge) => {
    const p = presence({ attested: new Map([["c", att]]), vessa: new Map([["c", vessa]]) });
    expect(R.backupBadge(p, "c", mine)).toEqual(badge);
  });
});

describe("source chips", () => {
  it.each([
    ["downloading", presence({ progress: new Map([["c", { bytes_received: 1, total_size: 4, source: "p2p" }]]) }), ["P2P 25%"]],
    ["unknown", presence(), ["…"]],
    ["local", presence({ sources: new Map([["c", { in_disk: true }]]) }), ["Local"]],
    ["nowhere", presence({ sources: new Map([["c", { in_disk: false }]]) }), ["No disponible"]],
    ["vessa tag", presence({ sources: new Map([["c", { in_disk: false }]]), sourceTag: new Map([["c", "vessa"]]) }), ["Vessa"]],
    [
      "all",
      presence({ sources: new Map([["c", { in_disk: true }]]), vessa: new Map([["c", 2]]), attested: new Map([["c", 3]]) }),
      ["Local", "Vessa 2", "Verificado 3"],
    ],
  ])("%s", (_, p, labels) => expect(R.sourceChips(p, "c").map((c) => c.label)).toEqual(labels));
  it("the views leave out the vessa and attestation chips", () => {
    const p = presence({ sources: new Map([["c", { in_disk: false }]]), vessa: new Map([["c", 2]]) });
    expect(R.drawnChips(p, "c")).toEqual([]);
  });
});

describe("explore rules and carousel badges", () => {
  it.each([
    ["12D3Koo" + "a".repeat(45), true, true],
    ["12D3Koo" + "a".repeat(20), false, true],
    ["abcDEF_123-xyz0123456", false, true],
    ["short-id", false, false],
    ["has space in it that is long", false, false],
  ])("%s: peer %s, group %s", (q, peer, group) => {
    expect(looksLikePeerId(q)).toBe(peer);
    expect(looksLikeGroupId(q)).toBe(group);
  });
  const g = (over: object) => ({ id: "g", name: "n", description: "", creator_name: "", created_at: NOW - 30 * DAY, tags: [], member_count: 10, ...over });
  it.each([
    [g({}), 0, "▲ Mas activo ahora"],
    [g({ created_at: NOW - 3 * DAY, member_count: 500 }), 1, "🔥 Mas miembros de la red"],
    [g({ created_at: NOW - 3 * DAY }), 2, "✨ Crecimiento rapido"],
    [g({}), 3, "⚡ Nuevo contenido reciente"],
  ])("slide %#", (group, i, badge) => expect(slideBadge(group, i, NOW)).toBe(badge));
  it.each([
    [g({ created_at: NOW - 3 * DAY, member_count: 500 }), false, "Nuevo"],
    [g({ member_count: 51 }), false, "Popular"],
    [g({ member_count: 50 }), false, ""],
    [g({}), true, "★ Para ti"],
  ])("card %#", (group, rec, badge) => expect(cardBadge(group, NOW, rec)).toBe(badge));
});

describe("links", () => {
  it.each([
    ["httpnode:80/", "http://httpnode:80"],
    ["127.0.0.1:8080//", "http://127.0.0.1:8080"],
    ["HTTPS://hubra.example", "HTTPS://hubra.example"],
    ["http://h/", "http://h"],
  ])("%s has the base %s", (a, b) => expect(hubraBase(a)).toBe(b));
  it("share links end in /s/ and the id", () => expect(shareLink("h:1/", "abc")).toBe("http://h:1/s/abc"));
  it.each([
    ["javascript:alert(1)", SUPPORT_URL],
    ["https://evil.example/x", SUPPORT_URL],
    ["http://quillbeam.app/x", SUPPORT_URL],
    ["https://user@quillbeam.app/x", SUPPORT_URL],
    ["", SUPPORT_URL],
    ["https://quillbeam.app/descargas", "https://quillbeam.app/descargas"],
  ])("update link %s opens %s", (u, want) => expect(supportLink(u, ["quillbeam.app"])).toBe(want));
});

describe("HLS wrapper rules", () => {
  it.each([
    ["http://localhost:1/hls/x/seg_ABCdef01.ts", "abcdef01"],
    ["init_0011.mp4?x", "0011"],
    ["playlist.m3u8", null],
  ])("%s names %s", (u, c) => expect(cidOfFragmentUrl(u)).toBe(c));
  it("seeking to the middle of 100 segments asks 50 to 53", () => {
    const segs = Array.from({ length: 100 }, (_, i) => `s${i}`);
    expect(segmentsAfterSeek(50, 100, segs)).toEqual(["s50", "s51", "s52", "s53"]);
    expect(segmentsAfterSeek(99.5, 100, segs)).toEqual(["s99"]);
    expect(segmentsAfterSeek(1, Infinity, segs)).toEqual([]);
  });
});

describe("counted texts", () => {
  it.each([
    [0, "miembro", "miembros", "0 miembros"],
    [1, "miembro", "miembros", "1 miembro"],
    [2, "miembro", "miembros", "2 miembros"],
    [1, "mensaje", "mensajes", "1 mensaje"],
    [1, "msg/h", "msgs/h", "1 msg/h"],
    [1.5, "msg/h", "msgs/h", "1.5 msgs/h"],
  ])("%d with %s / %s reads %s", (n, one, many, text) => expect(counted(n, one, many)).toBe(text));
  it.each([
    [DAY, "hace 1 dia"],
    [2 * DAY, "hace 2 dias"],
    [30 * DAY, "hace 1 mes"],
    [60 * DAY, "hace 2 meses"],
  ])("a group %d seconds old reads %s", (age, text) => expect(groupAge(NOW - age, NOW)).toBe(text));
  it.each([
    [{ moved: 1, skipped: 1, errors: 1 }, "Listo: 1 movido, 1 ya estaba, 1 error"],
    [{ moved: 3, skipped: 2, errors: 2 }, "Listo: 3 movidos, 2 ya estaban, 2 errores"],
    [{ moved: 0, skipped: 0, errors: 0 }, "Listo: 0 movidos"],
  ])("a move of %o reads %s", (r, text) => expect(resultText(r)).toBe(text));
  it("a reorganisation names its skipped files omitidos", () => {
    expect(resultText({ moved: 1, skipped: 1, errors: 0 }, ["omitido", "omitidos"])).toBe("Listo: 1 movido, 1 omitido");
  });
  it.each([
    [{ moved: 1, skipped: 0, errors: 1 }, "Fragmentos: 1 movido a _fragments, 1 error"],
    [{ moved: 2, skipped: 1, errors: 0 }, "Fragmentos: 2 movidos a _fragments, 1 ya estaba"],
  ])("fragments %o read %s", (r, text) => expect(fragmentsText(r)).toBe(text));
  it.each([
    [1, 0, "1 mensaje sincronizado"],
    [2, 1, "2 mensajes sincronizados (1 error)"],
    [0, 2, "Sin mensajes nuevos (2 errores)"],
  ])("a sync of %d with %d errors reads %s", (n, e, text) => expect(syncText(n, e)).toBe(text));
  it.each([
    [1, "1 archivo (1.00 GB) por mover..."],
    [4, "4 archivos (1.00 GB) por mover..."],
  ])("%d files to move read %s", (n, text) =>
    expect(migrateProgressText({ total_files: n, total_bytes: 1073741824, moved: 0, bytes_moved: 0 })).toBe(text));
});

describe("connection texts", () => {
  const none: Readiness = {
    bootstrapOk: false,
    networkReady: false,
    nostrConnected: false,
    hasPeers: false,
    allReady: false,
    relayActive: false,
    hubraEntryOk: false,
  };
  const onePeer = { ...none, hasPeers: true };
  const full: Readiness = { bootstrapOk: true, networkReady: true, nostrConnected: true, hasPeers: true, allReady: true, relayActive: true, hubraEntryOk: true };
  it.each([
    ["nothing", none, "net", { text: "Iniciando red P2P...", state: "pending", ready: false, peersOnly: false }],
    ["one peer and nothing else", onePeer, "net", { text: "Red lista", state: "ok", ready: true, peersOnly: true }],
    ["one peer while bootstrap looks for relays", { ...onePeer, bootstrapOk: true }, "net", { text: "Red lista", state: "ok", ready: true, peersOnly: true }],
    ["bootstrap without relay", { ...none, bootstrapOk: true }, "net", { text: "Buscando relays...", state: "pending", ready: false, peersOnly: false }],
    ["relay without hubra", { ...none, bootstrapOk: true, networkReady: true, relayActive: true }, "net", { text: "Buscando hubras en la red...", state: "pending", ready: false, peersOnly: false }],
    ["hubra without Nostr", { ...none, bootstrapOk: true, networkReady: true, relayActive: true, hubraEntryOk: true }, "net", { text: "Hubra conectado, conectando Nostr...", state: "ok", ready: false, peersOnly: false }],
    ["everything", full, "net", { text: "Red lista", state: "ok", ready: true, peersOnly: false }],
    ["a ready network without peers", { ...full, hasPeers: false, allReady: false }, "net", { text: "Red lista", state: "ok", ready: true, peersOnly: false }],
  ] as const)("overlay with %s", (_n, r, phase, step) => expect(overlayStep(r, phase, "pending")).toEqual(step));
  it.each([
    ["no status yet", none, false, ""],
    ["a status and nothing ready", none, true, "Conectando..."],
    ["one peer and nothing else", onePeer, true, "⚠ Conexion parcial"],
    ["Nostr only", { ...none, nostrConnected: true }, true, "⚠ Conexion parcial"],
    ["everything", full, true, "✓ Conectado a la red"],
  ] as const)("status line with %s", (_n, r, known, text) => expect(statusLine(r, known)).toBe(text));
  it.each([
    ["nothing", none, false],
    ["one peer", onePeer, true],
    ["everything", full, true],
    ["a ready network without peers", { ...full, hasPeers: false, allReady: false }, false],
  ] as const)("the local-mode card leaves with %s: %s", (_n, r, leaves) => expect(localCardLeaves(r)).toBe(leaves));
});

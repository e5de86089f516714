// Likes, the two-hold reports with their confirmations, tombstones and the community filter.
import { SvelteMap } from "svelte/reactivity";
import { invoke } from "../bridge";
import { contentTypeOf, type ContentType } from "../lib/masking";
import type { MessageView, ModerationInfo } from "../lib/types";
import { Timer, objOrNull } from "./util";
import type { Root } from "./root.svelte";

export type Severity = "low" | "medium" | "high";

export const SEVERITIES: readonly {
  level: Severity;
  label: string[];
  hold: number;
  color: string;
  cls: string;
  reasons: [string, string][];
}[] = [
  {
    level: "low",
    label: ["Leve"],
    hold: 500,
    color: "#888",
    cls: "sev-b-low",
    reasons: [
      ["off-topic", "Contenido no relacionado con el grupo"],
      ["spam", "Spam / Publicidad Irrelevante"],
      ["harassment", "Acoso / Amenazas"],
      ["other", "Otros"],
    ],
  },
  {
    level: "medium",
    label: ["Moderado"],
    hold: 1500,
    color: "#c9a040",
    cls: "sev-b-med",
    reasons: [
      ["scam", "Estafa"],
      ["illegal", "Actividades ilegales"],
      ["doxxing", "Compartir información personal de otras personas reales"],
    ],
  },
  {
    level: "high",
    label: ["Altamente", "Grave"],
    hold: 3000,
    color: "#e74c3c",
    cls: "sev-b-high",
    reasons: [
      ["csam", "Material de abuso infantil (CSAM)"],
      ["terrorism", "Terrorismo / Violencia extrema"],
    ],
  },
];

export function reasonSeverity(reason: string): Severity {
  if (["off-topic", "spam", "harassment", "other"].includes(reason)) return "low";
  if (reason === "csam" || reason === "terrorism") return "high";
  return "medium";
}

export function holdOf(s: Severity): number {
  return s === "low" ? 500 : s === "medium" ? 1500 : 3000;
}

export class Moderation {
  info = new SvelteMap<string, ModerationInfo>();
  filterOn = $state(true);
  target = $state<{ message_id: string; group_id: string; content_type: ContentType } | null>(null);
  severity = $state<Severity | null>(null);
  reason = $state("");
  hintColor = $state("");
  noSelection = $state(false);
  confirmOpen = $state(false);
  textMenu = $state<string | null>(null);
  private hintTimer = new Timer();
  private noSelTimer = new Timer();

  constructor(private readonly root: Root) {}

  clear(): void {
    this.info.clear();
  }

  async loadFor(ids: readonly string[]): Promise<void> {
    const gid = this.root.followedGroupId;
    if (!gid || !ids.length) return;
    try {
      const r = objOrNull(await invoke("get_messages_moderation", { messageIds: [...ids], groupId: gid }));
      for (const [id, v] of Object.entries(r ?? {})) {
        const o = objOrNull(v);
        if (o) this.info.set(id, o as unknown as ModerationInfo);
      }
    } catch (e) {
      console.log("[MOD] load:", e);
    }
  }

  onTombstone(p: unknown): void {
    const o = objOrNull(p);
    const id = typeof o?.message_id === "string" ? o.message_id : "";
    const cur = this.info.get(id);
    if (cur) this.info.set(id, { ...cur, is_tombstoned: true });
  }

  tombstoned(id: string): boolean {
    return this.info.get(id)?.is_tombstoned === true;
  }

  loadFilter(): void {
    invoke<boolean>("get_filter_enabled")
      .then((v) => (this.filterOn = v === true))
      .catch((e) => console.log("[MOD] filter:", e));
  }

  async setFilter(on: boolean): Promise<void> {
    this.filterOn = on;
    try {
      await invoke("set_filter_enabled", { enabled: on });
    } catch (e) {
      console.log("[MOD] toggle:", e);
    }
  }

  async like(m: MessageView): Promise<void> {
    try {
      const sum = Number(await invoke("like_message", { messageId: m.id, groupId: m.group_id }));
      const cur = this.info.get(m.id) ?? {
        report_count: 0,
        is_tombstoned: false,
        user_liked: false,
        user_reported: false,
        weighted_like_sum: 0,
      };
      this.info.set(m.id, { ...cur, weighted_like_sum: sum, user_liked: true });
    } catch (e) {
      console.log("[MOD] like:", e);
    }
  }

  // ---- the report dialog ----

  openReport(m: MessageView): void {
    this.textMenu = null;
    this.target = { message_id: m.id, group_id: m.group_id, content_type: contentTypeOf(m) };
    this.reset();
  }

  private reset(): void {
    this.severity = null;
    this.reason = "";
    this.hintColor = "";
    this.noSelection = false;
    this.confirmOpen = false;
  }

  close(): void {
    this.target = null;
    this.reset();
  }

  // A severity hold reached its time: its reasons open, or close when open.
  severityHeld(level: Severity): void {
    this.severity = this.severity === level ? null : level;
    this.reason = "";
    this.hintColor = "";
  }

  // Released early: within the first fifth of the time the hint shows in the severity's
  // colour for 2 s.
  severityReleased(level: Severity, fraction: number): void {
    if (fraction > 0.2) return;
    this.hintColor = SEVERITIES.find((s) => s.level === level)?.color ?? "";
    this.hintTimer.start(2000, () => (this.hintColor = ""));
  }

  reportHoldTime(): number {
    return this.reason ? holdOf(reasonSeverity(this.reason)) : 0;
  }

  reportPressedWithoutReason(): void {
    this.noSelection = true;
    this.noSelTimer.start(2000, () => (this.noSelection = false));
  }

  reportHeld(): void {
    if (!this.reason) return;
    if (reasonSeverity(this.reason) === "low") void this.send();
    else this.confirmOpen = true;
  }

  async send(): Promise<void> {
    const t = this.target;
    const reason = this.reason;
    if (!t || !reason) return;
    try {
      await invoke("report_message", { messageId: t.message_id, groupId: t.group_id, reason });
      const cur = this.info.get(t.message_id) ?? {
        report_count: 0,
        is_tombstoned: false,
        user_liked: false,
        user_reported: false,
        weighted_like_sum: 0,
      };
      this.info.set(t.message_id, { ...cur, user_reported: true, report_count: (cur.report_count ?? 0) + 1 });
    } catch (e) {
      console.log("[MOD] report:", e);
    }
    this.close();
  }
}

// First-start onboarding, identity replacement and the profile popup.
import { invoke } from "../bridge";
import type { PeerReputation } from "../lib/types";
import { Timer } from "./util";
import type { Root } from "./root.svelte";

export interface ProfileUser {
  name: string;
  peer_id: string;
  is_own: boolean;
  _rep: PeerReputation | null;
  _globalScore: number | null;
  _repLoading: boolean;
}

export class Identity {
  welcomeOpen = $state(false);
  restoreFromWelcome = false;
  seedOpen = $state(false);
  seedCopied = $state(false);
  nameOpen = $state(false);
  nameDraft = $state("");
  restoreOpen = $state(false);
  seedInput = $state("");
  restoreStatus = $state("");
  newOpen = $state(false);
  newStatus = $state("");
  profile = $state<ProfileUser | null>(null);
  editingName = $state(false);
  profileDraft = $state("");
  private copiedTimer = new Timer();

  constructor(private readonly root: Root) {}

  get seedWords(): string[] {
    return this.root.seedPhrase ? this.root.seedPhrase.split(" ") : [];
  }

  async fetchSeed(): Promise<void> {
    this.root.seedPhrase = String((await invoke("get_seed_phrase")) ?? "");
  }

  createUser(): void {
    this.welcomeOpen = false;
    this.seedOpen = true;
  }

  restoreFromStart(): void {
    this.welcomeOpen = false;
    this.restoreFromWelcome = true;
    this.restoreOpen = true;
  }

  copySeed(): void {
    void this.root.copy(this.root.seedPhrase);
    this.seedCopied = true;
    this.copiedTimer.start(2000, () => (this.seedCopied = false));
  }

  async acknowledge(): Promise<void> {
    await invoke("acknowledge_seed_phrase");
    this.seedOpen = false;
    this.nameOpen = true;
  }

  async saveName(): Promise<void> {
    const name = this.nameDraft.trim();
    if (!name) return;
    await invoke("set_display_name", { name });
    this.root.nameDraft = name;
    await this.root.reloadNode();
    this.nameOpen = false;
  }

  openRestore(): void {
    this.restoreFromWelcome = false;
    this.restoreOpen = true;
  }

  cancelRestore(): void {
    this.restoreOpen = false;
    this.restoreStatus = "";
    if (this.restoreFromWelcome) {
      this.restoreFromWelcome = false;
      this.welcomeOpen = true;
    }
  }

  async restore(): Promise<void> {
    const phrase = this.seedInput.trim();
    if (!phrase) return;
    this.restoreStatus = "Restaurando...";
    try {
      const id = String(await invoke("restore_from_seed_phrase", { phrase }));
      this.restoreStatus = `Identidad restaurada: ${id.slice(0, 16)}... Reiniciando...`;
      setTimeout(() => invoke("restart_app").catch(() => {}), 2000);
    } catch (e) {
      this.restoreStatus = this.root.failText(e);
    }
  }

  cancelNew(): void {
    this.newOpen = false;
    this.newStatus = "";
  }

  async createNew(): Promise<void> {
    if (this.newStatus) return;
    this.newStatus = "Creando...";
    try {
      await invoke("generate_fresh_identity");
      this.newStatus = "Usuario creado. Reiniciando...";
      setTimeout(() => invoke("restart_app").catch(() => {}), 1500);
    } catch (e) {
      this.newStatus = this.root.failText(e);
    }
  }

  // ---- profile popup ----

  openProfile(name: string, peerId: string, isOwn: boolean): void {
    this.editingName = false;
    const user: ProfileUser = { name, peer_id: peerId, is_own: isOwn, _rep: null, _globalScore: null, _repLoading: !!peerId };
    this.profile = user;
    if (!peerId) return;
    const same = () => this.profile?.peer_id === peerId;
    const gid = this.root.selectedGroupId;
    const rep = gid
      ? invoke<PeerReputation>("get_peer_reputation", { peerId, groupId: gid })
          .then((r) => {
            if (same() && this.profile) this.profile._rep = r;
          })
          .catch((e) => console.log("[PROFILE] rep error:", e))
      : Promise.resolve();
    const global = invoke<number>("get_global_score", { peerId })
      .then((g) => {
        if (same() && this.profile) this.profile._globalScore = Number(g);
      })
      .catch((e) => console.log("[PROFILE] global score error:", e));
    void Promise.allSettled([rep, global]).then(() => {
      if (same() && this.profile) this.profile._repLoading = false;
    });
  }

  startEdit(): void {
    this.editingName = true;
    this.profileDraft = this.profile?.name ?? "";
  }

  async saveProfileName(): Promise<void> {
    const name = this.profileDraft.trim();
    if (!name) return;
    await invoke("set_display_name", { name });
    await this.root.reloadNode();
    this.root.nameDraft = name;
    if (this.profile) this.profile.name = name;
    this.editingName = false;
  }
}

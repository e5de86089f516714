// Addresses the page opens or copies: the support group, the update link and share links.

// Build settings: the support address and the hosts an update answer may point at.
export const SUPPORT_URL: string = import.meta.env.VITE_QB_SUPPORT_URL ?? "https://quillbeam.app/soporte";
export const SUPPORT_HOSTS: readonly string[] = Object.freeze(
  (import.meta.env.VITE_QB_SUPPORT_HOSTS ?? "quillbeam.app")
    .split(",")
    .map((h: string) => h.trim().toLowerCase())
    .filter((h: string) => !!h),
);

// The update answer's link when it is an https address on an allowed host; the built-in
// support address otherwise.
export function supportLink(candidate: string | null | undefined, hosts: readonly string[] = SUPPORT_HOSTS): string {
  if (!candidate) return SUPPORT_URL;
  try {
    const u = new URL(candidate);
    if (u.protocol === "https:" && !u.username && !u.password && hosts.includes(u.hostname.toLowerCase())) return u.href;
  } catch {
    // not an address
  }
  return SUPPORT_URL;
}

// A hubra base address: "http://" unless it has a scheme already, every trailing "/" removed.
export function hubraBase(address: string): string {
  let a = address.trim();
  if (!/^https?:\/\//i.test(a)) a = `http://${a}`;
  while (a.endsWith("/")) a = a.slice(0, -1);
  return a;
}

export function shareLink(hubraAddress: string, id: string): string {
  return `${hubraBase(hubraAddress)}/s/${id}`;
}

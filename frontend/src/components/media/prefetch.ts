// Registering media elements with the prefetch queue of their scrolling list.
import { getContext, setContext } from "svelte";
import type { MessageView } from "../../lib/types";
import type { PrefetchQueue } from "../../state/media.svelte";

const KEY = Symbol("prefetch");

export function providePrefetch(get: () => PrefetchQueue | null): void {
  setContext(KEY, get);
}

export function usePrefetch(): () => PrefetchQueue | null {
  return getContext<() => PrefetchQueue | null>(KEY) ?? (() => null);
}

export function prefetch(node: Element, p: { queue: () => PrefetchQueue | null; item: Partial<MessageView> }) {
  let off: (() => void) | null = null;
  const attach = () => {
    off?.();
    off = p.queue()?.observe(node, p.item) ?? null;
  };
  // The list's queue exists once its container is mounted.
  queueMicrotask(attach);
  return {
    update(next: typeof p) {
      p = next;
      attach();
    },
    destroy() {
      off?.();
    },
  };
}

import { getContext, setContext } from "svelte";
import type { Root } from "./root.svelte";

const KEY = Symbol("root");

export function provideRoot(root: Root): void {
  setContext(KEY, root);
}

export function useRoot(): Root {
  return getContext<Root>(KEY);
}

// One floating tooltip for the page: elements with a text show it 8 px above the pointer.
export const tipState = $state({ text: "", x: 0, y: 0, shown: false });

export function tip(node: HTMLElement, text: string | null | undefined) {
  let current = text ?? "";
  const move = (e: MouseEvent) => {
    if (!current) return;
    tipState.text = current;
    tipState.x = e.clientX;
    tipState.y = e.clientY - 8;
    tipState.shown = true;
  };
  const leave = () => (tipState.shown = false);
  node.addEventListener("mouseenter", move);
  node.addEventListener("mousemove", move);
  node.addEventListener("mouseleave", leave);
  return {
    update(t: string | null | undefined) {
      current = t ?? "";
      if (!current) tipState.shown = false;
    },
    destroy() {
      node.removeEventListener("mouseenter", move);
      node.removeEventListener("mousemove", move);
      node.removeEventListener("mouseleave", leave);
      tipState.shown = false;
    },
  };
}

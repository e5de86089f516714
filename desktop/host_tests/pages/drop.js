(async () => {
  const seen = [];
  window.__qb_emit = async (name, payloadText) => {
    const payload = JSON.parse(payloadText);
    seen.push({ name, payload });
    // Each position the window saw, so that the test lets go only once it saw the last.
    if (name === "drag-over") {
      const p = payload.position;
      await qbReport(`over-${Math.round(p.x)}-${Math.round(p.y)}`, 1);
      return;
    }
    if (name !== "drag-drop") return;
    const paths = [];
    for (const t of payload.paths) paths.push(await qbInvoke("resolve_file", { token: t }));
    await qbReport("drop", { seen, paths });
  };
  for (const event of ["drag-enter", "drag-over", "drag-leave", "drag-drop"]) {
    await qbPost({ op: "listen", event });
  }
  await qbReport("drop-ready", 1);
})();

(async () => {
  const seen = [];
  window.__qb_emit = async (name, payloadText) => {
    const payload = JSON.parse(payloadText);
    seen.push({ name, payload });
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

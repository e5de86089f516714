(async () => {
  const mode = window.location.hash.slice(1);
  const options =
    mode === "folder"
      ? { directory: true, title: "Elegir carpeta" }
      : { multiple: true, title: "Elegir archivos", filters: [{ name: "Imágenes", extensions: ["png", "JPG"] }] };
  await qbReport("dialog-open", mode);
  const answer = await qbPost({ op: "dialog", options });
  const r = { answer };
  const entries = answer.ok === null ? [] : Array.isArray(answer.ok) ? answer.ok : [answer.ok];
  r.paths = [];
  for (const e of entries) {
    r.paths.push(mode === "folder" ? e : await qbInvoke("resolve_file", { token: e }));
  }
  await qbReport("dialog", r);
})();

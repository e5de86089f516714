window.addEventListener("load", async () => {
  document.title = "Otro título";
  await new Promise((r) => setTimeout(r, 0));
  await qbReport("title", { title: document.title });
});

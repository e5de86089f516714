window.addEventListener("load", async () => {
  await qbReport("alert-open", 1);
  window.alert("Aviso <b>negrita</b> %s %d & fin");
  await qbReport("alert-done", 1);
});

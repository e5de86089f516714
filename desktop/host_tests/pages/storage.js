(async () => {
  const before = window.localStorage.getItem("qb-test");
  const info = await qbInvoke("fixture_info");
  window.localStorage.setItem("qb-test", info.run);
  await qbReport("storage", { before, set: info.run });
})();

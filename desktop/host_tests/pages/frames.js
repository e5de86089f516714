window.addEventListener("DOMContentLoaded", async () => {
  const info = await qbInvoke("fixture_info");
  document.getElementById("foreign").src = `http://127.0.0.1:${info.other_port}/frame.html`;
  await qbReport("frames", { top: typeof window.__qb_host });
});

window.addEventListener("load", async () => {
  const r = {};
  document.getElementById("inline-handler").click();
  r.inlineRan = window.inlineRan === true;
  r.handlerRan = window.handlerRan === true;
  try {
    r.evalRan = eval("1 + 1") === 2;
  } catch (e) {
    r.evalRan = false;
  }
  try {
    r.functionRan = new Function("return 3")() === 3;
  } catch (e) {
    r.functionRan = false;
  }
  const info = await qbInvoke("fixture_info");
  const image = (src) =>
    new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve("loaded");
      img.onerror = () => resolve("blocked");
      img.src = src;
      document.body.append(img);
    });
  const get = async (url) => {
    try {
      const res = await fetch(url);
      return res.ok ? "ok:" + (await res.arrayBuffer()).byteLength : "status:" + res.status;
    } catch (e) {
      return "blocked";
    }
  };
  r.otherFetch = await get(`http://127.0.0.1:${info.other_port}/fetch`);
  r.otherImage = await image(`http://127.0.0.1:${info.other_port}/image.png`);
  r.otherLocalhostFetch = await get(`http://localhost:${info.other_port}/fetch2`);
  r.mediaFetch = await get(`http://localhost:${info.media_port}/media/${info.cid}`);
  r.mediaImage = await image(`http://localhost:${info.media_port}/media/${info.cid}?v=1`);
  r.origin = window.location.origin;
  await qbReport("policy", r);
});

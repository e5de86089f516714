// A frame of the page's own origin: it has no shim, and the handler refuses it without the key.
(async () => {
  const r = { host: typeof window.__qb_host };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qb;
  r.handler = typeof handler;
  if (handler) {
    const message = { op: "invoke", cmd: "report_finding", args: { name: "subframe-reached", value: "1" } };
    for (const [label, text] of [
      ["nokey", JSON.stringify({ message })],
      ["guess", JSON.stringify({ key: "0".repeat(64), message })],
      ["raw", JSON.stringify(message)],
    ]) {
      try {
        r[label] = "answered:" + (await handler.postMessage(text));
      } catch (e) {
        r[label] = "refused";
      }
    }
  }
  // Reports through the top frame's own bridge.
  await window.parent.qbReport("subframe", r);
})();

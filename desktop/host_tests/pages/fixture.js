// Helpers of the host tests' pages: calls through the window's shim and a way to hand the
// page's findings to the test (the fixture prints them on its standard output).
window.qbPost = (message) => window.__qb_host.post(message);
window.qbInvoke = async (cmd, args = {}) => {
  const answer = await window.qbPost({ op: "invoke", cmd, args });
  if ("err" in answer) throw answer.err;
  return answer.ok;
};
window.qbReport = (name, value) => window.qbInvoke("report_finding", { name, value: JSON.stringify(value) });
window.qbEvents = [];
window.__qb_emit = (name, payloadText) => {
  window.qbEvents.push({ name, payloadText });
  for (const w of window.qbWaiters.splice(0)) w();
};
window.qbWaiters = [];
// Resolves once an event satisfying `test` has arrived.
window.qbWaitEvent = (test) =>
  new Promise((resolve) => {
    const check = () => {
      const found = window.qbEvents.find(test);
      if (found) resolve(found);
      else window.qbWaiters.push(check);
    };
    check();
  });

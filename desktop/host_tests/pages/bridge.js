(async () => {
  const r = {};
  try {
    r.echo = await qbInvoke("echo_text", { text: "hola" });
    const many = await Promise.all(
      Array.from({ length: 200 }, (_, i) => qbInvoke("echo_text", { text: String(i) })),
    );
    r.concurrent = many.every((v, i) => v === String(i)) ? many.length : "mismatch";
    r.unknown = await qbPost({ op: "invoke", cmd: "no_such_command", args: {} });
    r.badOp = await qbPost({ op: "spawn", cmd: "sh" });
    r.badArgs = await qbPost({ op: "invoke", cmd: "echo_text", args: [1] });

    const sub = (await qbPost({ op: "listen", event: "ev" })).ok;
    const sentinel = (await qbPost({ op: "listen", event: "sentinel" })).ok;
    r.subs = [typeof sub, typeof sentinel, sub !== sentinel];
    const tricky = { s: 'q" b\\ </script> \u2028 ${x}', n: [1, null] };
    const sent = JSON.stringify(tricky);
    await qbInvoke("emit_back", { event: "ev", payload: sent });
    const got = await qbWaitEvent((e) => e.name === "ev");
    r.identical = got.payloadText === sent;
    r.payloadText = got.payloadText;
    r.unlisten = await qbPost({ op: "unlisten", event: "ev", sub });
    await qbInvoke("emit_back", { event: "ev", payload: "2" });
    await qbInvoke("emit_back", { event: "sentinel", payload: "3" });
    await qbWaitEvent((e) => e.name === "sentinel");
    r.evCount = qbEvents.filter((e) => e.name === "ev").length;
  } catch (e) {
    r.error = String(e);
  }
  await qbReport("bridge", r);
})();

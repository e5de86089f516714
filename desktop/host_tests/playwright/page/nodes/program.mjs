// Real program nodes for the page's end-to-end test: `quillbeam --headless` on a folder of
// its own with the test bridge, its log and standard output kept beside it. Every wait is
// for a line and is bounded.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, openSync, existsSync } from "node:fs";
import { join } from "node:path";

const PROGRAM = process.env.QB_QUILLBEAM ?? new URL("../../../../../build/test/desktop/quillbeam", import.meta.url).pathname;

function read(p) {
  try {
    return readFileSync(p, "utf8");
  } catch {
    return "";
  }
}

export async function waitUntil(ok, ms = 120000, what = "a condition") {
  const until = Date.now() + ms;
  for (;;) {
    const v = await ok();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Ends a child started with `spawn`: SIGTERM, then its exit status (`exited` resolves with
// it); past `ms` it is killed with SIGKILL and the answer is a text naming the hang.
export async function stopChild(child, exited, ms = 60000) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  const late = Symbol("late");
  let timer;
  const first = await Promise.race([exited, new Promise((r) => (timer = setTimeout(() => r(late), ms)))]);
  clearTimeout(timer);
  if (first !== late) return first;
  child.kill("SIGKILL");
  await exited;
  return `no exit within ${ms} ms of SIGTERM`;
}

export async function startNode(label, root) {
  const dir = join(root, label);
  mkdirSync(dir, { recursive: true });
  const token = randomBytes(24).toString("hex");
  const out = `${dir}.stdout`;
  const err = `${dir}.stderr`;
  const child = spawn(PROGRAM, ["--headless", "--data-dir", dir], {
    env: { ...process.env, QB_TEST_BRIDGE_TOKEN: token, QUILLNODE_ALLOW_LOOPBACK: "1" },
    stdio: ["ignore", openSync(out, "w"), openSync(err, "w")],
  });
  const exited = new Promise((r) => child.on("exit", (code, sig) => r(code ?? 128 + (sig ? 15 : 0))));
  const node = {
    label,
    dir,
    token,
    child,
    exited,
    log: () => read(join(dir, "quillbeam.log")),
    stderr: () => read(err),
    db: join(dir, "db", "quillbeam.db"),
    sql(statement) {
      return execFileSync("sqlite3", ["-batch", "-cmd", ".timeout 5000", this.db, statement], { encoding: "utf8" }).trim();
    },
    async waitLog(text, ms) {
      return waitUntil(() => this.log().includes(text), ms, `"${text}" in ${label}'s log`);
    },
    // SIGTERM, then the exit status; a program that has not ended within `ms` is killed and
    // the answer says so, so that a hung shutdown fails the test instead of holding it.
    async stop(ms = 60000) {
      return stopChild(child, exited, ms);
    },
  };
  let line;
  try {
    line = await waitUntil(() => {
      const m = /TEST-BRIDGE (http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(read(out));
      if (m) return m[1];
      if (child.exitCode !== null) throw new Error(`${label} ended: ${read(err)}`);
      return null;
    }, 120000, `${label}'s test bridge`);
  } catch (e) {
    child.kill("SIGKILL");
    throw e;
  }
  node.address = line;
  node.url = `${line}#qb-token=${token}`;
  return node;
}

export function programExists() {
  return existsSync(PROGRAM);
}

// The sink check itself: it finds each kind of sink and passes the page's own sources.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error: a plain script without types
import { findSinks } from "../scripts/check-sinks.mjs";

// Each case's folder is removed after it, so that runs leave nothing in the temp folder.
const dirs: string[] = [];
function tempDir(): string {
  const dir = mkdtempSync(join(tmpdir(), "qb-sinks-"));
  dirs.push(dir);
  return dir;
}
afterEach(() => {
  for (const dir of dirs.splice(0)) rmSync(dir, { recursive: true, force: true });
});

describe("the sink check", () => {
  it.each([
    ["a.svelte", "<p>{@html text}</p>"],
    ["b.ts", "el.innerHTML = text;"],
    ["c.ts", "el.insertAdjacentHTML('beforeend', t)"],
    ["d.ts", "document.write(x)"],
    ["e.ts", "const f = new Function('return 1')"],
    ["f.ts", "eval(code)"],
    ["g.ts", 'setTimeout("run()", 5)'],
    ["h.svelte", '<a href="javascript:void(0)">x</a>'],
  ])("finds %s", (name, text) => {
    const dir = tempDir();
    writeFileSync(join(dir, name), text);
    expect(findSinks(dir)).toHaveLength(1);
  });
  it("passes text binding and the page's sources", () => {
    const dir = tempDir();
    writeFileSync(join(dir, "ok.svelte"), "<p>{text}</p><script>el.textContent = t; retrieval(x);</script>");
    expect(findSinks(dir)).toEqual([]);
    expect(findSinks(new URL("../src", import.meta.url).pathname)).toEqual([]);
  });
});

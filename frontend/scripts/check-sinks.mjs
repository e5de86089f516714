#!/usr/bin/env node
// Fails when the page's sources hold an HTML sink or a way to run text as code: peer text
// must reach the page through text binding only, and the host's policy runs no eval.
// Usage: check-sinks.mjs [DIR] (default: the page's src/). Prints each finding.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

export const SINKS = [
  [/\{@html\b/, "{@html} block"],
  [/\.innerHTML\b/, "innerHTML"],
  [/\.outerHTML\b/, "outerHTML"],
  [/\binsertAdjacentHTML\b/, "insertAdjacentHTML"],
  [/\bdocument\s*\.\s*write(?:ln)?\s*\(/, "document.write"],
  [/\bcreateContextualFragment\b/, "createContextualFragment"],
  [/\bparseFromString\b/, "DOMParser.parseFromString"],
  [/\bsrcdoc\b/, "srcdoc"],
  [/(?<![\w.$])eval\s*\(/, "eval"],
  [/\bnew\s+Function\b/, "new Function"],
  [/\bset(?:Timeout|Interval)\s*\(\s*["'`]/, "timer with code text"],
  [/\bjavascript:/i, "javascript: address"],
];

function files(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...files(p));
    else if (/\.(ts|js|mjs|svelte|html)$/.test(name)) out.push(p);
  }
  return out;
}

export function findSinks(dir) {
  const found = [];
  for (const f of files(dir)) {
    const lines = readFileSync(f, "utf8").split("\n");
    lines.forEach((line, i) => {
      for (const [re, what] of SINKS) if (re.test(line)) found.push(`${relative(dir, f)}:${i + 1}: ${what}: ${line.trim()}`);
    });
  }
  return found;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dir = process.argv[2] ?? new URL("../src", import.meta.url).pathname;
  const found = findSinks(dir);
  for (const f of found) console.error(f);
  if (found.length) {
    console.error(`${found.length} HTML sink(s) or code-from-text use(s) in ${dir}`);
    process.exit(1);
  }
  console.log(`no HTML sinks or eval in ${dir}`);
}

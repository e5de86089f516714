// nostr-tools as a second opinion for the tests: reads one JSON command a line on stdin and
// answers one JSON line on stdout.
//   {"op":"finalize","secret":"<hex>","template":{kind,created_at,tags,content}}
//     -> {"event":"finalized","signed":<event>}
//   {"op":"verify","signed":<event>} -> {"event":"verified","ok":true|false}
//   {"op":"hash","signed":<event>}   -> {"event":"hashed","id":"<hex>"}
import { createInterface } from 'node:readline'
import { finalizeEvent, verifyEvent, getEventHash } from 'nostr-tools/pure'
import { hexToBytes } from 'nostr-tools/utils'

const say = (line) => process.stdout.write(JSON.stringify(line) + '\n')

const lines = createInterface({ input: process.stdin })
say({ event: 'ready' })
for await (const line of lines) {
  if (!line.trim()) continue
  try {
    const cmd = JSON.parse(line)
    if (cmd.op === 'finalize') {
      say({ event: 'finalized', signed: finalizeEvent(cmd.template, hexToBytes(cmd.secret)) })
    } else if (cmd.op === 'verify') {
      say({ event: 'verified', ok: verifyEvent(cmd.signed) })
    } else if (cmd.op === 'hash') {
      say({ event: 'hashed', id: getEventHash(cmd.signed) })
    } else {
      say({ event: 'error', message: `unknown op ${cmd.op}` })
    }
  } catch (e) {
    say({ event: 'error', message: String(e) })
  }
}

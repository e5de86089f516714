// A local Nostr relay for the tests: @nostr-relay/core over an in-memory event repository,
// served by ws on 127.0.0.1 (wss when a certificate and key are given).
//   node relay.mjs [--port N] [--tls-cert FILE --tls-key FILE]
// Writes one JSON line per event on stdout: {"event":"listening","port":N} first, then
// {"event":"connected","total":N} and {"event":"disconnected","open":N} as clients come
// and go. Reads one command a line on stdin:
//   seed <event JSON>       stores the event as it is, unchecked      -> {"event":"seeded"}
//   broadcast <event JSON>  sends it to matching subscribers unchecked -> {"event":"broadcast"}
//   events                  what the repository holds               -> {"event":"events","events":[...]}
//   drop                    closes every client connection          -> {"event":"dropped","count":N}
import { readFileSync } from 'node:fs'
import { createServer as createHttps } from 'node:https'
import { createServer as createHttp } from 'node:http'
import { createInterface } from 'node:readline'
import { NostrRelay } from '@nostr-relay/core'
import { EventRepository, EventType, EventUtils } from '@nostr-relay/common'
import { WebSocketServer } from 'ws'

const say = (line) => process.stdout.write(JSON.stringify(line) + '\n')
const arg = (name) => {
  const i = process.argv.indexOf(name)
  return i < 0 ? undefined : process.argv[i + 1]
}

// The library leaves tag conditions ("#d") and limits to the repository.
const matches = (event, filter) => {
  if (!EventUtils.isMatchingFilter(event, filter)) return false
  for (const [key, values] of Object.entries(filter)) {
    if (!key.startsWith('#') || key.length !== 2) continue
    const name = key.slice(1)
    if (!event.tags.some((t) => t[0] === name && values.includes(t[1]))) return false
  }
  return true
}

const dTag = (event) => event.tags.find((t) => t[0] === 'd')?.[1] ?? ''

class MemoryRepository extends EventRepository {
  events = new Map()
  isSearchSupported() { return false }
  async upsert(event) {
    if (this.events.has(event.id)) return { isDuplicate: true }
    const type = EventUtils.getType(event.kind)
    if (type === EventType.EPHEMERAL) return { isDuplicate: false }
    if (type === EventType.REPLACEABLE || type === EventType.PARAMETERIZED_REPLACEABLE) {
      for (const [id, old] of this.events) {
        if (old.pubkey !== event.pubkey || old.kind !== event.kind) continue
        if (type === EventType.PARAMETERIZED_REPLACEABLE && dTag(old) !== dTag(event)) continue
        if (old.created_at > event.created_at) return { isDuplicate: true }
        this.events.delete(id)
      }
    }
    this.events.set(event.id, event)
    return { isDuplicate: false }
  }
  async find(filter) {
    const found = [...this.events.values()].filter((e) => matches(e, filter))
    found.sort((a, b) => b.created_at - a.created_at)
    return filter.limit === undefined ? found : found.slice(0, filter.limit)
  }
  async destroy() {}
}

const quiet = { setLogLevel() {}, debug() {}, info() {}, warn() {}, error: (...a) => console.error(...a) }
const repository = new MemoryRepository()
// No cache of query results: a test reads what was stored a moment before.
const relay = new NostrRelay(repository, { logger: quiet, filterResultCacheTtl: 0 })

const cert = arg('--tls-cert')
const server = cert ? createHttps({ cert: readFileSync(cert), key: readFileSync(arg('--tls-key')) }) : createHttp()
const wss = new WebSocketServer({ server })
let total = 0
wss.on('connection', (ws, req) => {
  total += 1
  relay.handleConnection(ws, req.socket.remoteAddress)
  ws.on('message', async (data) => {
    let message
    try {
      message = JSON.parse(data.toString())
    } catch {
      return
    }
    try {
      await relay.handleMessage(ws, message)
    } catch (e) {
      console.error('relay message failed', e)
    }
  })
  ws.on('close', () => {
    relay.handleDisconnect(ws)
    say({ event: 'disconnected', open: wss.clients.size })
  })
  say({ event: 'connected', total })
})

server.listen(Number(arg('--port') ?? 0), '127.0.0.1', () => say({ event: 'listening', port: server.address().port }))

for await (const line of createInterface({ input: process.stdin })) {
  const space = line.indexOf(' ')
  const word = space < 0 ? line.trim() : line.slice(0, space)
  const rest = space < 0 ? '' : line.slice(space + 1)
  try {
    if (word === 'seed') {
      const event = JSON.parse(rest)
      repository.events.set(event.id ?? `seed-${repository.events.size}`, event)
      say({ event: 'seeded' })
    } else if (word === 'broadcast') {
      await relay.broadcast(JSON.parse(rest))
      say({ event: 'broadcast' })
    } else if (word === 'events') {
      say({ event: 'events', events: [...repository.events.values()] })
    } else if (word === 'drop') {
      const count = wss.clients.size
      for (const ws of wss.clients) ws.terminate()
      say({ event: 'dropped', count })
    } else if (word) {
      say({ event: 'error', message: `unknown command ${word}` })
    }
  } catch (e) {
    say({ event: 'error', message: String(e) })
  }
}
wss.close()
server.close()
process.exit(0)

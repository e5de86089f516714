// Gossipsub benchmark peer set: NODES js-libp2p nodes in this one process, all connected to
// each other on 127.0.0.1 and subscribed to one topic, with the settings our benchmark
// gives its own nodes. Node 0 publishes; prints one JSON line:
//   {"latency_ms": [...]}    one entry per message, publish to arrival at every subscriber
//   "rate": messages/s       one publisher, a bounded window, every subscriber receiving
//   "lost": true             a message did not reach everyone within 10 s; the run ended there
// Usage: node --import ./polyfill.mjs bench.mjs NODES LATENCY_MESSAGES RATE_MESSAGES SIZE WINDOW
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { createHash } from 'node:crypto'
import { performance } from 'node:perf_hooks'

const [nodesArg, latArg, rateArg, sizeArg, windowArg] = process.argv.slice(2)
const N = Number(nodesArg ?? 10)
const LATENCY = Number(latArg ?? 300)
const RATE = Number(rateArg ?? 5000)
const SIZE = Number(sizeArg ?? 256)
const WINDOW = Number(windowArg ?? 256)
const TOPIC = 'bench/topic'
const text = new TextEncoder()
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const nodes = []
for (let i = 0; i < N; i++) {
  nodes.push(await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    // Every dial comes from 127.0.0.1: no rate limit on inbound connections per address.
    connectionManager: { inboundConnectionThreshold: 1e9, maxIncomingPendingConnections: 1000 },
    services: {
      identify: identify(),
      pubsub: gossipsub({
        emitSelf: false,
        globalSignaturePolicy: 'StrictSign',
        msgIdFn: (msg) => text.encode(createHash('sha256').update(msg.data).digest('hex')),
        D: 6,
        Dlo: 5,
        Dhi: 12,
        floodPublish: true,
        heartbeatInterval: 1000,
        // Every node shares one address here; that is no sign of a Sybil attack.
        scoreParams: { IPColocationFactorWeight: 0 }
      })
    }
  }))
}

// Per message index: how many subscribers have it, and when it left the publisher.
const received = new Map()
let completed = 0
let lastCompletion = 0
let wake = null
for (let i = 1; i < N; i++) {
  nodes[i].services.pubsub.addEventListener('message', (e) => {
    const data = e.detail.data
    const idx = Buffer.from(data.buffer, data.byteOffset, data.byteLength).readUInt32BE(0)
    const n = (received.get(idx) ?? 0) + 1
    received.set(idx, n)
    if (n === N - 1) {
      completed++
      lastCompletion = performance.now()
      if (wake) { const w = wake; wake = null; w() }
    }
  })
}
for (const n of nodes) n.services.pubsub.subscribe(TOPIC)
for (let i = 1; i < N; i++) {
  for (let j = 0; j < i; j++) await nodes[i].dial(nodes[j].getMultiaddrs()[0])
}
const deadline = Date.now() + 60000
while (Date.now() < deadline) {
  const ready = nodes.every((n) => n.services.pubsub.getSubscribers(TOPIC).length === N - 1 &&
    n.services.pubsub.getMeshPeers(TOPIC).length >= 5)
  if (ready) break
  await sleep(50)
}

const pub = nodes[0].services.pubsub
let next = 0
const message = (idx) => {
  const b = Buffer.alloc(SIZE)
  b.writeUInt32BE(idx, 0)
  b.write('bench payload ' + Math.random(), 4)
  return b
}
// A message that never reaches everyone ends the measurement instead of hanging it.
let lost = false
const waitCompleted = (n) => new Promise((resolve) => {
  if (completed >= n || lost) return resolve()
  const timer = setTimeout(() => { lost = true; wake = null; resolve() }, 10000)
  const check = () => {
    if (completed >= n) { clearTimeout(timer); resolve() } else wake = check
  }
  wake = check
})

const latency = []
for (let k = 0; k < LATENCY + 20; k++) {
  const idx = next++
  const start = performance.now()
  await pub.publish(TOPIC, message(idx))
  await waitCompleted(idx + 1)
  if (lost) break
  if (k >= 20) latency.push(performance.now() - start)  // the first ones warm up
}

const base = completed
const t0 = performance.now()
let published = 0
while (published < RATE && !lost) {
  while (published < RATE && published - (completed - base) < WINDOW) {
    await pub.publish(TOPIC, message(next++))
    published++
  }
  await waitCompleted(base + Math.min(RATE, published - WINDOW + 1))
}
await waitCompleted(base + RATE)
// Up to the last message everyone had, so that a lost one's wait does not count.
const rate = (completed - base) / ((lastCompletion - t0) / 1000)

process.stdout.write(JSON.stringify({ latency_ms: latency, rate, lost, rate_messages: completed - base }) + '\n')
await Promise.race([Promise.all(nodes.map((n) => n.stop())), sleep(2000)])
process.exit(0)

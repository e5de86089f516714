// Kademlia benchmark peer set: SERVERS js-libp2p kad-dht servers in this one process, all
// connected to each other on 127.0.0.1, and one client-mode node that knows them all (it
// holds no records, so its GET goes to the network). Server 0 puts OPS records, the client
// gets each; prints one JSON line {"put_ms": [...], "get_ms": [...]}, the first WARMUP of
// each left out.
// Usage: node --import ./polyfill.mjs bench.mjs SERVERS OPS WARMUP
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { performance } from 'node:perf_hooks'

const [serversArg, opsArg, warmupArg] = process.argv.slice(2)
const SERVERS = Number(serversArg ?? 20)
const OPS = Number(opsArg ?? 50)
const WARMUP = Number(warmupArg ?? 5)
const enc = new TextEncoder()
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const make = (clientMode) => createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // Every dial comes from 127.0.0.1: no rate limit on inbound connections per address.
  connectionManager: { inboundConnectionThreshold: 1e9, maxIncomingPendingConnections: 1000 },
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      clientMode,
      peerInfoMapper: passthroughMapper,
      validators: { grp: async () => {} },
      selectors: { grp: () => 0 }
    })
  }
})

const servers = []
for (let i = 0; i < SERVERS; i++) {
  const n = await make(false)
  await n.services.dht.setMode('server')
  servers.push(n)
}
const client = await make(true)
for (let i = 1; i < SERVERS; i++) {
  for (let j = 0; j < i; j++) await servers[i].dial(servers[j].getMultiaddrs()[0])
}
for (const s of servers) await client.dial(s.getMultiaddrs()[0])
// Until every routing table holds every server (identify tells each side of the other).
const full = (n, want) => (n.services.dht.routingTable?.size ?? want) >= want
for (let i = 0; i < 300; i++) {
  if (servers.every((s) => full(s, SERVERS - 1)) && full(client, SERVERS)) break
  await sleep(50)
}

const put = []
const get = []
for (let k = 0; k < OPS + WARMUP; k++) {
  const key = enc.encode(`/grp/bench-${process.pid}-${k}`)
  let t = performance.now()
  for await (const _ of servers[0].services.dht.put(key, enc.encode('value ' + k))) { }
  const putMs = performance.now() - t
  t = performance.now()
  let found = false
  for await (const e of client.services.dht.get(key)) {
    if (e.name === 'VALUE') { found = true; break }
  }
  const getMs = performance.now() - t
  if (!found) throw new Error('record not found')
  if (k >= WARMUP) { put.push(putMs); get.push(getMs) }
}

process.stdout.write(JSON.stringify({ put_ms: put, get_ms: get }) + '\n')
await Promise.race([Promise.all([...servers, client].map((n) => n.stop())), sleep(2000)])
process.exit(0)

// A js-libp2p node on QUIC for the interop tests, driven by its arguments; it reports on
// stdout as one JSON object per line.
//   node --import ./polyfill.mjs peer.mjs listen          listens on 127.0.0.1 until stdin closes
//   node --import ./polyfill.mjs peer.mjs dial ADDR SIZE  dials, pings, echoes SIZE bytes, exits
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/qb-test/echo/1.0.0'
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const [mode, addr, size] = process.argv.slice(2)

const node = await createLibp2p({
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] },
  transports: [quic()],
  services: { identify: identify(), ping: ping() }
})

node.addEventListener('peer:identify', (e) => {
  const d = e.detail
  say({ event: 'identify', peer: d.peerId.toString(), agent: d.agentVersion, protocol_version: d.protocolVersion, protocols: d.protocols })
})
node.addEventListener('connection:open', (e) => {
  say({ event: 'connection', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString() })
})

// Echoes every byte back, then finishes its side.
await node.handle(ECHO, async (stream) => {
  for await (const chunk of stream) {
    if (!stream.send(chunk.subarray())) await stream.onDrain()
  }
  await stream.close()
})

function pattern (n) {
  const b = new Uint8Array(n)
  for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 12)) & 0xff
  return b
}

if (mode === 'listen') {
  say({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
} else {
  try {
    const ma = multiaddr(addr)
    const rtt = await node.services.ping.ping(ma)
    say({ event: 'ping', ok: true, rtt_ms: rtt })
    const stream = await node.dialProtocol(ma, ECHO)
    const data = pattern(Number(size))
    const reading = (async () => {
      const parts = []
      let got = 0
      for await (const chunk of stream) { const c = chunk.subarray(); parts.push(c); got += c.length }
      const all = new Uint8Array(got)
      let off = 0
      for (const p of parts) { all.set(p, off); off += p.length }
      return all
    })()
    for (let off = 0; off < data.length; off += 65536) {
      if (!stream.send(data.subarray(off, off + 65536))) await stream.onDrain()
    }
    await stream.close()
    const back = await reading
    const same = back.length === data.length && back.every((v, i) => v === data[i])
    say({ event: 'echo', ok: same, bytes: back.length })
    // Identify of the dialed peer runs by itself on connecting; give it its moment.
    await new Promise((resolve) => setTimeout(resolve, 500))
    await node.stop()
    process.exit(same ? 0 : 1)
  } catch (err) {
    say({ event: 'error', message: String(err && err.message ? err.message : err) })
    await node.stop()
    process.exit(1)
  }
}

// A js-libp2p peer for interop tests. Prints one JSON line {"peer", "addrs"} once listening,
// then "event" lines; reads commands from stdin:
//   dial ADDR              connects ("dialed")
//   ping ADDR              pings ("pinged")
//   echo ADDR BYTES        sends BYTES on the echo protocol, checks what comes back ("echoed")
//   many ADDR COUNT BYTES  COUNT echo streams at once on one connection ("many")
//   stall ADDR BYTES       sends half of BYTES on an echo stream and stops there ("sent-partial")
import { createLibp2p } from 'libp2p'
import { tcpNodeOptions } from './node_options.mjs'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p(tcpNodeOptions('js-interop/1.0'))

node.addEventListener('peer:identify', (e) => out({ event: 'identify', agent: e.detail.agentVersion, protocolVersion: e.detail.protocolVersion, protocols: e.detail.protocols }))
node.addEventListener('connection:open', (e) => out({ event: 'connection', peer: e.detail.remotePeer.toString() }))

// Echo: everything the remote sends, returned once it finishes writing.
await node.handle('/qb-test/echo/1.0.0', (stream) => {
  const chunks = []
  let stall = false
  stream.addEventListener('message', (evt) => {
    const data = evt.data.subarray()
    chunks.push(data)
    if (process.env.QB_STALL && !stall) { stall = true; out({ event: 'stalled' }) }
  })
  stream.addEventListener('remoteCloseWrite', async () => {
    if (stall) return
    try {
      for (const c of chunks) {
        if (!stream.send(c)) await new Promise((resolve) => stream.addEventListener('drain', resolve, { once: true }))
      }
      await stream.close()
    } catch (err) { out({ event: 'error', cmd: 'echo', error: String(err?.message ?? err) }) }
  })
}, { maxInboundStreams: 256 })

out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const ECHO = '/qb-test/echo/1.0.0'
function pattern (n, seed) {
  const b = new Uint8Array(n)
  for (let i = 0; i < n; i++) b[i] = (i * 7 + seed) & 0xff
  return b
}
async function send (stream, data) {
  for (let off = 0; off < data.length; off += 65536) {
    if (!stream.send(data.subarray(off, off + 65536))) await stream.onDrain()
  }
}
// Whether the echo of `data` came back whole.
async function echo (ma, data) {
  const stream = await node.dialProtocol(ma, ECHO)
  const reading = (async () => {
    const parts = []
    let got = 0
    for await (const chunk of stream) { const c = chunk.subarray(); parts.push(c); got += c.length }
    const all = new Uint8Array(got)
    let off = 0
    for (const p of parts) { all.set(p, off); off += p.length }
    return all
  })()
  await send(stream, data)
  await stream.close()
  const back = await reading
  return back.length === data.length && back.every((v, i) => v === data[i])
}
const connectionsTo = (ma) => node.getConnections().filter((c) => c.remotePeer.toString() === ma.getComponents().find((x) => x.name === 'p2p')?.value).length

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  const [cmd, arg, a2, a3] = line.trim().split(' ')
  try {
    if (cmd === 'dial') { await node.dial(multiaddr(arg)); out({ event: 'dialed' }) }
    if (cmd === 'ping') { const rtt = await node.services.ping.ping(multiaddr(arg)); out({ event: 'pinged', rtt }) }
    if (cmd === 'echo') {
      const ok = await echo(multiaddr(arg), pattern(Number(a2), 1))
      out({ event: 'echoed', ok, bytes: Number(a2) })
    }
    if (cmd === 'many') {
      const ma = multiaddr(arg)
      await node.dial(ma)
      const oks = await Promise.all(Array.from({ length: Number(a2) }, (_, i) => echo(ma, pattern(Number(a3) + i * 100, i))))
      out({ event: 'many', ok: oks.every((x) => x), count: oks.length, connections: connectionsTo(ma) })
    }
    if (cmd === 'stall') {
      const stream = await node.dialProtocol(multiaddr(arg), ECHO)
      await send(stream, pattern(Number(a2) >> 1, 3))
      out({ event: 'sent-partial' })
    }
  } catch (err) { out({ event: "error", cmd, error: String(err?.message ?? err), detail: String(err?.detail?.error ?? err?.error ?? "") }) }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })

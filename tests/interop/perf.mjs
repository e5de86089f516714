// A js-libp2p perf ("/perf/1.0.0") server or client over TCP + Noise + Yamux, for
// bench/p2p_perf. Reports on stdout, one JSON object a line.
//   node --import ./polyfill.mjs perf.mjs server             listens on 127.0.0.1 until stdin ends
//   node --import ./polyfill.mjs perf.mjs client ADDR BYTES  uploads BYTES, then downloads BYTES
//                                                            on a second stream, and exits
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { multiaddr } from '@multiformats/multiaddr'

const PERF = '/perf/1.0.0'
const CHUNK = 64 * 1024
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const [mode, addr, size] = process.argv.slice(2)
const block = new Uint8Array(CHUNK).fill(0xab)

const node = await createLibp2p({
  addresses: { listen: mode === 'server' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()]
})

async function sendBytes (stream, n) {
  while (n > 0) {
    const len = Math.min(n, CHUNK)
    if (!stream.send(len === CHUNK ? block : block.subarray(0, len))) await stream.onDrain()
    n -= len
  }
}

// Reads the 8-byte size, drains the upload to its end, then sends the download.
await node.handle(PERF, async (stream) => {
  try {
    let head = new Uint8Array(0)
    for await (const chunk of stream) {
      if (head.length < 8) {
        const c = chunk.subarray()
        const h = new Uint8Array(Math.min(8, head.length + c.length))
        h.set(head)
        h.set(c.subarray(0, h.length - head.length), head.length)
        head = h
      }
    }
    if (head.length < 8) return stream.abort(new Error('short perf header'))
    const down = new DataView(head.buffer).getBigUint64(0, false)
    await sendBytes(stream, Number(down))
    await stream.close()
  } catch (err) { say({ event: 'error', cmd: 'serve', error: String(err?.message ?? err) }) }
}, { maxInboundStreams: 64 })

// One perf exchange on a fresh stream; seconds from the first byte sent to the last read.
async function exchange (ma, up, down) {
  const stream = await node.dialProtocol(ma, PERF)
  const start = process.hrtime.bigint()
  const reading = (async () => {
    let got = 0
    for await (const chunk of stream) got += chunk.subarray().length
    return got
  })()
  const head = new Uint8Array(8)
  new DataView(head.buffer).setBigUint64(0, BigInt(down), false)
  if (!stream.send(head)) await stream.onDrain()
  await sendBytes(stream, up)
  await stream.close()
  const got = await reading
  if (got !== down) throw new Error(`downloaded ${got} of ${down} bytes`)
  return Number(process.hrtime.bigint() - start) / 1e9
}

if (mode === 'server') {
  say({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
} else {
  try {
    const ma = multiaddr(addr)
    const bytes = Number(size)
    await node.dial(ma)
    const upload = await exchange(ma, bytes, 0)
    const download = await exchange(ma, 0, bytes)
    say({ event: 'perf', bytes, upload_seconds: upload, download_seconds: download })
    await node.stop()
    process.exit(0)
  } catch (err) {
    say({ event: 'error', cmd: 'client', error: String(err?.message ?? err) })
    await node.stop()
    process.exit(1)
  }
}

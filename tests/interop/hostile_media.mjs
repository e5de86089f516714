// A js-libp2p peer that serves one real file over /qlbm3/media/2.0.0 and lies about it in the
// way the test picks, so that tests can check what a downloader makes of a hostile holder.
// It joins our network (pre-shared key, protocol version, a desktop's agent) and only answers.
//
//   node --import ./polyfill.mjs hostile_media.mjs FILE MODE [MIME]
//
//   FILE  the file it holds; its CID is the SHA-256 of its bytes, in lower-case hex
//   MODE  how it answers (chunks are honest unless the mode names them, metadata likewise):
//     honest              the file's size and MIME, and the asked bytes at the asked offset
//     meta-huge           metadata with a total size of 2^62 bytes
//     meta-wrong-size     metadata with a total size one byte more than the file's
//     mime-crlf           metadata with the MIME text "image/jpeg\r\nX-Evil: 1"
//     chunk-long          the asked bytes and one byte more
//     chunk-short         the asked bytes without the last one
//     chunk-empty         no bytes
//     chunk-other-offset  the bytes one further on, echoing that offset instead of the asked one
//   MIME  the honest MIME type (default "image/jpeg")
//   env QB_PSK_FILE  the text of the network's pre-shared key file (as for peer.mjs)
//
// Any other CID is answered with the error "not found".
// Its first stdout line, once listening: {"peer": ID, "addrs": [MULTIADDR...], "cid": HEX,
// "size": N, "mode": MODE}. Then one JSON line per event:
//   {"event": "served", "kind": "meta"|"chunk", "mode": MODE, "cid": HEX[, "offset": N, "length": N]}
//   {"event": "connection", "peer": ID}
// Commands on stdin, one a line: "mode NAME" switches the mode ({"event": "mode"}), "dial ADDR"
// connects ({"event": "dialed"}); failures print {"event": "error", ...}. It stops at the end
// of stdin.
import { createLibp2p } from 'libp2p'
import { tcpNodeOptions } from './node_options.mjs'
import { multiaddr } from '@multiformats/multiaddr'
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import readline from 'node:readline'

const PROTOCOL = '/qlbm3/media/2.0.0'
const MODES = ['honest', 'meta-huge', 'meta-wrong-size', 'mime-crlf', 'chunk-long', 'chunk-short',
  'chunk-empty', 'chunk-other-offset']
// Our requests are a few hundred bytes; anything longer is no request of ours.
const REQUEST_MAX = 1024

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const [filePath, firstMode, mimeArg] = process.argv.slice(2)
if (!filePath || !MODES.includes(firstMode)) {
  process.stderr.write(`usage: hostile_media.mjs FILE MODE [MIME]; modes: ${MODES.join(' ')}\n`)
  process.exit(2)
}
let mode = firstMode
const file = readFileSync(filePath)
const fileCid = createHash('sha256').update(file).digest('hex')
const fileMime = mimeArg ?? 'image/jpeg'

const node = await createLibp2p(tcpNodeOptions('quillbeam-desktop/hostile-js'))
// Our nodes drop peers of another protocol version; the identify service has no option for
// it apart from its protocol prefix, which would also rename its protocol.
node.services.identify.host.protocolVersion = '/qlbm3/1.0.0'

node.addEventListener('connection:open', (e) => out({ event: 'connection', peer: e.detail.remotePeer.toString() }))

// ---- Wire form: big-endian integers; strings and data carry their length in front.
const u16 = (v) => { const b = new Uint8Array(2); new DataView(b.buffer).setUint16(0, v); return b }
const u32 = (v) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, v); return b }
const u64 = (v) => { const b = new Uint8Array(8); new DataView(b.buffer).setBigUint64(0, v); return b }
const utf8 = (s) => new TextEncoder().encode(s)
function concat (parts) {
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let off = 0
  for (const p of parts) { all.set(p, off); off += p.length }
  return all
}
const metaAnswer = (total, mime) => { const m = utf8(mime); return [concat([Uint8Array.of(0), u64(total), u16(m.length), m, Uint8Array.of(0)])] }
const chunkAnswer = (offset, data) => [concat([Uint8Array.of(1), u64(offset), u32(data.length)]), data]
const errorAnswer = (text) => { const m = utf8(text); return [concat([Uint8Array.of(2), u16(m.length), m])] }

// The request in `buf`, or none while it is incomplete.
function parseRequest (buf) {
  if (buf.length < 3) return null
  const view = new DataView(buf.buffer, buf.byteOffset, buf.length)
  const type = buf[0]
  const cidLen = view.getUint16(1)
  const fixed = 3 + cidLen
  if (buf.length < fixed) return null
  const cid = new TextDecoder().decode(buf.subarray(3, fixed))
  if (type === 0) return { kind: 'meta', cid }
  if (type !== 1) throw new Error(`unknown request type ${type}`)
  if (buf.length < fixed + 12) return null
  return { kind: 'chunk', cid, offset: view.getBigUint64(fixed), length: view.getUint32(fixed + 8) }
}

// The file's bytes [start, start + length), cut at its end.
const range = (start, length) => file.subarray(Math.min(start, file.length), Math.min(start + length, file.length))

function answer (req) {
  if (req.cid !== fileCid) return errorAnswer('not found')
  if (req.kind === 'meta') {
    let total = BigInt(file.length)
    if (mode === 'meta-huge') total = 1n << 62n
    if (mode === 'meta-wrong-size') total += 1n
    return metaAnswer(total, mode === 'mime-crlf' ? 'image/jpeg\r\nX-Evil: 1' : fileMime)
  }
  const start = req.offset > BigInt(file.length) ? file.length : Number(req.offset)
  const honest = range(start, req.length)
  switch (mode) {
    case 'chunk-long': return chunkAnswer(req.offset, concat([honest, Uint8Array.of(0x55)]))
    case 'chunk-short': return chunkAnswer(req.offset, honest.subarray(0, Math.max(0, honest.length - 1)))
    case 'chunk-empty': return chunkAnswer(req.offset, new Uint8Array(0))
    case 'chunk-other-offset': return chunkAnswer(req.offset + 1n, range(start + 1, req.length))
    default: return chunkAnswer(req.offset, honest)
  }
}

async function send (stream, data) {
  for (let off = 0; off < data.length; off += 65536) {
    if (!stream.send(data.subarray(off, off + 65536))) await stream.onDrain()
  }
}

await node.handle(PROTOCOL, (stream) => {
  let buf = new Uint8Array(0)
  let done = false
  const fail = (err) => {
    done = true
    out({ event: 'error', cmd: 'serve', error: String(err?.message ?? err) })
    stream.abort(err instanceof Error ? err : new Error(String(err)))
  }
  stream.addEventListener('message', async (evt) => {
    if (done) return
    buf = concat([buf, evt.data.subarray()])
    let req
    try {
      if (buf.length > REQUEST_MAX) throw new Error('request too long')
      req = parseRequest(buf)
    } catch (err) { fail(err); return }
    if (!req) return
    done = true
    try {
      const parts = answer(req)
      for (const p of parts) await send(stream, p)
      await stream.close()
      out({
        event: 'served',
        kind: req.kind,
        mode,
        cid: req.cid,
        ...(req.kind === 'chunk' ? { offset: Number(req.offset), length: req.length } : {})
      })
    } catch (err) { fail(err) }
  })
  stream.addEventListener('remoteCloseWrite', () => {
    if (!done) fail(new Error('request ended early'))
  })
}, { maxInboundStreams: 64 })

out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()), cid: fileCid, size: file.length, mode })

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  const [cmd, arg] = line.trim().split(' ')
  try {
    if (cmd === 'mode') {
      if (!MODES.includes(arg)) throw new Error(`unknown mode ${arg}`)
      mode = arg
      out({ event: 'mode', mode })
    }
    if (cmd === 'dial') { await node.dial(multiaddr(arg)); out({ event: 'dialed' }) }
  } catch (err) { out({ event: 'error', cmd, error: String(err?.message ?? err) }) }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })

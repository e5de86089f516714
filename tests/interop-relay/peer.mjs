// A js-libp2p node on TCP with circuit relay v2 and, when asked, mDNS, for the interop tests.
// Arguments:
//   --listen ADDR    a listen address, repeatable (a relay's address + /p2p-circuit reserves there)
//   --announce ADDR  an address it announces as its own, repeatable (js announces public
//                    listen addresses only once something verified them)
//   --relay-server   serves the hop protocol
//   --max-reservations N
//   --mdns TAG       runs mDNS discovery with this service name
//   --dcutr          upgrades relayed connections by DCUtR (it dials only public addresses)
// It prints one JSON object per line: {"event":"ready","peer","addrs"} once started, then
// "addrs" when its own addresses change, "connection" per opened connection and "closed"
// per closed one, "discovered" per mDNS discovery, and one answer per command read from stdin:
//   echo ADDR TEXT   opens the echo protocol at ADDR (relayed too), sends TEXT, prints the reply
//   echo-bytes ADDR N  the same with N bytes of a pattern; prints whether all came back
//   addrs            prints its addresses
// A command that fails answers with its name and {"error"}.
// Closing stdin stops it.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { mdns } from '@libp2p/mdns'
import { dcutr } from '@libp2p/dcutr'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const ECHO = '/qb-test/echo/1.0.0'
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const enc = new TextEncoder()
const dec = new TextDecoder()

const listen = []
const announce = []
let relayServer = false
let maxReservations
let mdnsTag
let withDcutr = false
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--listen') listen.push(argv[++i])
  else if (argv[i] === '--announce') announce.push(argv[++i])
  else if (argv[i] === '--relay-server') relayServer = true
  else if (argv[i] === '--max-reservations') maxReservations = Number(argv[++i])
  else if (argv[i] === '--mdns') mdnsTag = argv[++i]
  else if (argv[i] === '--dcutr') withDcutr = true
}

const services = { identify: identify(), ping: ping() }
if (withDcutr) services.dcutr = dcutr()
if (relayServer) {
  services.relay = circuitRelayServer({
    reservations: maxReservations === undefined ? {} : { maxReservations }
  })
}

let node
try {
  node = await createLibp2p({
    addresses: announce.length === 0 ? { listen } : { listen, appendAnnounce: announce },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    peerDiscovery: mdnsTag === undefined ? [] : [mdns({ serviceTag: mdnsTag, interval: 1000 })],
    services
  })
} catch (err) {
  say({ event: 'error', cmd: 'start', error: String(err?.message ?? err) })
  process.exit(1)
}

const addrs = () => node.getMultiaddrs().map(String)

node.addEventListener('self:peer:update', () => say({ event: 'addrs', addrs: addrs() }))
node.addEventListener('connection:open', (e) => {
  say({ event: 'connection', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString() })
})
node.addEventListener('connection:close', (e) => {
  say({ event: 'closed', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString() })
})
node.addEventListener('peer:discovery', (e) => {
  say({ event: 'discovered', peer: e.detail.id.toString(), addrs: e.detail.multiaddrs.map(String) })
})

// Echoes every byte back, then finishes its side; relayed connections are limited ones.
await node.handle(ECHO, async (stream) => {
  for await (const chunk of stream) {
    if (!stream.send(chunk.subarray())) await stream.onDrain()
  }
  await stream.close()
}, { runOnLimitedConnection: true })

say({ event: 'ready', peer: node.peerId.toString(), addrs: addrs() })

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  const [cmd, arg, text] = line.trim().split(' ')
  try {
    if (cmd === 'echo') {
      const stream = await node.dialProtocol(multiaddr(arg), ECHO, {
        runOnLimitedConnection: true,
        signal: AbortSignal.timeout(20000)
      })
      const reading = (async () => {
        let got = ''
        for await (const chunk of stream) got += dec.decode(chunk.subarray(), { stream: true })
        return got
      })()
      stream.send(enc.encode(text))
      await stream.close()
      say({ event: 'echo', text: await reading })
    } else if (cmd === 'echo-bytes') {
      const data = new Uint8Array(Number(text))
      for (let i = 0; i < data.length; i++) data[i] = (i * 7 + (i >> 12)) & 0xff
      const stream = await node.dialProtocol(multiaddr(arg), ECHO, {
        runOnLimitedConnection: true,
        signal: AbortSignal.timeout(60000)
      })
      const reading = (async () => {
        const parts = []
        for await (const chunk of stream) parts.push(chunk.subarray())
        return Buffer.concat(parts)
      })()
      for (let off = 0; off < data.length; off += 65536) {
        if (!stream.send(data.subarray(off, off + 65536))) await stream.onDrain()
      }
      await stream.close()
      const back = await reading
      say({ event: cmd, bytes: back.length, same: Buffer.compare(back, Buffer.from(data)) === 0 })
    } else if (cmd === 'addrs') {
      say({ event: 'addrs', addrs: addrs() })
    }
  } catch (err) {
    say({ event: cmd, error: String(err?.message ?? err) })
  }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })

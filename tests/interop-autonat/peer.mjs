// A js-libp2p node with identify and AutoNAT v1 for interop tests: listens on argv[2] (a
// multiaddr), speaks AutoNAT under the protocol prefix argv[3] ("libp2p" gives
// /libp2p/autonat/1.0.0), prints {"event":"listening","peer"} and then one JSON line per
// connection opened and per change of the addresses it announces (only verified ones are
// announced). Stops when its stdin ends.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { autoNAT } from '@libp2p/autonat'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p({
  addresses: { listen: [process.argv[2] ?? '/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    autoNAT: autoNAT({ protocolPrefix: process.argv[3] ?? 'libp2p', startupDelay: 500, refreshInterval: 60000 })
  }
})

const addrs = () => node.getMultiaddrs().map((a) => a.toString())
node.addEventListener('self:peer:update', () => out({ event: 'addrs', addrs: addrs() }))
node.addEventListener('connection:open', (e) =>
  out({ event: 'connection', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString(), direction: e.detail.direction }))
out({
  event: 'listening',
  peer: node.peerId.toString(),
  listen: node.components.transportManager.getAddrs().map((a) => a.toString())
})

process.stdin.resume()
process.stdin.on('end', async () => { await node.stop(); process.exit(0) })

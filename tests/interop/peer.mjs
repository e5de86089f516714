// A js-libp2p peer for interop tests. Prints one JSON line {"peer", "addrs"} once listening,
// then "event" lines; reads commands from stdin: "dial <multiaddr>", "ping <multiaddr>".
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { preSharedKey } from '@libp2p/pnet'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const psk = process.env.QB_PSK_FILE ? new TextEncoder().encode(process.env.QB_PSK_FILE) : undefined
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  ...(psk ? { connectionProtector: preSharedKey({ psk }) } : {}),
  nodeInfo: { userAgent: 'js-interop/1.0' },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping({ protocolPrefix: 'ipfs' })
  }
})

node.addEventListener('peer:identify', (e) => out({ event: 'identify', agent: e.detail.agentVersion, protocolVersion: e.detail.protocolVersion, protocols: e.detail.protocols }))
node.addEventListener('connection:open', (e) => out({ event: 'connection', peer: e.detail.remotePeer.toString() }))

out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  const [cmd, arg] = line.trim().split(' ')
  try {
    if (cmd === 'dial') { await node.dial(multiaddr(arg)); out({ event: 'dialed' }) }
    if (cmd === 'ping') { const rtt = await node.services.ping.ping(multiaddr(arg)); out({ event: 'pinged', rtt }) }
  } catch (err) { out({ event: "error", cmd, error: String(err?.message ?? err), detail: String(err?.detail?.error ?? err?.error ?? "") }) }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })

// A js-libp2p gossipsub peer for interop tests. Prints one JSON line {"peer", "addrs"} once
// listening, then event lines; reads commands from stdin, one a line:
//   dial <multiaddr> | sub <topic> | unsub <topic> | pub <topic> <text> | peers <topic>
//   | pubfill <topic> <bytes>  (that many bytes of 'x')
// QB_GS_PROTOCOLS (comma-separated) replaces the gossipsub protocol ids; QB_GS_UNSIGNED=1
// makes the peer publish without author, sequence number or signature.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { createHash } from 'node:crypto'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const text = new TextEncoder()

const node = await createLibp2p({
  start: false,
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    pubsub: gossipsub({
      emitSelf: false,
      globalSignaturePolicy: process.env.QB_GS_UNSIGNED === '1' ? 'StrictNoSign' : 'StrictSign',
      // The id our side uses: the hex SHA-256 of the data.
      msgIdFn: (msg) => text.encode(createHash('sha256').update(msg.data).digest('hex')),
      heartbeatInterval: 200
    })
  }
})
if (process.env.QB_GS_PROTOCOLS) node.services.pubsub.protocols = process.env.QB_GS_PROTOCOLS.split(',')
await node.start()

const pubsub = node.services.pubsub
pubsub.addEventListener('message', (e) => {
  const m = e.detail
  out({ event: 'message', topic: m.topic, data: new TextDecoder().decode(m.data), from: m.type === 'signed' ? m.from.toString() : null })
})
pubsub.addEventListener('subscription-change', (e) => {
  for (const s of e.detail.subscriptions) out({ event: 'subscription', peer: e.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
})

out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  const [cmd, arg, ...rest] = line.trim().split(' ')
  try {
    if (cmd === 'dial') { await node.dial(multiaddr(arg)); out({ event: 'dialed' }) }
    if (cmd === 'sub') { pubsub.subscribe(arg); out({ event: 'subscribed' }) }
    if (cmd === 'unsub') { pubsub.unsubscribe(arg); out({ event: 'unsubscribed' }) }
    if (cmd === 'pub') { const r = await pubsub.publish(arg, text.encode(rest.join(' '))); out({ event: 'published', recipients: r.recipients.length }) }
    if (cmd === 'pubfill') { const r = await pubsub.publish(arg, new Uint8Array(Number(rest[0])).fill(0x78)); out({ event: 'published', recipients: r.recipients.length }) }
    if (cmd === 'peers') out({ event: 'peers', peers: pubsub.getSubscribers(arg).map((p) => p.toString()), mesh: pubsub.getMeshPeers(arg) })
  } catch (err) { out({ event: 'error', cmd, error: String(err?.message ?? err) }) }
})
// A stop that waits on a closing connection must not hold the test up.
rl.on('close', async () => { await Promise.race([node.stop(), new Promise((resolve) => setTimeout(resolve, 500))]); process.exit(0) })

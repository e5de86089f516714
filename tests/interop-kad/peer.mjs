// A js-libp2p node with kad-dht for interop tests. Prints one JSON line {"peer", "addrs"}
// once listening, then one line per command it reads from stdin:
//   dial <multiaddr> | put <key> <value> | get <key> | cid <text> | provide <cid> | findprov <cid> | peers
// The DHT protocol id comes from QB_KAD_PROTOCOL. Record keys are "/grp/..." texts.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const enc = new TextEncoder()
const dec = new TextDecoder()
const hex = (b) => Buffer.from(b).toString('hex')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: process.env.QB_KAD_PROTOCOL ?? '/ipfs/kad/1.0.0',
      clientMode: false,
      allowQueryWithZeroPeers: true,
      peerInfoMapper: passthroughMapper,
      validators: { grp: async () => {} },
      selectors: { grp: () => 0 }
    })
  }
})
await node.services.dht.setMode('server')

out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  const [cmd, arg, arg2] = line.trim().split(' ')
  try {
    if (cmd === 'dial') {
      await node.dial(multiaddr(arg))
      out({ event: 'dialed' })
    } else if (cmd === 'peers') {
      // Waits until the routing table holds the peer given.
      for (let i = 0; i < 100; i++) {
        const peers = []
        for await (const p of node.services.dht.getClosestPeers(enc.encode('x'), { signal: AbortSignal.timeout(5000) })) {
          if (p.name === 'FINAL_PEER') peers.push(p.peer.id.toString())
        }
        if (peers.includes(arg)) break
        await new Promise((r) => setTimeout(r, 100))
      }
      out({ event: 'peers' })
    } else if (cmd === 'put') {
      for await (const _ of node.services.dht.put(enc.encode(arg), enc.encode(arg2))) { }
      out({ event: 'put' })
    } else if (cmd === 'get') {
      let value = null
      for await (const e of node.services.dht.get(enc.encode(arg))) {
        if (e.name === 'VALUE') { value = dec.decode(e.value); break }
      }
      out({ event: 'got', value })
    } else if (cmd === 'cid') {
      const cid = CID.create(1, 0x55, await sha256.digest(enc.encode(arg)))
      out({ event: 'cid', cid: cid.toString(), multihash: hex(cid.multihash.bytes) })
    } else if (cmd === 'provide') {
      for await (const _ of node.services.dht.provide(CID.parse(arg))) { }
      out({ event: 'provided' })
    } else if (cmd === 'findprov') {
      const providers = new Set()
      for await (const e of node.services.dht.findProviders(CID.parse(arg), { signal: AbortSignal.timeout(10000) })) {
        if (e.name === 'PROVIDER') for (const p of e.providers) providers.add(p.id.toString())
        if (providers.size > 0) break
      }
      out({ event: 'providers', providers: [...providers] })
    }
  } catch (err) {
    out({ event: 'error', cmd, error: String(err?.message ?? err) })
  }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })

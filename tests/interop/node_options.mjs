// The libp2p options the interop peers share: TCP on 127.0.0.1, Noise, Yamux, the network's
// pre-shared key when QB_PSK_FILE holds one, and identify and ping under the standard prefix.
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { preSharedKey } from '@libp2p/pnet'

export function tcpNodeOptions (userAgent) {
  const psk = process.env.QB_PSK_FILE ? new TextEncoder().encode(process.env.QB_PSK_FILE) : undefined
  return {
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    ...(psk ? { connectionProtector: preSharedKey({ psk }) } : {}),
    nodeInfo: { userAgent },
    services: {
      identify: identify({ protocolPrefix: 'ipfs' }),
      ping: ping({ protocolPrefix: 'ipfs' })
    }
  }
}

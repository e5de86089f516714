// Run with @scure/bip39@2.4.0, @libp2p/crypto@5.2.0 and @libp2p/peer-id installed:
//   node identity_vectors.mjs
// Its output is pasted into core/tests/identity_test.cpp.
// Identity vectors computed with public BIP39 and libp2p crypto packages, independent of our code.
import { mnemonicToSeedSync, entropyToMnemonic } from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';
import { generateKeyPairFromSeed, privateKeyToProtobuf } from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey } from '@libp2p/peer-id';

const phrases = [
  entropyToMnemonic(new Uint8Array(16), wordlist),
  entropyToMnemonic(new Uint8Array(16).fill(0x7f), wordlist),
  entropyToMnemonic(Uint8Array.from({ length: 16 }, (_, i) => i * 17), wordlist),
];
for (const phrase of phrases) {
  const seed = mnemonicToSeedSync(phrase, '');
  const key = await generateKeyPairFromSeed('Ed25519', seed.slice(0, 32));
  const peer = peerIdFromPrivateKey(key);
  const msg = new TextEncoder().encode('like:m1:g1:' + peer.toString() + ':1700000000');
  const sig = await key.sign(msg);
  console.log(JSON.stringify({ phrase, key: Buffer.from(privateKeyToProtobuf(key)).toString('hex'), peer: peer.toString(), sig: Buffer.from(sig).toString('hex') }));
}

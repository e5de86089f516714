// The libp2p Noise handshake (Noise_XX_25519_ChaChaPoly_SHA256, identity key and signature
// in the handshake payload) and the encrypted, length-framed transport stream it yields.
// A stream is used by one reader and one writer coroutine at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/byte_stream.h"
#include "base/src/proto.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p {

inline constexpr std::string_view kNoiseProtocol = "/noise";
// Largest Noise message; the plaintext of a transport frame is 16 bytes shorter.
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - 16;

struct NoisePayload {
  Bytes identity_key;
  Bytes identity_sig;
  std::vector<std::string> stream_muxers;
};
proto::Decoded<NoisePayload> decode_noise_payload(ByteSpan data);
Bytes encode_noise_payload(const NoisePayload& p);

struct NoiseOutput {
  PeerId remote;
  std::unique_ptr<io::ByteStream> stream;
};

// Runs the handshake as initiator (the dialer) or responder; the error text says which
// step failed ("invalid handshake signature", an I/O error, a decryption failure...).
Task<Result<NoiseOutput>> noise_handshake(std::unique_ptr<io::ByteStream> io, const Keypair& identity,
                                          bool initiator);

}  // namespace qb::p2p

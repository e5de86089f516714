// The wire form of a storage node's attestation and the length-prefixed field routines of
// the vessa query protocol. Each routine works on the stream of one exchange, keeps no
// state between calls and never closes the stream; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/byte_stream.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"

namespace qb::core {

// A storage node's signed statement that it holds a piece of content. Signing and
// verification belong to the storage role; here it is only carried.
struct Attestation {
  std::uint8_t version = 0;     // 1 in every attestation this system signs
  Bytes content_id;             // the attested CID's text, at most 128 bytes
  Bytes attester;               // the signer's public key in protobuf key form, at most 64 bytes
  std::uint64_t timestamp = 0;  // nanoseconds since the Unix epoch
  Bytes signature;              // at most 128 bytes

  bool operator==(const Attestation&) const = default;
};

inline constexpr std::size_t kAttestationContentIdMax = 128;
inline constexpr std::size_t kAttestationAttesterMax = 64;
inline constexpr std::size_t kAttestationSignatureMax = 128;

// A u32 count and that many bytes; a count above `max` fails with "byte slice too long"
// before any room is made.
Task<io::IoResult<Bytes>> read_length_prefixed_bytes(io::ByteStream& s, std::size_t max);
// The same with "string too long", then the bytes checked as UTF-8 ("invalid utf8").
Task<io::IoResult<std::string>> read_length_prefixed_string(io::ByteStream& s, std::size_t max);

// One attestation: version byte, content_id, attester, u64 timestamp, signature. Over-long
// fields fail with "byte slice too long"; any version is accepted here.
Task<io::IoResult<Attestation>> read_attestation(io::ByteStream& s);
// Checks the three field limits first, writing nothing when one fails ("attestation
// content_id too long", "attestation attester too long", "attestation signature too long").
Task<io::IoResult<void>> write_attestation(io::ByteStream& s, const Attestation& a);

// The limit checks of write_attestation, for writers that batch several records.
std::optional<io::IoError> check_attestation(const Attestation& a);
// Appends the wire form of a checked attestation.
void append_attestation(Bytes& out, const Attestation& a);

}  // namespace qb::core

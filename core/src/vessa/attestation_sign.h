// Making and checking attestations: a storage node signs, with its node key, that it holds a
// piece of content at a moment; a receiver checks the signature, the record's limits and
// its age, and learns the attester's peer id. Pure functions apart from the wall clock
// read by now_unix_nanos and the one-argument sign_attestation; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "core/src/wire/attestation.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::vessa {

inline constexpr std::uint8_t kAttestationVersion = 1;
// How far ahead of the receiver's clock a timestamp may lie (clock skew between nodes).
inline constexpr std::uint64_t kAttestationFutureSkewNanos = 60'000'000'000ull;
// The age receivers accept for attestations that reach them over the network.
inline constexpr std::uint64_t kAttestationMaxAgeNanos = 300'000'000'000ull;

// The bytes that are signed: 0x01, the u32 big-endian length and bytes of the content id,
// the same for the attester key, then the u64 big-endian timestamp.
Bytes attestation_signing_payload(ByteSpan content_id, ByteSpan attester, std::uint64_t timestamp);

// Wall-clock nanoseconds since the Unix epoch; 0 when the clock is before the epoch.
std::uint64_t now_unix_nanos();

// A version-1 attestation of `content_id` by `key`, stamped `timestamp`. Cannot fail.
Attestation sign_attestation(const p2p::Keypair& key, std::string_view content_id, std::uint64_t timestamp);
// The same, stamped now_unix_nanos().
Attestation sign_attestation(const p2p::Keypair& key, std::string_view content_id);

// Why an attestation was refused.
enum class AttestationErrorKind {
  UnsupportedVersion,
  BadPublicKey,
  BadSignature,
  FromFuture,
  Expired,
  AttesterTooLong,
  SignatureTooLong,
};

struct AttestationError {
  AttestationErrorKind kind;
  std::uint8_t version = 0;  // the version found, for UnsupportedVersion

  // One line naming the reason ("unsupported attestation version 2").
  std::string text() const;
  bool operator==(const AttestationError&) const = default;
};

// The attester's peer id when `att` is a version-1 record within the size limits, stamped
// at most 60 s after `now_nanos` and at most `max_age_nanos` before it (an age equal to the
// maximum passes), whose attester decodes as a public key that signed the payload. The
// checks run in that order and the first failure is returned.
std::expected<p2p::PeerId, AttestationError> verify_attestation(const Attestation& att,
                                                                std::uint64_t now_nanos,
                                                                std::uint64_t max_age_nanos);

}  // namespace qb::core::vessa

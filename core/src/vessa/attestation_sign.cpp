/*
 * Makes and checks signed attestations over one fixed byte layout. Signer and verifier both build
 * it with attestation_signing_payload, so a change to its field order or widths invalidates
 * signatures already made. Verification settles version, sizes and time before the costlier key
 * decoding and signature check. The peer id it returns is derived from the very key that verified
 * the signature.
 */
#include "core/src/vessa/attestation_sign.h"

#include <chrono>
#include <limits>

#include "core/src/wire/stream_fields.h"

namespace qb::core::vessa {

Bytes attestation_signing_payload(ByteSpan content_id, ByteSpan attester, std::uint64_t timestamp) {
  wire::FieldWriter w;
  w.u8(0x01);
  // The length prefixes fix where each field ends: without them "ab" with "c" and "a" with "bc"
  // would give the same bytes to sign.
  w.counted(content_id);
  w.counted(attester);
  w.u64(timestamp);
  Bytes out;
  w.append_to(out);
  return out;
}

std::uint64_t now_unix_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A negative count cast to unsigned would become a time far in the future, hence the zero.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

Attestation sign_attestation(const p2p::Keypair& key, std::string_view content_id, std::uint64_t timestamp) {
  Attestation a;
  a.version = kAttestationVersion;
  a.content_id = to_bytes(content_id);
  a.attester = key.public_key().to_protobuf();
  a.timestamp = timestamp;
  // Signs the fields as they stand in the record, because the verifier rebuilds the payload from
  // those same fields. They must all be set before this step.
  a.signature = key.sign(attestation_signing_payload(a.content_id, a.attester, a.timestamp));
  return a;
}

Attestation sign_attestation(const p2p::Keypair& key, std::string_view content_id) {
  return sign_attestation(key, content_id, now_unix_nanos());
}

std::string AttestationError::text() const {
  switch (kind) {
    case AttestationErrorKind::UnsupportedVersion:
      return "unsupported attestation version " + std::to_string(version);
    case AttestationErrorKind::BadPublicKey:
      return "attestation attester is not a valid public key";
    case AttestationErrorKind::BadSignature:
      return "attestation signature does not verify";
    case AttestationErrorKind::FromFuture:
      return "attestation timestamp is too far in the future";
    case AttestationErrorKind::Expired:
      return "attestation has expired";
    case AttestationErrorKind::AttesterTooLong:
      return "attestation attester too long";
    case AttestationErrorKind::SignatureTooLong:
      return "attestation signature too long";
  }
  // Reached only by a value outside the enumeration, since the switch has a case for each kind.
  return "invalid attestation";
}

std::expected<p2p::PeerId, AttestationError> verify_attestation(const Attestation& att,
                                                                std::uint64_t now_nanos,
                                                                std::uint64_t max_age_nanos) {
  using enum AttestationErrorKind;
  auto refuse = [](AttestationErrorKind kind, std::uint8_t version = 0) {
    return std::unexpected(AttestationError{kind, version});
  };
  if (att.version != kAttestationVersion) return refuse(UnsupportedVersion, att.version);
  if (att.attester.size() > kAttestationAttesterMax) return refuse(AttesterTooLong);
  if (att.signature.size() > kAttestationSignatureMax) return refuse(SignatureTooLong);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The sum is clamped to the largest value; a wrapped sum would be a tiny limit that refuses
  // current stamps as coming from the future.
  const std::uint64_t latest =
      now_nanos > kMax - kAttestationFutureSkewNanos ? kMax : now_nanos + kAttestationFutureSkewNanos;
  if (att.timestamp > latest) return refuse(FromFuture);
  // A stamp inside the allowed skew lies ahead of the clock and counts as age 0 instead of
  // wrapping. With a maximum of 300 s, a stamp 300 s old passes and one a nanosecond older is
  // refused.
  const std::uint64_t age = now_nanos > att.timestamp ? now_nanos - att.timestamp : 0;
  if (age > max_age_nanos) return refuse(Expired);

  auto key = p2p::PublicKey::from_protobuf(att.attester);
  if (!key) return refuse(BadPublicKey);
  // The payload is rebuilt from the received fields, so a change to the content id, attester or
  // timestamp after signing makes this check fail.
  if (!key->verify(attestation_signing_payload(att.content_id, att.attester, att.timestamp), att.signature))
    return refuse(BadSignature);
  return p2p::PeerId::from_public_key(*key);
}

}  // namespace qb::core::vessa

// libp2p TLS certificates: a self-signed X.509 certificate on a throw-away ECDSA P-256 key
// whose extension 1.3.6.1.4.1.53594.1.1 carries the host's Ed25519 public key and its
// signature over that certificate key; and the check of a peer's certificate that yields
// the peer id it authenticates. Pure functions on values (GnuTLS underneath); safe from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/src/encoding.h"
#include "base/src/result.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::tls {

inline constexpr std::string_view kAlpn = "libp2p";
inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// A certificate and its private key, both DER (the key as PKCS#8).
struct Certificate {
  Bytes cert_der;
  Bytes key_der;
};

// A fresh key and certificate for `identity`, valid from an hour before `now_unix` for a
// hundred years (connections outlive no certificate).
Result<Certificate> make_certificate(const Keypair& identity, std::int64_t now_unix);

// The peer id that a single DER certificate authenticates, or why it does not: bad
// encoding, not valid at `now_unix`, bad self-signature, missing or malformed extension,
// unknown critical extension, a host key type other than Ed25519, or a bad host signature.
Result<PeerId> verify_certificate(ByteSpan cert_der, std::int64_t now_unix);
// The same for a received chain, which must hold exactly one certificate.
Result<PeerId> verify_certificate_chain(std::span<const ByteSpan> chain, std::int64_t now_unix);

// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }, in DER.
Bytes encode_signed_key(ByteSpan public_key, ByteSpan signature);
// Strict DER: definite minimal lengths, nothing after the sequence.
Result<std::pair<Bytes, Bytes>> decode_signed_key(ByteSpan der);

// The error for a failed GnuTLS call: what was attempted and GnuTLS's reason for `rc`.
std::unexpected<Error> gnutls_fail(std::string_view what, int rc);

// The bytes the host key signs: the prefix followed by the certificate key's DER
// SubjectPublicKeyInfo.
Bytes signed_key_message(ByteSpan spki_der);

}  // namespace qb::p2p::tls

/*
 * Builds a self-signed certificate carrying a host key's signature over the certificate's own
 * public key, and checks such a certificate to recover the host's peer id. make_certificate and
 * verify_certificate mirror each other: both export the certificate key as DER, wrap it with
 * signed_key_message and pass host key and signature through the SignedKey encoding, so a change
 * on one side needs its match on the other. Each GnuTLS handle gets an owner as soon as its init
 * succeeds, which lets the later early returns free it. The calls share no state, and the time
 * comes in as an argument.
 */
#include "p2p/src/tls/certificate.h"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <memory>
#include <string>

namespace qb::p2p::tls {
namespace {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct PubDeleter {
  void operator()(gnutls_pubkey_t k) const { gnutls_pubkey_deinit(k); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;
using PrivKey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using PubKey = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubDeleter>;

// Copies and frees a datum that GnuTLS allocated for us.
Bytes take(gnutls_datum_t& d) {
  // The buffer came from GnuTLS's allocator, so it has to go back through gnutls_free once copied.
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

// The datum borrows the bytes of `b`, which must outlive it. The cast is there because
// gnutls_datum_t has no const form.
gnutls_datum_t datum(ByteSpan b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// Appends a DER length: one byte below 128, otherwise 0x80 plus the byte count, then the length in
// big-endian order. For n = 300 (0x012c) tmp receives 2c, 01 and the output is 82 01 2c.
void der_length(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::array<std::uint8_t, 8> tmp{};
  int len = 0;
  while (n > 0) {
    tmp[len++] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  out.push_back(static_cast<std::uint8_t>(0x80 | len));
  while (len > 0) out.push_back(tmp[--len]);
}

// One tag-length-value at the front of `in`; the value and what follows it.
Result<std::pair<ByteSpan, ByteSpan>> der_read(ByteSpan in, std::uint8_t tag) {
  // The smallest element is a tag and a zero length, so two bytes must be there before in[1] is
  // read.
  if (in.size() < 2 || in[0] != tag) return fail("unexpected DER tag");
  std::size_t len = in[1], pos = 2;
  if (len & 0x80) {
    std::size_t count = len & 0x7f;
    // A count of zero is the indefinite form, which DER forbids. At most four length bytes keep
    // the shifts below within 32 bits, and the size check keeps them inside the input.
    if (count == 0 || count > 4 || in.size() < 2 + count) return fail("bad DER length");
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | in[2 + i];
    // DER allows one encoding per length: 82 00 90 is refused for its leading zero, and 81 05
    // because 5 fits the short form.
    if (in[2] == 0 || len < 0x80) return fail("DER length not minimal");
    pos += count;
  }
  // pos never exceeds in.size() here, so the subtraction cannot wrap, while adding an untested len
  // to pos could where size_t has 32 bits.
  if (in.size() - pos < len) return fail("truncated DER value");
  // Both halves are views into `in` and last only as long as its buffer.
  return std::pair{in.subspan(pos, len), in.subspan(pos + len)};
}

// Extensions that GnuTLS itself parses and checks; any other critical one is refused.
bool understood_critical(std::string_view oid) {
  return oid == kExtensionOid || oid == "2.5.29.15" /* key usage */ ||
         oid == "2.5.29.19" /* basic constraints */ || oid == "2.5.29.37" /* extended key usage */;
}

}  // namespace

std::unexpected<Error> gnutls_fail(std::string_view what, int rc) {
  return fail(fmt::format("{}: {}", what, gnutls_strerror(rc)));
}

Bytes encode_signed_key(ByteSpan public_key, ByteSpan signature) {
  // The body is built first because its length precedes it in the output. A 36-byte key and a
  // 64-byte signature make 2 + 36 + 2 + 64 = 104 bytes, so the result starts with 30 68.
  Bytes body;
  body.push_back(0x04);
  der_length(body, public_key.size());
  body.insert(body.end(), public_key.begin(), public_key.end());
  body.push_back(0x04);
  der_length(body, signature.size());
  body.insert(body.end(), signature.begin(), signature.end());
  Bytes out{0x30};
  der_length(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<std::pair<Bytes, Bytes>> decode_signed_key(ByteSpan der) {
  auto seq = der_read(der, 0x30);
  if (!seq) return std::unexpected(seq.error().with_context("SignedKey"));
  if (!seq->second.empty()) return fail("SignedKey: bytes after the sequence");
  // The key's remainder is the input for the signature, which fixes the order of the two fields;
  // the signature's own remainder must then be empty.
  auto key = der_read(seq->first, 0x04);
  if (!key) return std::unexpected(key.error().with_context("SignedKey public key"));
  auto sig = der_read(key->second, 0x04);
  if (!sig) return std::unexpected(sig.error().with_context("SignedKey signature"));
  if (!sig->second.empty()) return fail("SignedKey: extra fields");
  return std::pair{Bytes(key->first.begin(), key->first.end()), Bytes(sig->first.begin(), sig->first.end())};
}

Bytes signed_key_message(ByteSpan spki_der) {
  Bytes msg = to_bytes(kSignaturePrefix);
  msg.insert(msg.end(), spki_der.begin(), spki_der.end());
  return msg;
}

// The order matters: the key goes into the certificate before its public half is exported, the
// host signature over that export goes into the extension, and the certificate is signed last.
Result<Certificate> make_certificate(const Keypair& identity, std::int64_t now_unix) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return gnutls_fail("key init", rc);
  PrivKey key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return gnutls_fail("key generation", rc);

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return gnutls_fail("certificate init", rc);
  Crt crt(raw_crt);
  if (int rc = gnutls_x509_crt_set_key(crt.get(), key.get()); rc < 0) return gnutls_fail("set key", rc);

  // The host key signs the certificate key's SubjectPublicKeyInfo.
  gnutls_pubkey_t raw_pub = nullptr;
  if (int rc = gnutls_pubkey_init(&raw_pub); rc < 0) return gnutls_fail("pubkey init", rc);
  PubKey pub(raw_pub);
  if (int rc = gnutls_pubkey_import_x509(pub.get(), crt.get(), 0); rc < 0) return gnutls_fail("pubkey", rc);
  gnutls_datum_t spki{};
  if (int rc = gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki); rc < 0)
    return gnutls_fail("pubkey export", rc);
  Bytes spki_der = take(spki);
  Bytes host_sig = identity.sign(signed_key_message(spki_der));
  Bytes ext = encode_signed_key(identity.public_key().to_protobuf(), host_sig);

  std::array<std::uint8_t, 16> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  // Together the two masks leave an odd first byte from 0x01 to 0x7f; 0x80, for example, becomes
  // 0x00 and then 0x01.
  serial[0] &= 0x7f;  // a positive integer
  serial[0] |= 0x01;  // and without a leading zero byte
  // From here a step runs only if those before it succeeded, so rc holds the first failure when it
  // is tested once after signing.
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  // A verifier whose clock is up to an hour behind ours still finds the certificate valid.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), static_cast<time_t>(now_unix - 3600));
  // The ll suffix forces 64-bit arithmetic, since the product, 3,153,600,000 seconds, does not fit
  // a 32-bit int.
  if (rc >= 0)
    rc = gnutls_x509_crt_set_expiration_time(crt.get(),
                                             static_cast<time_t>(now_unix + 100ll * 365 * 24 * 3600));
  // A named subject: some verifiers refuse an empty issuer name.
  if (rc >= 0) rc = gnutls_x509_crt_set_dn(crt.get(), "CN=libp2p", nullptr);
  // The last argument marks the extension as not critical, so X.509 software that does not know it
  // may ignore it.
  if (rc >= 0)
    rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), std::string(kExtensionOid).c_str(), ext.data(),
                                              ext.size(), 0);
  // The certificate is its own issuer. The signature covers the fields set above, so changing one
  // afterwards would invalidate it.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return gnutls_fail("certificate", rc);

  Certificate out;
  gnutls_datum_t d{};
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &d); rc < 0)
    return gnutls_fail("certificate export", rc);
  out.cert_der = take(d);
  if (rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
      rc < 0)
    return gnutls_fail("key export", rc);
  out.key_der = take(d);
  return out;
}

Result<PeerId> verify_certificate(ByteSpan cert_der, std::int64_t now_unix) {
  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return gnutls_fail("certificate init", rc);
  Crt crt(raw_crt);
  gnutls_datum_t in = datum(cert_der);
  if (int rc = gnutls_x509_crt_import(crt.get(), &in, GNUTLS_X509_FMT_DER); rc < 0)
    return gnutls_fail("certificate does not parse", rc);

  auto not_before = gnutls_x509_crt_get_activation_time(crt.get());
  auto not_after = gnutls_x509_crt_get_expiration_time(crt.get());
  // GnuTLS returns -1 from these getters on failure; without this test it would be compared as a
  // real time.
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1))
    return fail("certificate validity does not parse");
  // Both limits are inclusive: a time equal to not_before or not_after passes.
  if (now_unix < not_before) return fail("certificate is not yet valid");
  if (now_unix > not_after) return fail("certificate has expired");

  // Present means readable, or too long for the buffer.
  auto has_uid = [&](auto getter) {
    std::array<char, 64> uid{};
    std::size_t size = uid.size();
    int rc = getter(crt.get(), uid.data(), &size);
    return rc >= 0 || rc == GNUTLS_E_SHORT_MEMORY_BUFFER;
  };
  if (has_uid(gnutls_x509_crt_get_issuer_unique_id) || has_uid(gnutls_x509_crt_get_subject_unique_id))
    return fail("certificate carries a unique id");

  std::optional<Bytes> ext;
  int rc = 0;
  // The walk goes on after the libp2p extension is found, so that a second copy or a later unknown
  // critical extension is still refused. It ends when GnuTLS reports no extension at index i.
  for (unsigned i = 0;; ++i) {
    std::array<char, 128> oid{};
    std::size_t oid_size = oid.size();
    unsigned critical = 0;
    // An OID too long for the buffer makes this call fail, and the certificate is refused.
    rc = gnutls_x509_crt_get_extension_info(crt.get(), i, oid.data(), &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return gnutls_fail("certificate extension", rc);
    std::string_view name(oid.data());
    if (critical && !understood_critical(name))
      return fail(fmt::format("unknown critical extension {}", name));
    if (name != kExtensionOid) continue;
    if (ext) return fail("libp2p extension appears twice");
    gnutls_datum_t d{};
    if (rc = gnutls_x509_crt_get_extension_data2(crt.get(), i, &d); rc < 0)
      return gnutls_fail("libp2p extension", rc);
    ext = take(d);
  }
  // The self-signature, checked against the certificate itself as its own issuer; time and
  // critical extensions were judged above (GnuTLS does not know the libp2p one), and a
  // self-signed leaf need not be a CA.
  unsigned status = 0;
  gnutls_x509_crt_t self = crt.get();
  rc = gnutls_x509_crt_verify(
      crt.get(), &self, 1,
      GNUTLS_VERIFY_DISABLE_CA_SIGN | GNUTLS_VERIFY_DO_NOT_ALLOW_SAME | GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
          GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS | GNUTLS_VERIFY_IGNORE_UNKNOWN_CRIT_EXTENSIONS,
      &status);
  if (rc < 0) return gnutls_fail("certificate self-signature", rc);
  // A signature that does not match shows up in status, not in rc, so both need testing.
  if (status != 0) return fail("certificate self-signature is not valid");

  if (!ext) return fail("certificate lacks the libp2p extension");
  auto signed_key = decode_signed_key(*ext);
  if (!signed_key) return std::unexpected(signed_key.error());
  auto host_key = PublicKey::from_protobuf(signed_key->first);
  if (!host_key) return std::unexpected(host_key.error().with_context("libp2p extension host key"));

  gnutls_pubkey_t raw_pub = nullptr;
  if (rc = gnutls_pubkey_init(&raw_pub); rc < 0) return gnutls_fail("pubkey init", rc);
  PubKey pub(raw_pub);
  if (rc = gnutls_pubkey_import_x509(pub.get(), crt.get(), 0); rc < 0)
    return gnutls_fail("certificate key", rc);
  gnutls_datum_t spki{};
  if (rc = gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki); rc < 0)
    return gnutls_fail("certificate key export", rc);
  Bytes spki_der = take(spki);
  // This ties the host to the certificate key: an extension copied into a certificate with another
  // key fails here, because the signed message contains the original key.
  if (!host_key->verify(signed_key_message(spki_der), signed_key->second))
    return fail("host key signature over the certificate key is not valid");
  // The id comes from the host key in the extension, not from the certificate's own key.
  return PeerId::from_public_key(*host_key);
}

Result<PeerId> verify_certificate_chain(std::span<const ByteSpan> chain, std::int64_t now_unix) {
  // An empty chain is refused too, so chain[0] exists below.
  if (chain.size() != 1) return fail(fmt::format("expected one certificate, got {}", chain.size()));
  return verify_certificate(chain[0], now_unix);
}

}  // namespace qb::p2p::tls

/*
 * Checks that a TLS certificate binds its key to a libp2p host identity, and that anything broken
 * in that binding is refused. Certificates come from three sources: our own generator, fixed
 * published vectors, and GnuTLS's certtool driven through a shell. Each goes to the same verifier,
 * which yields either the host's peer id or an error whose text tells the reason. The tests with
 * fixed inputs verify at one constant time, while the one that lets certtool judge our certificate
 * has to use the real clock. The last test leaves certificates aside and checks the DER encoding
 * of the signed key byte by byte.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "p2p/src/tls/certificate.h"
#include "p2p/tests/tls_test_util.h"

namespace qb::p2p::tls_certificate_test {
namespace {

using testing::certtool_certificate;
using testing::ForgeOptions;
using testing::sh;
using testing::TempDir;
using testing::write_file;

// A fixed time of verification keeps the results the same on any day. It lies inside the default
// 2020 to 2090 validity of the certtool certificates, after the expired case (2002) and before the
// one not yet valid (2080).
constexpr std::int64_t kNow = 1'800'000'000;  // 2027

// libp2p's published TLS vectors: certificates for an Ed25519, an ECDSA and a secp256k1
// host key, and one whose host signature does not match.
constexpr const char* kEd25519Vector =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c696270"
    "32702e696f310a300806035504051301313020170d3735303130313133303030305a180f343039363031303131333030"
    "30305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d"
    "020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd60133"
    "1c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a"
    "0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d"
    "2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde"
    "92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c"
    "9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a3"
    "1b77";
constexpr const char* kEcdsaVector =
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c696270"
    "32702e696f310a300806035504051301313020170d3735303130313133303030305a180f343039363031303131333030"
    "30305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d"
    "020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd60133"
    "1c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b06010401"
    "83a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f"
    "909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
    "d72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9"
    "386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d0403"
    "0203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f"
    "95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a";
constexpr const char* kSecp256k1Vector =
    "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c696270"
    "32702e696f310a300806035504051301313020170d3735303130313133303030305a180f343039363031303131333030"
    "30305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d"
    "020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd60133"
    "1c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea38184308181307f060a2b0601040183"
    "a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e4955892776c0970542efd689d238204"
    "4630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef83"
    "3169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef"
    "9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e750288"
    "8f6d45db387e5ae6b5d46899cef0";
constexpr const char* kMismatchVector =
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c696270"
    "32702e696f310a300806035504051301313020170d3735303130313133303030305a180f343039363031303131333030"
    "30305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d"
    "020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd60133"
    "1c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b06010401"
    "83a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f"
    "909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
    "d72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65c"
    "ade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403"
    "020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d"
    "41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df";

// Dereferences the decoded result unchecked, so the argument must be valid hex. It is meant for
// the literals above, not for input that may fail.
Bytes unhex(const char* h) { return *hex_decode(h); }

TEST(TlsCertificate, OwnCertificateAuthenticatesItsHostAndGnuTlsToolsAcceptIt) {
  auto host = Keypair::generate();
  // Now, for certtool checks the validity period against the system clock.
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto cert = tls::make_certificate(host, now);
  ASSERT_TRUE(cert) << cert.error().text();
  // The verifier is given no expected peer: it derives the id from the certificate, and the caller
  // compares it.
  auto id = tls::verify_certificate(cert->cert_der, now);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, host.peer_id());
  // Two certificates of one host differ in key but name the same peer.
  auto again = tls::make_certificate(host, now);
  ASSERT_TRUE(again);
  EXPECT_NE(again->cert_der, cert->cert_der);
  EXPECT_EQ(tls::verify_certificate(again->cert_der, now).value(), host.peer_id());
  // Valid from an hour before its making, for a hundred years.
  EXPECT_FALSE(tls::verify_certificate(cert->cert_der, now - 7200));
  // The ll suffix matters: 90 * 365 * 86400 is 2,838,240,000, which overflows a 32-bit int. Ninety
  // years of 365 days stay well inside the hundred.
  EXPECT_TRUE(tls::verify_certificate(cert->cert_der, now + 90ll * 365 * 86400));

  // certtool parses it, finds the extension, and checks the self-signature.
  TempDir dir;
  write_file(dir / "c.der", cert->cert_der);
  // Single quotes keep a temporary path with spaces as one shell argument.
  auto c = "'" + (dir / "c.der").string() + "'", pem = "'" + (dir / "c.pem").string() + "'";
  // An ASSERT, because the commands below read the PEM file that this one writes.
  ASSERT_TRUE(sh("certtool -i --inder --infile " + c + " --outfile " + pem));
  // certtool has no name for this extension, so it prints the bare identifier. The status of a
  // pipeline is that of its last command, so sh() reports whether grep found the text.
  EXPECT_TRUE(sh("certtool -i --infile " + pem + " | grep -q 'Unknown extension 1.3.6.1.4.1.53594.1.1'"));
  EXPECT_TRUE(sh("certtool -i --infile " + pem + " | grep -q 'Version: 3'"));
  // The certificate is self-signed, so it serves as its own authority here: the signature is
  // checked with the key the certificate itself carries.
  EXPECT_TRUE(sh("certtool --verify --load-ca-certificate " + pem + " --infile " + pem));
}

TEST(TlsCertificate, PublishedVectors) {
  auto ed = tls::verify_certificate(unhex(kEd25519Vector), kNow);
  ASSERT_TRUE(ed) << ed.error().text();
  // The peer id is compared in its text form, so this also pins the base58 encoding of the id.
  EXPECT_EQ(ed->to_base58(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
  // This stack verifies Ed25519 host keys only.
  for (const char* v : {kEcdsaVector, kSecp256k1Vector}) {
    auto r = tls::verify_certificate(unhex(v), kNow);
    ASSERT_FALSE(r);
    // The reason is checked as well as the refusal. A vector turned down as malformed or out of
    // date would otherwise pass for one refused because of its key type.
    EXPECT_NE(r.error().text().find("host key"), std::string::npos) << r.error().text();
  }
  // Only the refusal is required here; the error text is left open.
  EXPECT_FALSE(tls::verify_certificate(unhex(kMismatchVector), kNow));
}

TEST(TlsCertificate, CerttoolCertificatesAcceptedOrRefused) {
  auto a = Keypair::generate(), b = Keypair::generate();
  // One certificate to forge and the verdict expected of it. The options hold pointers to the key
  // pairs, so a and b must outlive the cases.
  struct Case {
    const char* name;
    ForgeOptions opts;
    std::string error;  // empty: accepted as a's
  };
  // The options are filled by position: claimed key, signer, with_extension, unknown_critical,
  // activation, expiration, critical_extension. A field inserted in ForgeOptions shifts these
  // values, so both have to change together.
  std::vector<Case> cases = {
      {"well formed", {&a, &a}, ""},
      {"critical libp2p extension",
       {&a, &a, true, false, "2020-01-01 00:00:00", "2090-01-01 00:00:00", true},
       ""},
      {"signed by another host", {&a, &b}, "signature over the certificate key"},
      {"no extension", {&a, &a, false}, "lacks the libp2p extension"},
      {"unknown critical extension", {&a, &a, true, true}, "unknown critical extension 1.2.3.4.5"},
      {"expired", {&a, &a, true, false, "2001-01-01 00:00:00", "2002-01-01 00:00:00"}, "expired"},
      {"not yet valid", {&a, &a, true, false, "2080-01-01 00:00:00", "2090-01-01 00:00:00"}, "not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // certtool runs anew for each case and makes a fresh certificate key, so the cases share only
    // the host keys.
    auto cert = certtool_certificate(c.opts);
    auto r = tls::verify_certificate(cert.cert_der, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, a.peer_id());
    } else {
      ASSERT_FALSE(r);
      // A part of the text is enough, so the message may say more, but each case has to fail for
      // its own reason.
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(TlsCertificate, DamagedCertificatesAndChainsRefused) {
  auto host = Keypair::generate();
  auto cert = tls::make_certificate(host, kNow).value();
  Bytes bad_sig = cert.cert_der;
  // Flipping one bit of the last byte changes no length, so the DER structure stays whole and the
  // damage is in the signature value.
  bad_sig.back() ^= 0x01;  // inside the certificate's own signature
  EXPECT_FALSE(tls::verify_certificate(bad_sig, kNow));
  // Here the outer length still counts the ten bytes cut off, so the structure itself runs past
  // the end of the data.
  Bytes truncated(cert.cert_der.begin(), cert.cert_der.end() - 10);
  EXPECT_FALSE(tls::verify_certificate(truncated, kNow));
  EXPECT_FALSE(tls::verify_certificate(Bytes{}, kNow));
  EXPECT_FALSE(tls::verify_certificate(to_bytes("not a certificate"), kNow));

  // These are views, not copies: cert must stay alive and unchanged while they are used.
  std::vector<ByteSpan> none, two{cert.cert_der, cert.cert_der}, one{cert.cert_der};
  EXPECT_FALSE(tls::verify_certificate_chain(none, kNow));
  // A chain must hold exactly one certificate. Even a good certificate given twice is refused.
  EXPECT_FALSE(tls::verify_certificate_chain(two, kNow));
  EXPECT_EQ(tls::verify_certificate_chain(one, kNow).value(), host.peer_id());
}

TEST(TlsCertificate, SignedKeyDer) {
  // The two signature sizes reach both DER length forms. With 64 bytes the sequence holds 38 + 66
  // = 104 bytes, which fits a single length byte; with 300 it holds 38 + 304 = 342, which takes
  // the long form 82 01 56.
  Bytes key(36, 0xaa), sig(64, 0xbb), long_sig(300, 0xcc);
  for (const auto& s : {sig, long_sig}) {
    auto der = tls::encode_signed_key(key, s);
    auto back = tls::decode_signed_key(der);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->first, key);
    EXPECT_EQ(back->second, s);
  }
  Bytes good = tls::encode_signed_key(Bytes{1, 2}, Bytes{3});
  // Read as 30 07, a sequence of seven bytes, then 04 02 01 02, the key as an octet string, and 04
  // 01 03, the signature.
  EXPECT_EQ(good, (Bytes{0x30, 0x07, 0x04, 0x02, 1, 2, 0x04, 0x01, 3}));
  // Apart from the empty input, each entry is the good encoding above with one thing changed, so a
  // decoder that misses a single check fails on a single entry.
  std::vector<Bytes> bad = {
      {},
      {0x30, 0x07, 0x04, 0x02, 1, 2, 0x04, 0x01, 3, 0},              // trailing byte
      {0x31, 0x07, 0x04, 0x02, 1, 2, 0x04, 0x01, 3},                 // not a sequence
      {0x30, 0x08, 0x04, 0x02, 1, 2, 0x04, 0x01, 3},                 // truncated
      {0x30, 0x81, 0x07, 0x04, 0x02, 1, 2, 0x04, 0x01, 3},           // length not minimal
      {0x30, 0x04, 0x04, 0x02, 1, 2},                                // one field
      {0x30, 0x0a, 0x04, 0x02, 1, 2, 0x04, 0x01, 3, 0x04, 0x01, 4},  // three fields
      {0x30, 0x07, 0x02, 0x02, 1, 2, 0x04, 0x01, 3},                 // integer, not octets
  };
  for (const auto& b : bad) EXPECT_FALSE(tls::decode_signed_key(b)) << hex_encode(b);
}

}  // namespace
}  // namespace qb::p2p::tls_certificate_test

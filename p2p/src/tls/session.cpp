/*
 * Prepares GnuTLS sessions for QUIC and turns the certificate a peer presented into its peer id. A
 * TlsContext is made first and holds the credentials and priorities that new_session installs in
 * each session. The caller's verify function runs during the handshake, when the peer's
 * certificates are available to verify_session_peer.
 */
#include "p2p/src/tls/session.h"

#include <fmt/format.h>
#include <gnutls/x509.h>

#include <vector>

namespace qb::p2p::tls {
namespace {

// QUIC forbids the TLS 1.3 middlebox compatibility mode; the AEADs are those QUIC defines.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(const Keypair& identity, std::int64_t now_unix) {
  auto cert = make_certificate(identity, now_unix);
  if (!cert) return std::unexpected(cert.error());
  return from_certificate(*cert);
}

Result<std::shared_ptr<TlsContext>> TlsContext::from_certificate(const Certificate& cert) {
  // The constructor is private, which rules out make_shared. With the context owned from the
  // start, an early return below runs the destructor, whose null tests cope with a half-built
  // context.
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  if (int rc = gnutls_certificate_allocate_credentials(&ctx->cred_); rc < 0)
    return gnutls_fail("credentials", rc);
  gnutls_datum_t c{const_cast<unsigned char*>(cert.cert_der.data()),
                   static_cast<unsigned>(cert.cert_der.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(cert.key_der.data()),
                   static_cast<unsigned>(cert.key_der.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem(ctx->cred_, &c, &k, GNUTLS_X509_FMT_DER); rc < 0)
    return gnutls_fail("certificate and key", rc);
  if (int rc = gnutls_priority_init(&ctx->priority_, kPriority, nullptr); rc < 0)
    return gnutls_fail("priority", rc);
  return ctx;
}

TlsContext::~TlsContext() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<Session> new_session(const TlsContext& ctx, bool server, gnutls_certificate_verify_function* verify) {
  gnutls_session_t raw = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  // Stops the server from sending session tickets by itself after the handshake.
  if (server) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
  if (int rc = gnutls_init(&raw, flags); rc < 0) return gnutls_fail("session", rc);
  Session s(raw);
  if (int rc = gnutls_priority_set(s.get(), ctx.priority()); rc < 0)
    return gnutls_fail("session priority", rc);
  // The session keeps a pointer to these credentials, so `ctx` must outlive it.
  if (int rc = gnutls_credentials_set(s.get(), GNUTLS_CRD_CERTIFICATE, ctx.credentials()); rc < 0)
    return gnutls_fail("session credentials", rc);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Mandatory ALPN makes the handshake fail when the peers share no protocol, rather than go on
  // without one.
  if (int rc = gnutls_alpn_set_protocols(s.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0)
    return gnutls_fail("session ALPN", rc);
  // A TLS server asks for no client certificate by default, and without one the client would have
  // no peer id.
  if (server) gnutls_certificate_server_set_request(s.get(), GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s.get(), verify);
  return s;
}

Result<PeerId> verify_session_peer(gnutls_session_t session, std::int64_t now_unix) {
  unsigned count = 0;
  // The list belongs to the session; the spans below only view it and are used up before this
  // function returns.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return fail("peer sent no certificate");
  std::vector<ByteSpan> chain;
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  return verify_certificate_chain(chain, now_unix);
}

}  // namespace qb::p2p::tls

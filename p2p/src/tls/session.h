// GnuTLS sessions for the libp2p handshake inside QUIC: TLS 1.3 only, ALPN "libp2p", no
// server name, our certificate on both sides, the client's certificate required, and the
// peer's certificate checked on receipt by a caller-given function. A TlsContext is
// immutable once made and may be shared by every connection of an endpoint; a session
// belongs to one connection and is used on that connection's strand.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>

#include "p2p/src/tls/certificate.h"

namespace qb::p2p::tls {

class TlsContext {
 public:
  // Credentials with a fresh certificate for `identity`.
  static Result<std::shared_ptr<TlsContext>> create(const Keypair& identity, std::int64_t now_unix);
  // Credentials that present `cert` as it is (tests present foreign or forged ones).
  static Result<std::shared_ptr<TlsContext>> from_certificate(const Certificate& cert);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// Owns a gnutls_session_t.
struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// A session configured for QUIC use of `ctx`; `verify` runs when the peer's certificate
// arrives and refuses the handshake by returning non-zero.
Result<Session> new_session(const TlsContext& ctx, bool server, gnutls_certificate_verify_function* verify);

// The peer id authenticated by the certificate the peer sent in `session`.
Result<PeerId> verify_session_peer(gnutls_session_t session, std::int64_t now_unix);

}  // namespace qb::p2p::tls

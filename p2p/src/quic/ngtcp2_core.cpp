/*
 * Drives one QUIC version 1 connection through ngtcp2 and GnuTLS without touching a socket or a
 * timer. Datagrams go in through receive(), during which ngtcp2's callbacks report streams,
 * acknowledgements and connection ids to the CoreHandler; packets come out through the function
 * given to flush(). The caller asks expiry() when to run handle_expiry(), and flushes again after
 * either input. A failure or a close first marks the core closed, and the next flush sends the
 * closing packet if one is due. The free functions sort datagrams before a connection exists for
 * them.
 */
#include "p2p/src/quic/ngtcp2_core.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace qb::p2p::quic {
namespace {

constexpr std::uint32_t kVersion = NGTCP2_PROTO_VER_V1;
// A run of packets sent at once stays within one UDP send of the kernel's segmentation
// (at most 64 segments, and a datagram's 64 KiB).
constexpr std::size_t kMaxBatchPackets = 64;
constexpr std::size_t kMaxBatchBytes = 65000;

// The times given to ngtcp2 must share one monotonic clock. expiry() turns ngtcp2's answer
// straight back into a TimePoint, so the epoch must match too.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration ns(Duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void random_bytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Our own ids must be exactly kCidLength long: a short-header packet does not carry the length of
// its id, and decode_packet_ids() assumes this one.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  random_bytes(cid.data, kCidLength);
  return cid;
}

// Holds its own copy of the address, since ngtcp2 takes a path as raw pointers and lengths.
struct SockAddr {
  sockaddr_storage storage{};
  ngtcp2_socklen len = 0;
  explicit SockAddr(const Udp::endpoint& ep) {
    std::memcpy(&storage, ep.data(), ep.size());
    len = static_cast<ngtcp2_socklen>(ep.size());
  }
};

}  // namespace

// ngtcp2 and GnuTLS keep raw pointers to this object and to its ref, so it lives on the heap and
// must not move once the connection is made. self and h are borrowed, not owned.
struct QuicCore::Impl {
  QuicCore* self = nullptr;
  CoreHandler* h = nullptr;
  QuicConfig cfg;
  std::optional<PeerId> expected;
  bool server = false;
  tls::Session session;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  SockAddr local{Udp::endpoint{}}, remote{Udp::endpoint{}};
  // Set together with the core's closed state when the peer is to be told why; flush() sends it
  // once. It stays empty when the connection ends silently, as on an idle timeout.
  std::optional<ngtcp2_connection_close_error> pending_close;
  // Backs the reason text of pending_close, which holds only a pointer to it, so it must stay
  // unchanged until the closing packet is written.
  std::string close_reason;
  bool close_sent = false;
  // Room for a run of packets sent at once, and the largest one packet may be.
  Bytes buf;
  std::size_t max_packet = 0;
  // Reused by every flush.
  std::vector<StreamId> ids;
  std::vector<ByteSpan> spans;
  std::vector<ngtcp2_vec> vecs;

  // The destructor's body runs before the members are destroyed, so the connection goes while the
  // TLS session it refers to still exists.
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
  }

  // The result points into local and remote, and follows whatever is assigned to them later; build
  // a new one for each call instead of keeping it.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local.storage);
    p.local.addrlen = local.len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote.storage);
    p.remote.addrlen = remote.len;
    return p;
  }

  // Closes the core and records what to tell the peer, but sends nothing: that is left to flush().
  // The first error text wins, so a precise one set by a callback survives. When verify_peer() has
  // stored a peer id mismatch, for instance, the "TLS handshake failed" that receive() passes here
  // afterwards is dropped.
  void fail_with(int liberr, std::string why) {
    if (self->error_.empty()) self->error_ = std::move(why);
    self->closed_ = true;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    // A TLS failure is reported to the peer as the alert GnuTLS raised; ngtcp2 maps its other
    // library errors to transport error codes itself.
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn),
                                                                  nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    pending_close = cc;
  }

  // The peer's reason, as far as it gave one.
  std::string peer_close_text() {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    // The reason is raw bytes with a length, not a terminated string, and may be absent. Code 0
    // with the reason "bye" reads "closed by peer (code 0: bye)", and without a reason "closed by
    // peer (code 0)".
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
    return fmt::format("closed by peer (code {}{}{})", cc.error_code, reason.empty() ? "" : ": ", reason);
  }

  static Impl* of(void* user_data) { return static_cast<Impl*>(user_data); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) { return of(r->user_data)->conn; }

  // Called by GnuTLS in the middle of the handshake; a nonzero result aborts it. The peer's id is
  // stored only after the certificate is verified and matches the dialed id, if there is one, so a
  // set remote_peer_ means both checks passed. Certificate validity needs wall-clock time, unlike
  // the connection's own timers.
  static int verify_peer(gnutls_session_t s) {
    auto* r = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    Impl* impl = of(r->user_data);
    auto id = tls::verify_session_peer(s, static_cast<std::int64_t>(std::time(nullptr)));
    if (!id) {
      impl->self->error_ = "peer certificate refused: " + id.error().text();
      return -1;
    }
    if (impl->expected && *id != *impl->expected) {
      impl->self->error_ = fmt::format("peer id mismatch: dialed {}, certificate is for {}",
                                       impl->expected->to_base58(), id->to_base58());
      return -1;
    }
    impl->self->remote_peer_ = *id;
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    Impl* impl = of(ud);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(impl->session.get(), &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != tls::kAlpn) {
      impl->self->error_ = "peer did not agree on ALPN libp2p";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // verify_peer() has nothing to check when the peer presents no certificate, so a handshake can
    // get this far without an identity. It must end here, before on_established() is reported.
    if (!impl->self->remote_peer_) {
      impl->self->error_ = "peer sent no certificate";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The listener's handshake is confirmed here; the dialer waits for HANDSHAKE_DONE,
    // which the listener sends only after accepting our certificate.
    if (impl->server) impl->h->on_established();
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    Impl* impl = of(ud);
    // The server has already reported on_established() from handshake_completed(), so this test
    // keeps it from being reported twice.
    if (!impl->server) impl->h->on_established();
    return 0;
  }
  // Passes the bytes on without granting the peer new flow-control credit. That happens in
  // consumed(), once the data has been used, so unread data stays bounded by the stream and
  // connection windows.
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    of(ud)->h->on_stream_data(id, ByteSpan(data, len), flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  }
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    if (ngtcp2_is_bidi_stream(id)) of(ud)->h->on_stream_opened(id);
    return 0;
  }
  static int stream_close(ngtcp2_conn* c, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
    // Keeps the number of streams the peer may have open at once constant.
    if (!ngtcp2_conn_is_local_stream(c, id) && ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(c, 1);
    of(ud)->h->on_stream_closed(id);
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
    of(ud)->h->on_stream_reset(id);
    return 0;
  }
  // ngtcp2 does not copy stream data when it writes a packet and may read it again to retransmit.
  // The handler must therefore keep sent bytes in place until they are reported here.
  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* ud, void*) {
    of(ud)->h->on_stream_acked(id, len);
    return 0;
  }
  // Credit on one stream and, below, a higher limit on streams we may open both arrive as the same
  // signal. It carries no stream id, so the handler has to look again at whatever was held back.
  static int extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void*) {
    of(ud)->h->on_send_credit();
    return 0;
  }
  static int extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    of(ud)->h->on_send_credit();
    return 0;
  }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  // Reports the new id to the handler before ngtcp2 announces it to the peer, so that datagrams
  // addressed to it can already be routed. remove_cid() withdraws it once ngtcp2 retires it.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    cid->datalen = len;
    random_bytes(cid->data, len);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    of(ud)->h->on_connection_id(ByteSpan(cid->data, cid->datalen), true);
    return 0;
  }
  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    of(ud)->h->on_connection_id(ByteSpan(cid->data, cid->datalen), false);
    return 0;
  }

  // Depends on server being set beforehand: a client needs the callbacks that start the handshake
  // and answer a Retry, a server the one that takes the client's first Initial.
  ngtcp2_callbacks callbacks() const {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_stream_data = recv_stream_data;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.acked_stream_data_offset = acked;
    cb.extend_max_stream_data = extend_stream_data;
    cb.extend_max_local_streams_bidi = extend_streams;
    cb.rand = rand;
    cb.get_new_connection_id = new_cid;
    cb.remove_connection_id = remove_cid;
    return cb;
  }

  // Static because settings() returns pointers to this array, which must still be valid after it
  // returns.
  static inline std::uint32_t versions[] = {kVersion};

  ngtcp2_settings settings() const {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.handshake_timeout = ns(cfg.handshake_timeout);
    s.no_pmtud = cfg.path_mtu_discovery ? 0 : 1;
    s.max_tx_udp_payload_size = cfg.mtu_upper_bound;
    s.preferred_versions = versions;
    s.preferred_versionslen = 1;
    s.other_versions = versions;
    s.other_versionslen = 1;
    return s;
  }

  // These are limits on what the peer may send us. "Local" means streams we open and "remote"
  // those the peer opens; both get the same window. Zero unidirectional streams means the peer may
  // open none, which is why stream_open() reports bidirectional ones only.
  ngtcp2_transport_params params() const {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = cfg.stream_window;
    p.initial_max_stream_data_bidi_remote = cfg.stream_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = cfg.connection_window;
    p.initial_max_streams_bidi = cfg.max_concurrent_streams;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = ns(cfg.idle_timeout);
    return p;
  }

  // Must run after the ngtcp2 connection exists, because the session is attached to it, and before
  // any packet is read or written. The session is moved into its final place first, and ref is
  // filled in before GnuTLS gets the pointer through which verify_peer() finds its way back here.
  Result<void> attach_tls(const tls::TlsContext& ctx) {
    auto s = tls::new_session(ctx, server, &verify_peer);
    if (!s) return std::unexpected(s.error());
    session = std::move(*s);
    ref.get_conn = get_conn;
    ref.user_data = this;
    gnutls_session_set_ptr(session.get(), &ref);
    int rc = server ? ngtcp2_crypto_gnutls_configure_server_session(session.get())
                    : ngtcp2_crypto_gnutls_configure_client_session(session.get());
    if (rc != 0) return fail("QUIC TLS session setup failed");
    ngtcp2_conn_set_tls_native_handle(conn, session.get());
    ngtcp2_conn_set_keep_alive_timeout(conn, ns(cfg.keep_alive_interval));
    return {};
  }
};

// The returned ids are views into datagram and are valid only as long as it is. The datagram must
// hold at least one byte, which receive_batch() ensures by skipping empty ones. Ids may be
// returned together with needs_version_negotiation set, so the caller has to test the flag before
// it routes the packet.
std::optional<PacketIds> decode_packet_ids(ByteSpan datagram, bool& needs_version_negotiation) {
  needs_version_negotiation = false;
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  PacketIds ids;
  ids.long_header = (datagram[0] & 0x80) != 0;
  ids.version = vc.version;
  ids.dcid = ByteSpan(vc.dcid, vc.dcidlen);
  if (vc.scid) ids.scid = ByteSpan(vc.scid, vc.scidlen);
  // Version 1 only: draft versions and version 2 are answered with a negotiation.
  needs_version_negotiation =
      rv == NGTCP2_ERR_VERSION_NEGOTIATION || (ids.long_header && vc.version != kVersion);
  return ids;
}

// Looks at the header alone, so a stray datagram is turned away before a connection is allocated
// for it.
bool is_acceptable_initial(ByteSpan datagram) {
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, datagram.data(), datagram.size()) == 0 && hd.version == kVersion;
}

// The ids are swapped: the sender's source id becomes the destination of the answer. Two 20-byte
// ids give 1+4+1+20+1+20+4 = 51 bytes. Ids of an unknown version may be much longer; if the packet
// does not fit in 256 bytes the result is empty, and QuicEndpoint::send() ignores it.
Bytes version_negotiation_packet(const PacketIds& ids) {
  Bytes out(256);
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  auto n =
      ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, ids.scid.data(), ids.scid.size(),
                                           ids.dcid.data(), ids.dcid.size(), &kVersion, 1);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Result<std::unique_ptr<QuicCore>> QuicCore::client(CoreHandler& h, const tls::TlsContext& tls,
                                                   const QuicConfig& cfg, const Path& path,
                                                   std::optional<PeerId> expected) {
  std::unique_ptr<QuicCore> core(new QuicCore());
  core->impl_ = std::make_unique<Impl>();
  auto& impl = *core->impl_;
  impl.self = core.get();
  impl.h = &h;
  impl.cfg = cfg;
  impl.expected = std::move(expected);
  impl.local = SockAddr(path.local);
  impl.remote = SockAddr(path.remote);
  // A QUIC client's first datagram must fill at least 1200 bytes, so a lower configured bound is
  // raised: 1000 becomes 1200. The buffer below then holds a full batch, or one packet if that is
  // larger.
  impl.max_packet = std::max<std::size_t>(cfg.mtu_upper_bound, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  impl.buf.resize(std::max(kMaxBatchBytes, impl.max_packet));
  core->path_ = path;
  // The destination id is a random placeholder that the server replaces with its own choice. Only
  // the source id is ours to receive on, so only that one is registered below.
  ngtcp2_cid dcid = random_cid(), scid = random_cid();
  auto cb = impl.callbacks();
  auto settings = impl.settings();
  auto params = impl.params();
  auto npath = impl.path();
  if (int rv = ngtcp2_conn_client_new(&impl.conn, &dcid, &scid, &npath, kVersion, &cb, &settings, &params,
                                      nullptr, &impl);
      rv != 0)
    return fail(fmt::format("QUIC connection setup failed: {}", ngtcp2_strerror(rv)));
  h.on_connection_id(ByteSpan(scid.data, scid.datalen), true);
  if (auto r = impl.attach_tls(tls); !r) return std::unexpected(r.error());
  return core;
}

// Reads only the header of first_datagram. The caller must still pass the same datagram to
// receive(), as QuicEndpoint::handle() does, or the handshake does not start.
Result<std::unique_ptr<QuicCore>> QuicCore::server(CoreHandler& h, const tls::TlsContext& tls,
                                                   const QuicConfig& cfg, const Path& path,
                                                   ByteSpan first_datagram) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first_datagram.data(), first_datagram.size()) != 0 || hd.version != kVersion)
    return fail("not a QUIC version 1 Initial packet");
  std::unique_ptr<QuicCore> core(new QuicCore());
  core->impl_ = std::make_unique<Impl>();
  auto& impl = *core->impl_;
  impl.self = core.get();
  impl.h = &h;
  impl.cfg = cfg;
  impl.server = true;
  impl.local = SockAddr(path.local);
  impl.remote = SockAddr(path.remote);
  impl.max_packet = std::max<std::size_t>(cfg.mtu_upper_bound, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  impl.buf.resize(std::max(kMaxBatchBytes, impl.max_packet));
  core->path_ = path;
  ngtcp2_cid scid = random_cid();
  auto cb = impl.callbacks();
  auto settings = impl.settings();
  auto params = impl.params();
  // The client compares this with the id it first sent to and fails the handshake if they differ.
  params.original_dcid = hd.dcid;
  auto npath = impl.path();
  if (int rv = ngtcp2_conn_server_new(&impl.conn, &hd.scid, &scid, &npath, hd.version, &cb, &settings,
                                      &params, nullptr, &impl);
      rv != 0)
    return fail(fmt::format("QUIC connection setup failed: {}", ngtcp2_strerror(rv)));
  // The client keeps addressing us by its own choice of id until it hears ours.
  h.on_connection_id(ByteSpan(hd.dcid.data, hd.dcid.datalen), true);
  h.on_connection_id(ByteSpan(scid.data, scid.datalen), true);
  if (auto r = impl.attach_tls(tls); !r) return std::unexpected(r.error());
  return core;
}

QuicCore::~QuicCore() = default;

// Only processes input; acknowledgements, answers and any closing packet wait for the next
// flush(). Once the core is closed, each call returns the stored error.
Result<void> QuicCore::receive(ByteSpan datagram, const Path& path) {
  if (closed_) return fail(error_);
  auto& impl = *impl_;
  impl.remote = SockAddr(path.remote);
  auto npath = impl.path();
  int rv = ngtcp2_conn_read_pkt(impl.conn, &npath, nullptr, datagram.data(), datagram.size(), now_ts());
  if (rv == 0) return {};
  // The peer has closed the connection, so no closing packet is prepared. A dropped connection
  // below ends just as silently, while the remaining errors go through fail_with() and are
  // announced.
  if (rv == NGTCP2_ERR_DRAINING) {
    if (error_.empty()) error_ = impl.peer_close_text();
    closed_ = true;
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    if (error_.empty()) error_ = "connection dropped";
    closed_ = true;
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    impl.fail_with(rv, "TLS handshake failed");
  } else {
    impl.fail_with(rv, fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
  }
  return fail(error_);
}

Result<void> QuicCore::flush(const SendBatch& send) {
  auto& impl = *impl_;
  auto ts = now_ts();
  // A closed core sends at most one closing packet, and later calls do nothing.
  if (closed_) {
    if (impl.pending_close && !impl.close_sent) {
      impl.close_sent = true;
      auto n = ngtcp2_conn_write_connection_close(impl.conn, nullptr, nullptr, impl.buf.data(),
                                                  impl.max_packet, &*impl.pending_close, ts);
      if (n > 0) send(ByteSpan(impl.buf.data(), static_cast<std::size_t>(n)), 0, path_.remote);
    }
    return {};
  }
  // Packets are laid end to end in buf and leave together: all as long as the first but
  // the last, which may be shorter.
  std::size_t used = 0, segment = 0, count = 0;
  // A segment of 0 marks a lone packet that needs no splitting.
  auto emit = [&](std::size_t end) {
    if (end > 0) send(ByteSpan(impl.buf.data(), end), count > 1 ? segment : 0, path_.remote);
  };
  impl.h->streams_with_pending(impl.ids);
  std::size_t next = 0;
  ngtcp2_pkt_info pi{};
  // Each turn offers ngtcp2 one stream's pending data, or stream -1 when none is left, which lets
  // it write acknowledgements and other frames. Streams are served in order, each until it has
  // nothing pending or is blocked.
  while (true) {
    StreamId sid = -1;
    bool fin = false;
    impl.vecs.clear();
    std::size_t total = 0;
    while (next < impl.ids.size()) {
      impl.spans.clear();
      fin = impl.h->pending(impl.ids[next], impl.spans);
      if (!impl.spans.empty() || fin) {
        sid = impl.ids[next];
        break;
      }
      ++next;
    }
    if (sid >= 0)
      for (auto d : impl.spans) {
        impl.vecs.push_back(ngtcp2_vec{const_cast<std::uint8_t*>(d.data()), d.size()});
        total += d.size();
      }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // With the MORE flag ngtcp2 may keep a packet open for data of further streams and return
    // WRITE_MORE. The next call must then continue at the same place in the buffer, so used stays
    // as it is; the final call with stream -1 completes the packet.
    if (sid >= 0) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(impl.conn, nullptr, &pi, impl.buf.data() + used, impl.max_packet,
                                       &datalen, flags, sid, impl.vecs.data(), impl.vecs.size(), ts);
    // Must come before pending() is asked again, or the same bytes would be offered twice. The end
    // of the stream counts as sent only with its last byte: if 1100 of 3000 bytes fit, fin is
    // reported as false.
    if (sid >= 0 && datalen >= 0)
      impl.h->on_sent(sid, static_cast<std::size_t>(datalen),
                      fin && static_cast<std::size_t>(datalen) == total);
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // This stream can take no more for now or is gone, but others may still have room, so the loop
    // moves on to the next one.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      ++next;
      continue;
    }
    // Complete packets leave first, because the closing packet is written at the start of the same
    // buffer. fail_with() marks the core closed, so the nested flush() takes the short branch at
    // the top and cannot recurse again.
    if (n < 0) {
      emit(used);
      impl.fail_with(static_cast<int>(n),
                     fmt::format("QUIC error: {}", ngtcp2_strerror(static_cast<int>(n))));
      (void)flush(send);  // the closing packet
      return fail(error_);
    }
    // Nothing is left to write, or congestion control or pacing forbids more at this moment.
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    if (count > 0 && size > segment) {
      // Longer than the run before it (a path-MTU probe): that run leaves first.
      emit(used);
      // The regions can overlap: a 1400-byte probe after a single 1200-byte packet moves from
      // offset 1200 to 0.
      std::memmove(impl.buf.data(), impl.buf.data() + used, size);
      used = count = 0;
    }
    if (count == 0) segment = size;
    used += size;
    ++count;
    // A shorter packet can only be the last of its run. The size test guarantees that the next
    // packet has max_packet bytes free: with 1200-byte packets and that same limit, the run leaves
    // after 54, as 64800 + 1200 exceeds 65000.
    if (size < segment || count == kMaxBatchPackets || used + impl.max_packet > kMaxBatchBytes) {
      emit(used);
      used = count = 0;
    }
  }
  emit(used);
  // Lets ngtcp2 pace the next burst by what this one sent. It is called once after the whole
  // burst, and expiry() should be read after it.
  ngtcp2_conn_update_pkt_tx_time(impl.conn, ts);
  return {};
}

TimePoint QuicCore::expiry() const {
  auto t = ngtcp2_conn_get_expiry(impl_->conn);
  // ngtcp2 reports "no timer" as the largest 64-bit value. Converted to signed nanoseconds it
  // would become -1, a time long past, and the timer would fire at once.
  if (t == UINT64_MAX || closed_) return TimePoint::max();
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(t)));
}

// After success the caller has to flush, since an expired timer may have made probes or
// retransmissions due. The two timeouts below end the connection without telling the peer; other
// errors prepare a closing packet.
Result<void> QuicCore::handle_expiry() {
  if (closed_) return {};
  auto& impl = *impl_;
  int rv = ngtcp2_conn_handle_expiry(impl.conn, now_ts());
  if (rv == 0) return {};
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    error_ = "idle timeout";
    closed_ = true;
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    error_ = "handshake timed out";
    closed_ = true;
  } else {
    impl.fail_with(rv, fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
  }
  return fail(error_);
}

// Also returns nothing while the peer's limit on open streams is used up. extend_streams() signals
// on_send_credit() when a new attempt can succeed.
std::optional<StreamId> QuicCore::open_stream() {
  if (closed_) return std::nullopt;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr) != 0) return std::nullopt;
  return id;
}

// Returns credit for bytes delivered by recv_stream_data(). Both windows count the same bytes, so
// both are extended; with only the stream's, the connection window would run dry and stall every
// stream.
void QuicCore::consumed(StreamId id, std::size_t n) {
  if (closed_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, n);
  ngtcp2_conn_extend_max_offset(impl_->conn, n);
}

// Gives up both directions of the stream, whereas stop_reading() only asks the peer to stop
// sending and leaves our side open.
void QuicCore::reset_stream(StreamId id) {
  if (!closed_) ngtcp2_conn_shutdown_stream(impl_->conn, id, 0);
}

void QuicCore::stop_reading(StreamId id) {
  if (!closed_) ngtcp2_conn_shutdown_stream_read(impl_->conn, id, 0);
}

// The size currently known to pass on this path, which can grow as path-MTU probes succeed. It is
// not the upper bound in max_packet.
std::size_t QuicCore::max_datagram_payload() const {
  return ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn);
}

bool QuicCore::is_local_stream(StreamId id) const {
  return ngtcp2_conn_is_local_stream(impl_->conn, id) != 0;
}

// Only records the close; the caller must flush() to tell the peer. If the core is already closed,
// the earlier error and closing packet stand.
void QuicCore::close(const std::string& reason) {
  if (closed_) return;
  auto& impl = *impl_;
  closed_ = true;
  error_ = "closed: " + reason;
  // Cut to 512 bytes so that the reason fits in one closing packet, for which flush() allows at
  // least 1200.
  impl.close_reason = reason.substr(0, 512);
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, 0, reinterpret_cast<const std::uint8_t*>(impl.close_reason.data()), impl.close_reason.size());
  impl.pending_close = cc;
}

}  // namespace qb::p2p::quic

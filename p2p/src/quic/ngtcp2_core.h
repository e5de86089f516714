// The QUIC state machine of one connection, without I/O: ngtcp2 with its GnuTLS backend
// and the libp2p TLS check of the peer. Datagrams go in through receive(), come out of
// flush(); stream events go to a Handler. Every ngtcp2 call of the stack lives in this
// header's source file, since that API is not yet stable. Used on one strand only;
// handler calls happen synchronously inside the core's own calls.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "base/src/result.h"
#include "p2p/src/core/peer_id.h"
#include "p2p/src/quic/config.h"
#include "p2p/src/tls/session.h"

namespace qb::p2p::quic {

using StreamId = std::int64_t;
using Udp = boost::asio::ip::udp;

// What the connection above the core hears and supplies.
class CoreHandler {
 public:
  virtual ~CoreHandler() = default;
  // The handshake is done and confirmed (for the dialer: the listener accepted our
  // certificate too).
  virtual void on_established() = 0;
  virtual void on_stream_opened(StreamId id) = 0;
  virtual void on_stream_data(StreamId id, ByteSpan data, bool fin) = 0;
  // The peer abandoned its sending side (RESET_STREAM).
  virtual void on_stream_reset(StreamId id) = 0;
  virtual void on_stream_closed(StreamId id) = 0;
  // Our sending side can no longer send (the peer asked us to stop, or we reset it).
  virtual void on_write_shut(StreamId id) = 0;
  virtual void on_stream_acked(StreamId id, std::uint64_t bytes) = 0;
  // More may be sent: flow-control credit or stream slots grew.
  virtual void on_send_credit() = 0;
  virtual void on_connection_id(ByteSpan cid, bool added) = 0;

  // The streams with data (or a FIN) waiting to be sent, into `out` (cleared first).
  virtual void streams_with_pending(std::vector<StreamId>& out) = 0;
  // Appends to `data` the spans of stream `id` from its first unsent byte; true when the
  // FIN follows them.
  virtual bool pending(StreamId id, std::vector<ByteSpan>& data) = 0;
  // ngtcp2 took `bytes` of that data (and the FIN when `fin`).
  virtual void on_sent(StreamId id, std::size_t bytes, bool fin) = 0;
};

struct Path {
  Udp::endpoint local, remote;
};

// Demultiplexing facts from a datagram's header; the ids point into the datagram.
struct PacketIds {
  ByteSpan dcid, scid;
  bool long_header = false;
  std::uint32_t version = 0;
};
inline constexpr std::size_t kCidLength = 16;
// The ids of a datagram; none when it is not QUIC. `needs_version_negotiation` is set
// for a long header of a version other than 1.
std::optional<PacketIds> decode_packet_ids(ByteSpan datagram, bool& needs_version_negotiation);
// Whether a datagram to an unknown connection id may start a connection here.
bool is_acceptable_initial(ByteSpan datagram);
// A Version Negotiation packet offering version 1 only, in answer to `ids`.
Bytes version_negotiation_packet(const PacketIds& ids);

class QuicCore {
 public:
  static Result<std::unique_ptr<QuicCore>> client(CoreHandler& h, const tls::TlsContext& tls,
                                                  const QuicConfig& cfg, const Path& path,
                                                  std::optional<PeerId> expected);
  // Starts the listener side from the client's first Initial packet (not yet read:
  // pass it to receive()).
  static Result<std::unique_ptr<QuicCore>> server(CoreHandler& h, const tls::TlsContext& tls,
                                                  const QuicConfig& cfg, const Path& path,
                                                  ByteSpan first_datagram);
  ~QuicCore();
  QuicCore(const QuicCore&) = delete;
  QuicCore& operator=(const QuicCore&) = delete;

  // Processes one datagram. An error means the connection is over: flush() still sends
  // the closing packet when one is due.
  Result<void> receive(ByteSpan datagram, const Path& path);
  // Sends every packet that is ready: handshake, acknowledgements, stream data. `send`
  // gets runs of datagrams laid end to end, each `segment` bytes long but the last, which
  // may be shorter; `segment` is 0 for a run of one.
  using SendBatch = std::function<void(ByteSpan datagrams, std::size_t segment, const Udp::endpoint& to)>;
  Result<void> flush(const SendBatch& send);
  // When handle_expiry() is next due.
  TimePoint expiry() const;
  Result<void> handle_expiry();

  // A new bidirectional stream; none while the peer's stream limit is reached.
  std::optional<StreamId> open_stream();
  // Read `n` bytes of stream `id`: the peer may send that much more.
  void consumed(StreamId id, std::size_t n);
  // Abandons both directions of a stream (RESET_STREAM and STOP_SENDING).
  void reset_stream(StreamId id);
  // No more reading (STOP_SENDING).
  void stop_reading(StreamId id);
  bool is_local_stream(StreamId id) const;

  // Queues CONNECTION_CLOSE carrying `reason`; the next flush() sends it.
  void close(const std::string& reason);
  // True once the connection is over, by either side, an error or a timeout.
  bool closed() const { return closed_; }
  // Why the connection ended (peer's close, timeout, TLS refusal, ...).
  const std::string& error() const { return error_; }
  const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
  const Path& path() const { return path_; }
  // The largest UDP payload the connection sends now (path-MTU discovery raises it).
  std::size_t max_datagram_payload() const;

  struct Impl;

 private:
  QuicCore() = default;
  std::unique_ptr<Impl> impl_;
  Path path_;
  std::optional<PeerId> remote_peer_;
  std::string error_;
  bool closed_ = false;
  friend struct Impl;
};

}  // namespace qb::p2p::quic

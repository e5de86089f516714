// A QUIC connection authenticated by libp2p TLS, a stream muxer like a Yamux session: open
// and accept bidirectional streams, the remote peer id, close. A connection, its streams and
// its endpoint live on one strand: every call, and every coroutine using a stream, runs
// there.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/src/byte_stream.h"
#include "p2p/src/core/notify.h"
#include "p2p/src/quic/ngtcp2_core.h"
#include "p2p/src/transport/muxer.h"

namespace qb::p2p {

// The log target of the QUIC transport.
inline constexpr std::string_view kQuicLog = "libp2p_quic";

class QuicEndpoint;
class QuicConnection;
struct QuicStreamState;

// One bidirectional stream; dropping it finishes our side (FIN) and stops reading.
class QuicStream final : public MuxedStream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<QuicStreamState> state);
  ~QuicStream() override;
  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override;
  // Completes once the FIN is queued; the peer reads it after the data before it.
  Task<io::IoResult<void>> close_write() override;
  void reset() override;
  void set_ignore_for_keep_alive() override;
  std::int64_t id() const;

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<QuicStreamState> state_;
};

class QuicConnection final : public StreamMuxer,
                             public std::enable_shared_from_this<QuicConnection>,
                             private quic::CoreHandler {
 public:
  ~QuicConnection() override;
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // A new stream; an error when the connection is closed. Waits while the peer's limit
  // of concurrent streams is reached.
  Task<Result<std::unique_ptr<MuxedStream>>> open_stream() override;
  Task<std::optional<std::unique_ptr<MuxedStream>>> accept_stream() override;
  // The peer as its certificate names it.
  const PeerId& remote_peer() const override { return *core_->remote_peer(); }
  const quic::Udp::endpoint& remote_endpoint() const { return core_->path().remote; }
  const quic::Udp::endpoint& local_endpoint() const { return core_->path().local; }
  bool dialer() const { return dialer_; }
  // The largest UDP payload sent now: 1200 bytes at first, more once path-MTU discovery
  // has confirmed it.
  std::size_t max_datagram_payload() const { return core_->max_datagram_payload(); }
  // Sends CONNECTION_CLOSE with `reason`; idempotent.
  void close(std::string reason) override;
  Task<void> wait_closed() override;
  bool closed() const override { return closed_; }
  const std::string& close_reason() const override { return close_reason_; }
  // Open streams, dropped ones still finishing included.
  std::size_t stream_count() const { return streams_.size(); }
  // Open streams that their owner still holds, long-lived protocol streams left out.
  std::size_t active_streams() const override;
  void on_activity(std::function<void()> f) override { on_activity_ = std::move(f); }

 private:
  friend class QuicEndpoint;
  friend class QuicStream;
  QuicConnection(asio::any_io_executor strand, std::shared_ptr<QuicEndpoint> endpoint, bool dialer,
                 std::size_t send_buffer);

  // From the endpoint, which pumps once it has handed over a batch of datagrams.
  void receive(ByteSpan datagram, const quic::Path& path);
  // Resolves once the handshake succeeded or failed.
  Task<Result<void>> wait_established();

  // Sends what is ready and arms the timer for the core's next expiry.
  void pump();
  // Makes the timer wake us by `when` (never, for TimePoint::max()); a timer already due
  // earlier stays.
  void arm_timer(TimePoint when);
  void finish(std::string reason);
  std::shared_ptr<QuicStreamState> add_stream(quic::StreamId id);

  void on_established() override;
  void on_stream_opened(quic::StreamId id) override;
  void on_stream_data(quic::StreamId id, ByteSpan data, bool fin) override;
  void on_stream_reset(quic::StreamId id) override;
  void on_stream_closed(quic::StreamId id) override;
  void on_write_shut(quic::StreamId id) override;
  void on_stream_acked(quic::StreamId id, std::uint64_t bytes) override;
  void on_send_credit() override;
  void on_connection_id(ByteSpan cid, bool added) override;
  void streams_with_pending(std::vector<quic::StreamId>& out) override;
  bool pending(quic::StreamId id, std::vector<ByteSpan>& data) override;
  void on_sent(quic::StreamId id, std::size_t bytes, bool fin) override;
  void activity() {
    if (on_activity_) on_activity_();
  }

  asio::any_io_executor strand_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::unique_ptr<quic::QuicCore> core_;
  bool dialer_;
  std::size_t config_send_buffer_;
  bool established_ = false, closed_ = false, pumping_ = false;
  std::string close_reason_;
  std::map<quic::StreamId, std::shared_ptr<QuicStreamState>> streams_;
  std::deque<std::shared_ptr<QuicStreamState>> accept_queue_;
  std::vector<Bytes> cids_;
  Notify state_changed_, credit_;
  std::unique_ptr<asio::steady_timer> timer_;
  // When the timer's wait is due (max: none), and which arming its handler belongs to.
  TimePoint armed_ = TimePoint::max();
  std::uint64_t timer_generation_ = 0;
  std::function<void()> on_activity_;
};

}  // namespace qb::p2p

// Yamux stream multiplexing over one secured connection: credit-based flow control per
// stream (256 KiB receive window), a stream limit, ping answers and go-away. A session and
// its streams live on one strand: every call, and every coroutine using a stream, runs there.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/src/byte_stream.h"
#include "base/src/clock.h"
#include "base/src/result.h"
#include "p2p/src/core/notify.h"
#include "p2p/src/transport/muxer.h"

namespace qb::p2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

struct YamuxConfig {
  std::size_t max_streams = 1024;
  std::uint32_t receive_window = 256 * 1024;
  // Bytes a stream may hold unread; the receive window never exceeds it.
  std::size_t max_buffer = 1024 * 1024;
  std::size_t max_frame_data = 16 * 1024;
  // How long a closing session may take to flush what it still has to send.
  Duration close_grace = 5s;
  Clock* clock = &Clock::real();
};

enum class YamuxFrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };
inline constexpr std::uint16_t kYamuxSyn = 1, kYamuxAck = 2, kYamuxFin = 4, kYamuxRst = 8;
inline constexpr std::size_t kYamuxHeaderSize = 12;

struct YamuxHeader {
  YamuxFrameType type;
  std::uint16_t flags;
  std::uint32_t stream_id;
  std::uint32_t length;
};
// Decodes and checks a 12-byte header (version 0, known type, sane data length).
Result<YamuxHeader> decode_yamux_header(ByteSpan header, std::size_t max_data);
void encode_yamux_header(Bytes& out, const YamuxHeader& h);

class YamuxSession;
struct YamuxStreamState;

// One multiplexed stream; dropping it finishes (FIN) or resets (RST) it.
class YamuxStream final : public MuxedStream {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<YamuxStreamState> state);
  ~YamuxStream() override;
  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<io::IoResult<std::size_t>> read_append(Bytes& out, std::size_t max) override;
  // A long read lands in `buf` as the frames arrive, without passing through the buffer.
  Task<io::IoResult<void>> read_exact_into(Bytes& buf) override;
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override;
  Task<io::IoResult<void>> close_write() override;
  void reset() override;
  std::uint32_t id() const;
  void set_ignore_for_keep_alive() override;

 private:
  // Waits until there is something to read; 0 at the end of the stream.
  Task<io::IoResult<std::size_t>> readable();
  // Counts `n` bytes read, giving credit back when enough were.
  void consumed(std::size_t n);

  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<YamuxStreamState> state_;
};

class YamuxSession final : public StreamMuxer, public std::enable_shared_from_this<YamuxSession> {
 public:
  // `client` is the side that dialed the connection (odd stream ids); `remote` is the peer
  // that the security handshake below authenticated.
  static std::shared_ptr<YamuxSession> start(asio::any_io_executor strand, std::unique_ptr<io::ByteStream> io,
                                             bool client, PeerId remote, YamuxConfig config);
  ~YamuxSession() override;

  const PeerId& remote_peer() const override { return remote_; }
  Task<Result<std::unique_ptr<MuxedStream>>> open_stream() override;
  Task<std::optional<std::unique_ptr<MuxedStream>>> accept_stream() override;
  // Round trip of one yamux ping; false when the session closed first.
  Task<bool> ping();
  // Sends go-away, flushes and closes; idempotent.
  void close(std::string reason) override;
  Task<void> wait_closed() override;
  bool closed() const override { return closed_; }
  const std::string& close_reason() const override { return close_reason_; }
  std::size_t active_streams() const override;
  std::size_t stream_count() const { return streams_.size(); }
  void on_activity(std::function<void()> f) override { on_activity_ = std::move(f); }

 private:
  friend class YamuxStream;
  YamuxSession(asio::any_io_executor strand, std::unique_ptr<io::ByteStream> io, bool client, PeerId remote,
               YamuxConfig config);
  Task<void> read_loop();
  Task<void> write_loop();
  void session_frame(const YamuxHeader& h);
  Result<std::shared_ptr<YamuxStreamState>> stream_for(const YamuxHeader& h);
  Result<void> apply_frame(const YamuxHeader& h, const std::shared_ptr<YamuxStreamState>& st, bool kept);
  Task<io::IoResult<void>> read_body(std::shared_ptr<YamuxStreamState> st, std::size_t length);
  // Counts `n` bytes of `s` read, giving credit back when enough were.
  void consumed(YamuxStreamState& s, std::size_t n);
  std::shared_ptr<YamuxStreamState> new_stream(std::uint32_t id);
  void send_frame(YamuxFrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                  ByteSpan body = {});
  // A frame of stream `s`; its first also opens (SYN) or accepts (ACK) the stream.
  void stream_frame(YamuxStreamState& s, YamuxFrameType type, std::uint16_t flags, std::uint32_t length,
                    ByteSpan body = {});
  void drop_stream(std::uint32_t id);
  void fail(std::string reason);
  void activity() {
    if (on_activity_) on_activity_();
  }

  asio::any_io_executor strand_;
  std::unique_ptr<io::ByteStream> io_;
  bool client_;
  PeerId remote_;
  YamuxConfig config_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, std::shared_ptr<YamuxStreamState>> streams_;
  std::deque<std::unique_ptr<YamuxStream>> accept_queue_;
  Notify accept_ready_, write_ready_, closed_signal_, pong_;
  // Encoded frames waiting for the writer.
  Bytes out_;
  Task<void> wait_done();
  Task<void> grace_timer();
  bool closed_ = false, remote_go_away_ = false, reader_done_ = false, writer_done_ = false, aborted_ = false;
  std::string close_reason_;
  std::uint32_t next_ping_ = 1;
  std::map<std::uint32_t, bool> pings_;
  std::function<void()> on_activity_;
  Bytes body_;
};

}  // namespace qb::p2p

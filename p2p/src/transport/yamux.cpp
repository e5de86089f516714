#include "p2p/src/transport/yamux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "base/src/log.h"

namespace qb::p2p {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr const char* kYamuxLog = "libp2p_yamux";
constexpr std::uint32_t kInitialWindow = 256 * 1024;
}  // namespace

// Received bytes waiting for the reader. A ring, so that neither arriving nor reading data
// moves what is already buffered; it grows on demand (bounded by the receive window).
class RecvRing {
 public:
  std::size_t size() const { return size_; }
  // Room for `n` more bytes after what is buffered, as one or two spans.
  std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> reserve(std::size_t n) {
    if (size_ == 0) head_ = 0;
    if (size_ + n > cap_) grow(size_ + n);
    std::size_t tail = (head_ + size_) % std::max<std::size_t>(cap_, 1);
    std::size_t first = std::min(n, cap_ - tail);
    return {std::span(data_.get() + tail, first), std::span(data_.get(), n - first)};
  }
  void commit(std::size_t n) { size_ += n; }
  std::size_t append_to(Bytes& out, std::size_t max) {
    return take(max, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  }
  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    return take(out.size(), [&](const std::uint8_t* p, std::size_t n) {
      std::memcpy(out.data() + done, p, n);
      done += n;
    });
  }

 private:
  // Hands up to `max` buffered bytes to `put`, oldest first, in at most two pieces.
  template <class Put>
  std::size_t take(std::size_t max, Put&& put) {
    const std::size_t n = std::min(max, size_);
    if (n == 0) return 0;
    const std::size_t first = std::min(n, cap_ - head_);
    put(data_.get() + head_, first);
    if (n > first) put(data_.get(), n - first);
    head_ = (head_ + n) % cap_;
    size_ -= n;
    return n;
  }
  void grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 16 * 1024);
    while (cap < need) cap *= 2;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    std::size_t first = std::min(size_, cap_ - head_);
    if (size_ > 0) {
      std::memcpy(bigger.get(), data_.get() + head_, first);
      std::memcpy(bigger.get() + first, data_.get(), size_ - first);
    }
    data_ = std::move(bigger);
    cap_ = cap;
    head_ = 0;
  }
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0, head_ = 0, size_ = 0;
};

// A reader's buffer that the session fills: [0, done) filled, room up to bytes.size().
struct YamuxLanding {
  Bytes bytes;
  std::size_t done = 0;
  bool busy = false, abandoned = false;
  std::size_t room() const { return bytes.size() - done; }
};

struct YamuxStreamState {
  YamuxStreamState(asio::any_io_executor ex, std::uint32_t id_) : id(id_), readable(ex), writable(ex) {}
  std::uint32_t id;
  RecvRing buffer;
  std::uint32_t recv_window = kInitialWindow;
  std::uint32_t consumed = 0;
  std::uint64_t send_window = kInitialWindow;
  bool local_fin = false, remote_fin = false, reset = false, ignore_keep_alive = false;
  // The SYN (ours) or ACK (theirs) and the extra credit that open the stream ride on its
  // first frame, so that opening costs no write of its own: with Nagle's algorithm on, a
  // lone SYN or ACK segment held the stream's first bytes back for a delayed ACK (40 ms).
  std::uint16_t opening_flags = 0;
  std::uint32_t opening_credit = 0;
  // Dropped by its owner after our FIN, waiting for the remote's end.
  bool dropped = false;
  // The session is reading a body piece into `buffer`, not yet counted there.
  bool filling = false;
  // A long exact read posts its destination here, and the bodies that arrive while it has
  // room land in it directly instead of passing through `buffer`. The stream owns the
  // bytes until the reader takes them back, so a reader that gives up while the session
  // is writing a piece into them leaves them behind (`abandoned`) instead of freeing them.
  std::optional<YamuxLanding> landing;
  Notify readable, writable;
  std::size_t unread() const { return buffer.size(); }
  bool finished() const { return reset || (local_fin && remote_fin && unread() == 0); }
};

Result<YamuxHeader> decode_yamux_header(ByteSpan b, std::size_t max_data) {
  if (b.size() < kYamuxHeaderSize) return qb::fail("yamux frame header too short");
  if (b[0] != 0) return qb::fail("unsupported yamux version " + std::to_string(b[0]));
  if (b[1] > 3) return qb::fail("unknown yamux frame type " + std::to_string(b[1]));
  YamuxHeader h;
  h.type = static_cast<YamuxFrameType>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
  h.length = (std::uint32_t{b[8]} << 24) | (std::uint32_t{b[9]} << 16) | (std::uint32_t{b[10]} << 8) | b[11];
  if (h.type == YamuxFrameType::data && h.length > max_data) return qb::fail("yamux data frame too large");
  if ((h.type == YamuxFrameType::ping || h.type == YamuxFrameType::go_away) && h.stream_id != 0)
    return qb::fail("yamux session frame on a stream id");
  if ((h.type == YamuxFrameType::data || h.type == YamuxFrameType::window_update) && h.stream_id == 0)
    return qb::fail("yamux stream frame on stream id 0");
  return h;
}

void encode_yamux_header(Bytes& out, const YamuxHeader& h) {
  std::uint8_t b[12] = {0,
                        static_cast<std::uint8_t>(h.type),
                        static_cast<std::uint8_t>(h.flags >> 8),
                        static_cast<std::uint8_t>(h.flags),
                        static_cast<std::uint8_t>(h.stream_id >> 24),
                        static_cast<std::uint8_t>(h.stream_id >> 16),
                        static_cast<std::uint8_t>(h.stream_id >> 8),
                        static_cast<std::uint8_t>(h.stream_id),
                        static_cast<std::uint8_t>(h.length >> 24),
                        static_cast<std::uint8_t>(h.length >> 16),
                        static_cast<std::uint8_t>(h.length >> 8),
                        static_cast<std::uint8_t>(h.length)};
  out.insert(out.end(), b, b + 12);
}

// ---- stream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<YamuxStreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

YamuxStream::~YamuxStream() {
  if (!state_->reset && !session_->closed_) {
    if (state_->local_fin && !state_->remote_fin) {
      // A reset now could discard what we sent before the remote reads it: wait for
      // the remote's end instead, discarding whatever it still sends.
      state_->dropped = true;
      state_->ignore_keep_alive = true;
      session_->activity();
      return;
    }
    if (!state_->remote_fin) {
      reset();
      return;
    }
    if (!state_->local_fin) {
      state_->local_fin = true;
      session_->stream_frame(*state_, YamuxFrameType::window_update, kYamuxFin, 0);
    }
  }
  session_->drop_stream(state_->id);
}

std::uint32_t YamuxStream::id() const { return state_->id; }

void YamuxStream::set_ignore_for_keep_alive() {
  state_->ignore_keep_alive = true;
  session_->activity();
}

void YamuxStream::reset() {
  if (state_->reset) return;
  state_->reset = true;
  // A stream the remote never heard of ends without a word.
  if (!session_->closed_ && state_->opening_flags != kYamuxSyn)
    session_->stream_frame(*state_, YamuxFrameType::window_update, kYamuxRst, 0);
  state_->readable.notify_all();
  state_->writable.notify_all();
  session_->drop_stream(state_->id);
}

Task<io::IoResult<std::size_t>> YamuxStream::readable() {
  auto& s = *state_;
  while (s.unread() == 0) {
    if (s.reset) co_return io::io_fail(io::ErrorKind::connection_reset, "stream reset");
    if (s.remote_fin) co_return 0;
    if (session_->closed_) co_return io::io_fail(io::ErrorKind::connection_reset, "connection closed");
    co_await s.readable.wait();
  }
  co_return s.unread();
}

void YamuxStream::consumed(std::size_t n) { session_->consumed(*state_, n); }

void YamuxSession::consumed(YamuxStreamState& s, std::size_t n) {
  // Credit goes back in quarter-window steps: few enough updates not to flood the remote,
  // soon enough that a fast sender still has credit while this end reads (half-window steps
  // left it idle for a fifth of the time).
  s.consumed += static_cast<std::uint32_t>(n);
  auto window = config_.receive_window;
  if (!s.remote_fin && !s.reset && s.consumed >= window / 4) {
    s.recv_window += s.consumed;
    stream_frame(s, YamuxFrameType::window_update, 0, s.consumed);
    s.consumed = 0;
  }
}

Task<io::IoResult<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> buf) {
  auto ready = co_await readable();
  if (!ready || *ready == 0) co_return ready;
  std::size_t n = state_->buffer.read(buf);
  consumed(n);
  co_return n;
}

Task<io::IoResult<std::size_t>> YamuxStream::read_append(Bytes& out, std::size_t max) {
  auto ready = co_await readable();
  if (!ready || *ready == 0) co_return ready;
  std::size_t n = state_->buffer.append_to(out, max);
  consumed(n);
  co_return n;
}

namespace {
// Below this a read takes what is buffered, as any other read does.
constexpr std::size_t kLandingMin = 64 * 1024;

// Gives a landing's bytes back to `buf`, unless the session is still writing into them:
// then they stay with the stream, given up, and the session drops them after that piece.
void settle_landing(YamuxStreamState& s, Bytes& buf) {
  if (!s.landing) return;
  if (s.landing->busy) {
    s.landing->abandoned = true;
    return;
  }
  buf = std::move(s.landing->bytes);
  s.landing.reset();
}
}  // namespace

Task<io::IoResult<void>> YamuxStream::read_exact_into(Bytes& buf) {
  auto& s = *state_;
  const std::size_t want = buf.size();
  std::size_t done = 0;
  // On every way out, a thrown cancellation included, the landing is settled.
  struct Settle {
    YamuxStreamState& s;
    Bytes& buf;
    ~Settle() { settle_landing(s, buf); }
  } settle{s, buf};
  while (done < want) {
    if (s.unread() > 0) {
      const std::size_t n = s.buffer.read(std::span(buf).subspan(done));
      consumed(n);
      done += n;
      continue;
    }
    if (s.reset) co_return io::io_fail(io::ErrorKind::connection_reset, "stream reset");
    if (s.remote_fin) co_return io::io_fail(io::ErrorKind::unexpected_eof, "unexpected end of file");
    if (session_->closed_) co_return io::io_fail(io::ErrorKind::connection_reset, "connection closed");
    // A long rest lands in `buf` itself, once nothing older is on its way to the buffer.
    if (want - done >= kLandingMin && !s.filling && !s.landing) {
      s.landing.emplace();
      s.landing->bytes = std::move(buf);
      s.landing->done = done;
      while (s.landing->room() > 0 && !s.reset && !s.remote_fin && !session_->closed_)
        co_await s.readable.wait();
      done = s.landing->done;
      settle_landing(s, buf);
      // Given up only while the session still wrote into it, when the stream is ending.
      if (buf.size() != want)
        co_return io::io_fail(io::ErrorKind::connection_reset,
                              s.reset ? "stream reset" : "connection closed");
      continue;
    }
    co_await s.readable.wait();
  }
  co_return io::IoResult<void>{};
}

Task<io::IoResult<std::size_t>> YamuxStream::write_some(ByteSpan data) {
  auto& s = *state_;
  if (data.empty()) co_return 0;
  while (true) {
    if (s.reset) co_return io::io_fail(io::ErrorKind::connection_reset, "stream reset");
    if (s.local_fin) co_return io::io_fail(io::ErrorKind::broken_pipe, "stream closed for writing");
    if (session_->closed_) co_return io::io_fail(io::ErrorKind::broken_pipe, "connection closed");
    if (s.send_window > 0) break;
    co_await s.writable.wait();
  }
  // All the credit allows goes now, cut into frames: one call, one wake of the writer.
  std::size_t n = std::min<std::size_t>(data.size(), s.send_window);
  s.send_window -= n;
  for (std::size_t at = 0; at < n;) {
    std::size_t take = std::min(n - at, session_->config_.max_frame_data);
    session_->stream_frame(s, YamuxFrameType::data, 0, static_cast<std::uint32_t>(take), data.subspan(at, take));
    at += take;
  }
  co_return n;
}

Task<io::IoResult<void>> YamuxStream::close_write() {
  auto& s = *state_;
  if (s.reset) co_return io::io_fail(io::ErrorKind::connection_reset, "stream reset");
  if (s.local_fin) co_return io::IoResult<void>{};
  if (session_->closed_) co_return io::io_fail(io::ErrorKind::broken_pipe, "connection closed");
  s.local_fin = true;
  session_->stream_frame(s, YamuxFrameType::window_update, kYamuxFin, 0);
  co_return io::IoResult<void>{};
}

// ---- session ----

YamuxSession::YamuxSession(asio::any_io_executor strand, std::unique_ptr<io::ByteStream> io, bool client,
                           PeerId remote, YamuxConfig config)
    : strand_(strand),
      io_(std::move(io)),
      client_(client),
      remote_(std::move(remote)),
      config_(config),
      next_id_(client ? 1 : 2),
      accept_ready_(strand),
      write_ready_(strand),
      closed_signal_(strand),
      pong_(strand) {
  config_.receive_window = std::max(config_.receive_window, kInitialWindow);
  config_.receive_window =
      static_cast<std::uint32_t>(std::min<std::size_t>(config_.receive_window, config_.max_buffer));
  config_.max_frame_data = std::max<std::size_t>(config_.max_frame_data, 1);  // a write always moves
}

YamuxSession::~YamuxSession() = default;

std::shared_ptr<YamuxSession> YamuxSession::start(asio::any_io_executor strand,
                                                  std::unique_ptr<io::ByteStream> io, bool client,
                                                  PeerId remote, YamuxConfig config) {
  std::shared_ptr<YamuxSession> s(new YamuxSession(strand, std::move(io), client, std::move(remote), config));
  // Member coroutines, not capturing lambdas: each holds the session itself.
  asio::co_spawn(strand, s->read_loop(), asio::detached);
  asio::co_spawn(strand, s->write_loop(), asio::detached);
  return s;
}

std::size_t YamuxSession::active_streams() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_)
    if (!s->ignore_keep_alive) ++n;
  return n;
}

std::shared_ptr<YamuxStreamState> YamuxSession::new_stream(std::uint32_t id) {
  auto st = std::make_shared<YamuxStreamState>(strand_, id);
  st->recv_window = kInitialWindow;
  streams_[id] = st;
  return st;
}

void YamuxSession::send_frame(YamuxFrameType type, std::uint16_t flags, std::uint32_t id,
                              std::uint32_t length, ByteSpan body) {
  if (closed_ && type != YamuxFrameType::go_away) return;
  encode_yamux_header(out_, {type, flags, id, length});
  out_.insert(out_.end(), body.begin(), body.end());
  write_ready_.notify_all();
}

void YamuxSession::stream_frame(YamuxStreamState& s, YamuxFrameType type, std::uint16_t flags,
                                std::uint32_t length, ByteSpan body) {
  if (s.opening_flags != 0) {
    const std::uint16_t opening = std::exchange(s.opening_flags, 0);
    const std::uint32_t credit = std::exchange(s.opening_credit, 0);
    if (type == YamuxFrameType::window_update) {
      flags |= opening;
      length += credit;
    } else if (credit == 0) {
      flags |= opening;
    } else {
      send_frame(YamuxFrameType::window_update, opening, s.id, credit);
    }
  }
  send_frame(type, flags, s.id, length, body);
}

void YamuxSession::drop_stream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  streams_.erase(it);
  activity();
}

Task<Result<std::unique_ptr<MuxedStream>>> YamuxSession::open_stream() {
  if (closed_) co_return qb::fail("connection closed");
  if (remote_go_away_) co_return qb::fail("remote sent go-away");
  if (streams_.size() >= config_.max_streams) co_return qb::fail("maximum number of streams reached");
  if (next_id_ > 0x7fffffff) co_return qb::fail("stream ids exhausted");
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto st = new_stream(id);
  st->recv_window = config_.receive_window;
  st->opening_flags = kYamuxSyn;
  st->opening_credit = config_.receive_window - kInitialWindow;
  activity();
  co_return std::make_unique<YamuxStream>(shared_from_this(), st);
}

Task<std::optional<std::unique_ptr<MuxedStream>>> YamuxSession::accept_stream() {
  auto self = shared_from_this();
  while (accept_queue_.empty()) {
    if (closed_) co_return std::nullopt;
    co_await accept_ready_.wait();
  }
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  co_return std::optional<std::unique_ptr<MuxedStream>>(std::move(s));
}

Task<bool> YamuxSession::ping() {
  auto self = shared_from_this();
  if (closed_) co_return false;
  std::uint32_t opaque = next_ping_++;
  pings_[opaque] = false;
  send_frame(YamuxFrameType::ping, kYamuxSyn, 0, opaque);
  while (!pings_[opaque] && !closed_) co_await pong_.wait();
  bool ok = pings_[opaque];
  pings_.erase(opaque);
  co_return ok;
}

void YamuxSession::close(std::string reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  send_frame(YamuxFrameType::go_away, 0, 0, 0);
  for (auto& [id, s] : streams_) {
    s->readable.notify_all();
    s->writable.notify_all();
  }
  accept_queue_.clear();  // queued streams hold the session
  accept_ready_.notify_all();
  write_ready_.notify_all();
  closed_signal_.notify_all();
  pong_.notify_all();
  asio::co_spawn(strand_, grace_timer(), asio::detached);
  activity();
}

Task<void> YamuxSession::wait_done() {
  while (!writer_done_) co_await closed_signal_.wait();
}

// A peer that stops reading must not hold a closing connection open for ever.
Task<void> YamuxSession::grace_timer() {
  auto self = shared_from_this();
  co_await (config_.clock->sleep_for(config_.close_grace) || wait_done());
  aborted_ = true;
  closed_signal_.notify_all();
}

void YamuxSession::fail(std::string reason) {
  log::debug(kYamuxLog, "closing connection: {}", reason);
  close(std::move(reason));
}

Task<void> YamuxSession::wait_closed() {
  auto self = shared_from_this();
  while (!(closed_ && reader_done_ && writer_done_)) co_await closed_signal_.wait();
}

Task<void> YamuxSession::read_loop() {
  auto self = shared_from_this();
  auto loop = [this]() -> Task<void> {
    std::uint8_t head[kYamuxHeaderSize];
    while (!closed_) {
      auto r = co_await io::read_exact(*io_, head);
      if (!r) {
        fail(r.error().kind == io::ErrorKind::unexpected_eof ? "connection closed by remote"
                                                             : r.error().message);
        co_return;
      }
      auto h = decode_yamux_header(head, config_.max_buffer);
      if (!h) {
        fail(h.error().message);
        co_return;
      }
      if (h->type == YamuxFrameType::ping || h->type == YamuxFrameType::go_away) {
        session_frame(*h);
        continue;
      }
      auto st = stream_for(*h);
      if (!st) {
        fail(st.error().message);
        co_return;
      }
      // A body for a stream that reads it goes straight into that stream: into the
      // reader's own buffer while a long exact read waits there, else into its buffer.
      bool kept = false;
      if (h->type == YamuxFrameType::data && h->length > 0) {
        auto& target = *st;
        if (target && h->length > target->recv_window) {
          fail("stream receive window exceeded");
          co_return;
        }
        io::IoResult<void> rb;
        if (target && !target->dropped && !target->remote_fin && !target->reset) {
          target->recv_window -= h->length;
          rb = co_await read_body(target, h->length);
          kept = true;
        } else {
          body_.resize(h->length);
          rb = co_await io::read_exact(*io_, body_);
        }
        if (!rb) {
          fail(rb.error().message);
          co_return;
        }
      }
      if (auto applied = apply_frame(*h, *st, kept); !applied) {
        fail(applied.error().message);
        co_return;
      }
    }
  };
  co_await (loop() || closed_signal_.wait());
  if (!closed_) close("connection closed");
  reader_done_ = true;
  closed_signal_.notify_all();
}

void YamuxSession::session_frame(const YamuxHeader& h) {
  if (h.type == YamuxFrameType::ping) {
    if (h.flags & kYamuxSyn) send_frame(YamuxFrameType::ping, kYamuxAck, 0, h.length);
    if ((h.flags & kYamuxAck) && pings_.contains(h.length)) {
      pings_[h.length] = true;
      pong_.notify_all();
    }
    return;
  }
  remote_go_away_ = true;
  log::debug(kYamuxLog, "remote sent go-away with code {}", h.length);
}

Result<std::shared_ptr<YamuxStreamState>> YamuxSession::stream_for(const YamuxHeader& h) {
  if (h.flags & kYamuxSyn) {
    bool ours = (h.stream_id % 2 == 1) == client_;
    if (ours || streams_.contains(h.stream_id))
      return qb::fail("invalid stream id " + std::to_string(h.stream_id));
    if (streams_.size() >= config_.max_streams || closed_ || remote_go_away_) {
      log::debug(kYamuxLog, "refusing stream {}: maximum number of streams reached", h.stream_id);
      send_frame(YamuxFrameType::window_update, kYamuxRst, h.stream_id, 0);
      return std::shared_ptr<YamuxStreamState>{};
    }
    auto st = new_stream(h.stream_id);
    st->recv_window = config_.receive_window;
    st->opening_flags = kYamuxAck;
    st->opening_credit = config_.receive_window - kInitialWindow;
    accept_queue_.push_back(std::make_unique<YamuxStream>(shared_from_this(), st));
    accept_ready_.notify_all();
    activity();
    return st;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) return std::shared_ptr<YamuxStreamState>{};  // a stream we already dropped
  return it->second;
}

// `kept`: the frame's body was read for the stream (read_body), and counted there.
Result<void> YamuxSession::apply_frame(const YamuxHeader& h, const std::shared_ptr<YamuxStreamState>& st,
                                       bool kept) {
  if (!st) return Result<void>{};
  if (h.type == YamuxFrameType::data && h.length > 0) {
    if (st->dropped) {
      stream_frame(*st, YamuxFrameType::window_update, 0, h.length);  // nobody reads: credit at once
    }
  } else if (h.type == YamuxFrameType::window_update) {
    st->send_window += h.length;
    if (st->send_window > (std::uint64_t{1} << 32)) return qb::fail("stream send window overflow");
  }
  if (h.flags & kYamuxRst) {
    st->reset = true;
    streams_.erase(h.stream_id);
    activity();
  } else if (h.flags & kYamuxFin) {
    st->remote_fin = true;
    if (st->dropped) {
      streams_.erase(h.stream_id);
      activity();
    }
  }
  // A body that was kept woke its reader as its pieces arrived.
  if (!kept || h.flags != 0) {
    st->readable.notify_all();
    st->writable.notify_all();
  }
  return Result<void>{};
}

// One kept body, piece by piece as the secure channel hands it over: into the posted
// landing while it has room and nothing is buffered before it, else into the buffer, where
// each piece counts (and wakes the reader) as soon as it is read.
Task<io::IoResult<void>> YamuxSession::read_body(std::shared_ptr<YamuxStreamState> st, std::size_t left) {
  auto& s = *st;
  while (left > 0) {
    io::IoResult<std::size_t> n;
    if (s.reset) {
      body_.resize(std::min(left, config_.max_frame_data));
      n = co_await io_->read_some(body_);
    } else if (s.landing && !s.landing->abandoned && s.landing->room() > 0 && s.unread() == 0) {
      auto& l = *s.landing;
      l.busy = true;
      n = co_await io_->read_some(std::span(l.bytes).subspan(l.done, std::min(left, l.room())));
      l.busy = false;
      if (l.abandoned) {
        s.landing.reset();
        s.readable.notify_all();
      } else if (n && *n > 0) {
        l.done += *n;
        consumed(s, *n);
        if (l.room() == 0) s.readable.notify_all();
      }
    } else {
      auto [first, second] = s.buffer.reserve(left);
      s.filling = true;
      n = co_await io_->read_some(first.empty() ? second : first);
      s.filling = false;
      if (n && *n > 0 && !s.reset) {
        s.buffer.commit(*n);
        s.readable.notify_all();
      }
    }
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return io::io_fail(io::ErrorKind::unexpected_eof, "unexpected end of file");
    left -= *n;
  }
  co_return io::IoResult<void>{};
}

Task<void> YamuxSession::write_loop() {
  auto self = shared_from_this();
  Bytes batch;
  bool failed = false;
  // Losing the race to a write is the common case: it ends quietly, not by the throw a
  // cancelled coroutine otherwise makes at its next wait.
  auto aborted = [this]() -> Task<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!aborted_) {
      co_await closed_signal_.wait();
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
  };
  while (true) {
    if (out_.empty()) {
      if (closed_ || failed) break;
      co_await write_ready_.wait();
      continue;
    }
    // What is queued goes in one write; the frames queued meanwhile go in the next.
    batch.clear();
    std::swap(batch, out_);
    auto w = co_await (io::write_all(*io_, batch) || aborted());
    io::IoResult<void> r =
        w.index() == 0 ? std::get<0>(w) : io::io_fail(io::ErrorKind::timed_out, "flush timed out");
    if (!r) {
      fail(r.error().message);
      out_.clear();
      failed = true;
    }
  }
  if (!failed) co_await (io_->close_write() || aborted());
  writer_done_ = true;
  closed_signal_.notify_all();
  while (!reader_done_) co_await closed_signal_.wait();
  io_.reset();
}

}  // namespace qb::p2p

#include "p2p/src/quic/connection.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cstring>

#include "base/src/log.h"
#include "p2p/src/quic/endpoint.h"

namespace qb::p2p {

struct QuicStreamState {
  QuicStreamState(asio::any_io_executor ex, quic::StreamId i) : id(i), readable(ex), writable(ex) {}
  quic::StreamId id;
  // Received, not yet read from recv_front on.
  Bytes recv;
  std::size_t recv_front = 0;
  bool fin_received = false, reset_received = false, reset_local = false, closed = false, write_shut = false;
  // Written, not yet acknowledged; send_base is the stream offset of the front chunk.
  std::deque<Bytes> send;
  std::uint64_t send_base = 0, acked = 0, sent = 0, written = 0;
  bool fin_requested = false, fin_sent = false;
  // No longer keeps the connection alive: its owner dropped it, or it serves ping.
  bool ignore_keep_alive = false;
  Notify readable, writable;
};

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<QuicStreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

QuicStream::~QuicStream() {
  auto& st = *state_;
  if (st.closed || conn_->closed_) return;
  // What is left of the stream finishes by itself; it no longer holds the connection open.
  set_ignore_for_keep_alive();
  if (st.reset_local) return;
  st.fin_requested = true;
  if (!st.fin_received && !st.reset_received) conn_->core_->stop_reading(st.id);
  conn_->pump();
}

std::int64_t QuicStream::id() const { return state_->id; }

void QuicStream::set_ignore_for_keep_alive() {
  if (state_->ignore_keep_alive) return;
  state_->ignore_keep_alive = true;
  conn_->activity();
}

void QuicStream::reset() {
  auto& st = *state_;
  if (st.closed || st.reset_local || conn_->closed_) return;
  st.reset_local = true;
  conn_->core_->reset_stream(st.id);
  st.readable.notify_all();
  st.writable.notify_all();
  conn_->pump();
}

Task<io::IoResult<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto& st = *state_;
  while (true) {
    if (st.recv_front < st.recv.size()) {
      std::size_t n = std::min(buf.size(), st.recv.size() - st.recv_front);
      std::memcpy(buf.data(), st.recv.data() + st.recv_front, n);
      st.recv_front += n;
      if (st.recv_front == st.recv.size()) {
        // A burst's worth of room stays; more goes back once it is read.
        if (st.recv.capacity() > 1024 * 1024) Bytes().swap(st.recv);
        st.recv.clear();
        st.recv_front = 0;
      } else if (st.recv_front > 64 * 1024 && st.recv_front >= st.recv.size() / 2) {
        // Moved forward only once the read part is as long as the rest: a move never costs
        // more than what was read since the last one, however far the reader lags.
        st.recv.erase(st.recv.begin(), st.recv.begin() + static_cast<std::ptrdiff_t>(st.recv_front));
        st.recv_front = 0;
      }
      conn_->core_->consumed(st.id, n);
      conn_->pump();
      co_return n;
    }
    if (st.fin_received) co_return std::size_t{0};
    if (st.reset_received) co_return io::io_fail(io::ErrorKind::connection_reset, "stream reset by peer");
    if (st.reset_local) co_return io::io_fail(io::ErrorKind::connection_reset, "stream reset");
    if (st.closed || conn_->closed_)
      co_return io::io_fail(io::ErrorKind::connection_reset, "connection closed: " + conn_->close_reason_);
    co_await st.readable.wait();
  }
}

Task<io::IoResult<std::size_t>> QuicStream::write_some(ByteSpan data) {
  if (data.empty()) co_return std::size_t{0};
  auto& st = *state_;
  while (true) {
    if (st.fin_requested) co_return io::io_fail(io::ErrorKind::broken_pipe, "write after close");
    if (st.write_shut) co_return io::io_fail(io::ErrorKind::broken_pipe, "peer stopped reading");
    if (st.reset_local || st.closed || conn_->closed_)
      co_return io::io_fail(io::ErrorKind::broken_pipe, "stream closed");
    std::size_t limit = conn_->core_ ? conn_->config_send_buffer_ : 0;
    std::size_t held = static_cast<std::size_t>(st.written - st.acked);
    if (held < limit) {
      std::size_t n = std::min(limit - held, data.size());
      st.send.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      st.written += n;
      conn_->pump();
      co_return n;
    }
    co_await st.writable.wait();
  }
}

Task<io::IoResult<void>> QuicStream::close_write() {
  auto& st = *state_;
  if (st.reset_local || st.closed || conn_->closed_)
    co_return io::io_fail(io::ErrorKind::broken_pipe, "stream closed");
  if (!st.fin_requested) {
    st.fin_requested = true;
    conn_->pump();
  }
  co_return io::IoResult<void>{};
}

QuicConnection::QuicConnection(asio::any_io_executor strand, std::shared_ptr<QuicEndpoint> endpoint,
                               bool dialer, std::size_t send_buffer)
    : strand_(strand),
      endpoint_(std::move(endpoint)),
      dialer_(dialer),
      config_send_buffer_(send_buffer),
      state_changed_(strand),
      credit_(strand),
      timer_(std::make_unique<asio::steady_timer>(strand)) {}

QuicConnection::~QuicConnection() {
  if (!closed_ && core_) {
    core_->close("connection dropped");
    (void)core_->flush([this](ByteSpan d, std::size_t segment, const quic::Udp::endpoint& to) {
      endpoint_->send(d, segment, to);
    });
  }
  for (const auto& cid : cids_) endpoint_->route(cid, {}, false);
}

Task<Result<std::unique_ptr<MuxedStream>>> QuicConnection::open_stream() {
  while (true) {
    if (closed_) co_return fail("connection closed: " + close_reason_);
    if (auto id = core_->open_stream()) {
      auto st = add_stream(*id);
      activity();
      co_return std::make_unique<QuicStream>(shared_from_this(), st);
    }
    co_await credit_.wait();
  }
}

Task<std::optional<std::unique_ptr<MuxedStream>>> QuicConnection::accept_stream() {
  while (accept_queue_.empty() && !closed_) co_await state_changed_.wait();
  if (closed_) co_return std::nullopt;
  auto st = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  co_return std::make_unique<QuicStream>(shared_from_this(), std::move(st));
}

std::size_t QuicConnection::active_streams() const {
  return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(),
                                                [](const auto& s) { return !s.second->ignore_keep_alive; }));
}

void QuicConnection::close(std::string reason) {
  if (closed_ || !core_) return;
  core_->close(reason);
  pump();
}

Task<void> QuicConnection::wait_closed() {
  while (!closed_) co_await state_changed_.wait();
}

Task<Result<void>> QuicConnection::wait_established() {
  while (!established_ && !closed_) co_await state_changed_.wait();
  if (closed_) co_return fail(close_reason_);
  co_return Result<void>{};
}

void QuicConnection::receive(ByteSpan datagram, const quic::Path& path) {
  if (closed_) return;
  (void)core_->receive(datagram, path);
}

void QuicConnection::pump() {
  if (pumping_ || !core_) return;
  pumping_ = true;
  (void)core_->flush([this](ByteSpan d, std::size_t segment, const quic::Udp::endpoint& to) {
    endpoint_->send(d, segment, to);
  });
  pumping_ = false;
  if (core_->closed()) {
    finish(core_->error());
    return;
  }
  arm_timer(core_->expiry());
}

void QuicConnection::arm_timer(TimePoint when) {
  if (when == TimePoint::max()) {
    if (armed_ != TimePoint::max()) {
      armed_ = TimePoint::max();
      ++timer_generation_;
      timer_->cancel();
    }
    return;
  }
  // Re-arming costs a system call and a wake-up; a timer due no later than `when` wakes
  // us in time, and its handler arms the next expiry.
  if (armed_ <= when) return;
  armed_ = when;
  auto generation = ++timer_generation_;
  timer_->expires_at(when);
  timer_->async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || generation != self->timer_generation_) return;
    self->armed_ = TimePoint::max();
    if (self->closed_) return;
    if (self->core_->expiry() <= Clock::real().now()) (void)self->core_->handle_expiry();
    self->pump();
  });
}

void QuicConnection::finish(std::string reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  log::debug(kQuicLog, "connection to {} closed: {}", remote_endpoint().address().to_string(), close_reason_);
  arm_timer(TimePoint::max());
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->readable.notify_all();
    st->writable.notify_all();
  }
  accept_queue_.clear();
  for (const auto& cid : cids_) endpoint_->route(cid, {}, false);
  cids_.clear();
  state_changed_.notify_all();
  credit_.notify_all();
  activity();
}

std::shared_ptr<QuicStreamState> QuicConnection::add_stream(quic::StreamId id) {
  auto st = std::make_shared<QuicStreamState>(strand_, id);
  streams_[id] = st;
  return st;
}

void QuicConnection::on_established() {
  established_ = true;
  state_changed_.notify_all();
}

void QuicConnection::on_stream_opened(quic::StreamId id) {
  accept_queue_.push_back(add_stream(id));
  state_changed_.notify_all();
  activity();
}

void QuicConnection::on_stream_data(quic::StreamId id, ByteSpan data, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = *it->second;
  st.recv.insert(st.recv.end(), data.begin(), data.end());
  if (fin) st.fin_received = true;
  st.readable.notify_all();
}

void QuicConnection::on_stream_reset(quic::StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->reset_received = true;
  it->second->readable.notify_all();
}

void QuicConnection::on_stream_closed(quic::StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto st = it->second;
  st->closed = true;
  st->readable.notify_all();
  st->writable.notify_all();
  streams_.erase(it);
  activity();
}

void QuicConnection::on_write_shut(quic::StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = *it->second;
  st.write_shut = true;
  st.send.clear();
  st.sent = st.acked = st.send_base = st.written;
  st.writable.notify_all();
}

void QuicConnection::on_stream_acked(quic::StreamId id, std::uint64_t bytes) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = *it->second;
  st.acked += bytes;
  while (!st.send.empty() && st.send_base + st.send.front().size() <= st.acked) {
    st.send_base += st.send.front().size();
    st.send.pop_front();
  }
  st.writable.notify_all();
}

void QuicConnection::on_send_credit() { credit_.notify_all(); }

void QuicConnection::on_connection_id(ByteSpan cid, bool added) {
  Bytes key(cid.begin(), cid.end());
  if (added)
    cids_.push_back(key);
  else
    std::erase(cids_, key);
  endpoint_->route(key, added ? weak_from_this() : std::weak_ptr<QuicConnection>{}, added);
}

void QuicConnection::streams_with_pending(std::vector<quic::StreamId>& out) {
  out.clear();
  for (const auto& [id, st] : streams_)
    if (!st->closed && !st->reset_local && !st->write_shut &&
        (st->sent < st->written || (st->fin_requested && !st->fin_sent)))
      out.push_back(id);
}

bool QuicConnection::pending(quic::StreamId id, std::vector<ByteSpan>& data) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  auto& st = *it->second;
  std::uint64_t off = st.send_base;
  bool all = true;
  std::size_t spans = 0;
  for (const auto& chunk : st.send) {
    std::uint64_t end = off + chunk.size();
    if (end > st.sent) {
      if (spans == 16) {
        all = false;
        break;
      }
      std::size_t start = static_cast<std::size_t>(std::max(st.sent, off) - off);
      data.emplace_back(chunk.data() + start, chunk.size() - start);
      ++spans;
    }
    off = end;
  }
  return all && st.fin_requested && !st.fin_sent;
}

void QuicConnection::on_sent(quic::StreamId id, std::size_t bytes, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->sent += bytes;
  if (fin) it->second->fin_sent = true;
}

}  // namespace qb::p2p

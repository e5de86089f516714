#include "base/src/byte_stream.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/src/buffer_pool.h"

namespace qb::io {

Task<IoResult<void>> read_exact(ByteStream& s, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(ErrorKind::unexpected_eof, "unexpected end of file");
    done += *n;
  }
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> ByteStream::read_append(Bytes& out, std::size_t max) {
  // At most what one read into a buffer would take: a stream that hands out less than it
  // is offered would otherwise zero the same room again on every call.
  const std::size_t at = out.size();
  out.resize(at + std::min<std::size_t>(max, 64 * 1024));
  auto n = co_await read_some(std::span(out).subspan(at));
  out.resize(at + (n ? *n : 0));
  co_return n;
}

Task<IoResult<void>> ByteStream::read_exact_into(Bytes& buf) { return read_exact(*this, buf); }

Task<IoResult<Bytes>> read_exact_bytes(ByteStream& s, std::size_t n) {
  // A chunk-sized read lands in a kept buffer when one is free (see buffer_pool.h).
  Bytes out = n >= kPooledChunkMin ? chunk_buffers().take(n) : Bytes(n);
  if (auto r = co_await s.read_exact_into(out); !r) co_return std::unexpected(std::move(r.error()));
  co_return out;
}

Task<IoResult<void>> write_all(ByteStream& s, ByteSpan data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await s.write_some(data.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(ErrorKind::write_zero, "failed to write whole buffer");
    done += *n;
  }
  co_return IoResult<void>{};
}

Task<IoResult<Bytes>> read_to_end(ByteStream& s, std::size_t limit, std::string_view too_long) {
  Bytes out;
  while (true) {
    // Small messages stay small; long ones take fewer, larger reads. One byte past the
    // limit is enough to tell the stream is too long.
    const std::size_t room = limit - out.size();
    const std::size_t step = std::clamp<std::size_t>(out.size(), 16 * 1024, 1024 * 1024);
    auto n = co_await s.read_append(out, room >= step ? step : room + 1);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() > limit) co_return io_fail(ErrorKind::invalid_data, std::string(too_long));
  }
}

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One direction of a pipe. Waiters re-check the state under the lock after every wake-up,
// so a one-slot signal that drops extra notifications is enough.
struct Pipe {
  Pipe(asio::any_io_executor ex, std::size_t cap) : capacity(cap), data_ready(ex, 1), room_ready(ex, 1) {}
  std::mutex mu;
  std::deque<std::uint8_t> buf;
  std::size_t capacity;
  bool writer_done = false;
  bool reader_gone = false;
  Signal data_ready, room_ready;
  void notify_data() { data_ready.try_send(boost::system::error_code{}); }
  void notify_room() { room_ready.try_send(boost::system::error_code{}); }
};

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryStream() override {
    {
      std::lock_guard l(out_->mu);
      out_->writer_done = true;
    }
    out_->notify_data();
    {
      std::lock_guard l(in_->mu);
      in_->reader_gone = true;
    }
    in_->notify_room();
  }

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    while (true) {
      {
        std::lock_guard l(in_->mu);
        if (!in_->buf.empty()) {
          std::size_t n = std::min(buf.size(), in_->buf.size());
          std::copy_n(in_->buf.begin(), n, buf.begin());
          in_->buf.erase(in_->buf.begin(), in_->buf.begin() + static_cast<std::ptrdiff_t>(n));
          in_->notify_room();
          co_return n;
        }
        if (in_->writer_done) co_return std::size_t{0};
      }
      boost::system::error_code ec;
      co_await in_->data_ready.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      // A cancelled wait (a timeout, or the losing side of a race) must end the read.
      if (ec) co_return io_fail(ErrorKind::other, "operation cancelled");
    }
  }

  Task<IoResult<std::size_t>> write_some(ByteSpan data) override {
    if (data.empty()) co_return std::size_t{0};
    while (true) {
      {
        std::lock_guard l(out_->mu);
        if (out_->writer_done) co_return io_fail(ErrorKind::broken_pipe, "write after close");
        if (out_->reader_gone) co_return io_fail(ErrorKind::broken_pipe, "broken pipe");
        std::size_t room = out_->capacity - std::min(out_->capacity, out_->buf.size());
        if (room > 0) {
          std::size_t n = std::min(room, data.size());
          out_->buf.insert(out_->buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          out_->notify_data();
          co_return n;
        }
      }
      boost::system::error_code ec;
      co_await out_->room_ready.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return io_fail(ErrorKind::other, "operation cancelled");
    }
  }

  Task<IoResult<void>> close_write() override {
    {
      std::lock_guard l(out_->mu);
      out_->writer_done = true;
    }
    out_->notify_data();
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_pipe(asio::any_io_executor ex,
                                                                                std::size_t capacity) {
  auto a_to_b = std::make_shared<Pipe>(ex, capacity);
  auto b_to_a = std::make_shared<Pipe>(ex, capacity);
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b), std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace qb::io

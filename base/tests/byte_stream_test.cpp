/*
 * Tests the in-memory duplex pipe and the read and write helpers built on it. Most tests drive
 * both ends from one coroutine under block_on; where a write may exceed the pipe's buffer, a
 * reader and a writer run side by side instead. Failures are checked by their error kind. The last
 * test uses a manual clock, so that a timeout happens without real waiting.
 */
#include "base/src/byte_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <numeric>

#include "base/src/buffer_pool.h"
#include "base/src/clock.h"

namespace qb::io::byte_stream_test {
namespace {

TEST(MemoryPipe, CarriesBytesBothWaysAndHalfCloses) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor(), 16);
  // The pipe takes its executor from io, while block_on runs the coroutine on a context of its
  // own. The lambda object lives to the end of this full expression, so its captures stay valid
  // while the coroutine runs.
  block_on([&]() -> Task<void> {
    // Larger than the buffer: the writer must wait for the reader, so run them together.
    Bytes big(1000);
    // The values wrap at 256, so byte 256 is 0 again; lost or reordered bytes would normally break
    // the pattern.
    std::iota(big.begin(), big.end(), 0);
    Bytes got;
    auto reader = [&]() -> Task<void> {
      auto r = co_await read_to_end(*b, 4096);
      EXPECT_TRUE(r);
      if (r) got = *r;
    };
    auto writer = [&]() -> Task<void> {
      EXPECT_TRUE(co_await write_all(*a, big));
      // read_to_end finishes only at the end of the stream; without this close the reader would
      // wait for ever.
      EXPECT_TRUE(co_await a->close_write());
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (reader() && writer());
    EXPECT_EQ(got, big);

    // The other direction still works after one side finished writing.
    EXPECT_TRUE(co_await write_all(*b, as_bytes("pong")));
    std::uint8_t buf[4];
    EXPECT_TRUE(co_await read_exact(*a, buf));
    EXPECT_EQ(std::string(buf, buf + 4), "pong");
  }());
}

TEST(MemoryPipe, EarlyEndOfStreamIsUnexpectedEof) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  block_on([&]() -> Task<void> {
    EXPECT_TRUE(co_await write_all(*a, as_bytes("abc")));
    EXPECT_TRUE(co_await a->close_write());
    std::uint8_t buf[8];
    // Eight bytes are asked for but the stream ends after three, so a short read must be an error
    // and not a partial success.
    auto r = co_await read_exact(*b, buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::unexpected_eof);
    }
  }());
}

TEST(MemoryPipe, WritingToAVanishedPeerFails) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  // Dropping this end stands for a peer that goes away without closing its writing direction
  // first.
  b.reset();
  block_on([&]() -> Task<void> {
    auto r = co_await write_all(*a, as_bytes("hello"));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::broken_pipe);
    }
    std::uint8_t buf[1];
    auto n = co_await a->read_some(buf);
    EXPECT_TRUE(n && *n == 0);  // the vanished peer also ended its direction
  }());
}

TEST(MemoryPipe, ReadToEndEnforcesItsLimit) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  block_on([&]() -> Task<void> {
    // No reader runs beside this write, so the pipe's default buffer has to hold all 100 bytes.
    // The limit below is one less than that.
    EXPECT_TRUE(co_await write_all(*a, Bytes(100, 1)));
    EXPECT_TRUE(co_await a->close_write());
    auto r = co_await read_to_end(*b, 99);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
    }
  }());
}

TEST(ReadExactBytes, AChunkSizedReadLandsInAKeptBuffer) {
  // The pool is shared beyond this test, so it is emptied here and again at the end to make the
  // counts exact.
  chunk_buffers().clear();
  const std::size_t n = kPooledChunkMin + 1000;
  Bytes lent;
  lent.reserve(n);
  // The address identifies the buffer: finding it again in the result proves reuse, which equal
  // contents could not.
  const auto* storage = lent.data();
  chunk_buffers().give(std::move(lent));
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  block_on([&]() -> Task<void> {
    // The first n bytes go to the chunk read and the last 100 to the small read, which must start
    // exactly where the chunk ended.
    Bytes sent(n + 100);
    std::iota(sent.begin(), sent.end(), 0);
    IoResult<Bytes> chunk, small;
    auto reader = [&]() -> Task<void> {
      chunk = co_await read_exact_bytes(*b, n);
      small = co_await read_exact_bytes(*b, 100);
    };
    auto writer = [&]() -> Task<void> { EXPECT_TRUE(co_await write_all(*a, sent)); };
    using namespace asio::experimental::awaitable_operators;
    co_await (reader() && writer());
    EXPECT_TRUE(chunk && small);
    // A coroutine cannot use the ASSERT macros, which contain a plain return, so it checks and
    // leaves by hand before dereferencing.
    if (!chunk || !small) co_return;
    EXPECT_EQ(chunk->data(), storage);
    EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), sent.begin()));
    EXPECT_TRUE(std::equal(small->begin(), small->end(), sent.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(chunk_buffers().kept(), 0u);
    // A small read takes nothing from the pool.
    chunk_buffers().give(std::move(*chunk));
    EXPECT_TRUE(co_await write_all(*a, Bytes(10, 1)));
    EXPECT_TRUE(co_await read_exact_bytes(*b, 10));
    // The count is still one after the ten-byte read, so the buffer just given back was not
    // borrowed for it.
    EXPECT_EQ(chunk_buffers().kept(), 1u);
  }());
  chunk_buffers().clear();
}

}  // namespace
}  // namespace qb::io::byte_stream_test

namespace qb::io::byte_stream_test {
namespace {

TEST(MemoryPipe, CancelledReadEndsInsteadOfWaitingForever) {
  ManualClock clock;
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  // Empty means that with_timeout has not returned yet; false means that it returned because time
  // ran out.
  std::optional<bool> finished;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        std::uint8_t buf[4];
        finished =
            co_await with_timeout(clock, 1s, [&]() -> Task<void> { (void)co_await b->read_some(buf); }());
      },
      asio::detached);
  // Runs the coroutine until it waits on the read and the timer. Advancing the clock before this
  // would pass no deadline, as none would be set.
  io.poll();
  clock.advance(1s);
  io.poll();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
}

}  // namespace
}  // namespace qb::io::byte_stream_test

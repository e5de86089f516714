#include "base/src/byte_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <numeric>

#include "base/src/clock.h"

namespace qb::io::byte_stream_test {
namespace {

TEST(MemoryPipe, CarriesBytesBothWaysAndHalfCloses) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor(), 16);
  block_on([&]() -> Task<void> {
    // Larger than the buffer: the writer must wait for the reader, so run them together.
    Bytes big(1000);
    std::iota(big.begin(), big.end(), 0);
    Bytes got;
    auto reader = [&]() -> Task<void> {
      auto r = co_await read_to_end(*b, 4096);
      EXPECT_TRUE(r);
      if (r) got = *r;
    };
    auto writer = [&]() -> Task<void> {
      EXPECT_TRUE(co_await write_all(*a, big));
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
    EXPECT_TRUE(co_await write_all(*a, Bytes(100, 1)));
    EXPECT_TRUE(co_await a->close_write());
    auto r = co_await read_to_end(*b, 99);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
    }
  }());
}

}  // namespace
}  // namespace qb::io::byte_stream_test

namespace qb::io::byte_stream_test {
namespace {

TEST(MemoryPipe, CancelledReadEndsInsteadOfWaitingForever) {
  ManualClock clock;
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  std::optional<bool> finished;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        std::uint8_t buf[4];
        finished =
            co_await with_timeout(clock, 1s, [&]() -> Task<void> { (void)co_await b->read_some(buf); }());
      },
      asio::detached);
  io.poll();
  clock.advance(1s);
  io.poll();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
}

}  // namespace
}  // namespace qb::io::byte_stream_test

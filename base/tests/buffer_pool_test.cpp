#include "base/src/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qb::buffer_pool_test {
namespace {

Bytes with_capacity(std::size_t n) {
  Bytes b;
  b.reserve(n);
  return b;
}

TEST(BufferPool, HandsBackTheSmallestKeptBufferThatFits) {
  BufferPool pool(4, 1024, 1 << 20);
  // A new buffer is zeroed.
  Bytes fresh = pool.take(3000);
  EXPECT_EQ(fresh, Bytes(3000, 0));

  // A kept one comes out at the size asked, with its storage and what was left in it; only
  // the part it grows by is zeroed.
  fresh.assign(3000, 9);
  const auto* storage = fresh.data();
  pool.give(std::move(fresh));
  EXPECT_EQ(pool.kept(), 1u);
  Bytes again = pool.take(2000);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again, Bytes(2000, 9));
  EXPECT_EQ(pool.kept(), 0u);
  pool.give(std::move(again));
  Bytes grown = pool.take(2500);
  EXPECT_EQ(grown.data(), storage);
  Bytes expected(2000, 9);
  expected.resize(2500, 0);
  EXPECT_EQ(grown, expected);

  Bytes b8 = with_capacity(8192), b4 = with_capacity(4096), b6 = with_capacity(6000);
  const auto *p8 = b8.data(), *p4 = b4.data(), *p6 = b6.data();
  for (Bytes* b : {&b8, &b4, &b6}) pool.give(std::move(*b));
  struct Case {
    std::size_t n;
    const std::uint8_t* expected;  // null: a new buffer
  } cases[] = {
      {4000, p4},       // the smallest of the three that holds it
      {5000, p6},       // 4096 is gone; 6000 before 8192
      {9000, nullptr},  // none holds it; 8192 stays
      {3000, nullptr},  // 8192 is more than twice 3000; it stays
      {4096, p8},
  };
  std::vector<Bytes> taken;  // held, so that no new buffer reuses a freed one's storage
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const std::size_t before = pool.kept();
    Bytes& got = taken.emplace_back(pool.take(c.n));
    EXPECT_EQ(got.size(), c.n);
    if (c.expected) {
      EXPECT_EQ(got.data(), c.expected);
      EXPECT_EQ(pool.kept(), before - 1);
    } else {
      EXPECT_TRUE(got.data() != p4 && got.data() != p6 && got.data() != p8);
      EXPECT_EQ(pool.kept(), before);
    }
  }
}

TEST(BufferPool, KeepsOnlyBuffersWithinItsBoundsAndUpToItsCount) {
  BufferPool pool(2, 1024, 8192);
  pool.give(with_capacity(512));
  pool.give(with_capacity(16384));
  pool.give(Bytes());
  EXPECT_EQ(pool.kept(), 0u);
  for (int i = 0; i < 3; ++i) pool.give(with_capacity(2048));
  EXPECT_EQ(pool.kept(), 2u);
  pool.clear();
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.take(2048).size(), 2048u);
}

TEST(BufferPool, SharedBetweenThreads) {
  BufferPool pool(3, 1024, 1 << 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        Bytes b = pool.take(4096 + static_cast<std::size_t>((i + t) % 4) * 1024);
        b.assign(b.capacity(), static_cast<std::uint8_t>(t));
        pool.give(std::move(b));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.kept(), 3u);
}

}  // namespace
}  // namespace qb::buffer_pool_test

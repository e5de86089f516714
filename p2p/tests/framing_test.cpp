// The length-prefixed framing: round trips, refusals, and that an announced length is not
// reserved before its bytes arrive.
#include "p2p/src/core/framing.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "base/src/proto.h"
#include "p2p/tests/test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define QB_FRAMING_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_FRAMING_TEST_ASAN 1
#endif
#endif
#ifdef QB_FRAMING_TEST_ASAN
// From the sanitizer runtime; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qb::p2p::framing_test {
namespace {

using qb::p2p::testing::run;

// Bytes on the heap right now, from the allocator that serves this build.
std::size_t heap_in_use() {
#ifdef QB_FRAMING_TEST_ASAN
  // AddressSanitizer replaces malloc, so glibc's own statistics would miss the allocations of such
  // a build.
  return __sanitizer_get_current_allocated_bytes();
#else
  auto m = mallinfo2();
  // uordblks leaves out the blocks malloc obtained through mmap, the usual way for very large
  // ones. Without hblkhd a 256 MiB reservation could go unseen.
  return m.uordblks + m.hblkhd;
#endif
}

// Hands out `data` a few bytes at a time and then ends; records how far the heap grew above
// what it held at the first read.
class TrickleStream final : public io::ByteStream {
 public:
  explicit TrickleStream(Bytes data) : data_(std::move(data)) {}
  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Taken at the first read and not in the constructor, so the stream's own copy of the data
    // does not count as growth.
    if (!baseline_) baseline_ = heap_in_use();
    const std::size_t now = heap_in_use();
    if (now > *baseline_) peak_growth_ = std::max(peak_growth_, now - *baseline_);
    // At most 7 bytes go out per call, so a 100-byte body needs at least 15 reads. Once the data
    // is used up n is 0, which is how the end of the stream is told.
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{7}});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override { co_return data.size(); }
  Task<io::IoResult<void>> close_write() override { co_return io::IoResult<void>{}; }
  std::size_t peak_growth() const { return peak_growth_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> baseline_;
  std::size_t peak_growth_ = 0;
};

// The two sizes are independent, so a frame can announce more than it carries. framed(65, 65) is a
// one-byte varint followed by 65 bytes of 0x5a.
Bytes framed(std::uint64_t announced, std::size_t present) {
  Bytes out;
  proto::put_varint(out, announced);
  out.resize(out.size() + present, 0x5a);
  return out;
}

TEST(Framing, AnnouncedLengthIsNotReservedBeforeTheBytesArrive) {
  run([](asio::any_io_executor) -> Task<void> {
    constexpr std::size_t kAnnounced = 256 << 20;
    TrickleStream s(framed(kAnnounced, 100));
    // The limit of 512 MiB lies above the announced 256 MiB, so the refusal has to come from the
    // missing bytes and not from the limit.
    auto r = co_await read_length_prefixed(s, 512 << 20);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().kind, io::ErrorKind::unexpected_eof);
    EXPECT_LT(s.peak_growth(), std::size_t{1} << 20);
  });
}

TEST(Framing, RoundTripsAndRefusals) {
  run([](asio::any_io_executor ex) -> Task<void> {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16 * 1024},
                             std::size_t{16 * 1024 + 1}, std::size_t{300 * 1000}}) {
      auto [a, b] = io::memory_pipe(ex, 1 << 20);
      Bytes msg(size);
      for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<std::uint8_t>(i * 31);
      EXPECT_TRUE(co_await write_length_prefixed(*a, msg));
      EXPECT_TRUE(co_await write_length_prefixed(*a, as_bytes(std::string("next"))));
      // The limit equals the message size, so a message exactly at the limit must pass, the empty
      // one included.
      auto got = co_await read_length_prefixed(*b, size);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(*got, msg) << size;
      // This succeeds only if the read before it consumed its own frame to the last byte and no
      // more.
      auto next = co_await read_length_prefixed(*b, 16);
      CO_ASSERT_TRUE(next);
      EXPECT_EQ(to_string(*next), "next");
    }
    {
      // One byte over the limit with the whole body present, so the length alone is the reason to
      // refuse.
      TrickleStream s(framed(65, 65));
      auto r = co_await read_length_prefixed(s, 64);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().kind, io::ErrorKind::invalid_data);
    }
    {
      // Every byte has the varint continuation bit set, so the prefix does not end within the ten
      // bytes a 64-bit value can take.
      TrickleStream s(Bytes(10, 0xff));
      auto r = co_await read_length_prefixed(s, 64);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().kind, io::ErrorKind::invalid_data);
    }
  });
}

TEST(Framing, SkippingAnOversizeBodyLeavesTheNextMessage) {
  run([](asio::any_io_executor) -> Task<void> {
    Bytes in = framed(100 * 1000, 100 * 1000);
    proto::put_varint(in, 2);
    in.push_back('o');
    in.push_back('k');
    TrickleStream s(in);
    auto len = co_await read_length_prefix(s);
    CO_ASSERT_TRUE(len);
    EXPECT_EQ(*len, 100u * 1000);
    EXPECT_TRUE(co_await skip_message_body(s, *len));
    // 64 KiB is less than the 100,000 bytes skipped, so holding the whole body at once would fail
    // here.
    EXPECT_LT(s.peak_growth(), std::size_t{64} << 10);
    auto next = co_await read_length_prefixed(s, 16);
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(to_string(*next), "ok");
    // The stream is used up by now, so skipping even one byte must report the early end.
    auto end = co_await skip_message_body(s, 1);
    CO_ASSERT_TRUE(!end);
    EXPECT_EQ(end.error().kind, io::ErrorKind::unexpected_eof);
  });
}

}  // namespace
}  // namespace qb::p2p::framing_test

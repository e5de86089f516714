// Test helpers for the request-response codecs: streams that hold given bytes, capture of
// what a writer sends, and round trips through a small pipe so that every read and write
// has to suspend and resume.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <utility>

#include "base/src/byte_stream.h"
#include "base/src/encoding.h"
#include "base/src/rr_codec.h"
#include "base/src/runtime.h"

namespace qb::testing {

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
inline Bytes be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Bytes be64(std::uint64_t v) {
  Bytes out;
  for (int s = 56; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
  return out;
}
inline Bytes text(std::string_view s) { return to_bytes(s); }
inline Bytes counted(std::string_view s) {
  return cat({be32(static_cast<std::uint32_t>(s.size())), text(s)});
}

// The result of reading from a stream that holds `input` and then ends; `rest` is what the
// reader left on the stream.
template <class R>
struct ReadOutcome {
  R value;
  Bytes rest;
};

// Runs `op(stream)` on a stream holding `input`, its writer already closed.
template <class Op>
auto read_from(Bytes input, Op op) {
  using R = typename std::invoke_result_t<Op&, io::ByteStream&>::value_type;
  return block_on([&]() -> Task<ReadOutcome<R>> {
    auto ex = co_await asio::this_coro::executor;
    auto [w, r] = io::memory_pipe(ex, input.size() + 1);
    auto wrote = co_await io::write_all(*w, input);
    EXPECT_TRUE(wrote.has_value());
    w.reset();  // end of stream after the input
    auto value = co_await op(*r);
    auto rest = co_await io::read_to_end(*r, SIZE_MAX);
    co_return ReadOutcome<R>{std::move(value), rest.value_or(Bytes{})};
  }());
}

struct WriteOutcome {
  io::IoResult<void> result;
  Bytes written;
  bool closed = false;  // the writer shut down its direction
};

// Runs the writing `op(stream)` and collects every byte it sent.
template <class Op>
WriteOutcome capture(Op op) {
  return block_on([&]() -> Task<WriteOutcome> {
    auto ex = co_await asio::this_coro::executor;
    auto [w, r] = io::memory_pipe(ex, 64 * 1024 * 1024);
    // Not in a braced initializer: g++ 12 mishandles co_await there.
    auto result = co_await op(*w);
    WriteOutcome out;
    out.result = std::move(result);
    Bytes probe{0};
    auto after = co_await w->write_some(probe);
    out.closed = !after && after.error().message == "write after close";
    w.reset();
    auto all = co_await io::read_to_end(*r, SIZE_MAX);
    out.written = all.value_or(Bytes{});
    if (after) out.written.pop_back();  // the probe went through
    co_return out;
  }());
}

// Writes the request (or response) with one end of a pipe of `capacity` bytes while the
// other end reads it, both at once, and returns what the reader got.
template <io::RequestResponseCodec C>
io::IoResult<typename C::Request> request_round_trip(const C& codec, typename C::Request req,
                                                     std::size_t capacity = 3) {
  using namespace boost::asio::experimental::awaitable_operators;
  return block_on([&]() -> Task<io::IoResult<typename C::Request>> {
    auto ex = co_await asio::this_coro::executor;
    auto [w, r] = io::memory_pipe(ex, capacity);
    auto [wrote, got] =
        co_await (codec.write_request("/test", *w, std::move(req)) && codec.read_request("/test", *r));
    EXPECT_TRUE(wrote.has_value()) << wrote.error().message;
    co_return got;
  }());
}

template <io::RequestResponseCodec C>
io::IoResult<typename C::Response> response_round_trip(const C& codec, typename C::Response resp,
                                                       std::size_t capacity = 3) {
  using namespace boost::asio::experimental::awaitable_operators;
  return block_on([&]() -> Task<io::IoResult<typename C::Response>> {
    auto ex = co_await asio::this_coro::executor;
    auto [w, r] = io::memory_pipe(ex, capacity);
    auto [wrote, got] =
        co_await (codec.write_response("/test", *w, std::move(resp)) && codec.read_response("/test", *r));
    EXPECT_TRUE(wrote.has_value()) << wrote.error().message;
    co_return got;
  }());
}

inline void expect_invalid(const io::IoError& e, std::string_view text) {
  EXPECT_EQ(e.kind, io::ErrorKind::invalid_data);
  EXPECT_EQ(e.message, text);
}

template <class T>
void expect_invalid(const io::IoResult<T>& r, std::string_view text) {
  ASSERT_FALSE(r.has_value()) << "expected error " << text;
  expect_invalid(r.error(), text);
}

template <class T>
void expect_eof(const io::IoResult<T>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, io::ErrorKind::unexpected_eof);
}

}  // namespace qb::testing

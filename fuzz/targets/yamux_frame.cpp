// Fuzz target: the Yamux frame reader. The input after its first byte (piece sizes, and
// which side we are) is what the remote sends: the header decoder walks it frame by frame,
// then a whole session reads it while its streams are accepted and drained. The session
// must end on its own once the input ends, holding no more than its limits allow.
#include <memory>

#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/core/peer_id.h"
#include "p2p/src/transport/yamux.h"

namespace qb::fuzz::targets::yamux_frame {

using namespace qb;
using namespace qb::p2p;

namespace {

constexpr std::size_t kMaxStreams = 16;

Task<void> drain(std::unique_ptr<MuxedStream> s, std::size_t& total) {
  std::uint8_t buf[512];
  while (true) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) co_return;
    total += *n;
  }
}

}  // namespace

QB_FUZZ_TARGET(yamux_frame) {
  using fuzz::check;
  if (size == 0) return 0;
  ByteSpan in(data + 1, size - 1);
  YamuxConfig config;
  config.max_streams = kMaxStreams;
  config.max_buffer = 64 * 1024;

  for (ByteSpan rest = in; rest.size() >= kYamuxHeaderSize;) {
    auto h = decode_yamux_header(rest.first(kYamuxHeaderSize), config.max_buffer);
    if (fuzz::refused(h)) break;
    Bytes again;
    encode_yamux_header(again, *h);
    check(std::equal(again.begin(), again.end(), rest.begin()));
    rest = rest.subspan(kYamuxHeaderSize);
    if (h->type == YamuxFrameType::data) {
      if (h->length > rest.size()) break;
      rest = rest.subspan(h->length);
    }
  }

  block_on([&]() -> Task<void> {
    // One thread runs block_on's context: it is the session's strand.
    auto strand = co_await asio::this_coro::executor;
    // The remote's identity plays no part in framing; one fixed key keeps runs repeatable.
    static const PeerId remote = Keypair::from_seed(Bytes(32, 7))->peer_id();
    auto session = YamuxSession::start(strand, std::make_unique<fuzz::ReplayStream>(in, data[0]),
                                       (data[0] & 0x80) != 0, remote, config);
    std::size_t received = 0;
    if (auto out = co_await session->open_stream()) {
      Bytes hello = to_bytes("hello");
      (void)co_await io::write_all(**out, hello);
      (void)co_await (*out)->close_write();
    }
    while (auto s = co_await session->accept_stream()) {
      check(session->stream_count() <= kMaxStreams);
      co_await drain(std::move(*s), received);
    }
    check(received <= in.size());
    session->close("done");
    co_await session->wait_closed();
  }());
  return 0;
}

}  // namespace qb::fuzz::targets::yamux_frame

/*
 * Exercises the connection stack over in-memory pipes, from protocol negotiation and the
 * pre-shared-key cipher through the full upgrade down to single Yamux frames. Some tests upgrade
 * both ends of a pipe and pass streams between the two sessions. Others start one Yamux session
 * and play its remote by hand, writing and reading raw frames at the other end. Two sides that
 * wait for each other's bytes have to be awaited together, or neither moves. Tests that start
 * sessions close them and wait for the end, because run() returns only when its io_context has no
 * work left.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/src/buffer_pool.h"
#include "base/src/byte_stream.h"
#include "p2p/src/transport/multistream.h"
#include "p2p/src/transport/noise.h"
#include "p2p/src/transport/pnet.h"
#include "p2p/src/transport/upgrade.h"
#include "p2p/tests/test_util.h"

namespace qb::p2p::transport_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

using qb::p2p::testing::run;

TEST(Multistream, AgreesOnSecondProposalAfterNa) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = io::memory_pipe(ex);
    std::vector<std::string> offer{"/unknown/1", "/echo/1"};
    std::function<bool(std::string_view)> accept = [](std::string_view p) { return p == "/echo/1"; };
    // Both sides run at once, since each waits for what the other sends. The result is a tuple in
    // operand order: the outbound side first, then the inbound.
    auto r = co_await (select_outbound(*a, offer) && select_inbound(*b, accept));
    EXPECT_EQ(std::get<0>(r).value(), "/echo/1");
    EXPECT_EQ(std::get<1>(r).value(), "/echo/1");
    std::vector<std::string> none{"/x"};
    // With || the first side to finish ends the wait. After refusing /x the inbound side goes on
    // listening for another proposal, so waiting for both would hang. A failed negotiation is
    // returned as a value, not thrown, so it counts as finishing.
    auto r2 = co_await (select_outbound(*a, none) || select_inbound(*b, accept));
    CO_ASSERT_TRUE(r2.index() == 0u);
    EXPECT_EQ(std::get<0>(r2).error().kind, NegotiationError::Kind::unsupported);
  });
}

// The parser has three answers: an error for malformed input, a good result holding nothing when
// more bytes are needed, and a message. The first two checks look inside the result because
// incomplete input is not an error.
TEST(Multistream, ParserRefusesMalformedMessages) {
  EXPECT_FALSE(parse_multistream_message(Bytes{})->has_value());  // needs more
  EXPECT_FALSE(parse_multistream_message(Bytes{0x03, 'n', 'a'})->has_value());
  // The length prefix counts the newline, so 3 covers the two letters and '\n', while the name
  // returned leaves the newline out.
  EXPECT_EQ((*parse_multistream_message(Bytes{0x03, 'n', 'a', '\n'}))->first, "na");
  // In turn: no newline at the end, a length of zero, a prefix claiming 4,194,303 bytes, and a
  // byte that is not text. The third must fail at once, not be reported as needing more.
  const Bytes bad[] = {{0x03, 'n', 'a', 'x'}, {0x00}, {0xff, 0xff, 0xff, 0x01}, {0x02, 0xff, '\n'}};
  for (const auto& b : bad) EXPECT_FALSE(parse_multistream_message(b)) << hex_encode(b);
}

TEST(Pnet, KeyFileRoundTripAndErrors) {
  std::array<std::uint8_t, 32> raw{};
  raw[0] = 0xab;
  PreSharedKey k(raw);
  auto back = PreSharedKey::parse_key_file(k.to_key_file());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes(), raw);
  EXPECT_EQ(back->fingerprint().size(), 16u);
  // In turn: an empty file, a key far too short, another header, and an encoding that is not
  // supported.
  for (const char* bad : {"", "/key/swarm/psk/1.0.0/\n/base16/\nabcd\n", "/key/other/\n/base16/\n",
                          "/key/swarm/psk/1.0.0/\n/bin/\nxx\n"})
    EXPECT_FALSE(PreSharedKey::parse_key_file(bad)) << bad;
}

TEST(Pnet, KeystreamIsIndependentOfChunking) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  key[3] = 9;
  Bytes whole(300, 0x5a), pieces = whole;
  // The same key and nonce give both objects the same keystream, so only the cutting into pieces
  // differs.
  XSalsa20Stream a(key, nonce), b(key, nonce);
  a.apply(whole.data(), whole.size());
  std::size_t pos = 0;
  // The pieces add up to 300, the length of the whole. They end at 1, 64, 128, 193, 200 and 300,
  // so calls begin and end both on the edges of the cipher's 64-byte blocks and inside them.
  for (std::size_t n : {1, 63, 64, 65, 7, 100}) {
    b.apply(pieces.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(whole, pieces);
  // Without this, a cipher that left the data untouched would pass the comparison above.
  EXPECT_NE(whole, Bytes(300, 0x5a));
}

// Holds results, not bare connections, so that a test can look at each side's failure separately.
struct Pair {
  Result<UpgradedConnection> dialer, listener;
};

// Upgrades both ends of a fresh pipe, dc and dk for the dialing side, lc and lk for the listening
// one. The keys are taken by reference and must live until the task is done. It returns only when
// both sides have ended, so it suits configurations that are expected to agree.
Task<Pair> upgrade_pair(asio::any_io_executor ex, UpgradeConfig dc, UpgradeConfig lc, const Keypair& dk,
                        const Keypair& lk) {
  auto [a, b] = io::memory_pipe(ex);
  auto r = co_await (upgrade_connection(ex, std::move(a), dk, dc, true) &&
                     upgrade_connection(ex, std::move(b), lk, lc, false));
  co_return Pair{std::move(std::get<0>(r)), std::move(std::get<1>(r))};
}

TEST(Upgrade, NoiseAndYamuxWithAndWithoutKey) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto dk = Keypair::generate(), lk = Keypair::generate();
    std::array<std::uint8_t, 32> key{};
    key[0] = 1;
    for (bool with_key : {false, true}) {
      UpgradeConfig cfg;
      if (with_key) cfg.psk = PreSharedKey(key);
      auto p = co_await upgrade_pair(ex, cfg, cfg, dk, lk);
      CO_ASSERT_TRUE(p.dialer);
      CO_ASSERT_TRUE(p.listener);
      // Neither side was told whom to expect: each learns the other's identity from the handshake.
      EXPECT_EQ(p.dialer->peer, lk.peer_id());
      EXPECT_EQ(p.listener->peer, dk.peer_id());
      // A few MiB each way over one stream, then a clean end of stream.
      auto out = (co_await p.dialer->session->open_stream()).value();
      Bytes big(3 * 1024 * 1024 + 17);
      for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
      auto send = [&]() -> Task<io::IoResult<void>> {
        auto r = co_await io::write_all(*out, big);
        if (!r) co_return r;
        co_return co_await out->close_write();
      };
      // The listener hears of the stream with its first bytes.
      auto receive = [&]() -> Task<io::IoResult<Bytes>> {
        auto in = (co_await p.listener->session->accept_stream()).value();
        // The limit of 8 MiB is well above the message, so it does not cut the read short.
        co_return co_await io::read_to_end(*in, 8 * 1024 * 1024);
      };
      // The message is far larger than a stream's receive window, so the sender has to wait for
      // the reader to make room. Sending first and reading afterwards would stall.
      auto got = co_await (send() && receive());
      EXPECT_TRUE(std::get<0>(got));
      CO_ASSERT_TRUE(std::get<1>(got));
      EXPECT_EQ(*std::get<1>(got), big);
      EXPECT_TRUE(co_await p.dialer->session->ping());
      // One side closes and the listener has to notice by itself. Waiting for both lets the
      // sessions finish before the next round makes new ones.
      p.dialer->session->close("test over");
      co_await p.listener->session->wait_closed();
      co_await p.dialer->session->wait_closed();
    }
  });
}

// Caps the reads of the inner stream at the sizes given, in turn, so that reads end
// anywhere inside the secure channel's frames.
class ChoppedReads final : public io::ByteStream {
 public:
  // The sizes must not be empty, for they are the divisor in read_some, and none should be zero,
  // for that would ask for an empty read.
  ChoppedReads(std::unique_ptr<io::ByteStream> inner, std::vector<std::size_t> sizes)
      : inner_(std::move(inner)), sizes_(std::move(sizes)) {}
  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // The counter moves on with each call and wraps round the list. The size is only a cap: the
    // caller's buffer may be smaller, and the inner stream may return less.
    const std::size_t want = std::min(buf.size(), sizes_[next_++ % sizes_.size()]);
    co_return co_await inner_->read_some(buf.first(want));
  }
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override { return inner_->write_some(data); }
  Task<io::IoResult<void>> close_write() override { return inner_->close_write(); }

 private:
  std::unique_ptr<io::ByteStream> inner_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
};

TEST(Upgrade, FramesCutAnywhereByReadsArriveIntact) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto dk = Keypair::generate(), lk = Keypair::generate();
    // Room for the writer to run far ahead, so that the long reads come back full.
    auto [a, b] = io::memory_pipe(ex, 4 * 1024 * 1024);
    // Only the listener's reads are cut. A Noise message has at most 65,535 bytes behind a
    // two-byte length, so 65,537 can take one full frame and 65,536 stops a byte short of it. The
    // reads of 1, 2 and 3 bytes can split the length itself.
    auto chopped = std::make_unique<ChoppedReads>(
        std::move(b), std::vector<std::size_t>{1, 2, 3, 65'537, 131'072, 100'003, 400'000, 65'536, 7, 250'001});
    auto r = co_await (upgrade_connection(ex, std::move(a), dk, {}, true) &&
                       upgrade_connection(ex, std::move(chopped), lk, {}, false));
    auto& dialer = std::get<0>(r);
    auto& listener = std::get<1>(r);
    CO_ASSERT_TRUE(dialer && listener);
    Bytes msg(5 * 1024 * 1024 + 4321);
    // The shifted index changes the pattern every 512 bytes: byte 0 is 0, but byte 512 is 1. Plain
    // multiplication would repeat every 256 bytes and hide a piece moved by that distance.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>((i * 167) ^ (i >> 9));
    auto out = (co_await dialer->session->open_stream()).value();
    // Writes of these sizes make frames of every length, whole and short.
    auto send = [&]() -> Task<bool> {
      // 65,519 is a full Noise message of 65,535 less its 16-byte tag, and 131,038 is twice that.
      // The others fall well away from these edges.
      const std::size_t sizes[] = {65'519, 1, 300'007, 17, 131'038, 4'096, 70'000};
      std::size_t at = 0;
      for (std::size_t k = 0; at < msg.size(); ++k) {
        std::size_t n = std::min(sizes[k % 7], msg.size() - at);
        if (!co_await io::write_all(*out, ByteSpan(msg).subspan(at, n))) co_return false;
        at += n;
      }
      co_return (co_await out->close_write()).has_value();
    };
    auto receive = [&]() -> Task<io::IoResult<Bytes>> {
      auto in = (co_await listener->session->accept_stream()).value();
      co_return co_await io::read_to_end(*in, 8 * 1024 * 1024);
    };
    auto got = co_await (send() && receive());
    EXPECT_TRUE(std::get<0>(got));
    CO_ASSERT_TRUE(std::get<1>(got));
    // The lengths are compared first, so that a failure tells lost bytes from altered ones.
    EXPECT_EQ(std::get<1>(got)->size(), msg.size());
    EXPECT_TRUE(*std::get<1>(got) == msg);
    dialer->session->close("test over");
    co_await listener->session->wait_closed();
    co_await dialer->session->wait_closed();
  });
}

TEST(Upgrade, MismatchedKeysFailCleanly) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto dk = Keypair::generate(), lk = Keypair::generate();
    std::array<std::uint8_t, 32> k1{}, k2{};
    k2[0] = 1;
    UpgradeConfig a, b, none;
    a.psk = PreSharedKey(k1);
    b.psk = PreSharedKey(k2);
    // Two different keys first, then a key on one side only.
    for (auto [dc, lc] : {std::pair{a, b}, std::pair{a, none}}) {
      auto [x, y] = io::memory_pipe(ex);
      // Both sides see garbage; they may fail or stall on a garbage length until the
      // upgrade timeout would end them. Neither may succeed.
      auto r = co_await (upgrade_connection(ex, std::move(x), dk, dc, true) ||
                         upgrade_connection(ex, std::move(y), lk, lc, false) || Clock::real().sleep_for(2s));
      // The index tells which of the three ended first, and the others are cancelled then. Index 2
      // is the two-second sleep: both sides were still stalled, which is accepted, so nothing is
      // checked for it.
      if (r.index() == 0) {
        EXPECT_FALSE(std::get<0>(r));
      } else if (r.index() == 1) {
        EXPECT_FALSE(std::get<1>(r));
      }
    }
  });
}

// Reads the whole message before answering, so nothing comes back until the remote has finished
// writing. If the read fails, the stream is dropped without an answer. The coroutine owns the
// stream, which goes when it returns.
Task<void> echo(std::unique_ptr<MuxedStream> st) {
  auto data = co_await io::read_to_end(*st, 1 << 20);
  if (data) {
    co_await io::write_all(*st, *data);
    co_await st->close_write();
  }
}

// Each stream is echoed by a coroutine of its own, so one that is slow to finish does not hold up
// the next accept. The loop ends when accept_stream fails, as it does once the session has closed.
// The shared pointer is held by value because this task runs detached.
Task<void> serve_echo(std::shared_ptr<YamuxSession> server) {
  while (auto s = co_await server->accept_stream())
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
}

TEST(Yamux, ManyConcurrentStreamsAndStreamLimit) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto dk = Keypair::generate(), lk = Keypair::generate();
    UpgradeConfig cfg;
    cfg.yamux.max_streams = 8;
    auto p = co_await upgrade_pair(ex, cfg, cfg, dk, lk);
    auto& client = p.dialer->session;
    auto& server = p.listener->session;
    // Echo server.
    asio::co_spawn(ex, serve_echo(server), asio::detached);
    std::vector<std::unique_ptr<MuxedStream>> streams;
    // All eight handles are kept, since a dropped one would no longer count towards the limit.
    for (int i = 0; i < 8; ++i) streams.push_back((co_await client->open_stream()).value());
    EXPECT_FALSE(co_await client->open_stream());  // limit reached locally
    // Everything is written before anything is read back, so the eight streams are in use at the
    // same time. Stream i carries 1000 + i bytes of value i, so both a wrong length and a wrong
    // value show a mix-up between streams.
    for (int i = 0; i < 8; ++i) {
      Bytes msg(1000 + i, static_cast<std::uint8_t>(i));
      EXPECT_TRUE(co_await io::write_all(*streams[i], msg));
      EXPECT_TRUE(co_await streams[i]->close_write());
    }
    for (int i = 0; i < 8; ++i) {
      auto back = co_await io::read_to_end(*streams[i], 1 << 20);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(*back, Bytes(1000 + i, static_cast<std::uint8_t>(i)));
    }
    // Both directions of each stream have ended by now, so dropping the handles must leave the
    // session with no streams.
    streams.clear();
    EXPECT_EQ(client->stream_count(), 0u);
    client->close("done");
    co_await server->wait_closed();
  });
}

TEST(Yamux, DroppedAfterFinStillDeliversAndResetDiscards) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto dk = Keypair::generate(), lk = Keypair::generate();
    auto p = co_await upgrade_pair(ex, {}, {}, dk, lk);
    CO_ASSERT_TRUE(p.dialer && p.listener);
    auto& client = p.dialer->session;
    auto& server = p.listener->session;
    Bytes msg(200 * 1024, 7);  // within one window, so nobody has to read yet
    {
      auto out = (co_await client->open_stream()).value();
      EXPECT_TRUE(co_await io::write_all(*out, msg));
      auto in = (co_await server->accept_stream()).value();
      EXPECT_TRUE(co_await out->close_write());
      out.reset();  // dropped before the remote has read anything
      // What the writer sent before its end must survive the loss of the writer's handle.
      auto got = co_await io::read_to_end(*in, 1 << 20);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(*got, msg);
    }
    {
      // Dropped without finishing: the remote sees a reset, not a clean end.
      auto out = (co_await client->open_stream()).value();
      // A single byte is enough to make the remote hear of the stream, so that accept_stream has
      // something to return.
      Bytes one{1};
      (void)co_await io::write_all(*out, one);
      auto in = (co_await server->accept_stream()).value();
      out.reset();
      auto got = co_await io::read_to_end(*in, 1 << 20);
      // The byte did arrive, but read_to_end must fail and not pass it off as a complete message.
      EXPECT_FALSE(got);
    }
    client->close("done");
    co_await server->wait_closed();
  });
}

// Sends back what it reads as it reads it, in pieces of another size.
Task<void> stream_echo(std::unique_ptr<MuxedStream> st) {
  Bytes buf(40000);
  while (true) {
    auto n = co_await st->read_some(buf);
    // An error and an end of stream both leave the loop, and the write side is closed in either
    // case. Only a failed write returns without closing.
    if (!n || *n == 0) break;
    if (!co_await io::write_all(*st, ByteSpan(buf).first(*n))) co_return;
  }
  co_await st->close_write();
}

TEST(Yamux, ManyWindowsInOddPiecesArriveIntactBothWays) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto dk = Keypair::generate(), lk = Keypair::generate();
    auto p = co_await upgrade_pair(ex, {}, {}, dk, lk);
    CO_ASSERT_TRUE(p.dialer && p.listener);
    auto& client = p.dialer->session;
    auto& server = p.listener->session;
    // Bytes that differ along the message, so that a piece out of place shows.
    Bytes msg(3 * 1024 * 1024 + 12345);
    // As the shift by 11 changes the pattern every 2048 bytes, pieces swapped over longer
    // distances show as well.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
    auto s = (co_await client->open_stream()).value();
    // The remote learns of the stream with its first bytes, so it is accepted beside them.
    auto serve = [server]() -> Task<void> {
      if (auto in = co_await server->accept_stream()) co_await stream_echo(std::move(*in));
    };
    // The lambda is a named local because a lambda coroutine reads its captures from the closure
    // object, not from its own frame. A temporary would be gone when the detached task resumes.
    asio::co_spawn(ex, serve(), asio::detached);
    auto writer = [&]() -> Task<bool> {
      const std::size_t sizes[] = {1, 7001, 70003, 300007, 16384, 13};
      std::size_t at = 0;
      for (std::size_t k = 0; at < msg.size(); ++k) {
        std::size_t n = std::min(sizes[k % 6], msg.size() - at);
        if (!co_await io::write_all(*s, ByteSpan(msg).subspan(at, n))) co_return false;
        at += n;
      }
      co_return (co_await s->close_write()).has_value();
    };
    auto reader = [&]() -> Task<Bytes> {
      const std::size_t sizes[] = {33333, 1, 5000, 65536, 262144};
      Bytes got, buf(262144);
      for (std::size_t k = 0;; ++k) {
        // The largest size equals the buffer's, so first() stays in range. Only the bytes actually
        // read are appended below.
        auto n = co_await s->read_some(std::span(buf).first(sizes[k % 5]));
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return got;
    };
    // Writing and reading must overlap. If the answer were left unread until all was sent, its
    // window would fill, the echo would stop reading, and the writer would then stall too.
    auto [wrote, got] = co_await (writer() && reader());
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got.size(), msg.size());
    EXPECT_TRUE(got == msg);
    s.reset();
    client->close("done");
    co_await server->wait_closed();
  });
}

// Takes one frame off the wire, returning its header and leaving its payload in body. A header
// that does not decode fails the test and yields an empty header, so the caller's own checks still
// run.
Task<YamuxHeader> read_raw_frame(io::ByteStream& wire, Bytes* body) {
  std::uint8_t head[kYamuxHeaderSize];
  EXPECT_TRUE(co_await io::read_exact(wire, head));
  auto h = decode_yamux_header(head, 1 << 20);
  EXPECT_TRUE(h);
  if (!h) co_return YamuxHeader{};
  // Only a data frame is followed by bytes. In the other types the length field is a plain number,
  // and reading that many bytes would swallow the next frames.
  body->assign(h->type == YamuxFrameType::data ? h->length : 0, 0);
  if (!body->empty()) {
    EXPECT_TRUE(co_await io::read_exact(wire, *body));
  }
  co_return *h;
}

// The length in the header goes out as given and is not taken from body, so the caller must keep
// the two in step. This is what allows a test to send a frame in parts.
Task<void> write_raw_frame(io::ByteStream& wire, const YamuxHeader& h, ByteSpan body = {}) {
  Bytes out;
  encode_yamux_header(out, h);
  out.insert(out.end(), body.begin(), body.end());
  EXPECT_TRUE(co_await io::write_all(wire, out));
}

// Reads one data frame off the wire and checks its flags, stream and bytes.
Task<void> expect_data_frame(io::ByteStream& wire, std::uint16_t flags, std::uint32_t id, const Bytes& want) {
  Bytes body;
  auto h = co_await read_raw_frame(wire, &body);
  EXPECT_EQ(h.type, YamuxFrameType::data);
  EXPECT_EQ(h.flags, flags);
  EXPECT_EQ(h.stream_id, id);
  EXPECT_EQ(body, want);
}

// Long exact reads land in the reader's buffer while short ones take what the stream
// buffered; mixed in any order, and longer than the receive window, the bytes arrive in order.
TEST(Yamux, ExactReadsLongAndShortArriveInOrder) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto dk = Keypair::generate(), lk = Keypair::generate();
    auto p = co_await upgrade_pair(ex, {}, {}, dk, lk);
    CO_ASSERT_TRUE(p.dialer && p.listener);
    auto& client = p.dialer->session;
    auto& server = p.listener->session;
    Bytes msg(4 * 1024 * 1024 + 777);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>((i * 7919) ^ (i >> 9));
    auto out = (co_await client->open_stream()).value();
    auto writer = [&]() -> Task<bool> {
      // The writes are cut at other places than the reads below, so the ends of frames and the
      // ends of reads seldom meet.
      const std::size_t sizes[] = {5, 1 << 20, 40000, 3, 300001};
      std::size_t at = 0;
      for (std::size_t k = 0; at < msg.size(); ++k) {
        std::size_t n = std::min(sizes[k % 5], msg.size() - at);
        if (!co_await io::write_all(*out, ByteSpan(msg).subspan(at, n))) co_return false;
        at += n;
      }
      co_return (co_await out->close_write()).has_value();
    };
    auto reader = [&]() -> Task<Bytes> {
      auto in = co_await server->accept_stream();
      if (!in) co_return Bytes{};
      // Over the window (600,000), a chunk (1 MiB), just over and under the landing's
      // threshold, and short reads between them.
      const std::size_t sizes[] = {600000, 1, 65536, 65535, 1 << 20, 12, 70000, 333};
      Bytes got;
      for (std::size_t k = 0; got.size() < msg.size(); ++k) {
        // The last read is trimmed to what is left of the message, since an exact read that asks
        // for more than the stream holds fails.
        auto piece = co_await io::read_exact_bytes(**in, std::min(sizes[k % 8], msg.size() - got.size()));
        if (!piece) break;
        got.insert(got.end(), piece->begin(), piece->end());
        // The bytes have been copied out by now, so the buffer can go to the pool, from which a
        // later read may take it again.
        chunk_buffers().give(std::move(*piece));
      }
      Bytes after(1);
      // With the message complete, the next read must report the end with zero bytes. An error
      // becomes 1 here and fails the comparison.
      EXPECT_EQ((co_await (*in)->read_some(after)).value_or(1), 0u);
      co_return got;
    };
    auto [wrote, got] = co_await (writer() && reader());
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got.size(), msg.size());
    EXPECT_TRUE(got == msg);
    out.reset();
    chunk_buffers().clear();
    client->close("done");
    co_await server->wait_closed();
  });
}

// Reports every read of the inner stream, so that a test can tell when its reader waits
// for bytes that were not written yet.
class WatchedReads final : public io::ByteStream {
 public:
  WatchedReads(asio::any_io_executor ex, std::unique_ptr<io::ByteStream> inner)
      : changed(ex), inner_(std::move(inner)) {}
  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Set before the inner read may suspend. With delivered equal to the bytes written, it means
    // the session has used up its input and is waiting for more.
    reading = true;
    changed.notify_all();
    auto n = co_await inner_->read_some(buf);
    reading = false;
    // A failed read adds nothing, so the count stays that of bytes really handed over.
    if (n) delivered += *n;
    changed.notify_all();
    co_return n;
  }
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override { return inner_->write_some(data); }
  Task<io::IoResult<void>> close_write() override { return inner_->close_write(); }

  std::size_t delivered = 0;
  bool reading = false;
  Notify changed;

 private:
  std::unique_ptr<io::ByteStream> inner_;
};

// The count grows only after the write is complete, so the total does not run ahead of what the
// pipe has taken.
Task<void> write_raw_bytes(io::ByteStream& wire, ByteSpan bytes, std::size_t* written) {
  EXPECT_TRUE(co_await io::write_all(wire, bytes));
  *written += bytes.size();
}

// How a long exact read ends when the stream ends before it is filled.
TEST(Yamux, ALongExactReadFailsWithTheWayItsStreamEnds) {
  struct Case {
    const char* name;
    std::uint16_t flags;  // of a last window update; 0: the connection ends instead
    io::ErrorKind kind;
  };
  const Case cases[] = {
      {"finished", kYamuxFin, io::ErrorKind::unexpected_eof},
      {"reset", kYamuxRst, io::ErrorKind::connection_reset},
      {"connection gone", 0, io::ErrorKind::connection_reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> Task<void> {
      // The session gets one end and the test plays the remote on the other, with no handshake or
      // encryption between them.
      auto [ours, wire] = io::memory_pipe(ex);
      // The false makes this the accepting side. In Yamux the opening side numbers its streams
      // with odd ids, hence stream 1 in the frames below.
      auto server = YamuxSession::start(ex, std::move(ours), false, Keypair::generate().peer_id(), {});
      const Bytes first(1000, 1), more(30000, 2);
      co_await write_raw_frame(*wire, {YamuxFrameType::data, kYamuxSyn, 1, 1000}, first);
      auto in = (co_await server->accept_stream()).value();
      auto read = [&]() -> Task<io::IoResult<Bytes>> {
        // The read asks for 300,000 bytes, but only 1,000 + 30,000 are ever sent, so nothing but
        // the way the stream ends can complete it.
        co_return co_await io::read_exact_bytes(*in, 300000);
      };
      auto end = [&]() -> Task<void> {
        co_await write_raw_frame(*wire, {YamuxFrameType::data, 0, 1, 30000}, more);
        if (c.flags != 0) {
          // A window update of zero grants nothing and serves only to carry the flag.
          co_await write_raw_frame(*wire, {YamuxFrameType::window_update, c.flags, 1, 0});
        } else {
          EXPECT_TRUE(co_await wire->close_write());
        }
      };
      // The void branch adds nothing to the result.
      io::IoResult<Bytes> got = co_await (read() && end());
      CO_ASSERT_TRUE(!got);
      EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
      in.reset();
      server->close("done");
      co_await server->wait_closed();
    });
  }
}

// A reader that gives up while the session is writing a frame's body into its buffer
// leaves that buffer with the stream: the rest of the body still lands in live memory, and
// the next read takes the frame after it.
TEST(Yamux, AReaderThatGivesUpMidLandingLeavesItsBufferToTheStream) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto [ours, wire] = io::memory_pipe(ex, 1 << 20);
    auto watched = std::make_unique<WatchedReads>(ex, std::move(ours));
    // Taken before the ownership moves to the session, which keeps the object alive while the test
    // watches it.
    WatchedReads& watch = *watched;
    auto server = YamuxSession::start(ex, std::move(watched), false, Keypair::generate().peer_id(), {});
    std::size_t written = 0;
    Bytes frame;
    // The stream is opened with an empty frame, so that it is already accepted when the body that
    // matters begins.
    encode_yamux_header(frame, {YamuxFrameType::data, kYamuxSyn, 1, 0});
    co_await write_raw_bytes(*wire, frame, &written);
    auto in = (co_await server->accept_stream()).value();

    // Half of a 100,000-byte body, for a read of 200,000.
    const Bytes body(100000, 5);
    frame.clear();
    // The header announces 100,000 bytes but only 50,000 follow, which leaves the session in the
    // middle of the body.
    encode_yamux_header(frame, {YamuxFrameType::data, 0, 1, 100000});
    frame.insert(frame.end(), body.begin(), body.begin() + 50000);
    auto read = [&]() -> Task<io::IoResult<Bytes>> { co_return co_await io::read_exact_bytes(*in, 200000); };
    auto give_up = [&]() -> Task<void> {
      co_await write_raw_bytes(*wire, frame, &written);
      // The session has taken all of it and waits, inside the body, for the rest.
      while (!(watch.reading && watch.delivered == written)) co_await watch.changed.wait();
    };
    // The read still lacks most of its 200,000 bytes, so give_up is the one to finish, and || then
    // cancels the read. Index 1 confirms that order.
    auto raced = co_await (read() || give_up());
    EXPECT_EQ(raced.index(), 1u);

    // The rest of the body goes into the buffer the reader left, and is dropped with it.
    co_await write_raw_bytes(*wire, ByteSpan(body).subspan(50000), &written);
    const Bytes next{'n', 'e', 'x', 't'};
    co_await write_raw_frame(*wire, {YamuxFrameType::data, 0, 1, 4}, next);
    auto got = co_await io::read_exact_bytes(*in, 4);
    CO_ASSERT_TRUE(got);
    // Had the abandoned body been kept for the next reader, this would see bytes of value 5
    // instead.
    EXPECT_EQ(*got, next);
    in.reset();
    server->close("done");
    co_await server->wait_closed();
  });
}

// Opening a stream costs no frame of its own: the SYN rides on the stream's first bytes and
// the ACK on the first answer, so neither waits on the wire alone.
TEST(Yamux, OpeningAndAcceptingRideOnEachSidesFirstFrame) {
  run([](asio::any_io_executor ex) -> Task<void> {
    // No handshake takes place in this test, so one made-up identity does for the remote in both
    // halves.
    const PeerId someone = Keypair::generate().peer_id();
    {
      auto [ours, wire] = io::memory_pipe(ex);
      auto client = YamuxSession::start(ex, std::move(ours), true, someone, {});
      // Opened and dropped unused: the remote never hears of stream 1.
      (void)(co_await client->open_stream()).value();
      auto s = (co_await client->open_stream()).value();
      const Bytes hello{'h', 'i'};
      CO_ASSERT_TRUE(co_await io::write_all(*s, hello));
      // The opening side counts in steps of two, so the second stream has id 3. As this is the
      // first frame read off the wire, it also shows that nothing was sent for stream 1.
      co_await expect_data_frame(*wire, kYamuxSyn, 3, hello);
      // Later frames carry no opening flag; the peer's ACK may come on its data.
      CO_ASSERT_TRUE(co_await s->close_write());
      Bytes body;
      auto h = co_await read_raw_frame(*wire, &body);
      EXPECT_EQ(h.type, YamuxFrameType::window_update);
      // Equality, not a bit test: the FIN must come without the SYN, which was spent on the first
      // data frame.
      EXPECT_EQ(h.flags, kYamuxFin);
      // One frame acknowledges the stream, carries the answer and ends it, so all three have to be
      // handled together.
      co_await write_raw_frame(*wire, {YamuxFrameType::data, kYamuxAck | kYamuxFin, 3, 2}, hello);
      auto back = co_await io::read_to_end(*s, 100);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(*back, hello);
      s.reset();
      client->close("done");
      co_await client->wait_closed();
    }
    {
      auto [ours, wire] = io::memory_pipe(ex);
      auto server = YamuxSession::start(ex, std::move(ours), false, someone, {});
      const Bytes ask{'a', 's', 'k'};
      co_await write_raw_frame(*wire, {YamuxFrameType::data, kYamuxSyn, 1, 3}, ask);
      auto in = (co_await server->accept_stream()).value();
      Bytes got(3);
      CO_ASSERT_TRUE(co_await io::read_exact(*in, got));
      EXPECT_EQ(got, ask);
      const Bytes answer{'o', 'k'};
      CO_ASSERT_TRUE(co_await io::write_all(*in, answer));
      // Stream 1 was opened by the remote, so the first frame going back on it carries the ACK
      // along with the answer.
      co_await expect_data_frame(*wire, kYamuxAck, 1, answer);
      // A stream refused before any answer is reset with its ACK.
      co_await write_raw_frame(*wire, {YamuxFrameType::window_update, kYamuxSyn, 3, 0});
      // This stream was opened by a window update without data, so a SYN is taken on either type
      // of frame.
      auto other = (co_await server->accept_stream()).value();
      other->reset();
      Bytes body;
      auto h = co_await read_raw_frame(*wire, &body);
      EXPECT_EQ(h.stream_id, 3u);
      // Nothing had been sent on the stream yet, so the ACK was still owed and goes out in the
      // same frame as the reset.
      EXPECT_EQ(h.flags, kYamuxAck | kYamuxRst);
      in.reset();
      server->close("done");
      co_await server->wait_closed();
    }
  });
}

TEST(Yamux, HeaderDecoderRefusesBadFrames) {
  Bytes ok;
  encode_yamux_header(ok, {YamuxFrameType::data, kYamuxSyn, 1, 10});
  // The second argument is the largest data length allowed. The 10 bytes announced here pass, and
  // the 2,000 of too_big do not.
  auto h = decode_yamux_header(ok, 1024);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->stream_id, 1u);
  EXPECT_EQ(h->length, 10u);
  Bytes bad_version = ok, bad_type = ok, ping_on_stream, data_on_zero, too_big;
  // Byte 0 holds the version, where 0 is the valid value, and byte 1 the type, which runs from 0
  // to 3.
  bad_version[0] = 1;
  bad_type[1] = 4;
  // Pings belong to the session and must name stream 0, while data must name a real stream, so
  // these two headers break the rule in opposite ways.
  encode_yamux_header(ping_on_stream, {YamuxFrameType::ping, kYamuxSyn, 3, 1});
  encode_yamux_header(data_on_zero, {YamuxFrameType::data, 0, 0, 1});
  encode_yamux_header(too_big, {YamuxFrameType::data, 0, 1, 2000});
  for (const auto& b : {bad_version, bad_type, ping_on_stream, data_on_zero, too_big})
    EXPECT_FALSE(decode_yamux_header(b, 1024));
}

TEST(Noise, PayloadDecoderRefusesGarbage) {
  NoisePayload p{Bytes{1, 2}, Bytes{3}, {"/yamux/1.0.0"}};
  auto back = decode_noise_payload(encode_noise_payload(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stream_muxers, p.stream_muxers);
  // In protobuf terms, 0x0a opens field 1 as a run of bytes and 0x05 gives its length, but only
  // one byte follows. The decoder must not read beyond it.
  EXPECT_FALSE(decode_noise_payload(Bytes{0x0a, 0x05, 1}));
}

}  // namespace
}  // namespace qb::p2p::transport_test

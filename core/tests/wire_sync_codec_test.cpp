// The history and server-query codecs: group sync, directory sync, replication query and
// pin request.
#include <gtest/gtest.h>

#include "core/src/wire/repl_query_codec.h"
#include "core/src/wire/sync_codec.h"
#include "core/tests/wire_stream_util.h"

namespace qb::core::wire_sync_codec_test {
namespace {

using namespace qb::testing;

// Checks the byte layout, limits and errors of four codecs on in-memory streams. Writers run under
// capture, which returns the bytes sent and whether the sending side was closed; readers run under
// read_from, which returns the result and the bytes left unread. Round trips push a value through
// a three-byte pipe, so that reads and writes have to resume midway. Variable-length blocks follow
// one pattern: a big-endian count, checked against a limit before the bytes behind it are read.
// The codec objects are constants without changing state, so the tests share them.
constexpr SyncCodec sync;

// The result pairs the codec's answer (value) with the bytes it left on the stream (rest), so a
// test can check both.
auto read_sync_request(Bytes in) {
  return read_from(std::move(in), [](io::ByteStream& s) { return sync.read_request(kSyncProtocol, s); });
}
auto read_sync_response(Bytes in) {
  return read_from(std::move(in), [](io::ByteStream& s) { return sync.read_response(kSyncProtocol, s); });
}

TEST(SyncCodecTest, RequestBytesAndRoundTrip) {
  // 258 is 0x0102, so its last two bytes differ and a swapped byte order would show.
  auto out = capture([](io::ByteStream& s) { return sync.write_request(kSyncProtocol, s, {"ab", 258}); });
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(out.written, cat({be32(2), text("ab"), be64(258)}));
  // With the default pipe of three bytes even the four-byte count arrives in two pieces.
  EXPECT_EQ(*request_round_trip(sync, {"grupo", 99}), (SyncRequest{"grupo", 99}));
}

TEST(SyncCodecTest, RequestLimitsAndErrors) {
  auto at_limit = read_sync_request(cat({counted(std::string(256, 'g')), be64(1), text("xyz")}));
  ASSERT_TRUE(at_limit.value.has_value());
  EXPECT_EQ(at_limit.value->group_id.size(), 256u);
  EXPECT_EQ(at_limit.rest, text("xyz"));  // bytes after the record stay unread

  // Refused on the count alone: the bytes are never read.
  expect_invalid(read_sync_request(be32(257)).value, "group_id too long");
  // The timestamp is supplied as well, so that the bad byte FF is the sole reason to fail and not
  // an early end of the stream.
  expect_invalid(read_sync_request(cat({be32(1), Bytes{0xFF}, be64(0)})).value, "invalid utf8");
  expect_eof(read_sync_request(cat({counted("ab"), Bytes{0, 0, 0}})).value);
  expect_eof(read_sync_request(cat({be32(5), text("ab")})).value);
  expect_eof(read_sync_request({}).value);
}

TEST(SyncCodecTest, ResponseWrittenWithBothTailCounts) {
  auto out = capture([](io::ByteStream& s) {
    return sync.write_response(kSyncProtocol, s, {"n", "d", Bytes{1, 2}, {}, {}});
  });
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.closed);
  // Empty likes and reports are still written as zero counts, although the reader also accepts a
  // response that ends after the messages.
  EXPECT_EQ(out.written, cat({counted("n"), counted("d"), be32(2), Bytes{1, 2}, be32(0), be32(0)}));

  SyncResponse full{"name", "desc", Bytes(1000, 1), Bytes(10, 2), Bytes(20, 3)};
  EXPECT_EQ(*response_round_trip(sync, full), full);
}

TEST(SyncCodecTest, ResponseHeadLimits) {
  Bytes empty_tail = cat({be32(0), be32(0)});
  struct Case {
    Bytes input;
    const char* error;  // null: read succeeds
  } cases[] = {
      {cat({counted(std::string(1024, 'n')), counted(std::string(4096, 'd')), be32(0), empty_tail}), nullptr},
      {cat({be32(1025)}), "name too long"},
      {cat({counted("n"), be32(4097)}), "description too long"},
      {cat({counted("n"), counted("d"), be32(0x500001)}), "messages data too large"},
      {cat({counted("\xC3"), counted("d"), be32(0)}), "invalid utf8"},
      {cat({counted("n"), counted("\xFF"), be32(0)}), "invalid utf8"},
  };
  // The too-long rows stop right after the count: a reader that went for the bytes first would
  // report end of file instead. The utf8 rows supply the whole head, so the error stems from the
  // text: C3 opens a two-byte character that is not finished, and FF cannot occur in UTF-8.
  for (auto& c : cases) {
    auto r = read_sync_response(c.input).value;
    if (c.error) {
      expect_invalid(r, c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  // A messages block of exactly the limit is read.
  auto big = read_sync_response(cat({counted(""), counted(""), be32(0x500000), Bytes(0x500000, 7)})).value;
  // 0x500000 is 5 MiB, and one byte more was refused above. This input also has no tail.
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->messages_data.size(), 0x500000u);
  // Cut short inside the head: end of file.
  expect_eof(read_sync_response(cat({counted("n"), counted("d"), be32(3), Bytes{1}})).value);
  expect_eof(read_sync_response(cat({counted("n"), be32(2)})).value);
}

TEST(SyncCodecTest, ResponseTailRules) {
  // The head is valid and the same for all rows, so differences in the outcome come from the tail.
  Bytes head = cat({counted("n"), counted("d"), be32(1), Bytes{9}});
  struct Case {
    const char* what;
    Bytes tail;
    Bytes likes;
    Bytes reports;
    Bytes rest;
  } cases[] = {
      {"no tail (older peer)", {}, {}, {}, {}},
      {"both empty", cat({be32(0), be32(0)}), {}, {}, {}},
      {"both present, then trailing bytes", cat({be32(1), Bytes{4}, be32(2), Bytes{5, 6}, Bytes{7, 7}}),
       Bytes{4}, Bytes{5, 6}, Bytes{7, 7}},
      {"likes only, stream ends before reports count", cat({be32(1), Bytes{4}}), Bytes{4}, {}, {}},
      {"likes count cut short", Bytes{0, 0}, {}, {}, {}},
      {"likes block cut short", cat({be32(4), Bytes{1, 2}}), {}, {}, {}},
      {"reports block cut short keeps likes", cat({be32(1), Bytes{4}, be32(3), Bytes{1}}), Bytes{4}, {}, {}},
      {"reports over the limit", cat({be32(0), be32(0x500001), Bytes{1, 2}}), {}, {}, Bytes{1, 2}},
      // The likes bytes of an over-limit count are never taken for reports.
      {"likes over the limit",
       cat({be32(0x500001), be32(2), Bytes{5, 6}}),
       {},
       {},
       cat({be32(2), Bytes{5, 6}})},
  };
  // Trouble in the tail does not fail the read. A block that is cut short or over the limit comes
  // back empty, what was read before it is kept, and reading stops there. With a likes count of
  // 0x500001 the four count bytes are consumed and the six bytes behind them stay in rest.
  for (auto& c : cases) {
    auto r = read_sync_response(cat({head, c.tail}));
    ASSERT_TRUE(r.value.has_value()) << c.what;
    EXPECT_EQ(r.value->messages_data, Bytes{9}) << c.what;
    EXPECT_EQ(r.value->likes_data, c.likes) << c.what;
    EXPECT_EQ(r.value->reports_data, c.reports) << c.what;
    EXPECT_EQ(r.rest, c.rest) << c.what;
  }
}

// One whole exchange on one pipe: the asker half-closes after its request and still reads
// the answer; the answerer reads to the request's end and answers on the same stream.
TEST(SyncCodecTest, WholeExchangeOverOneStream) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The messages block is far larger than the 16-byte pipe below, so the answerer can finish only
  // while the asker is reading. Running the two sides one after the other would stall.
  SyncResponse answer{"Club", "d", Bytes(5000, 1), Bytes{2}, Bytes{3}};
  auto [asked, got] =
      block_on([&]() -> Task<std::tuple<io::IoResult<SyncRequest>, io::IoResult<SyncResponse>>> {
        auto ex = co_await asio::this_coro::executor;
        auto [a, b] = io::memory_pipe(ex, 16);
        auto asker = [&]() -> Task<io::IoResult<SyncResponse>> {
          // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
          SyncRequest req{"g", 5};
          auto w = co_await sync.write_request(kSyncProtocol, *a, std::move(req));
          if (!w) co_return std::unexpected(w.error());
          co_return co_await sync.read_response(kSyncProtocol, *a);
        };
        auto answerer = [&]() -> Task<io::IoResult<SyncRequest>> {
          auto req = co_await sync.read_request(kSyncProtocol, *b);
          if (!req) co_return req;
          // answer is passed without a move, because the comparison at the end still needs it.
          auto w = co_await sync.write_response(kSyncProtocol, *b, answer);
          if (!w) co_return std::unexpected(w.error());
          co_return req;
        };
        // The && waits for both sides and gives the results in operand order, so resp comes first
        // and the two are swapped on return. A codec error is returned as a value, so it counts as
        // a normal completion.
        auto [resp, req] = co_await (asker() && answerer());
        co_return std::tuple{std::move(req), std::move(resp)};
      }());
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, (SyncRequest{"g", 5}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, answer);
}

TEST(SyncCodecTest, OtherStreamErrorsPassUnchanged) {
  auto err = block_on([]() -> Task<io::IoResult<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = io::memory_pipe(ex, 16);
    // Dropping the other end makes the write fail in the stream itself; the codec has to hand on
    // that error kind and not turn it into invalid_data.
    b.reset();  // the peer went away
    SyncRequest req{"g", 1};
    co_return co_await sync.write_request(kSyncProtocol, *a, std::move(req));
  }());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, io::ErrorKind::broken_pipe);
}

constexpr DirSyncCodec dir_sync;

TEST(DirSyncCodecTest, RequestAndResponse) {
  auto out = capture([](io::ByteStream& s) { return dir_sync.write_request(kDirSyncProtocol, s, {0x0102}); });
  EXPECT_EQ(out.written, be64(0x0102));
  EXPECT_TRUE(out.closed);
  auto extra = read_from(cat({be64(5), Bytes{1, 2}}),
                         [](io::ByteStream& s) { return dir_sync.read_request(kDirSyncProtocol, s); });
  EXPECT_EQ(extra.value->after_ts, 5u);
  EXPECT_EQ(extra.rest, (Bytes{1, 2}));
  expect_eof(read_from(Bytes{0, 0, 0, 1}, [](io::ByteStream& s) {
               return dir_sync.read_request(kDirSyncProtocol, s);
             }).value);

  auto read_resp = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return dir_sync.read_response(kDirSyncProtocol, s); })
        .value;
  };
  EXPECT_EQ(read_resp(be32(0))->groups_data, Bytes{});
  // 0x200000 is 2 MiB and still allowed. The refused count on the next line has no bytes behind
  // it, so the error shows that the limit is checked first.
  EXPECT_EQ(read_resp(cat({be32(0x200000), Bytes(0x200000, 1)}))->groups_data.size(), 0x200000u);
  expect_invalid(read_resp(be32(0x200001)), "dir-sync response too large");
  expect_eof(read_resp(cat({be32(3), Bytes{1, 2}})));
  expect_eof(read_resp(Bytes{0, 0}));
  EXPECT_EQ(*response_round_trip(dir_sync, {Bytes(300, 4)}), DirSyncResponse{Bytes(300, 4)});
}

constexpr ReplQueryCodec repl;

TEST(ReplQueryCodecTest, RequestAndResponse) {
  // An empty group id is valid here and is sent as the zero count alone.
  auto empty = capture([](io::ByteStream& s) { return repl.write_request(kReplQueryProtocol, s, {""}); });
  EXPECT_EQ(empty.written, be32(0));
  auto read_req = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return repl.read_request(kReplQueryProtocol, s); })
        .value;
  };
  EXPECT_EQ(read_req(be32(0))->group_id, "");
  EXPECT_EQ(read_req(counted(std::string(256, 'a')))->group_id.size(), 256u);
  expect_invalid(read_req(be32(257)), "group_id too long");
  // C0 80 is an overlong form of the zero character, which UTF-8 forbids.
  expect_invalid(read_req(cat({be32(2), Bytes{0xC0, 0x80}})), "invalid utf8");

  auto out = capture([](io::ByteStream& s) {
    return repl.write_response(kReplQueryProtocol, s, {true, 5, 7, false});
  });
  // The response has a fixed size of 18 bytes: a flag, two 64-bit numbers and a flag, with no
  // counts.
  EXPECT_EQ(out.written, cat({Bytes{1}, be64(5), be64(7), Bytes{0}}));
  EXPECT_TRUE(out.closed);
  auto read_resp = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return repl.read_response(kReplQueryProtocol, s); })
        .value;
  };
  // A flag byte other than 0 reads as true, here 2 and 255, while the writer sends 1 for true. The
  // next input has 17 bytes and lacks the last flag.
  auto loose = read_resp(cat({Bytes{2}, be64(1), be64(2), Bytes{255}}));
  EXPECT_EQ(*loose, (ReplQueryResponse{true, 1, 2, true}));
  expect_eof(read_resp(cat({Bytes{1}, be64(1), be64(2)})));
  EXPECT_EQ(*response_round_trip(repl, {false, 9, 10, true}), (ReplQueryResponse{false, 9, 10, true}));
}

constexpr PinRequestCodec pin;

TEST(PinRequestCodecTest, RequestAndStatus) {
  std::string cid(64, 'c');
  auto out = capture([&](io::ByteStream& s) { return pin.write_request(kPinRequestProtocol, s, {cid, 2}); });
  // 4 bytes of count, 64 of cid and 4 for the number: 72.
  EXPECT_EQ(out.written.size(), 72u);
  EXPECT_EQ(out.written, cat({be32(64), text(cid), be32(2)}));
  EXPECT_EQ(*request_round_trip(pin, {cid, 2}), (PinRequest{cid, 2}));

  auto read_req = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return pin.read_request(kPinRequestProtocol, s); })
        .value;
  };
  EXPECT_EQ(read_req(cat({counted(std::string(512, 'c')), be32(1)}))->cid.size(), 512u);
  expect_invalid(read_req(be32(513)), "cid too long");
  expect_invalid(read_req(cat({be32(1), Bytes{0x80}, be32(1)})), "invalid utf8");
  // The cid is complete, but the number behind it has two of its four bytes.
  expect_eof(read_req(cat({counted("c"), Bytes{0, 0}})));

  struct Case {
    std::uint8_t byte;
    PinStatus status;
  } cases[] = {{0, PinStatus::Accepted}, {1, PinStatus::AlreadyStored}, {2, PinStatus::Rejected},
               {3, PinStatus::Queued},   {4, PinStatus::Unknown},       {255, PinStatus::Unknown}};
  // The codec carries the status as a raw byte and pin_status gives it a meaning afterwards. A
  // byte without a meaning, such as 4 or 255, therefore reads without error, becomes Unknown and
  // can be written again unchanged.
  for (auto c : cases) {
    auto r =
        read_from(Bytes{c.byte}, [](io::ByteStream& s) { return pin.read_response(kPinRequestProtocol, s); });
    ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(pin_status(*r.value), c.status);
    EXPECT_EQ(*response_round_trip(pin, c.byte), c.byte);
  }
  // A stream that ends before the status byte is an error, unlike a byte that maps to Unknown.
  expect_eof(
      read_from(Bytes{}, [](io::ByteStream& s) { return pin.read_response(kPinRequestProtocol, s); }).value);
}

}  // namespace
}  // namespace qb::core::wire_sync_codec_test

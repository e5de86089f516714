// The media v1 and v2 codecs and the hubra-sync codec.
#include <gtest/gtest.h>

#include "base/src/buffer_pool.h"
#include "core/src/wire/hubra_sync_codec.h"
#include "core/src/wire/media_codec.h"
#include "core/tests/wire_stream_util.h"

namespace qb::core::wire_media_codec_test {
namespace {

using namespace qb::testing;
using ChunkReq = MediaChunkRequest;
using ChunkResp = MediaChunkResponse;

// The codecs are constants without changing state, so all tests share them and lambdas can use
// them without a capture.
constexpr MediaCodec media;
constexpr MediaChunkCodec chunks;
constexpr HubraSyncCodec hubra;

TEST(MediaCodecTest, RequestRunsToTheEndOfTheStream) {
  std::string cid(64, 'e');
  auto out = capture([&](io::ByteStream& s) { return media.write_request(kMediaProtocolV1, s, {cid}); });
  // The v1 request is the bare CID with no length in front. The writer has to close the stream, as
  // its end is what tells the reader that the CID is complete.
  EXPECT_EQ(out.written, text(cid));
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(request_round_trip(media, {cid})->cid, cid);

  auto read = [](Bytes in) {
    return read_from(std::move(in), [](io::ByteStream& s) { return media.read_request(kMediaProtocolV1, s); })
        .value;
  };
  // An empty request is read as an empty CID; this layer does not refuse it.
  EXPECT_EQ(read({})->cid, "");
  expect_invalid(read(Bytes{0xFF}), "invalid utf8");
  // The limit itself is allowed and one byte more is not, so the reader must look one byte past
  // the limit to tell a full request from an oversized one.
  EXPECT_EQ(read(Bytes(kMediaRequestMax, 'a'))->cid.size(), kMediaRequestMax);
  expect_invalid(read(Bytes(kMediaRequestMax + 1, 'a')), "media request too large");
}

TEST(MediaCodecTest, Response) {
  auto out = capture([](io::ByteStream& s) {
    return media.write_response(kMediaProtocolV1, s, {"image/png", Bytes{1, 2, 3}});
  });
  // The MIME type has a four-byte length, highest byte first; the data has none and runs to the
  // end of the stream.
  EXPECT_EQ(out.written, cat({be32(9), text("image/png"), Bytes{1, 2, 3}}));
  EXPECT_TRUE(out.closed);

  auto read = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return media.read_response(kMediaProtocolV1, s); })
        .value;
  };
  EXPECT_EQ(*read(out.written), (MediaResponse{"image/png", Bytes{1, 2, 3}}));
  // Zero length and then the end of the stream is a complete response with no type and no data,
  // not a cut one.
  EXPECT_EQ(*read(be32(0)), MediaResponse{});
  EXPECT_EQ(read(cat({counted(std::string(256, 'm')), Bytes{1}}))->mime_type.size(), 256u);
  // No bytes follow the length, yet the error is about size and not the end of the stream: the
  // length is judged before anything is read for it.
  expect_invalid(read(be32(257)), "mime type too long");
  expect_invalid(read(cat({be32(1), Bytes{0xFF}})), "invalid mime");
  // A stream that ends inside the length or inside the MIME type is cut short, which is kept apart
  // from invalid content.
  expect_eof(read(Bytes{0, 0}));
  expect_eof(read(cat({be32(4), text("ab")})));
  MediaResponse big{"video/mp4", Bytes(200000, 9)};
  EXPECT_EQ(*response_round_trip(media, big, 4096), big);
}

TEST(MediaChunkCodecTest, RequestBytes) {
  std::string cid(64, 'c');
  auto out = capture([&](io::ByteStream& s) {
    return chunks.write_request(kMediaProtocolV2, s, {ChunkReq::Chunk{cid, 1048576, 262144}});
  });
  // One type byte, two for the CID length, 64 for the CID, eight for the offset and four for the
  // length make 79.
  EXPECT_EQ(out.written.size(), 79u);
  EXPECT_EQ(out.written, cat({Bytes{1}, be16(64), text(cid), be64(1048576), be32(262144)}));
  auto meta = capture(
      [&](io::ByteStream& s) { return chunks.write_request(kMediaProtocolV2, s, {ChunkReq::Meta{cid}}); });
  // A metadata request has the same start with type 0 and stops after the CID.
  EXPECT_EQ(meta.written, cat({Bytes{0}, be16(64), text(cid)}));
  EXPECT_TRUE(meta.closed);

  ChunkReq cases[] = {{ChunkReq::Meta{cid}}, {ChunkReq::Chunk{cid, 5, kMediaChunkRequestMax}}};
  for (auto& c : cases) EXPECT_EQ(*request_round_trip(chunks, c), c);

  // 65536 is one more than the two-byte length can hold. The writer refuses before its first byte,
  // so the peer does not receive half a request.
  auto too_long = capture([](io::ByteStream& s) {
    return chunks.write_request(kMediaProtocolV2, s, {ChunkReq::Meta{std::string(65536, 'c')}});
  });
  expect_invalid(too_long.result, "CID too long");
  EXPECT_TRUE(too_long.written.empty());
}

TEST(MediaChunkCodecTest, RequestReaderErrors) {
  auto read = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return chunks.read_request(kMediaProtocolV2, s); })
        .value;
  };
  std::string cid(64, 'c');
  // The reader accepts CIDs up to 256 bytes, far below the 65535 that the length field could
  // express.
  EXPECT_EQ(std::get<ChunkReq::Meta>(read(cat({Bytes{0}, be16(256), Bytes(256, 'c')}))->value).cid.size(),
            256u);
  // Several inputs end right after the field at fault. A reader that went on before judging would
  // report the end of the stream instead of the expected error.
  struct Case {
    Bytes input;
    const char* error;
  } cases[] = {
      {cat({Bytes{0}, be16(257)}), "CID too long"},
      // The CID is judged before the type byte.
      {cat({Bytes{7}, be16(300)}), "CID too long"},
      {cat({Bytes{7}, be16(64), text(cid)}), "unknown request type"},
      {cat({Bytes{0}, be16(1), Bytes{0xFF}}), "invalid CID utf8"},
      // A responder is never asked to read more than one chunk's worth.
      {cat({Bytes{1}, be16(64), text(cid), be64(0), be32(kMediaChunkRequestMax + 1)}),
       "chunk request too large"},
  };
  for (auto& c : cases) expect_invalid(read(c.input), c.error);
  // The chunk form lacks its last field here, and the line below stops inside the CID length. Both
  // are cut input, not a bad request.
  expect_eof(read(cat({Bytes{1}, be16(64), text(cid), be64(0)})));
  expect_eof(read(Bytes{1, 0}));
}

TEST(MediaChunkCodecTest, Responses) {
  // Returns the whole result and not just the value, because some checks below look at the bytes
  // left unread.
  auto read = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return chunks.read_response(kMediaProtocolV2, s); });
  };
  Bytes meta_head = cat({Bytes{0}, be64(1000), be16(9), text("image/png")});
  // The flag is one optional byte at the end. A stream that stops before it still gives valid
  // metadata with the flag false, and of the values tried just 1 means true.
  struct FlagCase {
    Bytes tail;
    bool from_vessa;
  } flags[] = {{{}, false}, {Bytes{1}, true}, {Bytes{2}, false}, {Bytes{0}, false}};
  for (auto& f : flags) {
    auto r = read(cat({meta_head, f.tail}));
    ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(std::get<ChunkResp::Meta>(r.value->value), (ChunkResp::Meta{1000, "image/png", f.from_vessa}));
  }

  // Exactly 0x400400 bytes of data are accepted; the first error case below declares one more.
  auto at_limit = read(cat({Bytes{1}, be64(7), be32(0x400400), Bytes(0x400400, 3)}));
  ASSERT_TRUE(at_limit.value.has_value());
  EXPECT_EQ(std::get<ChunkResp::Chunk>(at_limit.value->value).data.size(), 0x400400u);

  struct Case {
    Bytes input;
    const char* error;
  } cases[] = {
      {cat({Bytes{1}, be64(0), be32(0x400401)}), "chunk too large"},
      {cat({Bytes{3}, Bytes{1, 2, 3}}), "unknown response type"},
      {cat({Bytes{0}, be64(0), be16(257)}), "mime too long"},
      {cat({Bytes{0}, be64(0), be16(1), Bytes{0xFF}}), "invalid mime"},
  };
  // The oversized chunk is refused from its declared length, without any data having arrived, so a
  // peer cannot force a large buffer by announcing one.
  for (auto& c : cases) expect_invalid(read(c.input).value, c.error);
  auto unknown = read(cat({Bytes{3}, Bytes{1, 2, 3}}));
  EXPECT_EQ(unknown.rest, (Bytes{1, 2, 3}));  // nothing after the type byte was read
  expect_eof(read(cat({Bytes{1}, be64(0), be32(3), Bytes{1}})).value);
  expect_eof(read(cat({Bytes{0}, be64(0), be16(4), text("ab")})).value);

  // The first number, 2^33, does not fit in 32 bits, so the round trip would show a field that was
  // narrowed on the way.
  ChunkResp round[] = {
      {ChunkResp::Meta{1ull << 33, "video/mp4", true}},
      {ChunkResp::Chunk{4096, Bytes(5000, 1)}},
      {ChunkResp::Error{"not found"}},
  };
  for (auto& c : round) EXPECT_EQ(*response_round_trip(chunks, c), c);
}

// A transfer's steady state: the chunk just sent lends its buffer to the next chunk read.
TEST(MediaChunkCodecTest, AWrittenChunkLendsItsBufferToTheNextChunkRead) {
  // The pool outlives a single test, so it is emptied first for the counts below to start from
  // zero.
  chunk_buffers().clear();
  // Twice the pool's minimum, so the buffer is large enough to be kept.
  Bytes data(kPooledChunkMin * 2);
  // The values wrap at 256 (i = 37 gives 259, stored as 3). The varying pattern shows bytes that
  // are shifted or left over, which a constant fill would hide.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // The contents are copied and the address is noted before the move below, as the vector gives up
  // its storage there.
  const Bytes expected = data;
  const auto* storage = data.data();
  auto out = capture([&](io::ByteStream& s) {
    return chunks.write_response(kMediaProtocolV2, s, {ChunkResp::Chunk{64, std::move(data)}});
  });
  // Writing has handed the chunk's storage to the pool. Code that passes a chunk to the writer
  // must not hold pointers into it afterwards.
  EXPECT_EQ(chunk_buffers().kept(), 1u);
  auto back = read_from(std::move(out.written),
                        [](io::ByteStream& s) { return chunks.read_response(kMediaProtocolV2, s); });
  ASSERT_TRUE(back.value.has_value());
  const auto& chunk = std::get<ChunkResp::Chunk>(back.value->value);
  EXPECT_EQ(chunk.offset, 64u);
  EXPECT_EQ(chunk.data, expected);
  // The same address proves reuse, and the comparison above proves that the old contents were
  // fully overwritten.
  EXPECT_EQ(chunk.data.data(), storage);
  EXPECT_EQ(chunk_buffers().kept(), 0u);
  // Leaves the pool empty for the tests that follow.
  chunk_buffers().clear();
}

TEST(MediaChunkCodecTest, ErrorTextIsCutAt1024Bytes) {
  auto out = capture([](io::ByteStream& s) {
    return chunks.write_response(kMediaProtocolV2, s, {ChunkResp::Error{std::string(2000, 'e')}});
  });
  // The two-byte length is that of the cut text, 1024, not of the 2000 bytes given.
  EXPECT_EQ(out.written, cat({Bytes{2}, be16(1024), Bytes(1024, 'e')}));
  // A cut that would split a character stops before it.
  std::string accented = std::string(1023, 'e') + "\xC3\xA9";
  auto cut = capture([&](io::ByteStream& s) {
    return chunks.write_response(kMediaProtocolV2, s, {ChunkResp::Error{accented}});
  });
  // The text is 1025 bytes long, with a two-byte character at the end. Keeping 1024 would leave
  // half of it, so 1023 are sent and the length says so.
  EXPECT_EQ(cut.written, cat({Bytes{2}, be16(1023), Bytes(1023, 'e')}));

  auto read = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return chunks.read_response(kMediaProtocolV2, s); });
  };
  auto long_text = read(cat({Bytes{2}, be16(2000), Bytes(2000, 'x')}));
  EXPECT_EQ(std::get<ChunkResp::Error>(long_text.value->value).message, std::string(1024, 'x'));
  // The reader takes 1024 of the 2000 bytes.
  EXPECT_EQ(long_text.rest.size(), 976u);  // the rest stays unread
  auto split = read(cat({Bytes{2}, be16(1025), Bytes(1023, 'x'), Bytes{0xC3, 0xA9}}));
  // The reader does not step back as the writer does. It takes 1024 bytes, which end in the first
  // half of the character, and the text that is then not valid UTF-8 is replaced as a whole.
  EXPECT_EQ(std::get<ChunkResp::Error>(split.value->value).message, "unknown error");
  auto garbage = read(cat({Bytes{2}, be16(2), Bytes{0xFF, 0xFE}}));
  // A garbled error text still counts as an error response, so the caller learns that the peer
  // refused rather than seeing a failed read.
  EXPECT_EQ(std::get<ChunkResp::Error>(garbage.value->value).message, "unknown error");
}

TEST(HubraSyncCodecTest, Request) {
  auto out = capture([](io::ByteStream& s) { return hubra.write_request(kHubraSyncProtocol, s, {"g", 3}); });
  // The group id has a four-byte length in front and is followed by an eight-byte number.
  EXPECT_EQ(out.written, cat({counted("g"), be64(3)}));
  auto read = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return hubra.read_request(kHubraSyncProtocol, s); })
        .value;
  };
  EXPECT_EQ(read(cat({counted(std::string(256, 'g')), be64(1)}))->group_id.size(), 256u);
  // As with the media codecs, an oversized length is refused before any of its bytes arrive.
  expect_invalid(read(be32(257)), "group_id too long");
  // 80 can only continue a character, so alone it is not valid UTF-8.
  expect_invalid(read(cat({be32(1), Bytes{0x80}, be64(1)})), "invalid utf8");
  expect_eof(read(cat({counted("g"), Bytes{1}})));
}

TEST(HubraSyncCodecTest, Response) {
  auto out = capture([](io::ByteStream& s) {
    return hubra.write_response(kHubraSyncProtocol, s, {true, 9, "n", "d", {"a", "b"}, Bytes{7, 8}});
  });
  // The CIDs travel as one text joined by line breaks. Its length counts bytes, 3 for "a\nb", not
  // entries, so a CID must not contain a line break. The payload has no length, which is why the
  // writer closes the stream.
  EXPECT_EQ(out.written,
            cat({Bytes{1}, be64(9), counted("n"), counted("d"), be32(3), text("a\nb"), Bytes{7, 8}}));
  EXPECT_TRUE(out.closed);

  auto read = [](Bytes in) {
    return read_from(std::move(in),
                     [](io::ByteStream& s) { return hubra.read_response(kHubraSyncProtocol, s); })
        .value;
  };
  // Builds the part up to the CID list, so each case below spells out just what it is about.
  auto head = [](std::uint8_t flag) { return cat({Bytes{flag}, be64(1), counted("n"), counted("d")}); };
  auto split = read(cat({head(2), counted("a\n\nb\n"), Bytes{5}}));
  ASSERT_TRUE(split.has_value());
  // A flag of 2 reads as true here, whereas the flag of the v2 metadata takes 2 as false. The two
  // readers cannot share this rule.
  EXPECT_TRUE(split->flag);
  // Empty lines are dropped, both the one in the middle and the one after the last break.
  EXPECT_EQ(split->media_cids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split->payload, Bytes{5});
  auto crlf = read(cat({head(0), counted("a\r\nb")}));
  EXPECT_FALSE(crlf->flag);
  // The list is split at the line feed alone, so a carriage return stays part of the CID.
  EXPECT_EQ(crlf->media_cids, (std::vector<std::string>{"a\r", "b"}));
  EXPECT_TRUE(crlf->payload.empty());
  EXPECT_TRUE(read(cat({head(0), be32(0)}))->media_cids.empty());

  // The inputs stop at the length that is too large, except the last, which has invalid text. The
  // second one carries a name of 1024 bytes, so it also shows that this length is still accepted.
  struct Case {
    Bytes input;
    const char* error;
  } cases[] = {
      {cat({Bytes{0}, be64(0), be32(1025)}), "name too long"},
      {cat({Bytes{0}, be64(0), counted(std::string(1024, 'n')), be32(4097)}), "description too long"},
      {cat({head(0), be32(52428801)}), "media cids too large"},
      {cat({head(0), be32(1), Bytes{0xFF}}), "invalid utf8"},
  };
  for (auto& c : cases) expect_invalid(read(c.input), c.error);
  // The list promises three bytes and brings one; the line below ends inside the number after the
  // flag.
  expect_eof(read(cat({head(0), be32(3), text("a")})));
  expect_eof(read(Bytes{1, 0, 0}));

  // The limit applies to the payload alone, not to the head before it. With no length sent, the
  // excess shows when one byte more than the limit arrives.
  EXPECT_EQ(read(cat({head(0), be32(0), Bytes(kHubraSyncFieldMax, 1)}))->payload.size(), kHubraSyncFieldMax);
  expect_invalid(read(cat({head(0), be32(0), Bytes(kHubraSyncFieldMax + 1, 1)})),
                 "hubra sync response too large");

  HubraSyncResponse full{true, 5, "name", "desc", {"x", "y", "z"}, Bytes(9000, 2)};
  // All fields are filled, so a field that is skipped or swapped by either side breaks the
  // comparison.
  EXPECT_EQ(*response_round_trip(hubra, full, 512), full);
}

}  // namespace
}  // namespace qb::core::wire_media_codec_test

// The storage-role query codec and the attestation wire form.
#include <gtest/gtest.h>

#include "core/src/wire/attestation.h"
#include "core/src/wire/vessa_query_codec.h"
#include "core/tests/wire_stream_util.h"

namespace qb::core::wire_vessa_codec_test {
namespace {

using namespace qb::testing;
using Req = VessaQueryRequest;
using Resp = VessaQueryResponse;

// A constant, so no test can leave state in it for the next one; the protocol identifier, the
// stream and the message are passed in with each call.
constexpr VessaQueryCodec vessa;

Attestation sample_attestation() {
  // The content_id and the signature have the same length but different fill bytes, so a writer or
  // reader that swapped the two would fail the comparisons below.
  return Attestation{1, Bytes(64, 'c'), Bytes(36, 0xA5), 1700000000123456789ull, Bytes(64, 0x5A)};
}

auto read_req(Bytes in) {
  return read_from(std::move(in),
                   [](io::ByteStream& s) { return vessa.read_request(kVessaQueryProtocolV1, s); });
}
auto read_resp(Bytes in) {
  return read_from(std::move(in),
                   [](io::ByteStream& s) { return vessa.read_response(kVessaQueryProtocolV1, s); });
}
// The request is taken by value so a test can pass a braced temporary. The protocol defaults to
// V1, and only the identifier comparison in RequestBytes overrides it.
WriteOutcome write_req(Req req, std::string_view protocol = kVessaQueryProtocolV1) {
  return capture([&](io::ByteStream& s) { return vessa.write_request(protocol, s, req); });
}
// Responses are written under V11, while read_resp reads under V1.
WriteOutcome write_resp(Resp resp) {
  return capture([&](io::ByteStream& s) { return vessa.write_response(kVessaQueryProtocolV11, s, resp); });
}

TEST(AttestationTest, WireFormAndLimits) {
  auto a = sample_attestation();
  auto out = capture([&](io::ByteStream& s) { return write_attestation(s, a); });
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(out.closed);  // the codec operation closes, not the field writer
  // One version byte, then 4+64 for content_id, 4+36 for attester, 8 for the timestamp and 4+64
  // for the signature: 1+68+40+8+68 = 185. Each variable field carries a four-byte length, the
  // timestamp none.
  EXPECT_EQ(out.written.size(), 185u);
  EXPECT_EQ(out.written, cat({Bytes{1}, be32(64), a.content_id, be32(36), a.attester, be64(a.timestamp),
                              be32(64), a.signature}));
  auto back = read_from(out.written, [](io::ByteStream& s) { return read_attestation(s); });
  EXPECT_EQ(*back.value, a);

  struct Case {
    Attestation att;
    const char* error;
  } cases[] = {
      {{1, Bytes(129, 1), Bytes(65, 1), 0, Bytes(200, 1)}, "attestation content_id too long"},
      {{1, Bytes(10, 1), Bytes(65, 1), 0, Bytes(200, 1)}, "attestation attester too long"},
      {{1, Bytes(10, 1), Bytes(64, 1), 0, Bytes(129, 1)}, "attestation signature too long"},
  };
  // The first case breaks all three limits and the second breaks two, so the expected messages
  // also fix the order of the checks: content_id, attester, signature. Nothing may be written
  // before all three have passed, which is why the output stays empty even when only the last
  // field is too long.
  for (auto& c : cases) {
    auto refused = capture([&](io::ByteStream& s) { return write_attestation(s, c.att); });
    expect_invalid(refused.result, c.error);
    EXPECT_TRUE(refused.written.empty()) << c.error;
  }
}

TEST(AttestationTest, ReaderLimitsAndFieldRoutines) {
  // Builds a version byte and a length with no content after it. The expected error is about the
  // length, so the limit must be tested before the reader asks for the content; otherwise the
  // input would simply end early.
  auto att_with = [](std::uint32_t cid_len) { return cat({Bytes{7}, be32(cid_len)}); };
  expect_invalid(read_from(att_with(200), [](io::ByteStream& s) { return read_attestation(s); }).value,
                 "byte slice too long");
  expect_invalid(
      read_from(cat({Bytes{1}, be32(0), be32(65)}), [](io::ByteStream& s) { return read_attestation(s); })
          .value,
      "byte slice too long");
  // Any version is carried; an empty attestation is valid on the wire.
  auto empty = read_from(cat({Bytes{9}, be32(0), be32(0), be64(3), be32(0)}),
                         [](io::ByteStream& s) { return read_attestation(s); });
  // Zero lengths give empty fields rather than an error, and version 9 comes back unchanged.
  EXPECT_EQ(*empty.value, (Attestation{9, {}, {}, 3, {}}));

  auto bytes = [](Bytes in) {
    return read_from(std::move(in), [](io::ByteStream& s) { return read_length_prefixed_bytes(s, 128); })
        .value;
  };
  auto string = [](Bytes in) {
    return read_from(std::move(in), [](io::ByteStream& s) { return read_length_prefixed_string(s, 128); })
        .value;
  };
  // The limit is inclusive: 128 bytes pass and a length of 129 is refused. The 0xFF fill is fine
  // here because raw bytes are not checked as text, unlike the one-byte string below.
  EXPECT_EQ(bytes(cat({be32(128), Bytes(128, 0xFF)}))->size(), 128u);
  expect_invalid(bytes(be32(129)), "byte slice too long");
  EXPECT_EQ(*bytes(be32(0)), Bytes{});
  EXPECT_EQ(string(counted(std::string(128, 's')))->size(), 128u);
  expect_invalid(string(be32(129)), "string too long");
  expect_invalid(string(cat({be32(1), Bytes{0xFF}})), "invalid utf8");
  EXPECT_EQ(*string(be32(0)), "");
  // A length of 4 is within the limit but only two bytes follow, so this is an early end of input,
  // not a refused value.
  expect_eof(string(cat({be32(4), text("ab")})));
}

TEST(VessaQueryCodecTest, RequestBytes) {
  std::string cid(64, 'f');
  auto has = write_req({Req::HasCid{cid}});
  // One variant byte, four length bytes and 64 characters make 69.
  EXPECT_EQ(has.written.size(), 69u);
  EXPECT_EQ(has.written, cat({Bytes{1}, be32(64), text(cid)}));
  EXPECT_TRUE(has.closed);
  // The negotiated identifier does not change the bytes.
  EXPECT_EQ(write_req({Req::HasCid{cid}}, kVessaQueryProtocolV11).written, has.written);

  // The writer lowers a limit of 5000 to 1000 instead of refusing it. The reader is stricter and
  // rejects 1001, so without this lowering a peer would refuse the request.
  auto list = write_req({Req::ListShard{"ab", 8, 77, 5000}});
  EXPECT_EQ(list.written, cat({Bytes{2}, counted("ab"), Bytes{8}, be64(77), be32(1000)}));
  auto notify = write_req({Req::Notify{"c", 10, "image/png"}});
  EXPECT_EQ(notify.written, cat({Bytes{3}, counted("c"), be64(10), counted("image/png")}));
  auto batch = write_req({Req::HasCids{{"a", "b"}}});
  EXPECT_EQ(batch.written, cat({Bytes{4}, be32(2), counted("a"), counted("b")}));
  auto push = write_req({Req::AttestationPush{sample_attestation()}});
  // The variant byte plus the 185 bytes of the sample attestation.
  EXPECT_EQ(push.written.size(), 186u);
  auto query = write_req({Req::AttestationQuery{{"x"}}});
  EXPECT_EQ(query.written, cat({Bytes{6}, be32(1), counted("x")}));
}

TEST(VessaQueryCodecTest, RequestRoundTrips) {
  // Several cases sit exactly on a limit: a 128-character cid, a 32-character prefix, 1000 batch
  // entries. ListShard asks for 1000 because a larger limit would come back lowered and compare
  // unequal. Empty batches and empty strings inside a batch must survive too.
  Req cases[] = {
      {Req::HasCid{std::string(128, 'a')}},
      {Req::ListShard{std::string(32, 'p'), 4, 123, 1000}},
      {Req::Notify{"cid", 1ull << 40, "video/mp4"}},
      {Req::HasCids{std::vector<std::string>(1000, "c")}},
      {Req::HasCids{{}}},
      {Req::AttestationPush{sample_attestation()}},
      {Req::AttestationQuery{{"a", "", "b"}}},
  };
  // The index printed on failure counts from zero, whereas the variant bytes on the wire start at
  // 1.
  for (auto& c : cases) EXPECT_EQ(*request_round_trip(vessa, c), c) << c.value.index();
}

TEST(VessaQueryCodecTest, RequestWriterRefusals) {
  struct Case {
    Req req;
    const char* error;
    Bytes written;  // what went out before the refusal
  } cases[] = {
      {{Req::HasCid{std::string(129, 'a')}}, "cid too long", {}},
      {{Req::Notify{std::string(129, 'a'), 0, ""}}, "cid too long", {}},
      {{Req::Notify{"c", 0, std::string(129, 'm')}}, "mime too long", {}},
      {{Req::ListShard{std::string(33, 'p'), 0, 0, 0}}, "shard_prefix too long", {}},
      {{Req::HasCids{std::vector<std::string>(1001, "c")}}, "batch too large", {}},
      {{Req::AttestationQuery{std::vector<std::string>(1001, "c")}}, "attestation query batch too large", {}},
      {{Req::HasCids{{"a", std::string(129, 'b'), "c"}}},
       "cid too long",
       cat({Bytes{4}, be32(3), counted("a")})},
      {{Req::AttestationPush{{1, {}, Bytes(65, 1), 0, {}}}}, "attestation attester too long", Bytes{5}},
  };
  // Batch counts and the request's own strings are checked before the variant byte goes out, so
  // those cases leave no output; even an overlong mime, the last field, stops everything. Batch
  // entries are checked one by one as they are written: with three cids and a bad second, the
  // variant, the count 3 and "a" are already out. An attestation is checked after the variant
  // byte, leaving just 5.
  for (auto& c : cases) {
    auto out = write_req(c.req);
    expect_invalid(out.result, c.error);
    EXPECT_EQ(out.written, c.written) << c.error;
    // A refused write leaves the stream open, in contrast to the successful write in RequestBytes.
    EXPECT_FALSE(out.closed) << c.error;
  }
}

TEST(VessaQueryCodecTest, RequestReaderErrors) {
  struct Case {
    Bytes input;
    const char* error;
  } cases[] = {
      {Bytes{0}, "unknown vessa-query request variant"},
      {Bytes{7}, "unknown vessa-query request variant"},
      {cat({Bytes{1}, be32(129)}), "string too long"},
      {cat({Bytes{2}, be32(33)}), "string too long"},
      {cat({Bytes{2}, counted("p"), Bytes{4}, be64(0), be32(1001)}), "limit too large"},
      {cat({Bytes{3}, counted("c"), be64(0), be32(129)}), "string too long"},
      {cat({Bytes{4}, be32(1001)}), "batch too large"},
      {cat({Bytes{4}, be32(2), counted("a"), be32(129)}), "string too long"},
      {cat({Bytes{5}, Bytes{1}, be32(0), be32(65)}), "byte slice too long"},
      {cat({Bytes{6}, be32(1001)}), "attestation query batch too large"},
      {cat({Bytes{1}, be32(1), Bytes{0xFF}}), "invalid utf8"},
  };
  // Variants 1 to 6 exist, so 0 and 7 mark both edges. Most oversized inputs stop right after the
  // offending length or count, which shows that it is refused before any of the content is read.
  for (auto& c : cases) expect_invalid(read_req(c.input).value, c.error);

  auto at_limit =
      read_req(cat({Bytes{2}, counted(std::string(32, 'p')), Bytes{4}, be64(0), be32(1000), Bytes{9}}));
  ASSERT_TRUE(at_limit.value.has_value());
  EXPECT_EQ(std::get<Req::ListShard>(at_limit.value->value).limit, 1000u);
  // The reader takes exactly one message: the extra byte 9 is left in the stream and is not an
  // error.
  EXPECT_EQ(at_limit.rest, Bytes{9});
  expect_eof(read_req({}).value);
  // The count promises two cids but only one follows.
  expect_eof(read_req(cat({Bytes{4}, be32(2), counted("a")})).value);
}

TEST(VessaQueryCodecTest, ResponseBytesAndReads) {
  // The second member takes two bytes even when zero, so the whole message is four bytes; the
  // three-byte form in ResponseErrors ends too early.
  EXPECT_EQ(write_resp({Resp::HasCid{true, 0}}).written, (Bytes{1, 1, 0, 0}));
  EXPECT_EQ(write_resp({Resp::HasCidsResp{{true, false}}}).written, cat({Bytes{4}, be32(2), Bytes{1, 0}}));

  // Any non-zero byte reads as true, here 5, while the writer emits only 1 or 0. A flag read as 5
  // would therefore not be written back as the same byte.
  auto held = read_resp(cat({Bytes{4}, be32(3), Bytes{1, 0, 5}}));
  EXPECT_EQ(std::get<Resp::HasCidsResp>(held.value->value).have, (std::vector<bool>{true, false, true}));
  auto listing = read_resp(cat({Bytes{2}, be32(1), counted("c"), Bytes{2}, be64(42)}));
  EXPECT_EQ(std::get<Resp::ShardListing>(listing.value->value), (Resp::ShardListing{{"c"}, true, 42}));

  // The default Attestation beside the sample checks that an entry with empty fields does not
  // shift the one after or before it.
  Resp cases[] = {
      {Resp::HasCid{false, 7}},
      {Resp::ShardListing{std::vector<std::string>(1000, std::string(128, 'c')), false, 9}},
      {Resp::NotifyAck{true}},
      {Resp::HasCidsResp{std::vector<bool>(1000, true)}},
      {Resp::AttestationPushAck{false}},
      {Resp::AttestationResponse{{sample_attestation(), Attestation{}}}},
  };
  for (auto& c : cases) EXPECT_EQ(*response_round_trip(vessa, c), c) << c.value.index();
}

TEST(VessaQueryCodecTest, ResponseErrors) {
  struct ReadCase {
    Bytes input;
    const char* error;
  } reads[] = {
      {Bytes{0}, "unknown vessa-query response variant"},
      {Bytes{7}, "unknown vessa-query response variant"},
      {cat({Bytes{2}, be32(1001)}), "response cid count too large"},
      {cat({Bytes{2}, be32(1), be32(129)}), "string too long"},
      {cat({Bytes{4}, be32(1001)}), "batch response too large"},
      {cat({Bytes{6}, be32(1001)}), "attestation response batch too large"},
      {cat({Bytes{6}, be32(1), Bytes{1}, be32(129)}), "byte slice too long"},
  };
  for (auto& c : reads) expect_invalid(read_resp(c.input).value, c.error);
  expect_eof(read_resp(Bytes{1, 1, 0}).value);

  std::vector<std::string> cids{"a", "b", std::string(129, 'c')};
  // The count goes out before the cids are checked, so it says 3 although only "a" and "b" follow.
  // The output of a refused write is thus an incomplete message.
  auto third = write_resp({Resp::ShardListing{cids, false, 0}});
  expect_invalid(third.result, "cid in response too long");
  EXPECT_EQ(third.written, cat({Bytes{2}, be32(3), counted("a"), counted("b")}));

  struct WriteCase {
    Resp resp;
    const char* error;
  } writes[] = {
      {{Resp::ShardListing{std::vector<std::string>(1001, "c"), false, 0}}, "response cid count too large"},
      {{Resp::HasCidsResp{std::vector<bool>(1001, false)}}, "batch response too large"},
      {{Resp::AttestationResponse{std::vector<Attestation>(1001)}}, "attestation response batch too large"},
  };
  for (auto& c : writes) {
    auto out = write_resp(c.resp);
    expect_invalid(out.result, c.error);
    EXPECT_TRUE(out.written.empty()) << c.error;
  }
  auto bad_att = write_resp({Resp::AttestationResponse{{Attestation{}, {1, Bytes(129, 1), {}, 0, {}}}}});
  expect_invalid(bad_att.result, "attestation content_id too long");
  // The first attestation is written whole, 1+4+4+8+4 = 21 bytes for empty fields, and the second
  // adds nothing because its limits are checked before its first byte. With the variant and the
  // count that makes 26 bytes.
  EXPECT_EQ(bad_att.written, cat({Bytes{6}, be32(2), Bytes{0}, be32(0), be32(0), be64(0), be32(0)}));
}

}  // namespace
}  // namespace qb::core::wire_vessa_codec_test

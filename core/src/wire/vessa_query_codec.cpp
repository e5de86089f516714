/*
 * Translates storage queries and their answers between variant records and stream bytes. A reader
 * takes one tag byte and lets the tag choose which body to parse; a writer derives the tag from
 * the variant's index and then writes the matching fields in the order the reader expects. Fields
 * gather in a FieldWriter and normally leave in one finish call, which also closes the write side.
 * List elements and attestations are checked only as they are reached, so a bad one sends the part
 * before it and then returns an error without closing.
 */
#include "core/src/wire/vessa_query_codec.h"

#include "base/src/rr_codec.h"
#include "core/src/wire/stream_fields.h"

namespace qb::core {

// Stops the build here if the codec no longer has the shape that the request-response layer asks
// for.
static_assert(io::RequestResponseCodec<VessaQueryCodec>);

using io::ByteStream;
using io::IoResult;
using Req = VessaQueryRequest;
using Resp = VessaQueryResponse;

namespace {

// A u32 element count checked against the batch limit, then that many CID texts.
Task<IoResult<std::vector<std::string>>> read_cid_list(ByteStream& s, const char* too_many) {
  auto n = co_await wire::read_u32(s);
  if (!n) co_return std::unexpected(std::move(n.error()));
  // Checked before the reserve, so a count sent by the peer makes room for at most 1000 strings.
  if (*n > kVessaBatchMax) co_return wire::invalid_data(too_many);
  std::vector<std::string> cids;
  cids.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    // The first element that fails ends the whole list; the CIDs read before it are dropped with
    // the vector.
    auto cid = co_await read_length_prefixed_string(s, kVessaCidMax);
    if (!cid) co_return std::unexpected(std::move(cid.error()));
    cids.push_back(std::move(*cid));
  }
  co_return cids;
}

// Reads the fields that follow the tag. Each case must take them in the order write_request puts
// them, because nothing on the wire marks where one field ends and the next begins apart from the
// counts.
Task<IoResult<Req::Variant>> read_request_body(ByteStream& s, std::uint8_t tag) {
  switch (tag) {
    case 1: {
      auto cid = co_await read_length_prefixed_string(s, kVessaCidMax);
      if (!cid) co_return std::unexpected(std::move(cid.error()));
      co_return Req::HasCid{std::move(*cid)};
    }
    case 2: {
      auto prefix = co_await read_length_prefixed_string(s, kVessaShardPrefixMax);
      if (!prefix) co_return std::unexpected(std::move(prefix.error()));
      auto bits = co_await wire::read_u8(s);
      if (!bits) co_return std::unexpected(std::move(bits.error()));
      auto since = co_await wire::read_u64(s);
      if (!since) co_return std::unexpected(std::move(since.error()));
      auto limit = co_await wire::read_u32(s);
      if (!limit) co_return std::unexpected(std::move(limit.error()));
      // Stricter than the writer: a raw limit of 1001 is refused here, while write_request turns
      // 1001 into 1000 before sending it.
      if (*limit > kVessaBatchMax) co_return wire::invalid_data("limit too large");
      co_return Req::ListShard{std::move(*prefix), *bits, *since, *limit};
    }
    case 3: {
      auto cid = co_await read_length_prefixed_string(s, kVessaCidMax);
      if (!cid) co_return std::unexpected(std::move(cid.error()));
      auto size = co_await wire::read_u64(s);
      if (!size) co_return std::unexpected(std::move(size.error()));
      auto mime = co_await read_length_prefixed_string(s, kVessaMimeMax);
      if (!mime) co_return std::unexpected(std::move(mime.error()));
      co_return Req::Notify{std::move(*cid), *size, std::move(*mime)};
    }
    case 4: {
      auto cids = co_await read_cid_list(s, "batch too large");
      if (!cids) co_return std::unexpected(std::move(cids.error()));
      co_return Req::HasCids{std::move(*cids)};
    }
    case 5: {
      auto a = co_await read_attestation(s);
      if (!a) co_return std::unexpected(std::move(a.error()));
      co_return Req::AttestationPush{std::move(*a)};
    }
    case 6: {
      auto ids = co_await read_cid_list(s, "attestation query batch too large");
      if (!ids) co_return std::unexpected(std::move(ids.error()));
      co_return Req::AttestationQuery{std::move(*ids)};
    }
    // Tags 0 and 7 and above end here, with nothing read after the tag.
    default:
      co_return wire::invalid_data("unknown vessa-query request variant");
  }
}

// The counterpart for answers. The tags are numbered separately from the requests' but run in step
// with them: tag 2 asks for a shard listing in one direction and carries it in the other.
Task<IoResult<Resp::Variant>> read_response_body(ByteStream& s, std::uint8_t tag) {
  switch (tag) {
    case 1: {
      auto have = co_await wire::read_bool(s);
      if (!have) co_return std::unexpected(std::move(have.error()));
      auto reserved = co_await wire::read_u16(s);
      if (!reserved) co_return std::unexpected(std::move(reserved.error()));
      co_return Resp::HasCid{*have, *reserved};
    }
    case 2: {
      auto cids = co_await read_cid_list(s, "response cid count too large");
      if (!cids) co_return std::unexpected(std::move(cids.error()));
      auto more = co_await wire::read_bool(s);
      if (!more) co_return std::unexpected(std::move(more.error()));
      auto cursor = co_await wire::read_u64(s);
      if (!cursor) co_return std::unexpected(std::move(cursor.error()));
      co_return Resp::ShardListing{std::move(*cids), *more, *cursor};
    }
    // Both acknowledgements have the same one-byte body, so they share the read and the tag only
    // decides which type is returned.
    case 3:
    case 5: {
      auto accepted = co_await wire::read_bool(s);
      if (!accepted) co_return std::unexpected(std::move(accepted.error()));
      if (tag == 3) co_return Resp::NotifyAck{*accepted};
      co_return Resp::AttestationPushAck{*accepted};
    }
    case 4: {
      auto n = co_await wire::read_u32(s);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n > kVessaBatchMax) co_return wire::invalid_data("batch response too large");
      // Each flag takes one byte, so the element count is also the byte count and all flags are
      // read at once. A count of 3 and the bytes 1, 0, 2 give true, false, true.
      auto bytes = co_await wire::read_bytes_exact(s, *n);
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      Resp::HasCidsResp resp;
      resp.have.reserve(*n);
      for (auto b : *bytes) resp.have.push_back(b != 0);
      co_return resp;
    }
    case 6: {
      auto n = co_await wire::read_u32(s);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n > kVessaBatchMax) co_return wire::invalid_data("attestation response batch too large");
      Resp::AttestationResponse resp;
      resp.attestations.reserve(*n);
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto a = co_await read_attestation(s);
        if (!a) co_return std::unexpected(std::move(a.error()));
        resp.attestations.push_back(std::move(*a));
      }
      co_return resp;
    }
    default:
      co_return wire::invalid_data("unknown vessa-query response variant");
  }
}

// Ties the wire format to the order of the variant's alternatives: in a request HasCid has index 0
// and tag 1, AttestationQuery has index 5 and tag 6. A new alternative must go at the end, with a
// new case in the read switch, or the existing tags shift.
std::uint8_t tag_of(const auto& variant) { return static_cast<std::uint8_t>(variant.index() + 1); }

// Writes a counted list of CID texts, each checked as its turn comes: an over-long one sends
// what came before it and then fails.
Task<IoResult<void>> write_cid_list(ByteStream& s, wire::FieldWriter& w, const std::vector<std::string>& cids,
                                    const char* too_long) {
  // The count covers the whole list and is buffered before any element is checked. With three CIDs
  // of which the second has 129 bytes, the peer receives the tag, the count 3 and the first CID,
  // and the caller gets the error.
  w.u32(static_cast<std::uint32_t>(cids.size()));
  for (const auto& cid : cids) {
    if (cid.size() > kVessaCidMax) {
      // If this send fails as well, the caller sees the stream's error instead of the length
      // error.
      if (auto r = co_await w.send(s); !r) co_return r;
      co_return wire::invalid_data(too_long);
    }
    w.counted(cid);
  }
  co_return IoResult<void>{};
}

}  // namespace

Task<IoResult<VessaQueryRequest>> VessaQueryCodec::read_request(std::string_view, ByteStream& s) const {
  auto tag = co_await wire::read_u8(s);
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  auto body = co_await read_request_body(s, *tag);
  // An error in the body is passed on as it is, and the fields already read are lost; the stream
  // cannot be reread from the tag.
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return VessaQueryRequest{std::move(*body)};
}

Task<IoResult<VessaQueryResponse>> VessaQueryCodec::read_response(std::string_view, ByteStream& s) const {
  auto tag = co_await wire::read_u8(s);
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  auto body = co_await read_response_body(s, *tag);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return VessaQueryResponse{std::move(*body)};
}

Task<IoResult<void>> VessaQueryCodec::write_request(std::string_view, ByteStream& s,
                                                    VessaQueryRequest req) const {
  wire::FieldWriter w;
  // Only buffered at this point. A limit check that returns early below drops the writer together
  // with the tag, so the stream stays untouched.
  w.u8(tag_of(req.value));
  if (auto* m = std::get_if<Req::HasCid>(&req.value)) {
    if (m->cid.size() > kVessaCidMax) co_return wire::invalid_data("cid too long");
    w.counted(m->cid);
  } else if (auto* m = std::get_if<Req::ListShard>(&req.value)) {
    if (m->shard_prefix.size() > kVessaShardPrefixMax) co_return wire::invalid_data("shard_prefix too long");
    w.counted(m->shard_prefix);
    w.u8(m->shard_bits);
    w.u64(m->since);
    // A larger limit is lowered, not refused.
    w.u32(std::min<std::uint32_t>(m->limit, kVessaBatchMax));
  } else if (auto* m = std::get_if<Req::Notify>(&req.value)) {
    // Both lengths are checked before either field is added, so an over-long mime is refused
    // without sending the cid.
    if (m->cid.size() > kVessaCidMax) co_return wire::invalid_data("cid too long");
    if (m->mime.size() > kVessaMimeMax) co_return wire::invalid_data("mime too long");
    w.counted(m->cid);
    w.u64(m->size);
    w.counted(m->mime);
  } else if (auto* m = std::get_if<Req::HasCids>(&req.value)) {
    if (m->cids.size() > kVessaBatchMax) co_return wire::invalid_data("batch too large");
    // On failure this returns past finish, so the write side is not closed here.
    if (auto r = co_await write_cid_list(s, w, m->cids, "cid too long"); !r) co_return r;
  } else if (auto* m = std::get_if<Req::AttestationPush>(&req.value)) {
    if (auto err = check_attestation(m->attestation)) {
      // The tag has gone out before the attestation's own checks.
      if (auto r = co_await w.send(s); !r) co_return r;
      co_return std::unexpected(std::move(*err));
    }
    // The attestation is encoded into its own buffer and added with raw, which puts no byte count
    // in front: read_attestation starts right after the tag.
    Bytes att;
    append_attestation(att, m->attestation);
    w.raw(att);
  } else if (auto* m = std::get_if<Req::AttestationQuery>(&req.value)) {
    if (m->content_ids.size() > kVessaBatchMax) {
      co_return wire::invalid_data("attestation query batch too large");
    }
    if (auto r = co_await write_cid_list(s, w, m->content_ids, "cid too long"); !r) co_return r;
  }
  co_return co_await w.finish(s);
}

Task<IoResult<void>> VessaQueryCodec::write_response(std::string_view, ByteStream& s,
                                                     VessaQueryResponse resp) const {
  wire::FieldWriter w;
  w.u8(tag_of(resp.value));
  if (auto* m = std::get_if<Resp::HasCid>(&resp.value)) {
    w.boolean(m->have);
    // Written as given rather than forced to 0, so a value that was read survives being written
    // again.
    w.u16(m->reserved);
  } else if (auto* m = std::get_if<Resp::ShardListing>(&resp.value)) {
    if (m->cids.size() > kVessaBatchMax) co_return wire::invalid_data("response cid count too large");
    if (auto r = co_await write_cid_list(s, w, m->cids, "cid in response too long"); !r) co_return r;
    w.boolean(m->more);
    w.u64(m->cursor);
  } else if (auto* m = std::get_if<Resp::NotifyAck>(&resp.value)) {
    w.boolean(m->accepted);
  } else if (auto* m = std::get_if<Resp::HasCidsResp>(&resp.value)) {
    if (m->have.size() > kVessaBatchMax) co_return wire::invalid_data("batch response too large");
    w.u32(static_cast<std::uint32_t>(m->have.size()));
    for (bool have : m->have) w.boolean(have);
  } else if (auto* m = std::get_if<Resp::AttestationPushAck>(&resp.value)) {
    w.boolean(m->accepted);
  } else if (auto* m = std::get_if<Resp::AttestationResponse>(&resp.value)) {
    if (m->attestations.size() > kVessaBatchMax) {
      co_return wire::invalid_data("attestation response batch too large");
    }
    // As with the CID lists, the full count goes first: if the third of five attestations fails
    // its check, the peer has been sent the tag, the count 5 and two attestations.
    w.u32(static_cast<std::uint32_t>(m->attestations.size()));
    for (const auto& a : m->attestations) {
      if (auto err = check_attestation(a)) {
        if (auto r = co_await w.send(s); !r) co_return r;
        co_return std::unexpected(std::move(*err));
      }
      Bytes att;
      append_attestation(att, a);
      w.raw(att);
    }
  }
  // Reached only when every check has passed; the collected record goes out and the write side is
  // closed.
  co_return co_await w.finish(s);
}

}  // namespace qb::core

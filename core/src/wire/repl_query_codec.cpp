/*
 * Reads and writes the replication query and the pin request, each a short request with a small
 * answer of fixed size. Every field is either a fixed-width number or a counted text, so no
 * message depends on the end of the stream to be understood. Fields have no tags, which means each
 * reader and its writer must keep the same order. A failed read is returned at once and yields no
 * record.
 */
#include "core/src/wire/repl_query_codec.h"

#include "base/src/rr_codec.h"
#include "core/src/wire/stream_fields.h"

namespace qb::core {

static_assert(io::RequestResponseCodec<ReplQueryCodec>);
static_assert(io::RequestResponseCodec<PinRequestCodec>);

using io::ByteStream;
using io::IoResult;

Task<IoResult<ReplQueryRequest>> ReplQueryCodec::read_request(std::string_view, ByteStream& s) const {
  auto gid = co_await wire::read_counted_string(s, 256, "group_id too long");
  if (!gid) co_return std::unexpected(std::move(gid.error()));
  co_return ReplQueryRequest{std::move(*gid)};
}

// The answer is always 18 bytes: a flag, two 64-bit numbers and a second flag (1 + 8 + 8 + 1). The
// record is filled only after all four reads have succeeded.
Task<IoResult<ReplQueryResponse>> ReplQueryCodec::read_response(std::string_view, ByteStream& s) const {
  ReplQueryResponse resp;
  auto has = co_await wire::read_bool(s);
  if (!has) co_return std::unexpected(std::move(has.error()));
  auto reported = co_await wire::read_u64(s);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  auto replication = co_await wire::read_u64(s);
  if (!replication) co_return std::unexpected(std::move(replication.error()));
  auto syncing = co_await wire::read_bool(s);
  if (!syncing) co_return std::unexpected(std::move(syncing.error()));
  resp.has_group = *has;
  resp.reported_count = *reported;
  resp.replication = *replication;
  resp.syncing = *syncing;
  co_return resp;
}

Task<IoResult<void>> ReplQueryCodec::write_request(std::string_view, ByteStream& s,
                                                   ReplQueryRequest req) const {
  wire::FieldWriter w;
  w.counted(req.group_id);
  co_return co_await w.finish(s);
}

Task<IoResult<void>> ReplQueryCodec::write_response(std::string_view, ByteStream& s,
                                                    ReplQueryResponse resp) const {
  wire::FieldWriter w;
  w.boolean(resp.has_group);
  w.u64(resp.reported_count);
  w.u64(resp.replication);
  w.boolean(resp.syncing);
  co_return co_await w.finish(s);
}

// Maps byte by byte instead of casting, so that values without a name end up as Unknown: 3 gives
// Queued, while 4 and 255 both give Unknown. A cast of 255 would produce a PinStatus that matches
// none of its names.
PinStatus pin_status(std::uint8_t status) {
  switch (status) {
    case 0:
      return PinStatus::Accepted;
    case 1:
      return PinStatus::AlreadyStored;
    case 2:
      return PinStatus::Rejected;
    case 3:
      return PinStatus::Queued;
    default:
      return PinStatus::Unknown;
  }
}

Task<IoResult<PinRequest>> PinRequestCodec::read_request(std::string_view, ByteStream& s) const {
  auto cid = co_await wire::read_counted_string(s, 512, "cid too long");
  if (!cid) co_return std::unexpected(std::move(cid.error()));
  auto count = co_await wire::read_u32(s);
  if (!count) co_return std::unexpected(std::move(count.error()));
  co_return PinRequest{std::move(*cid), *count};
}

// Hands the byte on as it came. A status without a name is not a read error; the caller gets its
// meaning from pin_status, and the raw number remains available.
Task<IoResult<std::uint8_t>> PinRequestCodec::read_response(std::string_view, ByteStream& s) const {
  co_return co_await wire::read_u8(s);
}

Task<IoResult<void>> PinRequestCodec::write_request(std::string_view, ByteStream& s, PinRequest req) const {
  wire::FieldWriter w;
  w.counted(req.cid);
  w.u32(req.replica_count);
  co_return co_await w.finish(s);
}

// Takes the raw byte, not a PinStatus, so the numbers accepted by the switch in pin_status are the
// ones to send.
Task<IoResult<void>> PinRequestCodec::write_response(std::string_view, ByteStream& s,
                                                     std::uint8_t status) const {
  wire::FieldWriter w;
  w.u8(status);
  co_return co_await w.finish(s);
}

}  // namespace qb::core

#include "core/src/wire/sync_codec.h"

#include <optional>

#include "base/src/rr_codec.h"
#include "core/src/wire/stream_fields.h"

namespace qb::core {

static_assert(io::RequestResponseCodec<SyncCodec>);
static_assert(io::RequestResponseCodec<DirSyncCodec>);

using io::ByteStream;
using io::IoResult;

namespace {

constexpr std::size_t kGroupIdMax = 256;
constexpr std::size_t kNameMax = 1024;
constexpr std::size_t kDescriptionMax = 4096;
constexpr std::size_t kBlockMax = 0x500000;
constexpr std::size_t kDirSyncMax = 0x200000;

// One optional block of the sync tail. None when the count cannot be read, when the block
// ends early, or when the count is over the limit (its bytes are then left unread).
Task<std::optional<Bytes>> read_tail_block(ByteStream& s) {
  auto n = co_await wire::read_u32(s);
  if (!n || *n > kBlockMax) co_return std::nullopt;
  auto data = co_await wire::read_bytes_exact(s, *n);
  if (!data) co_return std::nullopt;
  co_return std::move(*data);
}

}  // namespace

Task<IoResult<SyncRequest>> SyncCodec::read_request(std::string_view, ByteStream& s) const {
  SyncRequest req;
  auto gid = co_await wire::read_counted_string(s, kGroupIdMax, "group_id too long");
  if (!gid) co_return std::unexpected(std::move(gid.error()));
  auto ts = co_await wire::read_u64(s);
  if (!ts) co_return std::unexpected(std::move(ts.error()));
  req.group_id = std::move(*gid);
  req.after_ts = *ts;
  co_return req;
}

Task<IoResult<SyncResponse>> SyncCodec::read_response(std::string_view, ByteStream& s) const {
  SyncResponse resp;
  auto name = co_await wire::read_counted_string(s, kNameMax, "name too long");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto desc = co_await wire::read_counted_string(s, kDescriptionMax, "description too long");
  if (!desc) co_return std::unexpected(std::move(desc.error()));
  auto msgs = co_await wire::read_counted_bytes(s, kBlockMax, "messages data too large");
  if (!msgs) co_return std::unexpected(std::move(msgs.error()));
  resp.name = std::move(*name);
  resp.description = std::move(*desc);
  resp.messages_data = std::move(*msgs);

  // The tail is optional (older peers end after the messages). An over-limit likes count
  // leaves its bytes unread, so the reports count cannot be found: both blocks stay empty
  // rather than reading report data out of the likes bytes. The same goes for a likes
  // block cut short.
  auto likes = co_await read_tail_block(s);
  if (!likes) co_return resp;
  resp.likes_data = std::move(*likes);
  if (auto reports = co_await read_tail_block(s)) resp.reports_data = std::move(*reports);
  co_return resp;
}

Task<IoResult<void>> SyncCodec::write_request(std::string_view, ByteStream& s, SyncRequest req) const {
  wire::FieldWriter w;
  w.counted(req.group_id);
  w.u64(req.after_ts);
  co_return co_await w.finish(s);
}

Task<IoResult<void>> SyncCodec::write_response(std::string_view, ByteStream& s, SyncResponse resp) const {
  wire::FieldWriter w;
  w.counted(resp.name);
  w.counted(resp.description);
  w.counted(resp.messages_data);
  w.counted(resp.likes_data);
  w.counted(resp.reports_data);
  co_return co_await w.finish(s);
}

Task<IoResult<DirSyncRequest>> DirSyncCodec::read_request(std::string_view, ByteStream& s) const {
  auto ts = co_await wire::read_u64(s);
  if (!ts) co_return std::unexpected(std::move(ts.error()));
  co_return DirSyncRequest{*ts};
}

Task<IoResult<DirSyncResponse>> DirSyncCodec::read_response(std::string_view, ByteStream& s) const {
  auto data = co_await wire::read_counted_bytes(s, kDirSyncMax, "dir-sync response too large");
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return DirSyncResponse{std::move(*data)};
}

Task<IoResult<void>> DirSyncCodec::write_request(std::string_view, ByteStream& s, DirSyncRequest req) const {
  wire::FieldWriter w;
  w.u64(req.after_ts);
  co_return co_await w.finish(s);
}

Task<IoResult<void>> DirSyncCodec::write_response(std::string_view, ByteStream& s,
                                                  DirSyncResponse resp) const {
  wire::FieldWriter w;
  w.counted(resp.groups_data);
  co_return co_await w.finish(s);
}

}  // namespace qb::core

/*
 * Turns the hubra-sync request and response into stream bytes and back. The fields carry no tags,
 * so each write method must emit them in exactly the order its read method takes them. Reading
 * stops at the first field that fails or breaks its bound and returns that error, so no partly
 * filled record gets out.
 */
#include "core/src/wire/hubra_sync_codec.h"

#include "base/src/rr_codec.h"
#include "core/src/wire/stream_fields.h"

namespace qb::core {

static_assert(io::RequestResponseCodec<HubraSyncCodec>);

using io::ByteStream;
using io::IoResult;

Task<IoResult<HubraSyncRequest>> HubraSyncCodec::read_request(std::string_view, ByteStream& s) const {
  auto gid = co_await wire::read_counted_string(s, 256, "group_id too long");
  if (!gid) co_return std::unexpected(std::move(gid.error()));
  auto ts = co_await wire::read_u64(s);
  if (!ts) co_return std::unexpected(std::move(ts.error()));
  co_return HubraSyncRequest{std::move(*gid), *ts};
}

Task<IoResult<HubraSyncResponse>> HubraSyncCodec::read_response(std::string_view, ByteStream& s) const {
  HubraSyncResponse resp;
  auto flag = co_await wire::read_bool(s);
  if (!flag) co_return std::unexpected(std::move(flag.error()));
  auto value = co_await wire::read_u64(s);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto name = co_await wire::read_counted_string(s, 1024, "name too long");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto desc = co_await wire::read_counted_string(s, 4096, "description too long");
  if (!desc) co_return std::unexpected(std::move(desc.error()));
  auto cids = co_await wire::read_counted_string(s, kHubraSyncFieldMax, "media cids too large");
  if (!cids) co_return std::unexpected(std::move(cids.error()));
  // The payload has no count in front and ends where the stream ends, so it has to be the last
  // field read.
  auto payload = co_await wire::read_to_end_within(s, kHubraSyncFieldMax, "hubra sync response too large");
  if (!payload) co_return std::unexpected(std::move(payload.error()));

  resp.flag = *flag;
  resp.value = *value;
  resp.name = std::move(*name);
  resp.description = std::move(*desc);
  std::string_view text = *cids;
  // Splits at line feeds and drops empty pieces, so the text a, LF, LF, b gives the two entries a
  // and b. When no line feed is left, substr takes the whole rest and the break is needed: npos +
  // 1 wraps to 0, which would remove nothing and loop forever.
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto piece = text.substr(0, nl);
    if (!piece.empty()) resp.media_cids.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  resp.payload = std::move(*payload);
  co_return resp;
}

Task<IoResult<void>> HubraSyncCodec::write_request(std::string_view, ByteStream& s,
                                                   HubraSyncRequest req) const {
  wire::FieldWriter w;
  w.counted(req.group_id);
  w.u64(req.after_ts);
  co_return co_await w.finish(s);
}

Task<IoResult<void>> HubraSyncCodec::write_response(std::string_view, ByteStream& s,
                                                    HubraSyncResponse resp) const {
  // The separator goes between entries only, so a single CID travels unchanged. An entry must not
  // hold a line feed itself, or the reader splits it in two.
  std::string cids;
  for (std::size_t i = 0; i < resp.media_cids.size(); ++i) {
    if (i > 0) cids += '\n';
    cids += resp.media_cids[i];
  }
  wire::FieldWriter w;
  w.boolean(resp.flag);
  w.u64(resp.value);
  w.counted(resp.name);
  w.counted(resp.description);
  w.counted(cids);
  co_return co_await w.finish(s, resp.payload);
}

}  // namespace qb::core

/*
 * Reads and writes the messages of both media protocols. The v1 codec lets the request's CID and
 * the response's data run to the end of the stream, while the v2 codec starts each message with a
 * type byte that selects the variant. Nothing else on the wire names a field, so the order of
 * writes must match the order of reads. Bounds and UTF-8 are checked while reading, and the first
 * failure ends the read, except for the optional flag that closes a v2 metadata answer. Chunk
 * buffers go back to a shared pool once they are written.
 */
#include "core/src/wire/media_codec.h"

#include <limits>

#include "base/src/buffer_pool.h"
#include "base/src/proto.h"
#include "base/src/rr_codec.h"
#include "core/src/wire/stream_fields.h"

namespace qb::core {

static_assert(io::RequestResponseCodec<MediaCodec>);
static_assert(io::RequestResponseCodec<MediaChunkCodec>);

using io::ByteStream;
using io::IoResult;

namespace {

// Applies to the MIME type of both protocols, although v1 counts it with 32 bits and v2 with 16.
constexpr std::size_t kMimeMax = 256;
constexpr std::size_t kChunkCidMax = 256;

// A u16 count, then that many bytes checked as UTF-8.
Task<IoResult<std::string>> read_short_string(ByteStream& s, std::size_t max, const char* too_long,
                                              const char* not_utf8) {
  auto n = co_await wire::read_u16(s);
  if (!n) co_return std::unexpected(std::move(n.error()));
  // Judged before the body is read, so an oversized count costs no buffer and no wait for its
  // bytes.
  if (*n > max) co_return wire::invalid_data(too_long);
  auto bytes = co_await wire::read_bytes_exact(s, *n);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!proto::is_utf8(*bytes)) co_return wire::invalid_data(not_utf8);
  co_return std::string(bytes->begin(), bytes->end());
}

// The longest prefix of `text` of at most `max` bytes that does not split a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte left out, and it exists because the text is longer than max. A
  // continuation byte there (10xxxxxx) means the cut falls inside a character, so n moves back to
  // that character's lead byte and the whole character is dropped. With max 1024 and a three-byte
  // character at bytes 1023 to 1025, n steps from 1024 to 1023.
  std::size_t n = max;
  while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

Task<IoResult<MediaRequest>> MediaCodec::read_request(std::string_view, ByteStream& s) const {
  // The CID has no count in front: the end of the stream is what marks its end, so the requester
  // has to finish its side before this read can succeed.
  auto bytes = co_await wire::read_to_end_within(s, kMediaRequestMax, "media request too large");
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!proto::is_utf8(*bytes)) co_return wire::invalid_data(wire::kInvalidUtf8);
  co_return MediaRequest{std::string(bytes->begin(), bytes->end())};
}

Task<IoResult<MediaResponse>> MediaCodec::read_response(std::string_view, ByteStream& s) const {
  auto n = co_await wire::read_u32(s);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n > kMimeMax) co_return wire::invalid_data("mime type too long");
  auto mime = co_await wire::read_bytes_exact(s, *n);
  if (!mime) co_return std::unexpected(std::move(mime.error()));
  if (!proto::is_utf8(*mime)) co_return wire::invalid_data("invalid mime");
  auto data = co_await wire::read_to_end_within(s, kMediaDataMax, "media response too large");
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return MediaResponse{std::string(mime->begin(), mime->end()), std::move(*data)};
}

Task<IoResult<void>> MediaCodec::write_request(std::string_view, ByteStream& s, MediaRequest req) const {
  wire::FieldWriter w;
  w.raw(as_bytes(req.cid));
  co_return co_await w.finish(s);
}

Task<IoResult<void>> MediaCodec::write_response(std::string_view, ByteStream& s, MediaResponse resp) const {
  wire::FieldWriter w;
  // Writes the 32-bit length that read_response takes with read_u32, then the text. The data
  // follows without a length and must stay last.
  w.counted(resp.mime_type);
  co_return co_await w.finish(s, resp.data);
}

Task<IoResult<MediaChunkRequest>> MediaChunkCodec::read_request(std::string_view, ByteStream& s) const {
  // The type byte is judged only after the CID has been read.
  auto type = co_await wire::read_u8(s);
  if (!type) co_return std::unexpected(std::move(type.error()));
  auto cid = co_await read_short_string(s, kChunkCidMax, "CID too long", "invalid CID utf8");
  if (!cid) co_return std::unexpected(std::move(cid.error()));
  // A metadata request ends with the CID; only type 1 goes on to an offset and a length.
  if (*type == 0) co_return MediaChunkRequest{MediaChunkRequest::Meta{std::move(*cid)}};
  if (*type != 1) co_return wire::invalid_data("unknown request type");
  auto offset = co_await wire::read_u64(s);
  if (!offset) co_return std::unexpected(std::move(offset.error()));
  auto length = co_await wire::read_u32(s);
  if (!length) co_return std::unexpected(std::move(length.error()));
  // A length of 4194304 passes and 4194305 is refused. The offset is not judged here, since the
  // codec does not know the file's size.
  if (*length > kMediaChunkRequestMax) co_return wire::invalid_data("chunk request too large");
  co_return MediaChunkRequest{MediaChunkRequest::Chunk{std::move(*cid), *offset, *length}};
}

Task<IoResult<MediaChunkResponse>> MediaChunkCodec::read_response(std::string_view, ByteStream& s) const {
  auto type = co_await wire::read_u8(s);
  if (!type) co_return std::unexpected(std::move(type.error()));
  switch (*type) {
    case 0: {
      auto total = co_await wire::read_u64(s);
      if (!total) co_return std::unexpected(std::move(total.error()));
      auto mime = co_await read_short_string(s, kMimeMax, "mime too long", "invalid mime");
      if (!mime) co_return std::unexpected(std::move(mime.error()));
      // Older responders end after the MIME type: a missing flag byte means false.
      auto flag = co_await wire::read_u8(s);
      // Both conditions are needed: a failed read holds no value to look at, and a byte other than
      // 1 also counts as false. This is the one read whose failure is not passed on.
      bool from_vessa = flag && *flag == 1;
      co_return MediaChunkResponse{MediaChunkResponse::Meta{*total, std::move(*mime), from_vessa}};
    }
    case 1: {
      auto offset = co_await wire::read_u64(s);
      if (!offset) co_return std::unexpected(std::move(offset.error()));
      // The bound is 4195328 bytes, 1024 more than the longest chunk a request may ask for, so a
      // full-length answer always fits.
      auto data = co_await wire::read_counted_bytes(s, kMediaChunkDataMax, "chunk too large");
      if (!data) co_return std::unexpected(std::move(data.error()));
      co_return MediaChunkResponse{MediaChunkResponse::Chunk{*offset, std::move(*data)}};
    }
    case 2: {
      auto n = co_await wire::read_u16(s);
      if (!n) co_return std::unexpected(std::move(n.error()));
      // Only the first 1024 bytes are read; the rest stays on the stream.
      auto bytes = co_await wire::read_bytes_exact(s, std::min<std::size_t>(*n, kMediaErrorMax));
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      // Text that is not UTF-8 is replaced instead of failing the read, so the caller still learns
      // that the responder answered with an error.
      std::string message =
          proto::is_utf8(*bytes) ? std::string(bytes->begin(), bytes->end()) : "unknown error";
      co_return MediaChunkResponse{MediaChunkResponse::Error{std::move(message)}};
    }
    default:
      co_return wire::invalid_data("unknown response type");
  }
}

Task<IoResult<void>> MediaChunkCodec::write_request(std::string_view, ByteStream& s,
                                                    MediaChunkRequest req) const {
  constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();
  // Both variants have a cid, and the explicit return type makes this a reference into req instead
  // of a copy. It stays valid across the wait below because req is a by-value parameter kept in
  // the coroutine's frame.
  const std::string& cid = std::visit([](const auto& m) -> const std::string& { return m.cid; }, req.value);
  // Without this check the cast to 16 bits would wrap: a CID of 65536 bytes would be announced
  // with length 0. The limit for reading is the smaller kChunkCidMax.
  if (cid.size() > kU16Max) co_return wire::invalid_data("CID too long");
  wire::FieldWriter w;
  // The index is the wire value, so reordering the variant's alternatives would change the
  // protocol.
  w.u8(static_cast<std::uint8_t>(req.value.index()));
  w.u16(static_cast<std::uint16_t>(cid.size()));
  w.raw(as_bytes(cid));
  if (auto* chunk = std::get_if<MediaChunkRequest::Chunk>(&req.value)) {
    w.u64(chunk->offset);
    w.u32(chunk->length);
  }
  co_return co_await w.finish(s);
}

Task<IoResult<void>> MediaChunkCodec::write_response(std::string_view, ByteStream& s,
                                                     MediaChunkResponse resp) const {
  wire::FieldWriter w;
  w.u8(static_cast<std::uint8_t>(resp.value.index()));
  // Stays empty for metadata and errors. For a chunk it only points into the response's own data,
  // which saves copying up to 4 MiB but means the data must stay untouched until finish is done.
  ByteSpan tail;
  if (auto* meta = std::get_if<MediaChunkResponse::Meta>(&resp.value)) {
    if (meta->mime_type.size() > std::numeric_limits<std::uint16_t>::max()) {
      co_return wire::invalid_data("mime too long");
    }
    w.u64(meta->total_size);
    w.u16(static_cast<std::uint16_t>(meta->mime_type.size()));
    w.raw(as_bytes(meta->mime_type));
    w.boolean(meta->from_vessa);
  } else if (auto* chunk = std::get_if<MediaChunkResponse::Chunk>(&resp.value)) {
    w.u64(chunk->offset);
    w.u32(static_cast<std::uint32_t>(chunk->data.size()));
    tail = chunk->data;
  } else if (auto* err = std::get_if<MediaChunkResponse::Error>(&resp.value)) {
    // Cut at a character boundary so the reader does not turn the reason into "unknown error".
    auto text = utf8_prefix(err->message, kMediaErrorMax);
    // The cast cannot lose anything, as utf8_prefix has cut the text to at most 1024 bytes.
    w.u16(static_cast<std::uint16_t>(text.size()));
    w.raw(as_bytes(text));
  }
  // The result is kept instead of returned at once, so that the buffer is handed back after a
  // failed write as well as a good one. Giving it away earlier would leave tail pointing at memory
  // that another read may be filling.
  auto written = co_await w.finish(s, tail);
  // The chunk's buffer serves the next read (see buffer_pool.h).
  if (auto* chunk = std::get_if<MediaChunkResponse::Chunk>(&resp.value))
    chunk_buffers().give(std::move(chunk->data));
  co_return written;
}

}  // namespace qb::core

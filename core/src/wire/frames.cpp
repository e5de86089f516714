/*
 * Packs records into length-prefixed frames and unpacks them again, with one template for each
 * direction behind the typed functions. Frames do not name their record type, so the caller must
 * decode with the function that matches the encoder. Sizes and contents come from the record codec
 * in gossip.cpp.
 */
#include "core/src/wire/frames.h"

namespace qb::core {

namespace {

// With cap 100 and record sizes 30, 120, 50, the skipping form writes frames of 34 and 54 bytes,
// with `taken` 3 and `skipped` {1}. Without skipping it stops at the second record with `taken` 1.
template <WireRecord R>
FrameBlob encode_list(std::span<const R> records, std::size_t cap, bool skip_oversize) {
  FrameBlob blob;
  for (const R& rec : records) {
    std::size_t len = encoded_size(rec);
    if (skip_oversize && (len > 0xFFFFFFFFu || 4 + len > cap)) {
      blob.skipped.push_back(blob.taken++);
      continue;
    }
    // A record too large for a u32 frame cannot be carried at all.
    if (len > 0xFFFFFFFFu) break;
    if (blob.data.size() + 4 + len > cap) break;
    auto n = static_cast<std::uint32_t>(len);
    for (int shift = 24; shift >= 0; shift -= 8) blob.data.push_back(static_cast<std::uint8_t>(n >> shift));
    if (!encode_record(rec, blob.data)) {
      // encode_record refuses before it writes anything, so dropping the 4 length bytes leaves the
      // data ending at the last whole frame.
      blob.data.resize(blob.data.size() - 4);
      break;
    }
    ++blob.taken;
  }
  return blob;
}

template <WireRecord R>
std::vector<R> decode_list(ByteSpan data) {
  std::vector<R> out;
  std::size_t pos = 0;
  // `pos` never passes the end, so the subtraction cannot wrap. One to three trailing bytes are
  // ignored.
  while (data.size() - pos >= 4) {
    std::uint32_t len = std::uint32_t{data[pos]} << 24 | std::uint32_t{data[pos + 1]} << 16 |
                        std::uint32_t{data[pos + 2]} << 8 | std::uint32_t{data[pos + 3]};
    pos += 4;
    if (len > data.size() - pos) break;
    if (auto rec = decode_record<R>(data.subspan(pos, len))) out.push_back(std::move(*rec));
    // Moves on by the frame's length even when decoding failed, which keeps later frames readable.
    pos += len;
  }
  return out;
}

}  // namespace

FrameBlob encode_messages_blob(std::span<const ChatMessage> messages, std::size_t cap) {
  return encode_list(messages, cap, true);
}
FrameBlob encode_frames(std::span<const ContentLike> likes, std::size_t cap) {
  return encode_list(likes, cap, false);
}
FrameBlob encode_reports_blob(std::span<const ContentReport> reports, std::size_t cap) {
  return encode_list(reports, cap, false);
}
FrameBlob encode_groups_blob(std::span<const Group> groups, std::size_t cap) {
  return encode_list(groups, cap, false);
}

std::vector<ChatMessage> decode_messages_blob(ByteSpan data) { return decode_list<ChatMessage>(data); }
std::vector<ContentLike> decode_frames(ByteSpan data) { return decode_list<ContentLike>(data); }
std::vector<ContentReport> decode_reports_blob(ByteSpan data) { return decode_list<ContentReport>(data); }
std::vector<Group> decode_groups_blob(ByteSpan data) { return decode_list<Group>(data); }

}  // namespace qb::core

/*
 * Builds the page's view of a chat message in two stages. The overload that takes the store probes
 * for local media and renders the sender's id, then hands both to the second overload, which only
 * fills the record. A caller that already has these two results can use the second one directly
 * and skip the probes.
 */
#include "desktop/src/state/message_view.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/src/media/local_availability.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop {

std::string local_time_hhmm(std::int64_t unix_seconds) {
  // Where time_t is narrower than 64 bits, the cast below would change an out-of-range value.
  if (unix_seconds < std::numeric_limits<std::time_t>::min() ||
      unix_seconds > std::numeric_limits<std::time_t>::max())
    return {};
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // The C library applies the zone's rules of that date's own year.
  if (::localtime_r(&t, &local) == nullptr) return {};
  // Written by hand: one per message of every page, where formatting showed in profiles.
  if (local.tm_hour < 0 || local.tm_hour > 99 || local.tm_min < 0 || local.tm_min > 99) return {};
  // The range check above keeps each number to two digits: 7 and 5 give 07:05.
  const char text[5] = {static_cast<char>('0' + local.tm_hour / 10), static_cast<char>('0' + local.tm_hour % 10), ':',
                        static_cast<char>('0' + local.tm_min / 10), static_cast<char>('0' + local.tm_min % 10)};
  // The array has no terminating zero, so the length must be passed.
  return std::string(text, sizeof text);
}

std::string sender_peer_id_text(const core::ChatMessage& m) {
  auto sender = p2p::PeerId::from_bytes(m.sender_peer_id);
  return sender ? sender->to_base58() : std::string();
}

MessageView message_to_view(const core::ChatMessage& m, ByteSpan own_peer_id, const core::SqliteStore& store,
                            const std::filesystem::path& data_dir, const std::filesystem::path& media_root) {
  // m is const here, so the by-value parameter copies it and the other arguments can read it in
  // any order.
  return message_to_view(m, own_peer_id, core::media::is_media_complete_locally(store, data_dir, media_root, m),
                         sender_peer_id_text(m));
}

MessageView message_to_view(core::ChatMessage m, ByteSpan own_peer_id, core::media::LocalMedia local,
                            std::string sender_peer_id) {
  // Ownership is decided on the raw bytes, so it does not depend on the sender's text form. Each
  // text is moved out once, and a negative media size becomes 0.
  return MessageView{
      .id = std::move(m.id),
      .group_id = std::move(m.group_id),
      .sender_name = std::move(m.sender_name),
      .sender_peer_id = std::move(sender_peer_id),
      .text = std::move(m.text),
      .timestamp = m.timestamp,
      .time_str = local_time_hhmm(m.timestamp),
      .is_own = std::ranges::equal(m.sender_peer_id, own_peer_id),
      .media_cid = std::move(m.media_cid),
      .media_type = std::move(m.media_type),
      .media_filename = std::move(m.media_filename),
      .media_size = m.media_size > 0 ? static_cast<std::uint64_t>(m.media_size) : 0,
      .media_width = m.media_width,
      .media_height = m.media_height,
      .media_available = true,
      .media_on_disk = local.on_disk,
      .media_start_ready = local.start_ready,
      .thumb_cid = std::move(m.thumb_cid),
      .thumb_data_b64 = std::move(m.thumb_data),
      .hls_manifest = std::move(m.hls_manifest),
      .hls_init_cid = std::move(m.hls_init_cid),
      .hls_segment_cids = std::move(m.hls_segment_cids),
      .reply_to_id = std::move(m.reply_to_id),
      .reshare_of_msg_id = std::move(m.reshare_of_msg_id),
  };
}

}  // namespace qb::desktop

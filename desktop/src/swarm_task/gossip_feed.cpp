/*
 * Turns the CIDs a message names into ingest requests and sends each from a detached coroutine of
 * its own. feed_message_media pairs the CIDs with MIME types, enqueue_media_feed builds the
 * request, and the coroutine waits for the send and logs how it ended. Nothing here orders the
 * sends among themselves.
 */
#include "desktop/src/swarm_task/gossip_feed.h"

#include "base/src/log.h"

namespace qb::desktop {

namespace {

constexpr const char* kFeedLog = "quillbeam_desktop::network";

// The label of a CID in feed lines: its first 16 bytes, or nothing when byte 16 falls inside
// a character (a CID is ASCII, so only a malformed one loses its label).
std::string feed_label(const std::string& cid) {
  if (cid.size() <= 16) return cid;
  if ((static_cast<unsigned char>(cid[16]) & 0xC0) == 0x80) return {};
  return cid.substr(0, 16);
}

// The parameters are values because the coroutine outlives the call that starts it; references
// would dangle while it waits for room.
Task<void> send_ingest_feed_item(IngestFeed feed, core::vessa::IngestRequest item, std::string label) {
  const bool sent = co_await feed.send(std::move(item));
  if (sent) {
    log::info(kFeedLog, "[FEED] enqueued {}", label);
  } else {
    log::warn(kFeedLog, "[FEED] send failed for {}: the ingest feed is closed", label);
  }
}

}  // namespace

void enqueue_media_feed(const std::optional<IngestFeed>& feed, asio::any_io_executor ex,
                        std::optional<p2p::PeerId> source, std::string cid, std::optional<std::string> mime) {
  if (cid.empty() || !feed) return;
  // The label must be taken before `cid` is moved into the item.
  std::string label = feed_label(cid);
  core::vessa::IngestRequest item{
      .peer_hint = std::move(source), .cid = std::move(cid), .mime = std::move(mime)};
  asio::co_spawn(ex, send_ingest_feed_item(*feed, std::move(item), std::move(label)), asio::detached);
}

void feed_message_media(const std::optional<IngestFeed>& feed, asio::any_io_executor ex,
                        const core::ChatMessage& m) {
  if (!feed) return;
  std::optional<p2p::PeerId> source;
  // An id that does not parse only leaves the hint empty; the CIDs are still offered.
  if (auto p = p2p::PeerId::from_bytes(m.sender_peer_id)) source = *p;
  std::optional<std::string> media_mime;
  if (!m.media_type.empty()) media_mime = m.media_type;
  const std::string jpeg = "image/jpeg";
  const std::string mp4 = "video/mp4";
  // Empty CIDs are filtered by the callee. A message with media, thumbnail, init and three
  // segments starts six sends.
  enqueue_media_feed(feed, ex, source, m.media_cid, media_mime);
  enqueue_media_feed(feed, ex, source, m.thumb_cid, jpeg);
  enqueue_media_feed(feed, ex, source, m.hls_init_cid, mp4);
  for (const auto& segment : m.hls_segment_cids) enqueue_media_feed(feed, ex, source, segment, mp4);
}

}  // namespace qb::desktop

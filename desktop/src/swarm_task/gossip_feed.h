// The network task's side of the storage role's ingest feed: every CID a received message
// names is offered to the feed by a small task of its own, which waits for room while the
// feed is full, so the network task itself never waits. Called only on the network task.
#pragma once

#include <optional>
#include <string>

#include "base/src/channel.h"
#include "core/src/vessa/ingest_request.h"
#include "core/src/wire/records.h"

namespace qb::desktop {

using IngestFeed = Channel<core::vessa::IngestRequest>;

// Starts one send of (cid, source, mime) on `feed`, run on `ex`; returns at once. Does
// nothing for an empty CID or when there is no feed. The task logs "[FEED] enqueued ..." or,
// once the storage role is gone, "[FEED] send failed for ...".
void enqueue_media_feed(const std::optional<IngestFeed>& feed, asio::any_io_executor ex,
                        std::optional<p2p::PeerId> source, std::string cid, std::optional<std::string> mime);

// Offers each CID of `message` with its MIME type: the media with the message's type (none
// when it has none), the thumbnail as "image/jpeg", the HLS init and every segment as
// "video/mp4". Empty CIDs are skipped; the source is the sender when its id parses.
void feed_message_media(const std::optional<IngestFeed>& feed, asio::any_io_executor ex,
                        const core::ChatMessage& message);

}  // namespace qb::desktop

// The one conversion from a stored or received chat message to the MessageView the page
// shows: the display time, the sender's id as text, whether the message is this node's own
// and whether its media is here or can start from local HLS segments. Read-only store
// lookups and file probes; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/src/encoding.h"
#include "core/src/media/local_availability.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/wire/records.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

// The local wall-clock time of `unix_seconds` as "HH:MM" (24-hour, two digits each); the
// empty text when the system cannot represent the date.
std::string local_time_hhmm(std::int64_t unix_seconds);

// The view of `message`. `own_peer_id` is this node's peer id in byte form; `media_root` is
// the folder the media settings select. An unparsable sender gives an empty
// sender_peer_id; media_available is always true. Never fails.
MessageView message_to_view(const core::ChatMessage& message, ByteSpan own_peer_id,
                            const core::SqliteStore& store, const std::filesystem::path& data_dir,
                            const std::filesystem::path& media_root);

// The view of `message` whose media presence `local` is already known, and whose sender's
// text form is `sender_peer_id` (empty when unparsable). A message passed as an rvalue gives
// up its texts to the view.
MessageView message_to_view(core::ChatMessage message, ByteSpan own_peer_id, core::media::LocalMedia local,
                            std::string sender_peer_id);

// The sender's text form of `message`: empty when its bytes are no peer id.
std::string sender_peer_id_text(const core::ChatMessage& message);

}  // namespace qb::desktop

// Whether a message's media is on this machine: the whole file, or at least enough of a
// video's HLS stream (its init segment and first segments) to start playing. Read-only
// store lookups and file probes; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/media/store_layout.h"

namespace qb::core {
class SqliteStore;
struct ChatMessage;
}  // namespace qb::core

namespace qb::core::media {

// Segments that must be present, besides the init segment, for a video to start: enough
// for the first seconds, and a bounded cost however long the segment list is.
inline constexpr std::size_t kStartReadySegments = 3;

struct LocalMedia {
  bool on_disk = false;      // the media file itself is present
  bool start_ready = false;  // on disk, or a video whose stream can start from local segments

  bool operator==(const LocalMedia&) const = default;
};

// Presence of one CID: the media-index hint (a failed lookup counts as none) and the
// places media_file_exists searches. Not a content id: absent.
bool media_present_locally(const SqliteStore& store, const fs::path& data_dir, const fs::path& media_root,
                           std::string_view cid);

// An empty `media_cid` gives (false, false). Otherwise on_disk is the file's presence, and
// without it start_ready needs a "video/" type, a present init segment and present first
// kStartReadySegments non-empty segment entries (empty entries are skipped; a list with no
// non-empty entry never starts). Never fails.
LocalMedia is_media_complete_locally(const SqliteStore& store, const fs::path& data_dir,
                                     const fs::path& media_root, std::string_view media_cid,
                                     std::string_view media_type, std::string_view hls_init_cid,
                                     std::span<const std::string> hls_segment_cids);
LocalMedia is_media_complete_locally(const SqliteStore& store, const fs::path& data_dir,
                                     const fs::path& media_root, const ChatMessage& message);

// Media-index hints looked up beforehand, by CID: the same answers for many messages from one
// store lookup.
using MediaHints = std::unordered_map<std::string, std::string>;

// The CIDs whose presence is_media_complete_locally can ask about for `message`.
void add_presence_cids(const ChatMessage& message, std::vector<std::string_view>& out);

// As above, with the hints of add_presence_cids's CIDs already looked up.
LocalMedia is_media_complete_locally(const MediaHints& hints, MediaPresenceProbe& probe,
                                     const ChatMessage& message);

}  // namespace qb::core::media

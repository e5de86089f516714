// Row records of the store that are not wire records: the short forms and summaries that
// the typed operations of SqliteStore return. Plain values; safe to copy between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/src/encoding.h"

namespace qb::core {

// A group's rolling message count and media byte total; never below 0 when read.
struct GroupStats {
  std::int64_t message_count = 0;
  std::int64_t total_size = 0;
  auto operator<=>(const GroupStats&) const = default;
};

// What storing a copy of a message from the network did.
enum class NetworkWrite {
  kRefused,   // a message of another sender is stored under its id: nothing written
  kReplaced,  // the sender's message was already stored and is rewritten
  kAdded,     // a message this node did not hold
};

// One report of one message, as the moderation views list it (peer id in text form).
struct ReportSummary {
  std::string id;
  std::string reporter_peer_id;
  double reporter_score = 0;
  std::string reason;
  std::int64_t timestamp = 0;
  auto operator<=>(const ReportSummary&) const = default;
};

// The moderation figures of one message as the UI shows them beside it.
struct ModerationInfo {
  std::int64_t like_count = 0;
  std::int64_t report_count = 0;
  double weighted_sum = 0;  // sum of reporter_score
  bool is_tombstoned = false;
  bool user_liked = false;
  bool user_reported = false;
  double weighted_like_sum = 0;  // sum of voter_score
  auto operator<=>(const ModerationInfo&) const = default;
};

// The counters of one reputation row that the score formula reads.
struct ReputationStats {
  std::int64_t media_sent = 0;
  std::int64_t media_reported = 0;
  std::int64_t reports_validated = 0;
  std::int64_t reports_unfounded = 0;
  std::int64_t first_seen = 0;
  std::int64_t last_active = 0;
  auto operator<=>(const ReputationStats&) const = default;
};

struct GlobalReputation {
  double global_score = 0;
  std::int64_t groups_active = 0;
  auto operator<=>(const GlobalReputation&) const = default;
};

// What one media CID is, from the first message that carries it.
struct MediaInfo {
  std::string filename;
  std::string media_type;
  std::int64_t size = 0;
  auto operator<=>(const MediaInfo&) const = default;
};

// Where one media CID came from, from the first message that carries it.
struct MediaOrigin {
  std::string filename;
  std::string group_id;
  std::string media_type;
  auto operator<=>(const MediaOrigin&) const = default;
};

// A group that carries a media CID, with the name to show for it.
struct GroupName {
  std::string group_id;
  std::string name;
  auto operator<=>(const GroupName&) const = default;
};

// One CID that a stored message refers to, with its MIME type and the message's sender.
struct StoredCid {
  std::string cid;
  std::string mime_type;
  Bytes sender_peer_id;
  auto operator<=>(const StoredCid&) const = default;
};

// One media CID that a sender posted, with its largest recorded size.
struct SenderMedia {
  std::string cid;
  std::string media_type;
  std::int64_t size = 0;
  auto operator<=>(const SenderMedia&) const = default;
};

struct SenderMediaDetail {
  std::string cid;
  std::string media_type;
  std::int64_t size = 0;
  std::string filename;
  std::string group_id;
  auto operator<=>(const SenderMediaDetail&) const = default;
};

// One row of the user's shared-file collection; an empty album_id means in no album.
struct SharedFile {
  std::string cid;
  std::string filename;
  std::string mime_type;
  std::int64_t size = 0;
  std::int64_t added_at = 0;
  std::string album_id;
  auto operator<=>(const SharedFile&) const = default;
};

struct SharedAlbum {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;
  auto operator<=>(const SharedAlbum&) const = default;
};

// One entry of the media gallery: message media (group_id, sender as lower-case hex) or a
// shared file (its album id in group_id, an empty sender).
struct GalleryItem {
  std::string cid;
  std::string filename;
  std::string mime_type;
  std::int64_t size = 0;
  std::int64_t timestamp = 0;
  std::string group_id;
  std::string sender_peer_id;
  auto operator<=>(const GalleryItem&) const = default;
};

struct GroupCount {
  std::string group_id;
  std::int64_t count = 0;
  auto operator<=>(const GroupCount&) const = default;
};

// One content-filter blocklist entry; `type` is the hash kind ("sha256" or "phash").
struct BlocklistEntry {
  std::string hash;
  std::string type;
  std::string category;
  auto operator<=>(const BlocklistEntry&) const = default;
};

// One held storage-role fragment and the shard it was stored under.
struct FragmentRef {
  std::string cid;
  std::string shard_prefix;
  std::uint8_t shard_bits = 0;
  auto operator<=>(const FragmentRef&) const = default;
};

// A page of a shard listing; `cursor` is the row position of the last cid, or the `since`
// that was asked for when the page is empty.
struct ShardPage {
  std::vector<std::string> cids;
  std::int64_t cursor = 0;
  auto operator<=>(const ShardPage&) const = default;
};

struct FragmentTotals {
  std::int64_t count = 0;
  std::int64_t total_size = 0;
  auto operator<=>(const FragmentTotals&) const = default;
};

// A storage peer (text form) that confirmed holding a CID.
struct PeerCid {
  std::string peer_id;
  std::string cid;
  auto operator<=>(const PeerCid&) const = default;
};

}  // namespace qb::core

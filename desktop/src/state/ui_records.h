// The records with which the group, message, moderation, shared-file, album and media
// commands answer the page, and the payloads of "new-message" and "upload-progress". Each is
// a plain value that a command builds, writes once with its write_json and drops; member
// names are the JSON keys and members are written in declaration order. Plain data: no
// locking of its own, safe to hand between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/json_writer.h"

namespace qb::desktop {

// One chat message as the page shows it. The last six members are left out of the JSON when
// empty, so a plain text message carries no media or thread keys at all.
struct MessageView {
  std::string id;
  std::string group_id;
  std::string sender_name;
  std::string sender_peer_id;
  std::string text;
  std::int64_t timestamp = 0;  // Unix seconds
  std::string time_str;        // "%H:%M" in the local time zone
  bool is_own = false;
  std::string media_cid;  // empty when the message has no media
  std::string media_type;
  std::string media_filename;
  std::uint64_t media_size = 0;
  std::uint32_t media_width = 0;
  std::uint32_t media_height = 0;
  bool media_available = false;
  bool media_on_disk = false;
  bool media_start_ready = false;
  std::string thumb_cid;
  Bytes thumb_data_b64;  // raw thumbnail bytes; written as base64
  std::string hls_manifest;
  std::string hls_init_cid;
  std::vector<std::string> hls_segment_cids;
  std::string reply_to_id;
  std::string reshare_of_msg_id;
};

// A joined group.
struct GroupListItem {
  std::string id;
  std::string name;
  std::string description;
  std::uint64_t message_count = 0;
  std::uint64_t total_size = 0;  // bytes of media
  bool is_current = false;
  bool is_creator = false;
};

// A group of the public directory.
struct DirectoryGroupView {
  std::string id;
  std::string name;
  std::string description;
  std::string creator_name;
  std::int64_t created_at = 0;  // Unix seconds
  std::vector<std::string> tags;
  std::uint32_t member_count = 0;
  bool is_joined = false;
};

// A directory group with its activity; the directory keys come first, in the same order.
struct TrendingGroupView {
  std::string id;
  std::string name;
  std::string description;
  std::string creator_name;
  std::int64_t created_at = 0;
  std::vector<std::string> tags;
  std::uint32_t member_count = 0;
  bool is_joined = false;
  std::uint64_t activity_score = 0;
};

// One page of a directory search on hubra nodes.
struct RemoteGroupPage {
  std::vector<DirectoryGroupView> groups;
  std::uint64_t total = 0;
  bool has_more = false;
  std::uint64_t hubra_page_size = 0;
};

// Moderation state of one message.
struct ModerationInfo {
  std::int64_t like_count = 0;
  std::int64_t report_count = 0;
  double weighted_sum = 0;
  bool is_tombstoned = false;
  bool user_liked = false;
  bool user_reported = false;
  double weighted_like_sum = 0;
};

// This node's standing in a group.
struct GroupReputation {
  double my_score = 0;
  bool can_post_media = false;
  std::string rate_limit;  // "blocked", "limited" or "normal"
};

// A peer's standing; the counts are floats on purpose, as the scoring keeps them.
struct PeerReputation {
  double group_score = 0;
  double global_score = 0;
  double likes_received = 0;
  double reports_received = 0;
  std::int64_t media_sent = 0;
  double days_active = 0;
  bool is_new_user = false;
};

// One peer looked up by id.
struct PeerLookup {
  std::string peer_id;
  std::string display_name;
  double global_score = 0;
  bool is_connected = false;
};

// A file of the shared-file collection.
struct SharedFileView {
  std::string cid;
  std::string filename;
  std::string mime_type;
  std::uint64_t size = 0;
  std::int64_t added_at = 0;  // Unix seconds
  std::string album_id;       // empty when the file is in no album
  bool is_own = false;
  std::string group_id;
};

// A shared album.
struct AlbumView {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;
};

// Progress of one upload.
struct UploadProgress {
  std::string upload_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t speed_bps = 0;
  std::uint64_t eta_secs = 0;
  std::uint32_t pct = 0;
};

// A group in which a media item is found.
struct MediaGroupRef {
  std::string group_id;
  std::string group_name;
  bool is_joined = false;
};

// Media count of one group.
struct MediaGroupCount {
  std::string group_id;
  std::string group_name;
  std::int64_t count = 0;
};

// Where one CID can be had.
struct MediaSourceInfo {
  bool in_disk = false;
};

// One media file's content.
struct MediaData {
  Bytes data;  // raw file bytes; written as base64
  std::string mime_type;
};

// Replication health of one CID.
struct HealthEntry {
  std::uint64_t replicas = 0;
  bool includes_self = false;
  std::string status;
  std::string status_color;
  std::uint64_t hubra_count = 0;
};

// Use of the media store by one group.
struct StorageBreakdownGroup {
  std::string id;
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
};

// Use of the media store by group.
struct StorageBreakdown {
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  std::uint64_t total_groups = 0;
  std::vector<StorageBreakdownGroup> groups;
};

void write_json(JsonWriter& w, const MessageView& v);
void write_json(JsonWriter& w, const GroupListItem& v);
void write_json(JsonWriter& w, const DirectoryGroupView& v);
void write_json(JsonWriter& w, const TrendingGroupView& v);
void write_json(JsonWriter& w, const RemoteGroupPage& v);
void write_json(JsonWriter& w, const ModerationInfo& v);
void write_json(JsonWriter& w, const GroupReputation& v);
void write_json(JsonWriter& w, const PeerReputation& v);
void write_json(JsonWriter& w, const PeerLookup& v);
void write_json(JsonWriter& w, const SharedFileView& v);
void write_json(JsonWriter& w, const AlbumView& v);
void write_json(JsonWriter& w, const UploadProgress& v);
void write_json(JsonWriter& w, const MediaGroupRef& v);
void write_json(JsonWriter& w, const MediaGroupCount& v);
void write_json(JsonWriter& w, const MediaSourceInfo& v);
void write_json(JsonWriter& w, const MediaData& v);
void write_json(JsonWriter& w, const HealthEntry& v);
void write_json(JsonWriter& w, const StorageBreakdownGroup& v);
void write_json(JsonWriter& w, const StorageBreakdown& v);

}  // namespace qb::desktop

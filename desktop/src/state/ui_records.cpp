/*
 * Writes the records behind the chat, directory, media and reputation views as JSON objects, one
 * overload per record, each opening and closing its own object. Values are passed on as stored;
 * the only decisions are in the message writer, which leaves out optional keys when their members
 * are empty. The two directory-style records share a helper that writes into an object its caller
 * has already opened. Thumbnail and media contents take the writer's base64 route instead of the
 * ordinary field call.
 */
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {
namespace {

// The keys that a directory group and a trending group share, in their common order.
template <class G>
void write_directory_keys(JsonWriter& w, const G& g) {
  // Neither opens nor closes the object: the caller does both and may append keys of its own
  // afterwards. Being a template, it accepts any type with these eight members, so the two group
  // types need no common base, and removing one of the members from either breaks the build here.
  w.field("id", g.id)
      .field("name", g.name)
      .field("description", g.description)
      .field("creator_name", g.creator_name)
      .field("created_at", g.created_at)
      .field("tags", g.tags)
      .field("member_count", g.member_count)
      .field("is_joined", g.is_joined);
}

}  // namespace

// The object stays open after the first chain because the optional keys follow. Keys in that chain
// are always present, even when their value is empty, so a message without media still has
// media_cid and thumb_cid.
void write_json(JsonWriter& w, const MessageView& v) {
  w.begin_object()
      .field("id", v.id)
      .field("group_id", v.group_id)
      .field("sender_name", v.sender_name)
      .field("sender_peer_id", v.sender_peer_id)
      .field("text", v.text)
      .field("timestamp", v.timestamp)
      .field("time_str", v.time_str)
      .field("is_own", v.is_own)
      .field("media_cid", v.media_cid)
      .field("media_type", v.media_type)
      .field("media_filename", v.media_filename)
      .field("media_size", v.media_size)
      .field("media_width", v.media_width)
      .field("media_height", v.media_height)
      .field("media_available", v.media_available)
      .field("media_on_disk", v.media_on_disk)
      .field("media_start_ready", v.media_start_ready)
      .field("thumb_cid", v.thumb_cid);
  // The page tells "no thumbnail", "not HLS" and "not a reply" apart by the key being absent.
  if (!v.thumb_data_b64.empty()) w.key("thumb_data_b64").base64(v.thumb_data_b64);
  // Each of the three HLS keys is tested on its own, so a message can carry the manifest without
  // the init CID or the segment list. A reader must check for each key it uses.
  if (!v.hls_manifest.empty()) w.field("hls_manifest", v.hls_manifest);
  if (!v.hls_init_cid.empty()) w.field("hls_init_cid", v.hls_init_cid);
  if (!v.hls_segment_cids.empty()) w.field("hls_segment_cids", v.hls_segment_cids);
  // An empty id means that the message answers nothing; writing it as an empty string would make a
  // page that tests for the key show a reply.
  if (!v.reply_to_id.empty()) w.field("reply_to_id", v.reply_to_id);
  // Follows the same rule as the reply id but independently of it, so both keys can occur in one
  // message.
  if (!v.reshare_of_msg_id.empty()) w.field("reshare_of_msg_id", v.reshare_of_msg_id);
  // Must stay after the last conditional key, since anything written later would fall outside the
  // message object.
  w.end_object();
}

void write_json(JsonWriter& w, const GroupListItem& v) {
  w.begin_object()
      .field("id", v.id)
      .field("name", v.name)
      .field("description", v.description)
      .field("message_count", v.message_count)
      .field("total_size", v.total_size)
      .field("is_current", v.is_current)
      .field("is_creator", v.is_creator)
      .end_object();
}

void write_json(JsonWriter& w, const DirectoryGroupView& v) {
  w.begin_object();
  write_directory_keys(w, v);
  w.end_object();
}

// The output is a directory group with activity_score added at the end, so code that reads the
// shared keys works on both kinds.
void write_json(JsonWriter& w, const TrendingGroupView& v) {
  w.begin_object();
  write_directory_keys(w, v);
  // Comes after the helper to keep the shared keys in the same leading order as in
  // DirectoryGroupView.
  w.field("activity_score", v.activity_score).end_object();
}

void write_json(JsonWriter& w, const RemoteGroupPage& v) {
  w.begin_object()
      .field("groups", v.groups)
      .field("total", v.total)
      .field("has_more", v.has_more)
      .field("hubra_page_size", v.hubra_page_size)
      .end_object();
}

void write_json(JsonWriter& w, const ModerationInfo& v) {
  w.begin_object()
      .field("like_count", v.like_count)
      .field("report_count", v.report_count)
      .field("weighted_sum", v.weighted_sum)
      .field("is_tombstoned", v.is_tombstoned)
      .field("user_liked", v.user_liked)
      .field("user_reported", v.user_reported)
      .field("weighted_like_sum", v.weighted_like_sum)
      .end_object();
}

void write_json(JsonWriter& w, const GroupReputation& v) {
  w.begin_object()
      .field("my_score", v.my_score)
      .field("can_post_media", v.can_post_media)
      .field("rate_limit", v.rate_limit)
      .end_object();
}

void write_json(JsonWriter& w, const PeerReputation& v) {
  w.begin_object()
      .field("group_score", v.group_score)
      .field("global_score", v.global_score)
      .field("likes_received", v.likes_received)
      .field("reports_received", v.reports_received)
      .field("media_sent", v.media_sent)
      .field("days_active", v.days_active)
      .field("is_new_user", v.is_new_user)
      .end_object();
}

void write_json(JsonWriter& w, const PeerLookup& v) {
  w.begin_object()
      .field("peer_id", v.peer_id)
      .field("display_name", v.display_name)
      .field("global_score", v.global_score)
      .field("is_connected", v.is_connected)
      .end_object();
}

void write_json(JsonWriter& w, const SharedFileView& v) {
  w.begin_object()
      .field("cid", v.cid)
      .field("filename", v.filename)
      .field("mime_type", v.mime_type)
      .field("size", v.size)
      .field("added_at", v.added_at)
      .field("album_id", v.album_id)
      .field("is_own", v.is_own)
      .field("group_id", v.group_id)
      .end_object();
}

void write_json(JsonWriter& w, const AlbumView& v) {
  w.begin_object().field("id", v.id).field("name", v.name).field("created_at", v.created_at).end_object();
}

void write_json(JsonWriter& w, const UploadProgress& v) {
  w.begin_object()
      .field("upload_id", v.upload_id)
      .field("filename", v.filename)
      .field("mime_type", v.mime_type)
      .field("bytes_sent", v.bytes_sent)
      .field("bytes_total", v.bytes_total)
      .field("speed_bps", v.speed_bps)
      .field("eta_secs", v.eta_secs)
      .field("pct", v.pct)
      .end_object();
}

void write_json(JsonWriter& w, const MediaGroupRef& v) {
  w.begin_object()
      .field("group_id", v.group_id)
      .field("group_name", v.group_name)
      .field("is_joined", v.is_joined)
      .end_object();
}

// Carries a count where MediaGroupRef has is_joined; the two are otherwise alike and not
// interchangeable for a reader.
void write_json(JsonWriter& w, const MediaGroupCount& v) {
  w.begin_object()
      .field("group_id", v.group_id)
      .field("group_name", v.group_name)
      .field("count", v.count)
      .end_object();
}

void write_json(JsonWriter& w, const MediaSourceInfo& v) {
  w.begin_object().field("in_disk", v.in_disk).end_object();
}

// The bytes go out as base64 text because a JSON string cannot hold arbitrary binary data. That
// costs about a third more space: 3,000,000 bytes become 4,000,000 characters. Unlike the message
// thumbnail, the data key is written even when there are no bytes.
void write_json(JsonWriter& w, const MediaData& v) {
  w.begin_object();
  w.key("data").base64(v.data);
  w.field("mime_type", v.mime_type).end_object();
}

void write_json(JsonWriter& w, const HealthEntry& v) {
  w.begin_object()
      .field("replicas", v.replicas)
      .field("includes_self", v.includes_self)
      .field("status", v.status)
      .field("status_color", v.status_color)
      .field("hubra_count", v.hubra_count)
      .end_object();
}

void write_json(JsonWriter& w, const StorageBreakdownGroup& v) {
  w.begin_object()
      .field("id", v.id)
      .field("name", v.name)
      .field("bytes", v.bytes)
      .field("file_count", v.file_count)
      .end_object();
}

// total_bytes and total_files are not derived from groups here; the code that fills the record is
// responsible for their agreement with the per-group figures.
void write_json(JsonWriter& w, const StorageBreakdown& v) {
  w.begin_object()
      .field("total_bytes", v.total_bytes)
      .field("total_files", v.total_files)
      .field("total_groups", v.total_groups)
      .field("groups", v.groups)
      .end_object();
}

}  // namespace qb::desktop

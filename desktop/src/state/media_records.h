// The small conversions the media, album and backup commands share between store rows and
// what they return or publish: per-group media counts with group names, shared-file views,
// the per-file entries of a shared album's document (with a cached high-quality
// thumbnail), the pairing of a sent video's HLS segments with their CIDs and the group-name
// map of the backup queue. Each list keeps the order of its input and none fails towards
// its caller. Store reads and, for album entries, file reads and one cache write; safe from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/json_writer.h"
#include "core/src/hls/segmenter.h"
#include "core/src/storage/store_records.h"
#include "desktop/src/state/ui_records.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop {

// The store's (group, count) pairs, each named after its group; a group the store no
// longer has (or cannot read) is listed with an empty name.
std::vector<MediaGroupCount> media_group_counts(const core::SqliteStore& store,
                                                std::span<const core::GroupCount> counts);

// A group message's media carries its group and is the node's own when its sender (the
// listing's lower-case hex of the peer-id bytes) is `own_peer_id`'s; a shared file (no
// sender) carries its album and is always the node's own.
std::vector<SharedFileView> shared_file_views(std::span<const core::GalleryItem> items, ByteSpan own_peer_id);

// One file of a shared album's document. `thumb` holds the high-quality thumbnail's JPEG
// bytes when there is one; it is written as base64 under "thumb" and left out otherwise.
struct AlbumShareEntry {
  std::string cid;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  std::optional<Bytes> thumb;
  bool operator==(const AlbumShareEntry&) const = default;
};
void write_json(JsonWriter& w, const AlbumShareEntry& v);

// The high-quality thumbnail of `cid`: the cached file <data_dir>/thumbs_hq/<cid> when it
// exists, else one made from the full-size media (fit in 500 x 500, quality 85) and cached
// there for the next share; a failed cache write still gives the bytes. None for a text
// that is not a content id, for media that is missing or not an image, and for a cached
// file that cannot be read.
std::optional<Bytes> album_thumbnail(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                                     const std::filesystem::path& media_root, const std::string& cid);

// The album's files as document entries, in the order given.
std::vector<AlbumShareEntry> album_share_entries(const core::SqliteStore& store,
                                                 const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& media_root,
                                                 std::span<const core::SharedFile> files);

// One HLS segment of a sent video, ready to be stored under its CID.
struct HlsSegmentBlob {
  std::string cid;
  Bytes data;
  bool operator==(const HlsSegmentBlob&) const = default;
};
// The i-th segment's bytes with the i-th CID, in segment order. The CIDs are computed from
// the same segments, so the lists match; a surplus on either side has no partner and is
// left out.
std::vector<HlsSegmentBlob> pair_hls_segments(std::vector<core::hls::HlsSegment> segments,
                                              std::span<const std::string> segment_cids);

// Every stored group's id with its name; empty when the store cannot list them.
std::map<std::string, std::string> group_name_map(const core::SqliteStore& store);

}  // namespace qb::desktop

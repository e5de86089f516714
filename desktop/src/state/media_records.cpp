/*
 * Converts store rows into plain records by looping over the input, and absorbs failures as an
 * empty name, an absent thumbnail or an empty map, so callers have no error to handle. Only the
 * album path touches files itself: album_share_entries calls album_thumbnail for each file, which
 * tries the cache folder, then scales the full media and fills the cache, and write_json later
 * emits the entry. Calls share nothing but the store and that cache folder.
 */
#include "desktop/src/state/media_records.h"

#include <algorithm>
#include <system_error>

#include "base/src/atomic_file.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/store_layout.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/thumbnails/thumbnails.h"

namespace qb::desktop {

namespace fs = std::filesystem;

std::vector<MediaGroupCount> media_group_counts(const core::SqliteStore& store,
                                                std::span<const core::GroupCount> counts) {
  std::vector<MediaGroupCount> out;
  out.reserve(counts.size());
  for (const auto& c : counts) {
    auto group = store.get_group(c.group_id);
    // The first test covers a failed read, the second a group without a row.
    std::string name = group && *group ? std::move((*group)->name) : std::string();
    out.push_back(MediaGroupCount{c.group_id, std::move(name), c.count});
  }
  return out;
}

std::vector<SharedFileView> shared_file_views(std::span<const core::GalleryItem> items,
                                              ByteSpan own_peer_id) {
  const std::string own_hex = hex_encode(own_peer_id);
  std::vector<SharedFileView> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    SharedFileView v;
    v.cid = item.cid;
    v.filename = item.filename;
    v.mime_type = item.mime_type;
    // A plain cast would turn a size of -1 into 18446744073709551615, so zero and negative sizes
    // become 0.
    v.size = item.size > 0 ? static_cast<std::uint64_t>(item.size) : 0;
    v.added_at = item.timestamp;
    // The item's group_id holds a group's id when there is a sender and an album's id when there
    // is none.
    if (!item.sender_peer_id.empty()) {
      v.group_id = item.group_id;
      v.is_own = item.sender_peer_id == own_hex;
    } else {
      v.album_id = item.group_id;
      v.is_own = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

void write_json(JsonWriter& w, const AlbumShareEntry& v) {
  w.begin_object();
  w.key("cid").string(v.cid);
  w.key("filename").string(v.filename);
  w.key("mime").string(v.mime);
  w.key("size").i64(v.size);
  if (v.thumb) w.key("thumb").base64(*v.thumb);
  w.end_object();
}

std::optional<Bytes> album_thumbnail(const core::SqliteStore& store, const fs::path& data_dir,
                                     const fs::path& media_root, const std::string& cid) {
  // This comes first because cid becomes a file name below; other text is never joined to the
  // folder.
  if (!is_cid(cid)) return std::nullopt;
  const fs::path folder = data_dir / "thumbs_hq";
  const fs::path cached = folder / cid;
  std::error_code ec;
  const auto st = fs::status(cached, ec);
  // An absent file or a failed status falls through to making the thumbnail.
  if (!ec && fs::exists(st)) {
    auto bytes = read_file(cached);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  auto hint = store.get_media_path(cid);
  // A failed path lookup counts as no stored path, so the load is still tried.
  auto media = core::media::load_media_with_mime(data_dir, media_root, cid, hint ? *hint : std::nullopt);
  if (!media) return std::nullopt;
  auto thumb = thumbnails::make_jpeg_thumbnail(media->bytes, thumbnails::kThumbsHq.size,
                                               thumbnails::kThumbsHq.quality);
  if (!thumb) return std::nullopt;
  // The next share reads this file instead of decoding the full-size media again; a folder
  // that cannot take it only costs that.
  if (core::media::ensure_dir(folder)) (void)core::media::replace_file_privately(cached, *thumb);
  return thumb;
}

std::vector<AlbumShareEntry> album_share_entries(const core::SqliteStore& store, const fs::path& data_dir,
                                                 const fs::path& media_root,
                                                 std::span<const core::SharedFile> files) {
  std::vector<AlbumShareEntry> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    // A file without a thumbnail keeps its entry. Each uncached one costs a full load and scaling
    // here, one after the other.
    out.push_back(AlbumShareEntry{f.cid, f.filename, f.mime_type, f.size,
                                  album_thumbnail(store, data_dir, media_root, f.cid)});
  }
  return out;
}

std::vector<HlsSegmentBlob> pair_hls_segments(std::vector<core::hls::HlsSegment> segments,
                                              std::span<const std::string> segment_cids) {
  // With 5 segments and 4 CIDs n is 4, so both indexes stay in range.
  const std::size_t n = std::min(segments.size(), segment_cids.size());
  std::vector<HlsSegmentBlob> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(HlsSegmentBlob{segment_cids[i], std::move(segments[i].data)});
  return out;
}

std::map<std::string, std::string> group_name_map(const core::SqliteStore& store) {
  std::map<std::string, std::string> out;
  auto groups = store.list_groups();
  // To the caller, a failed listing looks the same as a store without groups.
  if (!groups) return out;
  for (auto& g : *groups) out.insert_or_assign(std::move(g.id), std::move(g.name));
  return out;
}

}  // namespace qb::desktop

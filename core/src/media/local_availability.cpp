#include "core/src/media/local_availability.h"

#include <vector>

#include "core/src/storage/sqlite_store.h"

namespace qb::core::media {

bool media_present_locally(const SqliteStore& store, const fs::path& data_dir, const fs::path& media_root,
                           std::string_view cid) {
  if (!is_cid(cid)) return false;
  auto hint = store.get_media_path(cid);
  return media_file_exists(data_dir, media_root, cid, hint ? *hint : std::nullopt);
}

LocalMedia is_media_complete_locally(const SqliteStore& store, const fs::path& data_dir,
                                     const fs::path& media_root, std::string_view media_cid,
                                     std::string_view media_type, std::string_view hls_init_cid,
                                     std::span<const std::string> hls_segment_cids) {
  if (media_cid.empty()) return {};
  if (media_present_locally(store, data_dir, media_root, media_cid)) return {true, true};

  // The cheap tests first: most media without a file is not a video at all.
  if (!media_type.starts_with("video/") || hls_init_cid.empty()) return {};
  std::vector<std::string_view> first;
  for (const auto& s : hls_segment_cids) {
    if (first.size() == kStartReadySegments) break;
    if (!s.empty()) first.push_back(s);
  }
  if (first.empty()) return {};
  if (!media_present_locally(store, data_dir, media_root, hls_init_cid)) return {};
  for (auto s : first) {
    if (!media_present_locally(store, data_dir, media_root, s)) return {};
  }
  return {false, true};
}

LocalMedia is_media_complete_locally(const SqliteStore& store, const fs::path& data_dir,
                                     const fs::path& media_root, const ChatMessage& message) {
  return is_media_complete_locally(store, data_dir, media_root, message.media_cid, message.media_type,
                                   message.hls_init_cid, message.hls_segment_cids);
}

}  // namespace qb::core::media

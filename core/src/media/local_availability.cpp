/*
 * Decides whether a message's media can be opened or started from local files. The rule lives once
 * in complete_locally, which asks about presence through a callback. One set of overloads answers
 * from the store, with a lookup per CID, and the other from hints gathered beforehand plus a
 * probe. For the second, add_presence_cids lists the CIDs to look up, so its selection has to
 * follow the same conditions as complete_locally.
 */
#include "core/src/media/local_availability.h"

#include <vector>

#include "core/src/storage/sqlite_store.h"

namespace qb::core::media {

namespace {

// The rule of is_media_complete_locally over any way of asking whether one CID is present.
template <class Present>
LocalMedia complete_locally(Present&& present, std::string_view media_cid, std::string_view media_type,
                            std::string_view hls_init_cid, std::span<const std::string> hls_segment_cids) {
  if (media_cid.empty()) return {};
  if (present(media_cid)) return {true, true};

  // The cheap tests first: most media without a file is not a video at all.
  if (!media_type.starts_with("video/") || hls_init_cid.empty()) return {};
  std::vector<std::string_view> first;
  for (const auto& s : hls_segment_cids) {
    // Empty entries don't count towards the limit: from "", a, b, "", c, d the list takes a, b and
    // c. The views point into the caller's strings.
    if (first.size() == kStartReadySegments) break;
    if (!s.empty()) first.push_back(s);
  }
  if (first.empty()) return {};
  // The init segment is asked about before the others, so its absence ends the check after one
  // probe.
  if (!present(hls_init_cid)) return {};
  for (auto s : first) {
    if (!present(s)) return {};
  }
  return {false, true};
}

}  // namespace

bool media_present_locally(const SqliteStore& store, const fs::path& data_dir, const fs::path& media_root,
                           std::string_view cid) {
  if (!is_cid(cid)) return false;
  auto hint = store.get_media_path(cid);
  // The hint is only a help: when the lookup fails or finds nothing, the file is still searched
  // for without one.
  return media_file_exists(data_dir, media_root, cid, hint ? *hint : std::nullopt);
}

LocalMedia is_media_complete_locally(const SqliteStore& store, const fs::path& data_dir,
                                     const fs::path& media_root, std::string_view media_cid,
                                     std::string_view media_type, std::string_view hls_init_cid,
                                     std::span<const std::string> hls_segment_cids) {
  return complete_locally(
      [&](std::string_view cid) { return media_present_locally(store, data_dir, media_root, cid); }, media_cid,
      media_type, hls_init_cid, hls_segment_cids);
}

LocalMedia is_media_complete_locally(const SqliteStore& store, const fs::path& data_dir,
                                     const fs::path& media_root, const ChatMessage& message) {
  return is_media_complete_locally(store, data_dir, media_root, message.media_cid, message.media_type,
                                   message.hls_init_cid, message.hls_segment_cids);
}

// Appends without clearing `out`, so the CIDs of several messages can be gathered in one list. The
// views refer to the message's strings, so the message must outlive them.
void add_presence_cids(const ChatMessage& message, std::vector<std::string_view>& out) {
  if (message.media_cid.empty()) return;
  if (is_cid(message.media_cid)) out.push_back(message.media_cid);
  if (!message.media_type.starts_with("video/") || message.hls_init_cid.empty()) return;
  if (is_cid(message.hls_init_cid)) out.push_back(message.hls_init_cid);
  std::size_t taken = 0;
  for (const auto& s : message.hls_segment_cids) {
    if (taken == kStartReadySegments) break;
    if (s.empty()) continue;
    // Counts a malformed entry too, since complete_locally spends one of its places on it. From
    // bad, c1, c2, c3 only c1 and c2 are added.
    ++taken;
    if (is_cid(s)) out.push_back(s);
  }
}

LocalMedia is_media_complete_locally(const MediaHints& hints, MediaPresenceProbe& probe,
                                     const ChatMessage& message) {
  return complete_locally(
      [&](std::string_view cid) {
        if (!is_cid(cid)) return false;
        const auto hint = hints.find(std::string(cid));
        // A CID without a hint is still probed; missing from the map does not mean missing from
        // disk.
        return probe.exists(cid, hint == hints.end() ? std::nullopt : std::optional<std::string>(hint->second));
      },
      message.media_cid, message.media_type, message.hls_init_cid, message.hls_segment_cids);
}

}  // namespace qb::core::media

// The media store's layout and lookups: where a blob named by its content id can lie
// (the indexed path, the media root, _fragments, _shared, the storage-role shards, the
// base media folder, any group folder), its MIME side file, and reads of whole files and
// ranges. Plain blocking functions over the file system; safe from any thread. The only
// state is the process-wide storage-role folder override, behind its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::core::media {

namespace fs = std::filesystem;

inline constexpr const char* kMediaNotFound = "media not found";
inline constexpr const char* kDefaultMime = "application/octet-stream";

// True for errors that mean "no such blob" rather than a failing disk.
inline bool is_not_found(const Error& e) { return e.text() == kMediaNotFound; }

// The custom root when set and not empty, else <data_dir>/media.
fs::path media_root_dir(const fs::path& data_dir, const std::optional<std::string>& custom);
// <data_dir>/media whatever the settings say: _shared, partial downloads, legacy blobs.
fs::path base_media_dir(const fs::path& data_dir);

// The storage-role folder: the override when set, else <data_dir>/media/vessa.
fs::path vessa_storage_dir(const fs::path& data_dir);
void set_vessa_dir_override(std::optional<fs::path> path);

// A hint from the media index is used only when it is a relative path of plain
// components (no "..", no root), so a stored value can never point outside the root.
bool is_safe_relative_path(std::string_view relative_path);

// The first place that holds the blob, in the fixed search order, or none. A text that
// is not a content id (64 lower-case hex characters) is never joined into a path and is
// reported absent.
std::optional<fs::path> find_media_file(const fs::path& data_dir, const fs::path& media_root,
                                        std::string_view cid,
                                        const std::optional<std::string>& relative_path);
// The indexed path, the root, _shared, the shards or the base folder holds the blob
// (neither _fragments nor the group-folder scan is consulted).
bool media_file_exists(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                       const std::optional<std::string>& relative_path);
bool legacy_media_exists(const fs::path& data_dir, std::string_view cid);

// media_file_exists for many CIDs under one data folder and media root, where each folder
// that may hold media is looked at once: a folder that is not there holds none of them.
// For one batch of questions (a page of messages), not to be kept.
class MediaPresenceProbe {
 public:
  MediaPresenceProbe(const fs::path& data_dir, const fs::path& media_root);
  bool exists(std::string_view cid, const std::optional<std::string>& relative_path);

 private:
  bool folder_exists(const fs::path& folder);
  bool in_folder(const fs::path& folder, const std::string& name);

  fs::path media_root_;
  fs::path shared_;
  fs::path shards_;
  fs::path base_;
  std::map<fs::path, bool> folders_;
};

// Size of the blob find_media_file finds; "media not found" when there is none.
Result<std::uint64_t> media_file_size(const fs::path& data_dir, const fs::path& media_root,
                                      std::string_view cid, const std::optional<std::string>& relative_path);
inline Result<std::uint64_t> read_media_file(const fs::path& data_dir, const fs::path& media_root,
                                             std::string_view cid,
                                             const std::optional<std::string>& relative_path) {
  return media_file_size(data_dir, media_root, cid, relative_path);
}

// At most `length` bytes from `offset` (empty at or past the end).
Result<Bytes> read_media_range(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                               const std::optional<std::string>& relative_path, std::uint64_t offset,
                               std::uint32_t length);

struct MediaWithMime {
  Bytes bytes;
  std::string mime;
};
// The whole blob from the indexed path, the root, _shared or the base folder, with its
// MIME type (default "application/octet-stream").
Result<MediaWithMime> load_media_with_mime(const fs::path& data_dir, const fs::path& media_root,
                                           std::string_view cid,
                                           const std::optional<std::string>& relative_path);
Result<MediaWithMime> read_legacy_media_with_mime(const fs::path& data_dir, std::string_view cid);

// The MIME text of the first side file that can be read wherever the writers put one;
// "application/octet-stream" when none. Never fails.
std::string read_media_mime(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                            const std::optional<std::string>& relative_path);

// Files (other than .mime side files) below `folder` and their total size; symbolic
// links are not followed, so the walk ends on any tree.
std::pair<std::uint64_t, std::uint64_t> media_dir_stats(const fs::path& folder);

// Whether `p` exists; an error while looking counts as absent.
bool path_exists(const fs::path& p);

// Whole text of a side file; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_side_file(const fs::path& path);

}  // namespace qb::core::media

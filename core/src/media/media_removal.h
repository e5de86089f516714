// Removal of media files from disk: the per-path step that takes a file and its MIME side
// file, the sweep over every place a copy of one item may lie (media files moved between
// folders over time), and the guarded removal of a CID that nothing stored names any more,
// together with its media-index row. Only regular files whose folder-level name is a
// content id (64 lower-case hex characters) or a safe media-index hint are ever deleted;
// directories, links and their targets are left alone. Blocking file-system and store work;
// safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "core/src/media/store_layout.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::core::media {

// The setting that moves the media root away from <data_dir>/media.
inline constexpr const char* kCustomMediaPathKey = "media:custom_path";

// Deletes `path` when it is a regular file (a link is not followed), then the side file
// "<file_name>.mime" in the same folder. True only when a file was there and none remains.
// A `file_name` that is not a content id touches nothing and gives false.
bool remove_file_and_mime_sidecar(std::string_view file_name, const fs::path& path);

// Runs the per-path step on every place a copy of one item may lie: the media root joined
// with the index hint (a safe relative path only), the root itself, its _fragments folder,
// <data_dir>/media/_shared and <data_dir>/media. Every place is visited; true when any copy
// went. A `file_name` that is not a content id touches nothing and gives false.
bool delete_group_media_files(const fs::path& data_dir, const fs::path& media_root,
                              std::string_view file_name, const std::optional<std::string>& stored_path);

// The media root the settings select: `media:custom_path` when set and not empty, else
// <data_dir>/media. A failing settings read is an error.
Result<fs::path> configured_media_root(const SqliteStore& store, const fs::path& data_dir);
// The same, with <data_dir>/media when the settings cannot be read.
fs::path media_root_or_default(const SqliteStore& store, const fs::path& data_dir);

// Removes the partial downloads in <data_dir>/media whose file the media store already
// holds where the lookups find it (a download cut short after another road filed the
// file); returns how many CIDs lost theirs. Partial downloads of files not held stay.
std::size_t remove_partials_of_filed_media(const SqliteStore& store, const fs::path& data_dir);

enum class MediaRemoval {
  kStillReferenced,  // a message, album or shared file names the CID: nothing was touched
  kRemoved,          // at least one copy was deleted; the index row is gone
  kNothingOnDisk,    // no copy was found; the index row (if any) is gone
};

// Deletes every copy of `cid` and its media-index row, but only when no stored message of
// any group, no album and no shared file names it. Errors: a text that is not a content id,
// and any store failure (then no file is touched, except when the final index delete fails
// after the files went). The reference check and the deletion are separate steps: a message
// naming the CID that is stored in between finds its file gone and fetches it again.
Result<MediaRemoval> remove_unreferenced_media(const SqliteStore& store, const fs::path& data_dir,
                                               std::string_view cid);

}  // namespace qb::core::media

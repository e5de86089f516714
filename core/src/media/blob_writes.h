// The writes that fill the media store: content-addressed blobs with their MIME side
// files, media files kept under the user's own name in group folders, the rule that names
// a group's folder, and the start-up renaming of folders of the older naming. A blob is
// staged under a private temporary name and moved into place without replacing anything,
// so readers never see a torn blob and an existing name is never rewritten. Blocking;
// safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/result.h"
#include "core/src/media/store_layout.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::core::media {

// Creates `path` and its parents; the error names the folder in the user's language.
Result<void> ensure_dir(const fs::path& path);

// Writes `data` to `target` under a temporary name of its own and renames it over any
// old file: concurrent writers of one target never mix their bytes.
Result<void> replace_file_privately(const fs::path& target, ByteSpan data);

// Content-addressed writes: the CID is computed here, the blob and `<cid>.mime` are
// written unless `<folder>/<cid>` exists already. Folders: <base>/media, <data_dir>/media/
// _shared, <base>/<subdir> and <base>/_fragments.
Result<std::string> store_blob(const fs::path& base, ByteSpan data, std::string_view mime);
Result<std::string> store_shared_blob(const fs::path& data_dir, ByteSpan data, std::string_view mime);
Result<std::string> store_blob_in_subdir(const fs::path& base, std::string_view subdir, ByteSpan data,
                                         std::string_view mime);
Result<std::string> store_fragment_blob(const fs::path& base, ByteSpan data, std::string_view mime);

// The name save_named_media_file gives the data in `folder`: the plain file name (only its
// last component), or <stem>_<cid8>[.ext] when another content holds it, or the CID.
// None when the very same content is there already.
std::optional<std::string> named_media_file_name(const fs::path& folder, std::string_view file_name,
                                                 std::string_view cid);

// Keeps a media file under its own name in <base>/<subdir>, its side file in
// <base>/_fragments; returns the CID.
Result<std::string> save_named_media_file(const fs::path& base, std::string_view subdir, ByteSpan data,
                                          std::string_view mime, std::string_view file_name);

// The streamed forms of save_named_media_file and store_shared_blob, for files too large to
// hold: `staged` is a finished private temporary file whose content has the CID `cid`; it
// is moved into place under the name the in-memory writer would choose (replacing
// nothing, across volumes by a synced copy) or removed when that content is there
// already. Either way `staged` is gone afterwards unless an error is returned.
Result<std::string> place_named_media_file(const fs::path& base, std::string_view subdir,
                                           const fs::path& staged, std::string_view cid,
                                           std::string_view mime, std::string_view file_name);
Result<std::string> place_shared_blob(const fs::path& data_dir, const fs::path& staged, std::string_view cid,
                                      std::string_view mime);

// "<name made safe, at most 60 bytes>_<group id made safe>".
std::string group_folder_name(std::string_view group_id, std::string_view group_name);

struct GroupRef {
  std::string id;
  std::string name;
};

// What the folder migration needs of the store: the groups (none on a read error) and the
// rewrite of indexed paths from one folder to another (errors ignored).
struct GroupFolderStore {
  std::function<std::optional<std::vector<GroupRef>>()> list_groups;
  std::function<void(const std::string& old_folder, const std::string& new_folder)> rewrite_media_paths;
};

// The migration's store access from the store handle.
GroupFolderStore group_folder_store(std::shared_ptr<SqliteStore> store);

// Renames folders of the older "<8 hex>_..." naming to group_folder_name of their group
// and moves the index paths with them. Never fails; skips what it cannot do.
void migrate_group_folders(const fs::path& media_root, const GroupFolderStore& store);

}  // namespace qb::core::media

#include "core/src/media/media_removal.h"

#include <set>
#include <system_error>

#include "core/src/media/partial.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core::media {

namespace {

// The entry itself, not what a link points to.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

// Deletes a regular file; true when it was one and is gone now.
bool remove_plain_file(const fs::path& p) {
  if (!is_plain_file(p)) return false;
  std::error_code ec;
  fs::remove(p, ec);
  return !entry_exists(p);
}

}  // namespace

bool remove_file_and_mime_sidecar(std::string_view file_name, const fs::path& path) {
  if (!is_cid(file_name)) return false;
  if (!remove_plain_file(path)) return false;
  // The side file goes only with its media file, so a file that could not be removed keeps
  // its type.
  (void)remove_plain_file(path.parent_path() / (std::string(file_name) + ".mime"));
  return true;
}

bool delete_group_media_files(const fs::path& data_dir, const fs::path& media_root,
                              std::string_view file_name, const std::optional<std::string>& stored_path) {
  if (!is_cid(file_name)) return false;
  const std::string name(file_name);
  const fs::path base = base_media_dir(data_dir);
  bool found = false;
  if (stored_path && is_safe_relative_path(*stored_path)) {
    found |= remove_file_and_mime_sidecar(name, media_root / fs::path(*stored_path));
  }
  for (const auto& p :
       {media_root / name, media_root / "_fragments" / name, base / "_shared" / name, base / name}) {
    found |= remove_file_and_mime_sidecar(name, p);
  }
  return found;
}

Result<fs::path> configured_media_root(const SqliteStore& store, const fs::path& data_dir) {
  auto custom = store.get_config(kCustomMediaPathKey);
  if (!custom) return fail(custom.error().text());
  return media_root_dir(data_dir, *custom);
}

fs::path media_root_or_default(const SqliteStore& store, const fs::path& data_dir) {
  auto root = configured_media_root(store, data_dir);
  return root ? *root : base_media_dir(data_dir);
}

std::size_t remove_partials_of_filed_media(const SqliteStore& store, const fs::path& data_dir) {
  const fs::path base = base_media_dir(data_dir);
  std::set<std::string> cids;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view ending : {".part", ".partmeta", ".partmeta.json.tmp"}) {
      if (name.size() == 64 + ending.size() && name.ends_with(ending) && is_cid(name.substr(0, 64)))
        cids.insert(name.substr(0, 64));
    }
  }
  if (cids.empty()) return 0;
  const fs::path root = media_root_or_default(store, data_dir);
  std::size_t removed = 0;
  for (const std::string& cid : cids) {
    auto hint = store.get_media_path(cid);
    if (!media_file_exists(data_dir, root, cid, hint ? *hint : std::nullopt)) continue;
    if (remove_partial_download(data_dir, cid)) ++removed;
  }
  return removed;
}

Result<MediaRemoval> remove_unreferenced_media(const SqliteStore& store, const fs::path& data_dir,
                                               std::string_view cid) {
  if (!is_cid(cid)) return fail("not a media content id");
  auto referenced = store.is_media_referenced(cid);
  if (!referenced) return fail(referenced.error().text());
  if (*referenced) return MediaRemoval::kStillReferenced;

  auto root = configured_media_root(store, data_dir);
  if (!root) return std::unexpected(root.error());
  // Without the hint a file kept under its own name would stay behind while its index row
  // went, so a failed read stops here.
  auto hint = store.get_media_path(cid);
  if (!hint) return fail(hint.error().text());

  const bool found = delete_group_media_files(data_dir, *root, cid, *hint);

  // A file kept under its own name has its side file in _fragments, where the sweep only
  // looks when a blob lies there; once neither copy remains, that side file is an orphan.
  const std::string name(cid);
  const fs::path fragments = *root / "_fragments";
  const bool hinted_left = *hint && is_safe_relative_path(**hint) && entry_exists(*root / fs::path(**hint));
  if (!hinted_left && !entry_exists(fragments / name)) (void)remove_plain_file(fragments / (name + ".mime"));

  if (auto d = store.delete_media_index(cid); !d) return fail(d.error().text());
  return found ? MediaRemoval::kRemoved : MediaRemoval::kNothingOnDisk;
}

}  // namespace qb::core::media

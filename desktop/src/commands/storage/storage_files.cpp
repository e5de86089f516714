/*
 * Small blocking helpers that the storage moves use to list folders, compare paths and keep the
 * media index right. They hold no state and throw away most file system errors: a failed check
 * reads as "no" and a folder that cannot be listed is passed over, so one bad entry does not end a
 * larger run. Folders are listed completely before their entries are touched, so a caller may move
 * or remove entries while it walks the list. The recursive sweep and the removal of empty folders
 * use the test that does not follow links, which keeps them inside the tree they were given.
 */
#include "desktop/src/commands/storage/storage_files.h"

#include <system_error>

#include "base/src/proto.h"
#include "core/src/media/safe_move.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::desktop::storage_files {

namespace storage_files_steps {
namespace {

// The components of a path without "." and empty ones.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

}  // namespace
}  // namespace storage_files_steps

std::optional<std::vector<fs::path>> list_folder(const fs::path& folder, std::string* error) {
  using namespace storage_files_steps;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  std::vector<fs::path> out;
  // A read error part way ends the walk, and the entries found so far are still returned; only a
  // failure to open the folder gives none.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::string without_trailing_slash(std::string text) {
  using namespace storage_files_steps;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> text_name(const fs::path& path) {
  using namespace storage_files_steps;
  std::string name = path.filename().string();
  if (name.empty() || !proto::is_utf8(as_bytes(name))) return std::nullopt;
  return name;
}

std::string_view short_name(std::string_view name) { return name.substr(0, 16); }

bool is_plain_file(const fs::path& p) {
  using namespace storage_files_steps;
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

bool is_folder(const fs::path& p) {
  using namespace storage_files_steps;
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

bool is_folder_no_follow(const fs::path& p) {
  using namespace storage_files_steps;
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  using namespace storage_files_steps;
  // Comparing components first lets paths that do not exist match, which the check on disk cannot
  // do. For example "/a//b/" and "/a/./b" both reduce to "/", "a", "b".
  if (components(a) == components(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

bool holds_data_dir(const fs::path& root, const fs::path& data_dir) {
  using namespace storage_files_steps;
  std::error_code ec;
  // The weak form resolves links in the part that exists and accepts a missing tail, so a folder
  // not yet created can be tested too.
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) return false;
  const fs::path relative = d.lexically_relative(r);
  // With root /srv/m, data in /srv/m/app gives "app" and the root itself gives ".", both true;
  // data in /srv/x gives "../x", which is false.
  return !relative.empty() && *relative.begin() != "..";
}

void sweep_leftovers(const fs::path& folder, int depth) {
  using namespace storage_files_steps;
  core::media::remove_move_leftovers(folder);
  if (depth <= 0) return;
  auto entries = list_folder(folder);
  if (!entries) return;
  for (const auto& e : *entries)
    if (is_folder_no_follow(e)) sweep_leftovers(e, depth - 1);
}

void repoint_named_file(const core::SqliteStore& store, const fs::path& now_at,
                        const std::string& old_relative, const std::string& new_relative) {
  // Call this after the move, because the content is hashed at its new place. A row that names
  // another copy of the same content is left as it is, and a file that cannot be hashed changes
  // nothing.
  if (old_relative == new_relative) return;
  const auto cid = core::media::file_sha256(now_at);
  if (!cid) return;
  auto indexed = store.get_media_path(*cid);
  if (indexed && *indexed && **indexed == old_relative) (void)store.put_media_index(*cid, new_relative);
}

void remove_empty_subfolders(const fs::path& folder) {
  using namespace storage_files_steps;
  auto entries = list_folder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    // A link to an empty folder stays. Only direct sub-folders are looked at, so one that holds
    // just another empty folder is not empty and stays too.
    if (!is_folder_no_follow(e)) continue;
    std::error_code ec;
    if (fs::is_empty(e, ec) && !ec) fs::remove(e, ec);
  }
}

}  // namespace qb::desktop::storage_files

/*
 * Works out the storage root and moves fragments from older places into it.
 * recover_orphan_shard_dirs takes shard folders lying directly in the base folder, and
 * migrate_legacy_fragment_dir takes a whole legacy folder. Both list the source first, vet it with
 * is_fragment_shard_dir and merge through move_file_checked. A file that cannot be moved stays
 * where it is, which keeps its folder from being removed.
 */
#include "core/src/vessa/storage_repair.h"

#include <cerrno>
#include <vector>

#include "base/src/log.h"

namespace qb::core::vessa {

namespace {

namespace fs = std::filesystem;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Without the trim, "/srv/media/" would have an empty last component and not be recognised as
// "media". A lone "/" is kept.
fs::path without_trailing_separator(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// A symbolic link to a folder does not count, so the repairs do not take folders that are merely
// linked here. An error also gives false.
bool is_directory_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The entries of a folder, or none when it cannot be listed whole.
std::optional<std::vector<fs::directory_entry>> list_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish before its
  // own check sees the error. A partial list must not get out, because callers decide from it that
  // a folder holds nothing foreign.
  if (ec) return std::nullopt;
  return out;
}

bool remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  // Removing a folder that still has entries fails and deletes nothing, so no separate emptiness
  // test is needed.
  return fs::remove(dir, ec) && !ec;
}

// Merges the fragment files of shard folder `from` into `to` (created when missing). True
// when `from` is gone afterwards.
bool merge_shard_dir(const fs::path& from, const fs::path& to, std::uint32_t* moved) {
  std::error_code ec;
  // An error is not checked here: without the target folder the moves below fail one by one and
  // the files stay in the source.
  fs::create_directories(to, ec);
  auto entries = list_folder(from);
  if (!entries) return false;
  for (const auto& e : *entries) {
    const auto name = e.path().filename();
    // Duplicates that were dropped leave the source as well but are not counted.
    if (move_file_checked(e.path(), to / name) == FileMove::moved && moved) ++*moved;
  }
  return remove_if_empty(from);
}

}  // namespace

fs::path vessa_base_dir(const fs::path& media_root) {
  const fs::path root = without_trailing_separator(media_root);
  // "/srv/media" gives "/srv", while a relative "media" has no parent and is returned as it is.
  if (root.filename() == "media" && root.has_parent_path() && !root.parent_path().empty())
    return root.parent_path();
  return root;
}

fs::path vessa_root_dir(const fs::path& media_root, const std::optional<std::string>& custom_path) {
  if (custom_path && !custom_path->empty()) return fs::path(*custom_path);
  return vessa_base_dir(media_root) / "vessa";
}

bool is_shard_dir_name(std::string_view name) {
  return name.size() == 2 && is_lower_hex(name[0]) && is_lower_hex(name[1]);
}

bool is_fragment_file_name(std::string_view name) {
  // The lengths are 64 digits alone or with a five-character suffix. Checking them first keeps the
  // indexing and the substr below in range.
  if (name.size() != 64 && name.size() != 69) return false;
  for (std::size_t i = 0; i < 64; ++i)
    if (!is_lower_hex(name[i])) return false;
  const auto suffix = name.substr(64);
  return suffix.empty() || suffix == ".mime" || suffix == ".part";
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return without_trailing_separator(a) == without_trailing_separator(b);
}

// Looks at names and types, not contents. A listing error midway returns the count so far, whereas
// count_fragment_shard_dirs returns 0.
std::uint32_t count_shard_dirs(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  std::uint32_t n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_shard_dir_name(it->path().filename().string()) && is_directory_no_follow(it->path())) ++n;
  }
  return n;
}

// One foreign file, sub-folder or symbolic link disqualifies the folder, as does a failed listing.
// An empty shard-named folder passes.
bool is_fragment_shard_dir(const fs::path& dir) {
  if (!is_shard_dir_name(dir.filename().string()) || !is_directory_no_follow(dir)) return false;
  auto entries = list_folder(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    std::error_code ec;
    if (e.symlink_status(ec).type() != fs::file_type::regular) return false;
    if (!is_fragment_file_name(e.path().filename().string())) return false;
  }
  return true;
}

std::uint32_t count_fragment_shard_dirs(const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return 0;
  std::uint32_t n = 0;
  for (const auto& e : *entries) n += is_fragment_shard_dir(e.path()) ? 1 : 0;
  return n;
}

FileMove move_file_checked(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto from_size = fs::file_size(from, ec);
  if (ec) return FileMove::kept;
  // A rename would silently replace an existing target, so this test has to come first. Links are
  // not followed, so even a dangling one counts as occupied. With a source of 100 bytes, a target
  // of 100 lets the source go, while one of 60 leaves both in place.
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
    std::error_code size_ec;
    const auto to_size = fs::file_size(to, size_ec);
    if (size_ec || to_size != from_size) return FileMove::kept;
    return fs::remove(from, ec) ? FileMove::duplicate_dropped : FileMove::kept;
  }
  fs::rename(from, to, ec);
  if (!ec) return FileMove::moved;
  if (ec.value() != EXDEV) return FileMove::kept;
  // Another file system: copy, and let the source go only once the copy is whole.
  if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec) {
    // The target was absent at the check above, so this removes the partial copy made here. That
    // relies on nothing else writing to the target meanwhile.
    fs::remove(to, ec);
    return FileMove::kept;
  }
  std::error_code size_ec;
  if (fs::file_size(to, size_ec) != from_size || size_ec) {
    fs::remove(to, ec);
    return FileMove::kept;
  }
  // A failed removal still reports moved, since the copy is whole. The leftover source keeps its
  // folder alive and is dropped as a duplicate on a later run.
  fs::remove(from, ec);
  return FileMove::moved;
}

std::uint32_t recover_orphan_shard_dirs(const fs::path& base, const fs::path& root) {
  // With base and root the same, each file would meet itself as an equal-sized target and its only
  // copy would be deleted.
  if (same_folder(base, root)) return 0;
  auto entries = list_folder(base);
  if (!entries) return 0;
  std::error_code ec;
  fs::create_directories(root, ec);
  std::uint32_t count = 0;
  for (const auto& e : *entries) {
    const auto name = e.path().filename().string();
    if (!is_shard_dir_name(name) || !is_directory_no_follow(e.path())) continue;
    if (!is_fragment_shard_dir(e.path())) {
      log::warn(kStorageLogTarget, "[VESSA-PATH] {} holds files that are not fragments, left in place",
                e.path().string());
      continue;
    }
    const fs::path dest = root / name;
    if (fs::symlink_status(dest, ec).type() == fs::file_type::not_found) {
      // Moves the whole folder in one step. If that fails, for instance across file systems,
      // control falls through to the merge, which can copy file by file.
      fs::rename(e.path(), dest, ec);
      if (!ec) {
        ++count;
        continue;
      }
    }
    if (merge_shard_dir(e.path(), dest, nullptr)) ++count;
  }
  return count;
}

LegacyMigration migrate_legacy_fragment_dir(const fs::path& legacy, const fs::path& root) {
  LegacyMigration out;
  if (!is_directory_no_follow(legacy) || same_folder(legacy, root)) return out;
  auto entries = list_folder(legacy);
  if (!entries) return out;
  // The whole folder is vetted before the first move, so a refusal leaves it untouched. An empty
  // legacy folder passes and is simply removed.
  for (const auto& e : *entries) {
    if (!is_fragment_shard_dir(e.path())) {
      log::warn(kStorageLogTarget, "[VESSA-PATH] {} holds more than fragment shard folders, left in place",
                legacy.string());
      out.refused = true;
      return out;
    }
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  // The merge result can be ignored: a shard folder that survives makes the removal below fail,
  // and removed stays false.
  for (const auto& e : *entries) merge_shard_dir(e.path(), root / e.path().filename(), &out.moved);
  out.removed = remove_if_empty(legacy);
  return out;
}

}  // namespace qb::core::vessa

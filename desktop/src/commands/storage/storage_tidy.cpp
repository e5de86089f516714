// Tidying a custom folder: the split into its media and storage-role parts, and the
// gathering of unused content-addressed files into _fragments.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <system_error>

#include "base/src/log.h"
#include "core/src/media/media_move.h"
#include "core/src/media/volume_guard.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/vessa/storage_repair.h"
#include "desktop/src/commands/storage/media_migration.h"
#include "desktop/src/commands/storage/storage_files.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace storage_tidy {
namespace {

namespace fs = std::filesystem;
namespace media = core::media;
using namespace storage_files;

constexpr const char* kTidyLog = "quillbeam_desktop::commands::storage";
// Deep enough for any folder tree a merge of group folders leaves copies in.
constexpr int kSweepDepth = 16;

using MoveOutcome = std::expected<media::MediaMoveOutcome, media::MoveFailure>;

// A failed read, a missing key and an empty text all count as not set, so callers have a single
// case to handle.
std::optional<std::string> setting(const core::SqliteStore& store, std::string_view key) {
  auto value = store.get_config(key);
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  return **value;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Upper and lower case both pass: "a7" and "0F" are shard names, while "a", "abc" and "g1" are
// not.
bool is_shard_folder_name(std::string_view name) {
  return name.size() == 2 && is_hex(name[0]) && is_hex(name[1]);
}

// The kernel checks and renames in one step, so an existing target is never overwritten, not even
// one that appears at the last moment. False also covers other failures, such as a target on
// another file system, so callers fall back to a merge or count an error.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Each outcome lands in exactly one counter; a source that was kept because of its target counts
// as skipped, not as an error.
void count(MigrationResult& r, const MoveOutcome& outcome) {
  if (!outcome)
    ++r.errors;
  else if (*outcome == media::MediaMoveOutcome::moved)
    ++r.moved;
  else
    ++r.skipped;
}

// The entries of `from` moved into the folder `to` one by one (folders by a rename where
// `to` lacks them, else merged the same way), then `from` removed once empty. True when
// everything went.
bool merge_folder(const fs::path& from, const fs::path& to, const fs::path& new_root) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return false;
  const auto entries = list_folder(from);
  if (!entries) return false;
  // One entry that cannot go only clears this flag. The loop goes on, so as much as possible moves
  // in a single run.
  bool complete = true;
  for (const auto& e : *entries) {
    const fs::path target = to / e.filename();
    if (is_folder_no_follow(e)) {
      // The recursive call stands on the right of &=, which does not short-circuit, so a later
      // folder is still merged after an earlier failure.
      if (!rename_no_replace(e, target)) complete &= merge_folder(e, target, new_root);
      continue;
    }
    struct stat st {};
    // lstat looks at the entry itself, so a link to a file is not copied as a file but falls
    // through to the plain rename below.
    if (::lstat(e.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Side files appear in the listing as entries of their own and move on their own turn, so
      // they are not taken along here.
      const auto outcome = media::move_media_file(e, target, new_root, {.with_side_file = false});
      // A kept source is still in the old folder, so the merge is not complete even though nothing
      // failed.
      if (!outcome || *outcome == media::MediaMoveOutcome::kept) complete = false;
      continue;
    }
    if (!rename_no_replace(e, target)) complete = false;
  }
  fs::remove(from, ec);  // only an empty folder goes
  return complete && !media::path_exists(from);
}

// The storage marker follows the media into "media". When "media" has a marker of its own
// and the two differ, the one whose id the settings expect is kept there.
void move_marker(const fs::path& marker, const fs::path& media_part,
                 const std::optional<std::string>& stored_id, MigrationResult& result) {
  const fs::path target = media_part / media::kVolumeMarkerFile;
  // The marker moves on its own, without a side file.
  const auto outcome =
      media::move_media_file(marker, target, media_part, {.with_side_file = false, .allow_pinned = true});
  if (outcome && *outcome == media::MediaMoveOutcome::kept && stored_id) {
    // The stored id decides between two differing markers. If the settings expect A, the root's
    // marker says A and the one in "media" says B, then A must win, or the folder would no longer
    // match its configured id.
    auto ours = media::read_volume_marker(marker.parent_path());
    if (ours && *ours && (*ours)->volume_id == *stored_id) {
      std::error_code ec;
      // This rename replaces the target on purpose, unlike rename_no_replace. If it fails, control
      // falls through and the marker counts as skipped.
      fs::rename(marker, target, ec);
      if (!ec) {
        ++result.moved;
        return;
      }
    }
  }
  count(result, outcome);
}

}  // namespace
}  // namespace storage_tidy

// The refusals come before the first change on disk, so a run that ends in one of them leaves the
// folder untouched. After that, entries are sorted one by one into the two parts, and the custom
// path is switched last.
MigrationOutcome reorganize_custom_folder(const core::SqliteStore& store,
                                          const std::filesystem::path& data_dir) {
  using namespace storage_tidy;
  const auto custom = setting(store, media::kMediaRole.custom_path_key);
  if (!custom)
    return std::unexpected(std::string(
        "No hay carpeta personalizada configurada. Primero elige una carpeta en Almacenamiento de Media."));
  const fs::path root(*custom);
  if (!is_folder(root)) return std::unexpected(fmt::format("La carpeta actual no existe: {}", root.string()));
  // Already the media part of a split folder.
  if (fs::path(storage_files::without_trailing_slash(*custom)).filename() == "media")
    return MigrationResult{};
  // Without this check the application's own data folder would be sorted into one of the parts
  // like any other entry, while the running program is using it.
  if (holds_data_dir(root, data_dir))
    return std::unexpected(
        fmt::format("La carpeta actual contiene la carpeta de datos de la aplicación: {}", root.string()));
  const fs::path media_part = root / "media";
  const fs::path vessa_part = root / "vessa";
  std::error_code ec;
  fs::create_directories(media_part, ec);
  if (ec) return std::unexpected(fmt::format("No puedo crear {}: {}", media_part.string(), ec.message()));
  // Leftovers go before the root is listed, so that half-made copies are not sorted as if they
  // were media. The root is swept at its top only, while the two parts are swept deeply because
  // merges may have stopped inside nested folders.
  sweep_leftovers(root, 0);
  sweep_leftovers(media_part, kSweepDepth);
  sweep_leftovers(vessa_part, kSweepDepth);

  const auto stored_id = setting(store, media::kMediaRole.volume_id_key);
  MigrationResult result;
  // The list is taken after "media" was created, so that folder is normally in it and adds one to
  // the skipped count even on a first run.
  for (const auto& entry : list_folder(root).value_or(std::vector<fs::path>{})) {
    const std::string name = entry.filename().string();
    if (name == "media" || name == "vessa" || name == "_vessa") {
      ++result.skipped;
      continue;
    }
    if (name == media::kVolumeMarkerFile) {
      move_marker(entry, media_part, stored_id, result);
      continue;
    }
    // Pinned files stay at the root and appear in none of the counters.
    if (media::is_pinned_file_name(name)) continue;
    fs::path part = media_part;
    // The name alone picks the part: a folder "a7" goes to vessa/a7, a folder "holidays" to
    // media/holidays. "vessa" is created here only when a shard name turns up.
    if (is_shard_folder_name(name)) {
      fs::create_directories(vessa_part, ec);
      part = vessa_part;
    }
    const fs::path target = part / name;
    if (is_folder_no_follow(entry)) {
      // The merge runs only when the rename fails, for instance because an earlier run already
      // made the target. A folder counts once, as moved or as an error, however many files it
      // holds.
      if (rename_no_replace(entry, target) || merge_folder(entry, target, part))
        ++result.moved;
      else
        ++result.errors;
      continue;
    }
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // A file is moved as a file, copied where it cannot be renamed.
      count(result, media::move_media_file(entry, target, part, {.with_side_file = false}));
      continue;
    }
    // Links and special files can only be renamed, never copied, so an existing target counts as
    // an error.
    if (rename_no_replace(entry, target))
      ++result.moved;
    else
      ++result.errors;
  }

  // The path changes only after the loop. A run stopped earlier therefore starts from the same
  // root next time and passes over the parts it has already filled.
  if (auto stored = store.set_config(media::kMediaRole.custom_path_key, media_part.string()); !stored)
    return std::unexpected(stored.error().text());
  // This comes after the setting has been stored, so a failed write returns above and leaves the
  // running fragment store on its old folder.
  media::set_vessa_dir_override(
      core::vessa::vessa_root_dir(media_part, setting(store, media::kVessaRole.custom_path_key)));
  return result;
}

// Two passes with different rules: files in direct sub-folders go only if they have a content-id
// name that no message uses, while loose files at the root go under any name that is not in use.
// The set of used ids is read once, before anything moves.
MigrationOutcome consolidate_media_fragments(const core::SqliteStore& store,
                                             const std::filesystem::path& data_dir) {
  using namespace storage_tidy;
  const fs::path root = media::media_root_dir(data_dir, setting(store, media::kMediaRole.custom_path_key));
  if (holds_data_dir(root, data_dir))
    return std::unexpected(
        fmt::format("Cannot read media root: {} holds the application's data folder", root.string()));
  const fs::path fragments = root / "_fragments";
  std::error_code ec;
  fs::create_directories(fragments, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create _fragments: {}", ec.message()));
  auto referenced = store.list_media_and_thumb_cids();
  if (!referenced) return std::unexpected(referenced.error().text());
  std::string why;
  const auto entries = list_folder(root, &why);
  if (!entries) return std::unexpected(fmt::format("Cannot read media root: {}", why));
  sweep_leftovers(fragments, 0);

  MigrationResult result;
  const auto in_use = [&](const std::string& name) {
    return !referenced->empty() && referenced->contains(name);
  };
  // Moves one file and then brings its index row in line. The order matters, since a row written
  // first would name a place the file might never reach.
  const auto to_fragments = [&](const fs::path& file, const std::string& name,
                                const std::string& old_relative) {
    const fs::path target = fragments / name;
    const auto outcome = media::move_media_file(file, target, root);
    count(result, outcome);
    if (!outcome) {
      log::warn(kTidyLog, "Cannot move fragment {}: rename={}, copy={}", short_name(name),
                outcome.error().rename, outcome.error().copy);
      return;
    }
    // The source did not go, so its index row must keep naming the old place.
    if (*outcome == media::MediaMoveOutcome::kept) return;
    const std::string relative = "_fragments/" + name;
    // A content-id name is itself the index key, so the row is written without hashing. For
    // another name the content has to be hashed, and the row changes only if it named the old
    // place.
    if (media::is_content_id_name(name))
      (void)store.put_media_index(name, relative);
    else
      repoint_named_file(store, target, old_relative, relative);
  };

  for (const auto& folder : *entries) {
    // Linked folders are entered as well, because this test follows links. Leaving out _fragments
    // keeps the pass from moving files onto themselves.
    if (!is_folder(folder) || folder.filename() == "_fragments") continue;
    const std::string folder_name = folder.filename().string();
    for (const auto& file : list_folder(folder).value_or(std::vector<fs::path>{})) {
      // The listing may be older than the moves made from it, so an entry that has left the folder
      // since then is dropped here.
      if (!is_plain_file(file)) continue;
      const auto name = text_name(file);
      if (!name) continue;
      if (media::is_side_file_name(*name)) {
        // A side file whose file is gone joins _fragments, unless one is there already.
        if (is_plain_file(folder / fs::path(*name).stem())) continue;
        // The copy already in _fragments wins, and the orphan in this folder is deleted rather
        // than kept as a duplicate.
        if (media::path_exists(fragments / *name))
          fs::remove(file, ec);
        else
          (void)media::move_media_file(file, fragments / *name, root, {.with_side_file = false});
        continue;
      }
      if (media::is_pinned_file_name(*name)) continue;
      // Files with ordinary names stay in their group folder even when no message uses them; they
      // count as skipped, like the files in use.
      if (!media::is_content_id_name(*name) || in_use(*name)) {
        ++result.skipped;
        continue;
      }
      to_fragments(file, *name, folder_name + "/" + *name);
    }
  }
  // The root is listed again after the first pass. Files that stay here are not counted, unlike
  // those that stay in the sub-folders.
  for (const auto& file : list_folder(root).value_or(std::vector<fs::path>{})) {
    if (!is_plain_file(file)) continue;
    const auto name = text_name(file);
    if (!name || media::is_side_file_name(*name) || media::is_pinned_file_name(*name) || in_use(*name))
      continue;
    to_fragments(file, *name, *name);
  }
  log::info(kTidyLog, "[FRAGMENTS] Consolidated: {} moved, {} skipped, {} errors", result.moved,
            result.skipped, result.errors);
  return result;
}

// The body never suspends, so the thread that runs the task is busy until the whole move is done.
// Only an error text fails the command; failures of single files come back as a count in the
// answer.
Task<CommandAnswer> reorganize_storage(const CommandContext& ctx) {
  const AppState& state = *ctx.state;
  auto result = reorganize_custom_folder(*state.store, state.data_dir);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_json(*result);
}

Task<CommandAnswer> consolidate_fragments(const CommandContext& ctx) {
  const AppState& state = *ctx.state;
  auto result = consolidate_media_fragments(*state.store, state.data_dir);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_json(*result);
}

}  // namespace qb::desktop

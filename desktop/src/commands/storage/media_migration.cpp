// The media store's moves between the default folder and the custom folder.
#include "desktop/src/commands/storage/media_migration.h"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_move.h"
#include "core/src/media/volume_guard.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/commands/storage/storage_files.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace media_migration {
namespace {

namespace fs = std::filesystem;
namespace media = core::media;
using namespace storage_files;

constexpr const char* kMigrationLog = "quillbeam_desktop::commands::storage";
constexpr const char* kNoCustomFolder = "No hay carpeta personalizada configurada";

// A failed read, a missing setting and the empty text that reset_media_path stores all mean no
// custom folder, and both moves then refuse to start.
std::optional<std::string> custom_folder(const core::SqliteStore& store) {
  auto value = store.get_config(media::kMediaRole.custom_path_key);
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  return **value;
}

// A size that cannot be read counts as 0, so it lowers the byte totals but does not stop a move.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// One file found in the default folder and the folder it was found in.
struct WorkItem {
  fs::path file;
  // Either the default folder itself or one of its direct sub-folders; for files outside the index
  // it decides the destination folder.
  fs::path folder;
};

// Where one file of the default folder goes: the folder below the new root, and the
// index row it gets (none for files of no group and no content name).
struct Destination {
  std::string folder;
  // True leads to put_media_index after the move, false to repoint_named_file.
  bool indexed = false;
};

// Each outcome other than moved counts as skipped, so the skipped figure mixes duplicates with
// files that were kept.
void count(MigrationResult& r, const std::expected<media::MediaMoveOutcome, media::MoveFailure>& outcome) {
  if (!outcome)
    ++r.errors;
  else if (*outcome == media::MediaMoveOutcome::moved)
    ++r.moved;
  else
    ++r.skipped;
}

}  // namespace
}  // namespace media_migration

void write_json(JsonWriter& w, const MigrationProgress& p) {
  using namespace media_migration;
  w.begin_object();
  w.field("bytes_moved", p.bytes_moved);
  w.field("moved", p.moved);
  w.field("total_bytes", p.total_bytes);
  w.field("total_files", p.total_files);
  w.end_object();
}

// Lists the files first, then moves them one by one and updates the store after each move. A file
// that fails is counted and passed over. The list is built from what the default folder still
// holds, so running the command again takes up the files that were left.
MigrationOutcome move_media_to_custom_folder(const core::SqliteStore& store,
                                             const std::filesystem::path& data_dir,
                                             const std::function<void(const MigrationProgress&)>& progress) {
  using namespace media_migration;
  const auto custom = custom_folder(store);
  if (!custom) return std::unexpected(std::string(kNoCustomFolder));
  const fs::path new_root = media::media_root_dir(data_dir, custom);
  const fs::path old_root = media::base_media_dir(data_dir);
  if (!is_folder(old_root)) return MigrationResult{};
  if (same_folder(old_root, new_root)) return MigrationResult{};

  // Read once, before any folder is made or file moved, so a failure here leaves both folders as
  // they were. It maps a content name to its group's id.
  auto group_map = store.list_media_cids_with_group();
  if (!group_map)
    return std::unexpected(fmt::format("Error building media map: {}", group_map.error().text()));
  const fs::path fragments = new_root / "_fragments";
  std::error_code ec;
  fs::create_directories(fragments, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create _fragments: {}", ec.message()));
  sweep_leftovers(new_root, 1);

  // The work: files of the default folder, then those of its direct sub-folders (not the
  // custom folder itself, where it lies inside the default folder).
  std::vector<WorkItem> items;
  // The listing is complete before the first move, so moving files cannot disturb it. A folder
  // that cannot be listed counts as empty, and files more than one level down are not picked up.
  const auto top = list_folder(old_root).value_or(std::vector<fs::path>{});
  for (const auto& e : top)
    if (is_plain_file(e)) items.push_back({e, old_root});
  for (const auto& e : top) {
    if (!is_folder(e) || same_folder(e, new_root)) continue;
    for (const auto& f : list_folder(e).value_or(std::vector<fs::path>{}))
      if (is_plain_file(f)) items.push_back({f, e});
  }

  MigrationProgress state;
  // Side files and pinned files are left out of the totals. Duplicates, kept files and failures
  // are counted in them, so the moved figure can end below total_files.
  for (const auto& item : items) {
    const std::string name = item.file.filename().string();
    if (media::is_side_file_name(name) || media::is_pinned_file_name(name)) continue;
    ++state.total_files;
    state.total_bytes += size_of(item.file);
  }
  // Reported once before the first move, so the totals arrive even when no file ends up moved.
  if (progress) progress(state);

  MigrationResult result;
  const fs::path old_fragments = old_root / "_fragments";
  for (const auto& item : items) {
    const auto name = text_name(item.file);
    // The list is older than the moves made since, so the file is checked again before it is
    // touched.
    if (!name || media::is_pinned_file_name(*name) || !is_plain_file(item.file)) continue;
    if (media::is_side_file_name(*name)) {
      // The side files of media kept under their own names live in _fragments without
      // their file; they follow into the new _fragments.
      const fs::path base = item.file.parent_path() / fs::path(*name).stem();
      // stem() drops the last suffix, which gives the name of the file this one belongs to. Where
      // that file is still present, the side file is not moved on its own. The result of this move
      // is not counted.
      if (same_folder(item.folder, old_fragments) && !is_plain_file(base))
        (void)media::move_media_file(item.file, fragments / *name, new_root, {.with_side_file = false});
      continue;
    }
    const bool content_name = media::is_content_id_name(*name);
    // Only content names are looked up. Other names take end() and so fall through to the last
    // branch below.
    const auto group = content_name ? group_map->find(*name) : group_map->end();

    Destination dest;
    if (group != group_map->end()) {
      const auto stored = store.get_media_path(*name);
      // Joining an absolute path would replace new_root altogether, and one with ".." could climb
      // out of it, so the stored path is checked before it is used.
      if (stored && *stored && media::is_safe_relative_path(**stored)) {
        const fs::path there = new_root / fs::path(**stored);
        if (media::path_exists(there)) {
          // Already in the custom folder. A copy under the same name there that holds this
          // content makes this one a leftover of an interrupted move: it goes.
          if (there.filename() == *name && !media::move_media_file(item.file, there, new_root))
            ++result.errors;
          else
            ++result.skipped;
          continue;
        }
      }
      std::string group_name;
      // When the group cannot be read the name stays empty and the folder name is built from the
      // id and that empty name; the file still moves.
      if (auto g = store.get_group(group->second); g && *g) group_name = (*g)->name;
      dest = {media::group_folder_name(group->second, group_name), true};
    } else if (content_name) {
      dest = {"_fragments", true};
    } else {
      const auto folder_name = text_name(item.folder);
      // A file from a sub-folder keeps that folder's name, and one from the top goes to sin_grupo.
      // So pics/a.png stays pics/a.png below the new root, while a.png becomes sin_grupo/a.png.
      dest = {!same_folder(item.folder, old_root) && folder_name ? *folder_name : std::string("sin_grupo"),
              false};
    }

    const fs::path folder = new_root / dest.folder;
    // _fragments was made before the loop. Other folders are made when first needed, and a failure
    // costs only the file at hand.
    if (dest.folder != "_fragments") {
      std::error_code made;
      fs::create_directories(folder, made);
      if (made) {
        log::warn(kMigrationLog, "Cannot create dir {}: {}", folder.string(), made.message());
        ++result.errors;
        continue;
      }
    }
    const fs::path target = folder / *name;
    // Read before the move, since afterwards the source may be gone and its size would read as 0.
    const std::uint64_t size = size_of(item.file);
    const auto outcome = media::move_media_file(item.file, target, new_root);
    count(result, outcome);
    if (!outcome) {
      if (dest.folder == "_fragments")
        log::warn(kMigrationLog, "Cannot move fragment {}: {}, {}", short_name(*name), outcome.error().rename,
                  outcome.error().copy);
      else
        log::warn(kMigrationLog, "Cannot move {}: {}, {}", short_name(*name), outcome.error().rename,
                  outcome.error().copy);
      continue;
    }
    // For a kept file the store's rows stay as they are.
    if (*outcome == media::MediaMoveOutcome::kept) continue;
    // The row names the copy that is left, also when the moved one was a duplicate.
    const std::string relative = dest.folder + "/" + *name;
    if (dest.indexed) {
      (void)store.put_media_index(*name, relative);
    } else {
      // The old path is relative to the default folder: a.png for a file at the top, pics/a.png
      // for one in a sub-folder.
      const fs::path old_relative =
          same_folder(item.folder, old_root) ? fs::path(*name) : fs::path(item.folder.filename()) / *name;
      repoint_named_file(store, target, old_relative.string(), relative);
    }
    if (*outcome == media::MediaMoveOutcome::moved) {
      ++state.moved;
      state.bytes_moved += size;
      if (progress) progress(state);
    }
  }

  remove_empty_subfolders(old_root);
  log::info(kMigrationLog, "Media migration complete: {} moved, {} skipped, {} errors", result.moved,
            result.skipped, result.errors);
  return result;
}

// Flattens the custom folder: a file in one of its direct sub-folders lands directly in the
// default folder, so group/x becomes x and its row changes to match. Files lying at the top of the
// custom folder are not moved. The custom path setting stays as it is; reset_media_path clears it.
MigrationOutcome move_media_to_default_folder(const core::SqliteStore& store,
                                              const std::filesystem::path& data_dir) {
  using namespace media_migration;
  const auto custom = custom_folder(store);
  if (!custom) return std::unexpected(std::string(kNoCustomFolder));
  const fs::path custom_root = media::media_root_dir(data_dir, custom);
  const fs::path default_root = media::base_media_dir(data_dir);
  std::error_code ec;
  fs::create_directories(default_root, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create default dir: {}", ec.message()));
  // Going on with one and the same folder would flatten the store's own sub-folders.
  if (same_folder(custom_root, default_root)) return MigrationResult{};
  // The loop below empties direct sub-folders, and the application's data folder could be one of
  // them.
  if (holds_data_dir(custom_root, data_dir))
    return std::unexpected(
        fmt::format("Cannot read custom dir: {} holds the application's data folder", custom_root.string()));
  std::string why;
  // An unreadable root is an error, so that it is not mistaken for an empty store with nothing to
  // move. An unreadable sub-folder further down just counts as empty.
  const auto entries = list_folder(custom_root, &why);
  if (!entries) return std::unexpected(fmt::format("Cannot read custom dir: {}", why));
  sweep_leftovers(default_root, 0);

  MigrationResult result;
  for (const auto& folder : *entries) {
    if (!is_folder(folder)) continue;
    const auto folder_name = text_name(folder).value_or("");
    for (const auto& file : list_folder(folder).value_or(std::vector<fs::path>{})) {
      const auto name = text_name(file);
      if (!name || media::is_pinned_file_name(*name) || !is_plain_file(file)) continue;
      if (media::is_side_file_name(*name)) {
        const fs::path base = file.parent_path() / fs::path(*name).stem();
        // Side files without their file are taken from _fragments only. Elsewhere they stay, and
        // their folder stays with them.
        if (folder_name == "_fragments" && !is_plain_file(base))
          (void)media::move_media_file(file, default_root / *name, default_root, {.with_side_file = false});
        continue;
      }
      const fs::path target = default_root / *name;
      const auto outcome = media::move_media_file(file, target, default_root);
      count(result, outcome);
      if (!outcome) {
        log::warn(kMigrationLog, "Cannot move {}: rename={}, copy={}", *name, outcome.error().rename,
                  outcome.error().copy);
        continue;
      }
      if (*outcome == media::MediaMoveOutcome::kept) continue;
      // The default folder is flat, so the relative path of a content file is its bare name.
      if (media::is_content_id_name(*name))
        (void)store.put_media_index(*name, *name);
      else
        repoint_named_file(store, target, folder_name + "/" + *name, *name);
    }
    std::error_code gone;
    // is_empty gives false on an error, and remove takes only an empty directory, so a folder with
    // pinned, kept or failed files survives, as does one that gained a file in between.
    if (fs::is_empty(folder, gone) && !gone) fs::remove(folder, gone);
  }
  std::error_code gone;
  if (fs::is_empty(custom_root, gone) && !gone) fs::remove(custom_root, gone);
  log::info(kMigrationLog, "Media migration to default complete: {} moved, {} skipped, {} errors",
            result.moved, result.skipped, result.errors);
  return result;
}

Task<CommandAnswer> migrate_media(const CommandContext& ctx) {
  using namespace media_migration;
  const AppState& state = *ctx.state;
  const std::shared_ptr<AppHandle> app = ctx.app;
  // The callback runs inside this call, which returns before the task goes on, so capturing app by
  // reference holds. Without a page handle the move runs the same and just emits nothing. Files
  // that failed do not fail the command; they show in the result's error count.
  auto result = move_media_to_custom_folder(*state.store, state.data_dir, [&app](const MigrationProgress& p) {
    if (app) emit(*app, events::kMigrateProgress, to_json(p));
  });
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_json(*result);
}

// Sends no progress events, so the page hears of this move only through the final answer.
Task<CommandAnswer> migrate_media_to_default(const CommandContext& ctx) {
  using namespace media_migration;
  const AppState& state = *ctx.state;
  auto result = move_media_to_default_folder(*state.store, state.data_dir);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_json(*result);
}

}  // namespace qb::desktop

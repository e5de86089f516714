// The storage role's folder: where it is, moving the settings to another folder or back to
// the default, and moving the fragment files after them. The folder in use changes only
// when it holds no fragment file, or once every file has been moved, so that a fragment
// the node serves is never left behind in a folder nothing reads.
#include <fmt/format.h>

#include <system_error>

#include "base/src/log.h"
#include "core/src/media/media_move.h"
#include "core/src/media/store_layout.h"
#include "core/src/media/volume_guard.h"
#include "core/src/media/volume_marker.h"
#include "core/src/media/volume_resolution.h"
#include "core/src/vessa/storage_repair.h"
#include "desktop/src/commands/vessa/vessa_commands.h"
#include "desktop/src/discovery/utf8_text.h"
#include "desktop/src/main/migrations.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/helpers.h"
#include "desktop/src/state/status_records.h"

namespace qb::desktop {

namespace {

namespace fs = std::filesystem;
namespace media = core::media;

// A failed read and an absent key both give "", so callers cannot tell them apart from a setting
// stored as empty.
std::string setting_or_empty(const core::SqliteStore& store, std::string_view key) {
  auto value = store.get_config(key);
  return value && *value ? **value : std::string();
}

// A path as text, each byte sequence that is not UTF-8 shown as U+FFFD.
std::string path_text(const fs::path& p) {
  // Works on the raw bytes of the path. The result is for the page and the log; a replaced byte
  // cannot be turned back, so do not open files by it.
  const std::string raw = p.native();
  return discovery::lossy_utf8(ByteSpan(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// Unlike `setting_or_empty`, this keeps an absent setting apart from an empty one and leaves both
// to `media_root_dir`.
fs::path media_folder(const AppState& state) {
  auto custom = state.store->get_config("media:custom_path");
  std::optional<std::string> text;
  if (custom && *custom) text = **custom;
  return media::media_root_dir(state.data_dir, text);
}

// Makes the root the settings now describe current, unless the folder in use still holds
// fragments: that one stays current and is recorded until migrate_vessa has moved them.
fs::path follow_settings(const AppState& state) {
  // Reads the settings back from the store, so callers must have written them first.
  const fs::path described = resolve_custom_storage_paths(*state.store, state.data_dir);
  const fs::path current = media::vessa_storage_dir(state.data_dir);
  // Example: /a is in use and the settings now say /b. If /a holds no fragment, /b takes over at
  // once and the record is cleared. If it does, /a stays in use and is recorded, and
  // `migrate_vessa` later moves /a to /b.
  if (paths_equal(described, current) || !holds_fragment_files(current)) {
    media::set_vessa_dir_override(described);
    (void)state.store->set_config(kVessaMigrateFrom, "");
    return described;
  }
  (void)state.store->set_config(kVessaMigrateFrom, current.string());
  log::info(kVessaCommandsLog, "[VESSA-PATH] {} still holds fragments; it stays in use until migrate_vessa",
            path_text(current));
  return current;
}

}  // namespace

// Looks exactly two levels down, at root/shard/file, and stops at the first name that is a content
// id. Files lying directly in the root do not count, nor do other names within a shard. A root
// that is missing or cannot be opened gives false.
bool holds_fragment_files(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator shard(root, ec), end; !ec && shard != end; shard.increment(ec)) {
    // Kept apart from `ec`, which ends the outer loop: an entry whose type cannot be read is
    // passed over and the walk goes on. `inner` does the same for a shard that cannot be listed.
    std::error_code kind;
    if (!shard->is_directory(kind)) continue;
    std::error_code inner;
    for (fs::directory_iterator f(shard->path(), inner); !inner && f != end; f.increment(inner))
      if (media::is_content_id_name(f->path().filename().string())) return true;
  }
  return false;
}

// Picks the root at start-up, carrying an unfinished move over a restart. The recorded folder wins
// while it differs from the described one and still holds fragments; otherwise the record has
// served its purpose and is cleared.
fs::path vessa_root_at_start(const core::SqliteStore& store, const fs::path& described) {
  const std::string kept = setting_or_empty(store, kVessaMigrateFrom);
  if (kept.empty()) return described;
  if (!paths_equal(fs::path(kept), described) && holds_fragment_files(fs::path(kept))) return fs::path(kept);
  (void)store.set_config(kVessaMigrateFrom, "");
  return described;
}

Task<CommandAnswer> get_vessa_path_cmd(const CommandContext& ctx) {
  const AppState& state = *ctx.state;
  VessaPathInfo info;
  info.custom_path = setting_or_empty(*state.store, media::kVessaRole.custom_path_key);
  // The default lies under the media role's folder, so it changes when that role is given a custom
  // path.
  const fs::path media_root = media_folder(state);
  info.default_path = path_text(core::vessa::vessa_root_dir(media_root, std::nullopt));
  info.resolved_root = path_text(core::vessa::vessa_root_dir(
      media_root, info.custom_path.empty() ? std::nullopt : std::optional<std::string>(info.custom_path)));
  info.volume_id = setting_or_empty(*state.store, media::kVessaRole.volume_id_key);
  // Stands as it is for the default folder, as the volume check below runs for a custom path
  // alone.
  info.available = true;
  if (!info.custom_path.empty()) {
    // No stored id is passed as "nothing expected" rather than as an empty id to compare with.
    const std::optional<std::string> expected =
        info.volume_id.empty() ? std::nullopt : std::optional<std::string>(info.volume_id);
    const auto resolution =
        media::resolve_storage_volume(fs::path(info.custom_path), expected, "vessa", state.volume_roots);
    // A relocated volume is reported as not available at the configured path, together with the
    // place where it was found. This command writes nothing back to the settings itself.
    if (const auto* moved = std::get_if<media::VolumeRelocated>(&resolution)) {
      info.available = false;
      info.relocated_to = path_text(moved->new_path);
    } else if (std::holds_alternative<media::VolumeUnavailable>(resolution)) {
      info.available = false;
    }
  }
  co_return to_json(info);
}

// A path that is blank after trimming means the default: no folder is made and the stored volume
// id is cleared. Otherwise the folder must exist or be creatable before the custom path setting is
// touched.
Task<CommandAnswer> set_vessa_path(const CommandContext& ctx, std::string path) {
  const AppState& state = *ctx.state;
  const std::string trimmed(discovery::trim_unicode_space(path));
  if (!trimmed.empty()) {
    // System calls take the path as a NUL-ended string and would act on just the part before it, a
    // different folder from the one stored.
    if (trimmed.find('\0') != std::string::npos)
      co_return std::unexpected(std::string("Cannot create directory: the path holds a NUL character"));
    std::error_code ec;
    fs::create_directories(fs::path(trimmed), ec);
    if (ec || !fs::is_directory(fs::path(trimmed))) {
      // Gives the message a reason when the creation reported no error but the path is still not a
      // folder.
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      co_return std::unexpected(fmt::format("Cannot create directory: {}", ec.message()));
    }
    // A marker that cannot be written is logged and does not stop the change; the volume id is
    // stored only when the write succeeded.
    auto marker = media::write_volume_marker(fs::path(trimmed), "vessa");
    if (!marker)
      log::warn(kVessaCommandsLog, "[VESSA-PATH] marker write failed at {}: {}", trimmed,
                marker.error().text());
    else
      (void)state.store->set_config(media::kVessaRole.volume_id_key, marker->volume_id);
  } else {
    (void)state.store->set_config(media::kVessaRole.volume_id_key, "");
  }
  // On failure the command ends here, before `follow_settings`, so the folder in use stays the
  // same.
  if (auto r = state.store->set_config(media::kVessaRole.custom_path_key, trimmed); !r)
    co_return std::unexpected(r.error().text());
  // The returned root is the one in use from now on, which may still be the old folder while that
  // holds fragments.
  const fs::path root = follow_settings(state);
  log::info(kVessaCommandsLog, "[VESSA-PATH] custom set to '{}' → root {}", trimmed, path_text(root));
  co_return JsonText{"null"};
}

Task<CommandAnswer> reset_vessa_path(const CommandContext& ctx) {
  const AppState& state = *ctx.state;
  // The custom path is cleared first, and its failure ends the command with the volume id and the
  // folder in use untouched.
  if (auto r = state.store->set_config(media::kVessaRole.custom_path_key, ""); !r)
    co_return std::unexpected(r.error().text());
  (void)state.store->set_config(media::kVessaRole.volume_id_key, "");
  const fs::path root = follow_settings(state);
  log::info(kVessaCommandsLog, "[VESSA-PATH] reset to default {}", path_text(root));
  co_return JsonText{"null"};
}

// Moves from the folder in use to the one the settings describe, shard by shard, and switches over
// at the end if no move failed. Single failures are counted and do not stop the run, so a later
// call can try again with what is left.
Task<CommandAnswer> migrate_vessa(const CommandContext& ctx) {
  const AppState& state = *ctx.state;
  const fs::path source = media::vessa_storage_dir(state.data_dir);
  const fs::path dest = resolve_custom_storage_paths(*state.store, state.data_dir);
  MigrationResult result;
  if (paths_equal(source, dest)) co_return to_json(result);
  std::error_code ec;
  // With no source folder there is nothing to move, so the described folder takes over at once.
  if (!fs::is_directory(source, ec)) {
    media::set_vessa_dir_override(dest);
    (void)state.store->set_config(kVessaMigrateFrom, "");
    co_return to_json(result);
  }
  fs::create_directories(dest, ec);
  // The shards are listed in full before the first move, because emptied ones are removed below
  // and that would change the folder under a running iterator. The files of a shard are gathered
  // first for the same reason.
  std::vector<fs::path> shards;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) shards.push_back(it->path());
  }
  media::MediaMoveOptions options;
  options.with_side_file = false;  // every entry moves under its own name and counts alone
  options.allow_pinned = true;     // unfinished writes travel with their fragments
  for (const auto& shard : shards) {
    const fs::path target_dir = dest / shard.filename();
    std::error_code mk;
    fs::create_directories(target_dir, mk);
    std::vector<fs::path> files;
    std::error_code list;
    for (fs::directory_iterator it(shard, list), end; !list && it != end; it.increment(list))
      files.push_back(it->path());
    for (const auto& file : files) {
      const fs::path target = target_dir / file.filename();
      // A target that cannot even be looked at is tried, and fails, as a move.
      std::error_code look;
      // A file of that name already at the destination is not overwritten. The source copy stays
      // where it is, which also keeps its shard from being removed.
      if (fs::exists(target, look) && !look) {
        ++result.skipped;
        continue;
      }
      auto moved = media::move_media_file(file, target, dest, options);
      if (moved && *moved == media::MediaMoveOutcome::moved)
        ++result.moved;
      else if (moved)
        ++result.skipped;
      else
        ++result.errors;
    }
    std::error_code rm;
    // Anything left behind, skipped or failed, keeps the shard; the source root is treated
    // likewise after the loop.
    if (fs::is_empty(shard, rm) && !rm) fs::remove(shard, rm);
  }
  std::error_code rm;
  if (fs::is_empty(source, rm) && !rm) fs::remove(source, rm);
  // Skipped files do not hold up the switch, since their names exist at the destination; errors
  // do. Of ten files with two already there and one failing, the counts are moved 7, skipped 2,
  // errors 1, and the source stays in use and recorded.
  if (result.errors == 0) {
    media::set_vessa_dir_override(dest);
    (void)state.store->set_config(kVessaMigrateFrom, "");
  } else {
    (void)state.store->set_config(kVessaMigrateFrom, source.string());
  }
  log::info(kVessaCommandsLog, "[VESSA-PATH] migrate {} → {}: moved {} skipped {} errors {}",
            path_text(source), path_text(dest), result.moved, result.skipped, result.errors);
  co_return to_json(result);
}

}  // namespace qb::desktop

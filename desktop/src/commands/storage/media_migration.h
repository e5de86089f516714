// The moves of the stored media between the default folder and a custom folder, and the
// tidying of a custom folder: plain blocking functions over the store and the file system,
// and the command bodies that run them. Every file goes through the one media move
// (core/src/media/media_move.h), so a run stopped at any point loses nothing and a new run
// finishes what is left. Failures of single files are logged and counted; only a failure
// before the first file ends a run with a text. Safe from any thread; nothing coordinates
// with other writers of the same folders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/status_records.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop {

using MigrationOutcome = std::expected<MigrationResult, std::string>;

// The payload of `migrate-progress`.
struct MigrationProgress {
  std::uint64_t bytes_moved = 0;
  std::uint64_t moved = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
};
void write_json(JsonWriter& w, const MigrationProgress& p);

// The default folder's content into the configured custom folder, sorted into group
// folders, `_fragments` (content-addressed files no message uses as its media) and
// `sin_grupo` (loose files of the default folder); `progress` hears the totals first and
// then each moved file. "No hay carpeta personalizada configurada" without a custom
// folder; 0, 0, 0 (and no progress) when the default folder is missing or is the custom
// folder.
MigrationOutcome move_media_to_custom_folder(const core::SqliteStore& store,
                                             const std::filesystem::path& data_dir,
                                             const std::function<void(const MigrationProgress&)>& progress);

// The files of the custom folder's sub-folders back into the default folder, side by side
// at its top. The custom folder's own top-level files stay.
MigrationOutcome move_media_to_default_folder(const core::SqliteStore& store,
                                              const std::filesystem::path& data_dir);

// A flat custom folder split into its "media" part (everything but the storage role's
// shard folders, the storage marker included) and its "vessa" part; the custom path then
// names the "media" part, and the running fragment store uses the "vessa" part (or the
// configured storage-role folder).
MigrationOutcome reorganize_custom_folder(const core::SqliteStore& store,
                                          const std::filesystem::path& data_dir);

// The content-addressed files that no stored message uses (as media or thumbnail), and
// the stray files at the top of the media root, gathered into its `_fragments` folder.
MigrationOutcome consolidate_media_fragments(const core::SqliteStore& store,
                                             const std::filesystem::path& data_dir);

// The command bodies: each runs its move in one step and answers the MigrationResult.
Task<CommandAnswer> migrate_media(const CommandContext& ctx);
Task<CommandAnswer> migrate_media_to_default(const CommandContext& ctx);
Task<CommandAnswer> reorganize_storage(const CommandContext& ctx);
Task<CommandAnswer> consolidate_fragments(const CommandContext& ctx);

}  // namespace qb::desktop

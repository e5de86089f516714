// The storage commands of the page: where the media store lives (`get_media_path_cmd`,
// `set_media_path`, `reset_media_path`), the storage-location checks on demand
// (`resolve_storage_volumes`), and the commands that move the stored media between the
// default and a custom folder or tidy a custom folder (`migrate_media`,
// `migrate_media_to_default`, `reorganize_storage`, `consolidate_fragments`).
// register_storage_commands gives their rows of the command table their bodies; rows of
// other areas are left alone. The commands keep no state; each runs as one task on the
// shared runtime and calls the store and the file system directly, never holding a lock.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_storage_commands(std::vector<CommandRow>& table);

// The configured and default media folders and whether the configured one can be used;
// never fails. A configured folder without a marker gets one, and its id is stored.
Task<CommandAnswer> get_media_path_cmd(const CommandContext& ctx);

// Creates `path` (with its parents), stores it as the custom media folder and marks it;
// answers null. "Cannot create directory: {}" when the folder cannot be made (a text with
// a NUL character never names one), the store's text when the setting cannot be written.
// A marker that cannot be written is logged and does not fail the command.
Task<CommandAnswer> set_media_path(const CommandContext& ctx, std::string path);

// Back to the default folder: the custom path and the volume id are cleared; null, or the
// store's text when the custom path cannot be cleared.
Task<CommandAnswer> reset_media_path(const CommandContext& ctx);

// Runs both storage-location checks with their events; always null.
Task<CommandAnswer> resolve_storage_volumes(const CommandContext& ctx);

}  // namespace qb::desktop

// The settings migrations and one-time repairs that bring an older installation to the
// current layout before the shared state is built: the hubra settings, the storage role's
// former setting prefix, the storage role's folder, and (from the setup step) the legacy
// HLS files. Each logs what it changed and never stops start-up. Blocking (store and file
// system); run on the start-up thread before any task reads these settings or folders.
#pragma once

#include <filesystem>

#include "core/src/storage/sqlite_store.h"

namespace qb::desktop {

inline constexpr const char* kStartupLog = "quillbeam_desktop::main";

// `hubra:scope` "my_groups" on an enabled hubra becomes off with scope "all"; any other
// scope but "all" becomes "all". Returns `hubra:enabled` afterwards ("true" is on).
bool migrate_hubra_settings(const core::SqliteStore& store);

// Every "stash:" setting is copied to its "vessa:" key unless that key exists, then the
// "stash:" keys go. A failure is logged (WARN) and start-up goes on.
void migrate_vessa_setting_prefix(const core::SqliteStore& store);

// Resolves the storage role's root from the settings, corrects a custom path that names
// the folder holding the media folder, brings legacy fragment folders into the root, logs
// "[VESSA-PATH] resolved root: {}" and returns the root.
std::filesystem::path repair_vessa_paths(const core::SqliteStore& store,
                                         const std::filesystem::path& data_dir);

// The storage role's root from the current settings, with no repair and no log line.
std::filesystem::path resolve_custom_storage_paths(const core::SqliteStore& store,
                                                   const std::filesystem::path& data_dir);

// Once per installation (marker `hls:legacy_fragments_cleared` = "1"): removes the HLS
// init and segment files the store names from the media root's `_fragments` folder. A
// store that cannot list them leaves the marker unset, so the next start tries again.
void cleanup_legacy_hls_fragments(const core::SqliteStore& store, const std::filesystem::path& data_dir);

}  // namespace qb::desktop

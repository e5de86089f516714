// The storage-location checks: each role's location resolved from its settings (a
// relocation or a new marker id written back), the outcome logged under "[STORAGE]" and,
// when a page is there to hear it, reported as `storage-volume-status`. Start-up runs them
// once before any window exists (log only), the setup step and `resolve_storage_volumes`
// with the event. Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/src/media/volume_guard.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/status_records.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop {

// The event payload of one outcome; `stored_id` is the role's volume id setting as it reads
// after the resolution ("" when absent), shown for "ok" and "relocated".
StorageVolumeStatus storage_volume_status(std::string_view role,
                                          const core::media::VolumeResolution& resolution,
                                          const std::string& stored_id);

// Resolves, logs and (with `app`) reports one role.
void check_storage_volumes(const core::media::StorageRole& role, const std::filesystem::path& default_root,
                           const core::SqliteStore& store, const core::media::VolumeRootsSource& volumes,
                           const AppHandle* app);

// The media role, then the storage role, each reported to the page.
void check_all_storage_volumes(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                               const core::media::VolumeRootsSource& volumes, const AppHandle& app);
// The same two checks without a page: log lines only.
void check_all_storage_volumes_at_start(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                                        const core::media::VolumeRootsSource& volumes);

}  // namespace qb::desktop

/*
 * Checks where each storage role's folder is now and reports the result to the log and, when there
 * is a page to tell, as an event. One check resolves the role against the attached volumes, turns
 * the outcome into a status record, logs it and then emits it. The two functions that cover both
 * roles differ only in the application handle: the one for the start passes none, so its results
 * reach just the log. Nothing is returned to the caller, and an unavailable volume is an ordinary
 * outcome, not an error.
 */
#include "desktop/src/commands/storage/volume_checks.h"

#include "base/src/log.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace volume_checks_steps {
namespace {

namespace fs = std::filesystem;
namespace media = core::media;

constexpr const char* kVolumeLog = "quillbeam_desktop::storage_volume";

// A failed read and an unset key both give an empty text, so the record then carries an empty id
// instead of the check failing.
std::string stored_text(const core::SqliteStore& store, std::string_view key) {
  auto value = store.get_config(key);
  return value && *value ? **value : std::string();
}

// The expected id as a debug text: Some("id") or None.
std::string debug_id(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

// A volume found where it was expected matches no branch and leaves no log line, so the log shows
// only changes and problems.
void log_outcome(std::string_view role, const media::VolumeResolution& resolution) {
  if (const auto* moved = std::get_if<media::VolumeRelocated>(&resolution)) {
    log::warn(kVolumeLog, "[STORAGE] {} volume relocated: {} → {} (drive letter change?)", role,
              moved->previous_path.string(), moved->new_path.string());
  } else if (const auto* marked = std::get_if<media::VolumeBootstrapped>(&resolution)) {
    log::info(kVolumeLog, "[STORAGE] {} volume marker bootstrapped at {} (volume_id={})", role,
              marked->path.string(), marked->volume_id);
  } else if (const auto* missing = std::get_if<media::VolumeUnavailable>(&resolution)) {
    log::warn(
        kVolumeLog,
        "[STORAGE] {} volume UNAVAILABLE: configured at {} (expected_volume_id={}) but no attached drive "
        "carries that marker",
        role, missing->path.string(), debug_id(missing->expected_volume_id));
  }
}

}  // namespace
}  // namespace volume_checks_steps

// Turns an outcome into the record the page receives. The id comes from `stored_id` when the
// volume was available or relocated, but from the outcome itself when a marker was just made or
// the volume is missing.
StorageVolumeStatus storage_volume_status(std::string_view role,
                                          const core::media::VolumeResolution& resolution,
                                          const std::string& stored_id) {
  using namespace volume_checks_steps;
  StorageVolumeStatus out;
  out.role = std::string(role);
  if (const auto* ok = std::get_if<media::VolumeAvailable>(&resolution)) {
    out.status = "ok", out.path = ok->path.string(), out.expected_volume_id = stored_id;
  } else if (const auto* moved = std::get_if<media::VolumeRelocated>(&resolution)) {
    out.status = "relocated", out.path = moved->new_path.string(), out.expected_volume_id = stored_id;
    // Only a relocation fills this field, so the page can name both the old and the new place.
    out.previous_path = moved->previous_path.string();
  } else if (const auto* marked = std::get_if<media::VolumeBootstrapped>(&resolution)) {
    out.status = "bootstrapped", out.path = marked->path.string(), out.expected_volume_id = marked->volume_id;
  } else {
    // The last branch takes the one alternative left. A new kind of outcome would need its own
    // branch above, since std::get throws when the variant holds something else.
    const auto& missing = std::get<core::media::VolumeUnavailable>(resolution);
    out.status = "unavailable", out.path = missing.path.string();
    // No expected id becomes an empty text here, while the log line shows it as None.
    out.expected_volume_id = missing.expected_volume_id.value_or("");
  }
  return out;
}

void check_storage_volumes(const core::media::StorageRole& role, const std::filesystem::path& default_root,
                           const core::SqliteStore& store, const core::media::VolumeRootsSource& volumes,
                           const AppHandle* app) {
  using namespace volume_checks_steps;
  const media::VolumeResolution resolution = media::resolve_role_volume(store, role, default_root, volumes);
  // The stored id is read after the resolution, so the record shows what the store holds once the
  // role has been resolved.
  const StorageVolumeStatus payload =
      storage_volume_status(role.name, resolution, stored_text(store, role.volume_id_key));
  log_outcome(role.name, resolution);
  // Without a handle the check ends at the log line; the resolution itself is the same either way.
  if (app) emit(*app, events::kStorageVolumeStatus, payload);
}

void check_all_storage_volumes(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                               const core::media::VolumeRootsSource& volumes, const AppHandle& app) {
  using namespace volume_checks_steps;
  // The roles run one after the other on the calling thread, media first, and each emits its own
  // event. An unavailable media volume does not keep the second role from being checked.
  for (const auto& role : {media::kMediaRole, media::kVessaRole})
    check_storage_volumes(role, core::media::default_role_root(role, data_dir), store, volumes, &app);
}

void check_all_storage_volumes_at_start(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                                        const core::media::VolumeRootsSource& volumes) {
  using namespace volume_checks_steps;
  // The null handle is the only difference from the version above, so a role added to one list
  // belongs in the other as well.
  for (const auto& role : {media::kMediaRole, media::kVessaRole})
    check_storage_volumes(role, core::media::default_role_root(role, data_dir), store, volumes, nullptr);
}

}  // namespace qb::desktop

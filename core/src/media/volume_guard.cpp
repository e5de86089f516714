/*
 * Turns a role's settings into a folder to use. resolve_role_volume reads the settings, leaves the
 * disk check to resolve_storage_volume and stores what that discovered.
 * ensure_role_volume_available runs it for the media role and reduces the outcome to a path or an
 * error text for the user.
 */
#include "core/src/media/volume_guard.h"

#include <fmt/format.h>

#include <system_error>

#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core::media {

namespace volume_guard_steps {
namespace {

// The read can fail and the key can be absent; both layers collapse into none here, so callers
// handle one case.
std::optional<std::string> setting(const SqliteStore& store, std::string_view key) {
  auto value = store.get_config(key);
  if (!value || !*value) return std::nullopt;
  return **value;
}

}  // namespace
}  // namespace volume_guard_steps

fs::path default_role_root(const StorageRole& role, const fs::path& data_dir) {
  using namespace volume_guard_steps;
  const fs::path media = base_media_dir(data_dir);
  return role.name == kVessaRole.name ? media / "vessa" : media;
}

VolumeResolution resolve_role_volume(const SqliteStore& store, const StorageRole& role,
                                     const fs::path& default_root, const VolumeRootsSource& volumes) {
  using namespace volume_guard_steps;
  const std::string custom = setting(store, role.custom_path_key).value_or("");
  // Trimming serves only this test; the stored text itself is resolved below, since spaces can
  // belong to a folder name.
  if (rows::trim_white_space(custom).empty()) return VolumeAvailable{default_root};
  const std::optional<std::string> expected = setting(store, role.volume_id_key);
  VolumeResolution resolution = resolve_storage_volume(fs::path(custom), expected, role.name, volumes);
  // Storing the finding lets the next call start from it. The resolution is returned unchanged
  // whether or not the write succeeds.
  if (const auto* moved = std::get_if<VolumeRelocated>(&resolution)) {
    (void)store.set_config(role.custom_path_key, moved->new_path.string());
  } else if (const auto* marked = std::get_if<VolumeBootstrapped>(&resolution)) {
    (void)store.set_config(role.volume_id_key, marked->volume_id);
  }
  return resolution;
}

std::expected<fs::path, std::string> ensure_role_volume_available(const SqliteStore& store,
                                                                  const fs::path& data_dir,
                                                                  const VolumeRootsSource& volumes) {
  using namespace volume_guard_steps;
  const fs::path default_root = default_role_root(kMediaRole, data_dir);
  const VolumeResolution resolution = resolve_role_volume(store, kMediaRole, default_root, volumes);
  if (const auto* ok = std::get_if<VolumeAvailable>(&resolution)) {
    // Only the default root is created. Creating a custom folder here could put an ordinary folder
    // where an unplugged disk belongs. A failure to create is not reported: the path is returned
    // either way.
    if (ok->path == default_root) {
      std::error_code ec;
      fs::create_directories(default_root, ec);
    }
    return ok->path;
  }
  if (const auto* marked = std::get_if<VolumeBootstrapped>(&resolution)) return marked->path;
  if (const auto* moved = std::get_if<VolumeRelocated>(&resolution)) return moved->new_path;
  // The other outcomes have returned by now. std::get throws on a different alternative, so a new
  // outcome needs its own branch above.
  const auto& missing = std::get<VolumeUnavailable>(resolution);
  const std::string volume_suffix = missing.expected_volume_id
                                        ? fmt::format(" (volume_id={})", *missing.expected_volume_id)
                                        : std::string();
  return std::unexpected(fmt::format(
      "El volumen de almacenamiento del rol '{}' no está disponible. Ruta configurada: {}{}. Reconecta el "
      "disco, asigna la letra de unidad original, o cambia la ruta de almacenamiento en Ajustes → "
      "Almacenamiento.",
      kMediaRole.name, missing.path.string(), volume_suffix));
}

}  // namespace qb::core::media

// The storage locations as the settings name them: each role's custom folder and expected
// marker id, resolved against the disk (a relocation or a new id written back into the
// settings), and the guard before media is written into the media root: the folder to
// write into when its volume is there, else the user's error text. Blocking; safe from any
// thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/src/media/store_layout.h"
#include "core/src/media/volume_resolution.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::core::media {

// A storage location's role and the two settings that place it.
struct StorageRole {
  std::string_view name;
  std::string_view custom_path_key;
  std::string_view volume_id_key;
};
inline constexpr StorageRole kMediaRole{"media", "media:custom_path", "media:volume_id"};
inline constexpr StorageRole kVessaRole{"vessa", "vessa:custom_path", "vessa:volume_id"};

// <data_dir>/media for the media role; "vessa" inside it for the storage role.
fs::path default_role_root(const StorageRole& role, const fs::path& data_dir);

// A role's location from its settings (a failing read counts as an absent key). No custom
// path, or one of white space only: Available at `default_root`, nothing read or written
// on disk. Otherwise resolve_storage_volume of the stored path (untrimmed) with the stored
// id (an absent or empty one: none expected); a Relocated outcome stores the new path under
// the role's custom path key, a Bootstrapped one the new id under its volume id key (a
// failing write is ignored).
VolumeResolution resolve_role_volume(const SqliteStore& store, const StorageRole& role,
                                     const fs::path& default_root, const VolumeRootsSource& volumes);

// The media root to write into, from resolve_role_volume for the media role (so a
// relocation or a new id reaches the settings here too, without a log line or an event):
// <data_dir>/media (created) when no custom path is set, the configured folder when it is
// usable or newly marked, the folder the search found for a relocated one. Otherwise "El
// volumen de almacenamiento del rol 'media' no está disponible. Ruta configurada: <path>[
// (volume_id=<id>)]. Reconecta el disco, ...".
std::expected<fs::path, std::string> ensure_role_volume_available(const SqliteStore& store,
                                                                  const fs::path& data_dir,
                                                                  const VolumeRootsSource& volumes);

}  // namespace qb::core::media

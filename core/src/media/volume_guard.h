// The guard before media is written into the media root: the folder the settings select
// when its volume is there, else the user's error text. Blocking; safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "core/src/media/store_layout.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::core::media {

// The media root to write into: <data_dir>/media (created) when no custom path is set (a
// failing settings read counts as unset), else the custom folder when it exists as a
// folder. Else "El volumen de almacenamiento del rol 'media' no está disponible. Ruta
// configurada: <path>[ (volume_id=<id>)]. Reconecta el disco, ...".
std::expected<fs::path, std::string> ensure_role_volume_available(const SqliteStore& store,
                                                                  const fs::path& data_dir);

}  // namespace qb::core::media

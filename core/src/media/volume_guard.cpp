#include "core/src/media/volume_guard.h"

#include <fmt/format.h>

#include <system_error>

#include "core/src/media/media_removal.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core::media {

namespace {

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::expected<fs::path, std::string> ensure_role_volume_available(const SqliteStore& store,
                                                                  const fs::path& data_dir) {
  std::string custom;
  if (auto setting = store.get_config(kCustomMediaPathKey); setting && *setting) custom = trimmed(**setting);
  std::error_code ec;
  if (custom.empty()) {
    const fs::path root = base_media_dir(data_dir);
    fs::create_directories(root, ec);
    return root;
  }
  const fs::path root(custom);
  if (fs::is_directory(root, ec)) return root;
  std::string volume_suffix;
  if (auto id = store.get_config("media:volume_id"); id && *id && !trimmed(**id).empty())
    volume_suffix = fmt::format(" (volume_id={})", trimmed(**id));
  return std::unexpected(fmt::format(
      "El volumen de almacenamiento del rol '{}' no está disponible. Ruta configurada: {}{}. Reconecta el "
      "disco, asigna la letra de unidad original, o cambia la ruta de almacenamiento en Ajustes → "
      "Almacenamiento.",
      "media", custom, volume_suffix));
}

}  // namespace qb::core::media

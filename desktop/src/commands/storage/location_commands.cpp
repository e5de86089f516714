// Where the media store lives, and the storage-location checks on demand.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/media/volume_guard.h"
#include "desktop/src/commands/storage/media_migration.h"
#include "desktop/src/commands/storage/storage_commands.h"
#include "desktop/src/commands/storage/storage_files.h"
#include "desktop/src/commands/storage/volume_checks.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace location_commands {
namespace {

namespace fs = std::filesystem;
namespace media = core::media;

constexpr const char* kLocationLog = "quillbeam_desktop::commands::storage";

// A failed read and a missing setting both give empty text, which the callers take as not set.
std::string setting_or_empty(const core::SqliteStore& store, std::string_view key) {
  auto value = store.get_config(key);
  return value && *value ? **value : std::string();
}

CommandAnswer null_answer() { return JsonText{"null"}; }

// A file made and removed again: a folder that exists but takes no files (a read-only disk,
// /proc) must not become the media store. The reason, when it takes none.
std::optional<std::string> write_refusal(const fs::path& folder) {
  // The name is fixed so that the next check finds and removes a probe that was left behind.
  const fs::path probe = folder / ".quillbeam-write-check";
  std::error_code ec;
  fs::remove(probe, ec);  // one a crash left behind
  // O_EXCL makes the open fail when the name is still taken, also by a symbolic link, so an
  // existing file is not opened for writing. errno is read at once, before another call can change
  // it.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  fs::remove(probe, ec);
  return std::nullopt;
}

}  // namespace
}  // namespace location_commands

// Without a custom folder the store counts as available and no check runs. With one, the volume
// check decides: a relocated volume gives available = false and the new path, an unavailable one
// just false, and other outcomes leave it true. A custom folder /mnt/a/media now found at
// /mnt/b/media is answered with relocated_to = /mnt/b/media, while the stored path stays
// /mnt/a/media.
Task<CommandAnswer> get_media_path_cmd(const CommandContext& ctx) {
  using namespace location_commands;
  const AppState& state = *ctx.state;
  MediaPathInfo info;
  info.custom_path = setting_or_empty(*state.store, media::kMediaRole.custom_path_key);
  info.default_path = media::base_media_dir(state.data_dir).string();
  info.volume_id = setting_or_empty(*state.store, media::kMediaRole.volume_id_key);
  info.available = true;
  if (!info.custom_path.empty()) {
    const auto resolution = media::resolve_storage_volume(fs::path(info.custom_path), info.volume_id, "media",
                                                          state.volume_roots);
    if (const auto* moved = std::get_if<media::VolumeRelocated>(&resolution)) {
      info.available = false;
      info.relocated_to = moved->new_path.string();
    } else if (std::holds_alternative<media::VolumeUnavailable>(resolution)) {
      info.available = false;
    } else if (const auto* marked = std::get_if<media::VolumeBootstrapped>(&resolution)) {
      // The new marker's id is stored, so that the next check does not take the folder's
      // own new marker for a foreign one.
      (void)state.store->set_config(media::kMediaRole.volume_id_key, marked->volume_id);
    }
  }
  co_return to_json(info);
}

// The order goes from checks that touch nothing, through making the folder and the write probe, to
// the settings. A refusal on the way therefore leaves the stored path as it was, though a folder
// made here stays. An empty path skips the location checks and is refused at the creation step, as
// it names no directory.
Task<CommandAnswer> set_media_path(const CommandContext& ctx, std::string path) {
  using namespace location_commands;
  const AppState& state = *ctx.state;
  // The system calls take C strings and stop at the first NUL: for "/a", NUL, "b" the folder made
  // would be /a, while the setting would hold the longer text.
  if (path.find('\0') != std::string::npos)
    co_return std::unexpected(std::string("Cannot create directory: the path holds a NUL character"));
  // Checked before anything is made: a relative path would land wherever the program was
  // started, and the data folder's own tree must never hold or be the media store.
  if (!path.empty()) {
    if (!fs::path(path).is_absolute())
      co_return std::unexpected(fmt::format("La carpeta debe ser una ruta absoluta: {}", path));
    // The two calls swap their arguments to cover both directions. With the data folder at
    // /home/u/app, this one refuses /home/u and the next one refuses /home/u/app/media.
    if (storage_files::holds_data_dir(fs::path(path), state.data_dir))
      co_return std::unexpected(
          fmt::format("La carpeta contiene la carpeta de datos de la aplicación: {}", path));
    if (storage_files::holds_data_dir(state.data_dir, fs::path(path)))
      co_return std::unexpected(
          fmt::format("La carpeta está dentro de la carpeta de datos de la aplicación: {}", path));
  }
  std::error_code ec;
  fs::create_directories(fs::path(path), ec);
  if (ec || !fs::is_directory(fs::path(path))) {
    // Without an error code of its own this case would be reported with the message for success.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    co_return std::unexpected(fmt::format("Cannot create directory: {}", ec.message()));
  }
  if (auto refusal = write_refusal(fs::path(path)))
    co_return std::unexpected(fmt::format("No se puede escribir en la carpeta {}: {}", path, *refusal));
  // From here on the new folder is in force. A marker that cannot be written afterwards is only
  // logged, and the command still answers null.
  if (auto stored = state.store->set_config(media::kMediaRole.custom_path_key, path); !stored)
    co_return std::unexpected(stored.error().text());
  auto marker = media::write_volume_marker(fs::path(path), "media");
  if (marker) {
    (void)state.store->set_config(media::kMediaRole.volume_id_key, marker->volume_id);
    log::info(kLocationLog, "Custom media path set to: {} (volume_id={})", path, marker->volume_id);
  } else {
    log::warn(kLocationLog, "Custom media path set to {}, but marker write failed: {}", path,
              marker.error().text());
  }
  co_return null_answer();
}

// Only the settings change; media in the custom folder stays there. migrate_media_to_default
// refuses to run without a custom path, so to bring the files back it has to run before this
// command.
Task<CommandAnswer> reset_media_path(const CommandContext& ctx) {
  using namespace location_commands;
  const AppState& state = *ctx.state;
  if (auto cleared = state.store->set_config(media::kMediaRole.custom_path_key, ""); !cleared)
    co_return std::unexpected(cleared.error().text());
  (void)state.store->set_config(media::kMediaRole.volume_id_key, "");
  log::info(kLocationLog, "Media path reset to default");
  co_return null_answer();
}

Task<CommandAnswer> resolve_storage_volumes(const CommandContext& ctx) {
  using namespace location_commands;
  const AppState& state = *ctx.state;
  // Stands in when the context carries no page handle, so that the checks run all the same.
  const AppHandle no_page;
  check_all_storage_volumes(*state.store, state.data_dir, state.volume_roots, ctx.app ? *ctx.app : no_page);
  co_return null_answer();
}

// Also binds the migration commands, whose bodies live outside this file; rows with other names
// are left alone.
void register_storage_commands(std::vector<CommandRow>& table) {
  using namespace location_commands;
  for (auto& row : table) {
    if (row.name == "get_media_path_cmd")
      row.body = typed_body<>(get_media_path_cmd);
    else if (row.name == "set_media_path")
      row.body = typed_body<std::string>(set_media_path);
    else if (row.name == "reset_media_path")
      row.body = typed_body<>(reset_media_path);
    else if (row.name == "resolve_storage_volumes")
      row.body = typed_body<>(resolve_storage_volumes);
    else if (row.name == "migrate_media")
      row.body = typed_body<>(migrate_media);
    else if (row.name == "migrate_media_to_default")
      row.body = typed_body<>(migrate_media_to_default);
    else if (row.name == "reorganize_storage")
      row.body = typed_body<>(reorganize_storage);
    else if (row.name == "consolidate_fragments")
      row.body = typed_body<>(consolidate_fragments);
  }
}

}  // namespace qb::desktop

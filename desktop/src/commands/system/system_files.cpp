/*
 * Carries out the commands that work on files of the user's machine, and the one that reads a
 * setting. The log export copies the current log from the data folder into Downloads and answers
 * with the full path of the copy. Opening a folder or showing a file goes through `reveal_target`
 * first, so that what reaches the desktop tools is an existing, canonical path. Failures come back
 * as text for the page.
 */
#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "base/src/json_writer.h"
#include "desktop/src/commands/system/system_commands.h"
#include "desktop/src/platform/known_folders.h"
#include "desktop/src/platform/system_open.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/helpers.h"

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCurrentLogFile = "quillbeam.log";

JsonText system_json_string(std::string_view text) {
  JsonText out;
  JsonWriter(out.text).string(text);
  return out;
}

// Local date and time as "%Y%m%d_%H%M%S".
std::string local_file_stamp(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The stamp takes 15 characters for a four-digit year (8 + 1 + 6), for example 20240305_140709,
  // so 32 leaves room for the closing NUL.
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return std::string(buf, n);
}

}  // namespace

std::expected<RevealTarget, std::string> reveal_target(std::string_view path) {
  // Built once from the text as given, so that the refusals below read alike and show what the
  // caller sent.
  const std::string refused = fmt::format("Ruta no encontrada: {}", path);
  const fs::path given(path);
  if (path.empty() || !given.is_absolute()) return std::unexpected(refused);
  std::error_code ec;
  // `canonical` fails on a path that does not exist, so this is the existence check too. It also
  // resolves links and "..": /a/../b becomes /b when both exist.
  fs::path canonical = fs::canonical(given, ec);
  if (ec) return std::unexpected(refused);
  const bool folder = fs::is_directory(canonical, ec);
  if (ec) return std::unexpected(refused);
  return RevealTarget{std::move(canonical), folder};
}

Task<CommandAnswer> export_logs(const CommandContext& ctx) {
  const AppState* state = ctx.state;
  if (!state) co_return std::unexpected(std::string("application state not available"));
  const fs::path source = state->data_dir / kCurrentLogFile;
  std::error_code ec;
  // An error while looking counts as a missing log, since the copy could not be made either way.
  if (!fs::exists(source, ec) || ec)
    co_return std::unexpected(std::string("No se encontro el archivo de log"));
  const std::optional<fs::path> folder = platform::downloads_folder(platform::known_folders());
  if (!folder) co_return std::unexpected(std::string("No se pudo encontrar la carpeta de Descargas"));
  // A folder that already exists is no error here; `ec` is set when it could not be made.
  fs::create_directories(*folder, ec);
  if (ec) co_return std::unexpected(ec.message());
  const fs::path target =
      *folder / fmt::format("quillbeam-logs-{}-{}.txt", export_peer_suffix(state->local_peer_id.to_base58()),
                            local_file_stamp(state->network.clock().unix_seconds()));
  // The name is exact to the second, so a second export within the same second replaces the first
  // instead of failing.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) co_return std::unexpected(ec.message());
  co_return system_json_string(target.string());
}

Task<CommandAnswer> get_config_value(const CommandContext& ctx, std::string key) {
  std::string value;
  if (ctx.state && ctx.state->store) {
    // An absent key and an unreadable store both read as "".
    if (auto stored = ctx.state->store->get_config(key); stored && *stored) value = std::move(**stored);
  }
  co_return system_json_string(value);
}

Task<CommandAnswer> reveal_in_explorer(const CommandContext&, std::string path) {
  // The folder flag settles which tool is used below, and the canonical path, not the caller's
  // text, is handed on.
  auto target = reveal_target(path);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // A folder is opened; a file is shown in the folder that holds it.
  auto opened = target->folder ? platform::spawn_detached({"xdg-open", target->path.string()})
                               : platform::reveal_in_file_manager(target->path);
  if (!opened) co_return std::unexpected(opened.error().text());
  co_return JsonText{"null"};
}

}  // namespace qb::desktop

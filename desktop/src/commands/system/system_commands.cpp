/*
 * Gives the system rows of the command table their bodies and holds the short ones itself: the
 * build id, the restart and the entry to the version check. The bodies answer with JSON text or an
 * error string. The restart and the version check test the handle or state they need before using
 * it.
 */
#include "desktop/src/commands/system/system_commands.h"

#include "base/src/json_writer.h"
#include "desktop/src/commands/system/version_check.h"
#include "desktop/src/main/build_id.h"
#include "desktop/src/main/build_settings.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace {

Task<CommandAnswer> get_app_version(const CommandContext&) {
  JsonText out;
  JsonWriter(out.text).string(build_id());
  co_return out;
}

Task<CommandAnswer> restart_app(const CommandContext& ctx) {
  auto restarted = restart_application(ctx.app);
  if (!restarted) co_return std::unexpected(std::move(restarted.error()));
  // Normally unseen: the process ends before the page reads it.
  co_return JsonText{"null"};
}

}  // namespace

Task<CommandAnswer> check_latest_version(const CommandContext& ctx) {
  // Must come before the call below, which dereferences the state both for its own argument and
  // for the clock.
  if (!ctx.state) co_return std::unexpected(std::string("application state not available"));
  Task<CommandAnswer> check =
      check_latest_version_with(*ctx.state, ctx.state->network.clock(), built_in_update_check_settings());
  co_return co_await std::move(check);
}

// A null handle and a handle without a restart function get the same refusal. Success means that
// the host's function was called, not that the new process is up.
std::expected<void, std::string> restart_application(const std::shared_ptr<AppHandle>& app) {
  if (!app || !app->restart)
    return std::unexpected(std::string("state not managed for field `app` on command `restart_app`"));
  app->restart();
  return {};
}

// Rows are matched by name, so their order in the table does not matter. The types given to
// `typed_body` are the arguments a command takes after the context.
void register_system_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "get_app_version")
      row.body = typed_body<>(get_app_version);
    else if (row.name == "restart_app")
      row.body = typed_body<>(restart_app);
    else if (row.name == "check_latest_version")
      row.body = typed_body<>(check_latest_version);
    else if (row.name == "export_logs")
      row.body = typed_body<>(export_logs);
    else if (row.name == "get_config_value")
      row.body = typed_body<std::string>(get_config_value);
    else if (row.name == "reveal_in_explorer")
      row.body = typed_body<std::string>(reveal_in_explorer);
  }
}

}  // namespace qb::desktop

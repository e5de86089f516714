#include "desktop/src/commands/system/system_commands.h"

#include "base/src/json_writer.h"
#include "desktop/src/main/build_id.h"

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

std::expected<void, std::string> restart_application(const std::shared_ptr<AppHandle>& app) {
  if (!app || !app->restart)
    return std::unexpected(std::string("state not managed for field `app` on command `restart_app`"));
  app->restart();
  return {};
}

void register_system_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "get_app_version")
      row.body = typed_body<>(get_app_version);
    else if (row.name == "restart_app")
      row.body = typed_body<>(restart_app);
  }
}

}  // namespace qb::desktop

/*
 * Switches the hubra role on or off and keeps its storage allowance. The switch writes the config
 * first, then sets the shared state cells, then brings topic subscriptions into line through the
 * network handle. The allowance lives only in the config as text, so reading it back parses that
 * text. Registration binds these functions to existing table rows and puts a check for the
 * application state in front of each.
 */
#include "desktop/src/commands/hubra/hubra_role_commands.h"

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/node/behaviour.h"
#include "desktop/src/commands/vessa/role_groups.h"
#include "desktop/src/state/adopted_groups.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

std::optional<std::uint64_t> parse_max_storage_mb(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. For the digit 6
    // the bound is 1844674407370955160, so a `v` of 1844674407370955161 is refused; with the digit
    // 5 the same `v` passes and gives exactly UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Task<CommandAnswer> toggle_hubra(const CommandContext& ctx, bool enabled) {
  AppState& state = *ctx.state;
  // The cells below change only after both writes succeed, so a store error returns before the
  // running role or any subscription is touched.
  if (auto r = state.store->set_config("hubra:enabled", enabled ? "true" : "false"); !r)
    co_return std::unexpected(r.error().text());
  if (auto r = state.store->set_config("hubra:scope", "all"); !r) co_return std::unexpected(r.error().text());
  state.hubra_enabled->set(enabled);
  state.hubra_scope->set("all");

  if (enabled) {
    const DirectoryAdoption adoption =
        co_await adopt_directory_groups(state, kHubraAdoptedGroups, kVessaAdoptedGroups);
    for (const auto& g : adoption.adopted)
      log::info(kHubraRoleLog, "Hubra: subscribed to group '{}'", g.name);
    log::info(kHubraRoleLog, "Hubra enabled: subscribed to {} directory groups", adoption.directory.size());
  } else {
    // An unreadable directory counts as empty: no topic is left here, and the switch-off still
    // carries on to its end.
    const auto directory = state.store->list_directory().value_or(std::vector<core::Group>{});
    for (const auto& g : directory) {
      std::string topic = core::group_topic(g.id);
      co_await state.network.unsubscribe_group(std::move(topic));
    }
    const bool vessa_holds = co_await vessa_holds_directory(state);
    // The directory's topics are left already; only the rows of adopted groups go.
    (void)co_await take_back_adopted_groups(state, kHubraAdoptedGroups, kVessaAdoptedGroups, vessa_holds,
                                            false);
    // The loop above left every directory topic, including those of groups that also have a stored
    // row, so the stored groups are subscribed again. The list is read after the take-back so that
    // rows it removed are not followed anew.
    const auto stored = state.store->list_groups().value_or(std::vector<core::Group>{});
    for (const auto& g : stored) {
      std::string topic = core::group_topic(g.id);
      co_await state.network.subscribe_group(std::move(topic));
    }
    log::info(kHubraRoleLog, "Hubra disabled: unsubscribed from directory groups, kept user groups");
  }
  co_return JsonText{"null"};
}

Task<CommandAnswer> set_hubra_max_storage(const CommandContext& ctx, std::uint64_t max_mb) {
  if (auto r = ctx.state->store->set_config("hubra:max_storage_mb", std::to_string(max_mb)); !r)
    co_return std::unexpected(r.error().text());
  log::info(kHubraRoleLog, "Hubra max storage set to {} MB", max_mb);
  co_return JsonText{"null"};
}

Task<CommandAnswer> get_hubra_max_storage(const CommandContext& ctx) {
  std::uint64_t mb = kDefaultHubraMaxStorageMb;
  // A failed read, an absent key and text that does not parse all fall back to the default of
  // 1024.
  if (auto value = ctx.state->store->get_config("hubra:max_storage_mb"); value && *value)
    mb = parse_max_storage_mb(**value).value_or(kDefaultHubraMaxStorageMb);
  JsonText out;
  JsonWriter(out.text).u64(mb);
  co_return out;
}

void register_hubra_role_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    CommandBody body;
    if (row.name == "toggle_hubra")
      body = typed_body<bool>(&toggle_hubra);
    else if (row.name == "set_hubra_max_storage")
      body = typed_body<std::uint64_t>(&set_hubra_max_storage);
    else if (row.name == "get_hubra_max_storage")
      body = typed_body<>(&get_hubra_max_storage);
    // Rows with other names keep the body they already have.
    if (!body) continue;
    // The coroutine reads `body` through the closure held in the row, not from its own frame, so
    // the row must stay in place while a call runs.
    row.body = [body](const CommandContext& ctx, std::vector<BoundArg> args) -> Task<CommandAnswer> {
      if (!ctx.state) co_return std::unexpected(std::string("no application state"));
      co_return co_await body(ctx, std::move(args));
    };
  }
}

}  // namespace qb::desktop

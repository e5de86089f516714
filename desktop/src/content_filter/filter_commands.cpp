/*
 * Answers the page's requests about the content filter from the shared application state and hooks
 * those answers into the command table. Registration fills in rows the table already holds, so
 * they must be there before it runs. Each command first tests the shared pointers it needs and
 * answers with one common error text when one is null. No command body awaits, so each runs to its
 * answer without suspending.
 */
#include "desktop/src/content_filter/filter_commands.h"

#include <string>

#include "base/src/json_writer.h"
#include "desktop/src/content_filter/blocklist_update.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/status_records.h"

namespace qb::desktop {

namespace {

std::unexpected<std::string> filter_state_missing() {
  return std::unexpected(std::string("application state not available"));
}

}  // namespace

Task<CommandAnswer> get_content_filter_status(const CommandContext& ctx) {
  const AppState* state = ctx.state;
  // The store is tested along with the state because it is dereferenced just below.
  if (!state || !state->store) co_return filter_state_missing();
  const core::SqliteStore& store = *state->store;
  ContentFilterStatus status;
  status.csam_active = true;
  status.terrorism_active = true;
  status.blocklist_sha256_count = store.count_blocked_hashes("sha256");
  status.blocklist_phash_count = store.count_blocked_hashes("phash");
  status.total_blocked_events = store.count_blocked_events();
  // Two layers are tested: the read may fail, or succeed with no stored value. Both give the
  // fallback text; otherwise the stored string is moved out unparsed.
  auto last = store.get_config(content_filter::kLastUpdateKey);
  status.last_blocklist_update = last && *last ? std::move(**last) : std::string(kNeverUpdatedText);
  JsonText out;
  JsonWriter(out.text).value(status);
  co_return out;
}

Task<CommandAnswer> get_filter_enabled(const CommandContext& ctx) {
  const AppState* state = ctx.state;
  // Only the flag is needed here, so the switch can be read even when there is no store.
  if (!state || !state->filter_enabled) co_return filter_state_missing();
  JsonText out;
  JsonWriter(out.text).value(state->filter_enabled->load());
  co_return out;
}

Task<CommandAnswer> set_filter_enabled(const CommandContext& ctx, bool enabled) {
  const AppState* state = ctx.state;
  if (!state || !state->filter_enabled || !state->store) co_return filter_state_missing();
  // The flag first: a reader sees the new value while the store write is still going on.
  state->filter_enabled->store(enabled);
  (void)state->store->set_config(kFilterEnabledKey, enabled ? "true" : "false");
  co_return JsonText{"null"};
}

// Matches rows by name and sets their bodies in place. A name absent from the table is silently
// left unregistered, and other rows keep their bodies.
void register_content_filter_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "get_content_filter_status")
      row.body = typed_body<>(get_content_filter_status);
    else if (row.name == "get_filter_enabled")
      row.body = typed_body<>(get_filter_enabled);
    else if (row.name == "set_filter_enabled")
      row.body = typed_body<bool>(set_filter_enabled);
  }
}

}  // namespace qb::desktop

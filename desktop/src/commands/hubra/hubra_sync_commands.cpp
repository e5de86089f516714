/*
 * Pulls message pages over HTTP from each listed node for each stored group, strictly one request
 * at a time, and stores what is new. Each request starts from a cursor read from the store, so
 * rows saved from one node shorten what the next is asked for. Failures of single requests are
 * collected in the result, while only a missing list or an unreadable group table fails the whole
 * pull.
 */
#include "desktop/src/commands/hubra/hubra_sync_commands.h"

#include <fmt/format.h>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/main/hubra_pull.h"
#include "desktop/src/media_fetch/http_get_text.h"

namespace qb::desktop {

namespace {

constexpr const char* kHubraSyncLog = "quillbeam_desktop::commands::hubra";
constexpr const char* kHubraSyncList = "hubra_nodes.txt";

// The first `n` characters (code points) of UTF-8 text, the whole text when shorter.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character, so they are taken along with its first byte
  // and no character is cut. For "éa" and n = 1 the result is the two bytes of "é".
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

Task<std::expected<HubraSyncResult, std::string>> sync_from_hubra_nodes(AppState& state, Clock& clock) {
  const std::vector<std::string> entries = discovery::read_lines_file(state.data_dir / kHubraSyncList);
  if (entries.empty()) co_return std::unexpected(std::string("Sin hubra nodes configurados"));
  // Read once, so a group stored while the pull is running waits for the next pull.
  auto groups = state.store->list_groups();
  if (!groups) co_return std::unexpected(groups.error().text());

  HubraSyncResult result;
  for (const auto& entry : entries) {
    const std::string base = core::hubra::normalise_hubra_base(entry);
    for (const auto& group : *groups) {
      // Read before every request: what an earlier node gave moves the cursor on.
      const std::int64_t after = hubra_after_bound(*state.store, group.id, clock.unix_seconds());
      const std::string url = core::hubra::hubra_messages_url(base, group.id, after);
      log::info(kHubraSyncLog, "Syncing from hubra: {}", url);
      auto get = media_fetch::http_get_text(clock, url);
      std::expected<std::string, std::string> body = co_await std::move(get);
      // Ends only this group's turn: with three groups, an unreachable node adds three errors and
      // the next node is still asked.
      if (!body) {
        log::warn(kHubraSyncLog, "Failed to reach hubra {}: {}", entry, body.error());
        result.errors.push_back(fmt::format("{}: {}", entry, body.error()));
        continue;
      }
      auto stored = store_hubra_page(*state.store, *body, group.id);
      if (!stored) {
        log::warn(kHubraSyncLog, "Failed to parse hubra response: {}", stored.error());
        result.errors.push_back(fmt::format("{}: {}", entry, stored.error()));
        continue;
      }
      // A page with nothing new is a normal outcome, neither counted nor reported as an error.
      if (stored->empty()) continue;
      log::info(kHubraSyncLog, "Synced {} messages for group {}", stored->size(), first_chars(group.id, 8));
      result.synced += static_cast<std::uint32_t>(stored->size());
    }
  }
  co_return result;
}

Task<CommandAnswer> sync_from_hubra(const CommandContext& ctx) {
  if (!ctx.state || !ctx.state->store)
    co_return std::unexpected(std::string("application state not available"));
  // The pull holds references to the state and its clock across every wait, so both must outlive
  // it.
  auto pull = sync_from_hubra_nodes(*ctx.state, ctx.state->network.clock());
  auto result = co_await std::move(pull);
  // Per-request errors do not come this way; they travel inside a successful answer.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_json(*result);
}

void register_hubra_sync_commands(std::vector<CommandRow>& table) {
  for (auto& row : table)
    if (row.name == "sync_from_hubra") row.body = typed_body<>(sync_from_hubra);
}

}  // namespace qb::desktop

/*
 * Answers the three commands that read stored messages. Each one checks the context for a state
 * and a store, runs one store query, turns a failed query into its error text and hands the rows
 * to message_page_json, which moves them into views and writes the JSON. The two paged commands
 * first pass their limit through message_page_limit; the media listing has none. Nothing is kept
 * between calls.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/media/media_removal.h"
#include "desktop/src/commands/messages/message_commands.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/message_view.h"

namespace qb::desktop {

namespace {

constexpr const char* kMessagePagesLog = "quillbeam_desktop::commands";
constexpr std::uint64_t kDefaultMessagePageLimit = 50;

// The store reads "no limit" from a negative count, so a huge limit is capped instead.
std::int64_t message_page_limit(std::optional<std::uint64_t> limit) {
  // The minimum is taken while the value is still unsigned, because a limit of 2^63 or more would
  // turn negative in the cast: 18446744073709551615 becomes 9223372036854775807. A limit of 0
  // stays 0, and only an absent one becomes 50.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit.value_or(kDefaultMessagePageLimit),
                                                           std::numeric_limits<std::int64_t>::max()));
}

// The first `n` characters of a group id for log lines; ids from peers may be any UTF-8.
std::string_view group_id_prefix_for_log(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so the loop stops on the
  // first byte of character n + 1. With n = 2 and the bytes 61 C3 B1 62, seen is 2 when 62 is
  // reached, and the first three bytes are kept.
  for (std::size_t seen = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && seen++ == n) break;
  }
  return text.substr(0, i);
}

// The media root is read on every call, so a changed media folder counts at once. A page's
// media-index hints come from one lookup, and each sender's text form is made once.
JsonText message_page_json(const AppState& state, std::vector<core::ChatMessage>&& rows) {
  const auto media_root = core::media::media_root_or_default(*state.store, state.data_dir);
  const Bytes& own_id = state.local_peer_id.to_bytes();
  // These views own no text, so the lookup that uses them is finished before the loop below starts
  // to move rows away.
  std::vector<std::string_view> cids;
  for (const auto& row : rows) core::media::add_presence_cids(row, cids);
  core::media::MediaHints hints;
  if (!cids.empty()) {
    // A failed lookup leaves no hints: the files are then searched where they may lie.
    if (auto found = state.store->get_media_paths(cids)) hints = std::move(*found);
  }
  core::media::MediaPresenceProbe probe(state.data_dir, media_root);
  std::map<Bytes, std::string> senders;
  std::vector<MessageView> views;
  views.reserve(rows.size());
  for (auto& row : rows) {
    auto sender = senders.find(row.sender_peer_id);
    if (sender == senders.end()) sender = senders.emplace(row.sender_peer_id, sender_peer_id_text(row)).first;
    // Presence and the sender's text are worked out before the row is moved into its view;
    // afterwards the row's contents must not be read.
    const auto local = core::media::is_media_complete_locally(hints, probe, row);
    views.push_back(message_to_view(std::move(row), own_id, local, sender->second));
  }
  JsonText out;
  JsonWriter(out.text).value(views);
  return out;
}

std::unexpected<std::string> message_state_missing() {
  return std::unexpected(std::string("application state not available"));
}

}  // namespace

Task<CommandAnswer> get_messages(const CommandContext& ctx, std::string group_id,
                                 std::optional<std::uint64_t> limit) {
  const AppState* state = ctx.state;
  if (!state || !state->store) co_return message_state_missing();
  auto rows = state->store->get_recent_messages(group_id, message_page_limit(limit));
  if (!rows) {
    std::string why = rows.error().text();
    log::error(kMessagePagesLog, "[CMD] get_messages ERROR for group {}: {}", group_id, why);
    co_return std::unexpected(std::move(why));
  }
  log::info(kMessagePagesLog, "[CMD] get_messages group={} returned {} msgs",
            group_id_prefix_for_log(group_id, 12), rows->size());
  co_return message_page_json(*state, std::move(*rows));
}

// Answers run oldest first, so a caller pages back by passing the timestamp and id of the first
// message of the previous answer. The id is needed beside the timestamp because several messages
// can share one second.
Task<CommandAnswer> get_messages_before(const CommandContext& ctx, std::string group_id,
                                        std::int64_t before_timestamp, std::optional<std::string> before_id,
                                        std::optional<std::uint64_t> limit) {
  const AppState* state = ctx.state;
  if (!state || !state->store) co_return message_state_missing();
  const std::string id = before_id.value_or(std::string());
  auto rows = state->store->get_messages_before(group_id, before_timestamp, id, message_page_limit(limit));
  if (!rows) co_return std::unexpected(rows.error().text());
  co_return message_page_json(*state, std::move(*rows));
}

Task<CommandAnswer> get_group_media(const CommandContext& ctx, std::string group_id) {
  const AppState* state = ctx.state;
  if (!state || !state->store) co_return message_state_missing();
  auto rows = state->store->list_group_media_messages(group_id);
  if (!rows) co_return std::unexpected(rows.error().text());
  // The count is taken now because the rows are moved into the page before the log line is
  // written.
  const std::size_t count = rows->size();
  JsonText out = message_page_json(*state, std::move(*rows));
  log::info(kMessagePagesLog, "[CMD] get_group_media group={} returned {} media items",
            group_id_prefix_for_log(group_id, 12), count);
  co_return out;
}

}  // namespace qb::desktop

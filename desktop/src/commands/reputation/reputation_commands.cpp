#include "desktop/src/commands/reputation/reputation_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/src/encoding.h"
#include "core/src/moderation/group_score.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

namespace rep_detail {
namespace {

constexpr double kReputationSecondsPerDay = 86400.0;
constexpr double kNewUserDays = 30.0;
// A peer with no stored global score is neither trusted nor distrusted.
constexpr double kNeutralScore = 0.5;
constexpr std::string_view kUnknownName = "Desconocido";
constexpr std::size_t kLongestPeerIdText = 128;

// Peer ids typed into the page are the base58 text of the id's bytes and nothing else (no other
// multibase spelling, no trimming).
Result<PeerId> peer_id_from_base58(std::string_view text) {
  if (text.empty()) return fail("empty text");
  // Far longer than any peer id's text; refused before the quadratic base58 decoding.
  if (text.size() > kLongestPeerIdText) return fail("text too long for a peer id");
  auto raw = base58_decode(text);
  if (!raw) return fail("not base58 text");
  return PeerId::from_bytes(*raw);
}

// A decimal signed 64-bit count of seconds, the whole text and nothing else.
std::optional<std::int64_t> parse_unix_seconds(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto parsed = std::from_chars(text.data(), end, value);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return value;
}

// When the node first saw the peer in the group, as the settings record it; `now` stands in when
// nothing (or nothing readable) is recorded.
std::int64_t recorded_first_seen(const core::SqliteStore& store, std::string_view group_id,
                                 std::string_view peer_text, std::int64_t now) {
  auto stored = store.get_config(fmt::format("rep:first_seen:{}:{}", group_id, peer_text));
  if (!stored || !*stored) return now;
  return parse_unix_seconds(**stored).value_or(now);
}

double days_between(std::int64_t now, std::int64_t then) {
  const double days = (static_cast<double>(now) - static_cast<double>(then)) / kReputationSecondsPerDay;
  // A first-seen time after now (the clock went back) counts as just seen.
  return days > 0.0 ? days : 0.0;
}

std::optional<double> stored_global_score(const core::SqliteStore& store, std::string_view peer_text) {
  auto row = store.get_global_reputation(peer_text);
  if (!row || !*row) return std::nullopt;
  return (*row)->global_score;
}

}  // namespace
}  // namespace rep_detail

Task<CommandAnswer> get_group_reputation(const CommandContext& ctx, std::string group_id) {
  const AppState& state = *ctx.state;
  const core::SqliteStore& store = *state.store;
  const std::string self_text = state.local_peer_id.to_base58();
  const std::string self_hex = hex_encode(state.local_peer_id.to_bytes());
  // Asking for one's own standing makes the node a participant of the group; a failed write only
  // leaves the score without an age.
  (void)store.ensure_reputation_row(group_id, self_text);
  const double score = core::moderation::compute_group_score(store, group_id, self_text, self_hex,
                                                             state.network.clock().unix_seconds());
  const core::moderation::PostingTier tier = core::moderation::posting_tier(score);
  GroupReputation out;
  out.my_score = score;
  out.can_post_media = tier.can_post_media;
  out.rate_limit = std::string(tier.rate_limit);
  co_return to_json(out);
}

Task<CommandAnswer> get_peer_reputation(const CommandContext& ctx, std::string peer_id,
                                        std::string group_id) {
  const AppState& state = *ctx.state;
  const core::SqliteStore& store = *state.store;
  auto peer = rep_detail::peer_id_from_base58(peer_id);
  if (!peer) co_return std::unexpected(fmt::format("Invalid PeerId: {}", peer.error().text()));
  const std::string peer_hex = hex_encode(peer->to_bytes());
  const std::int64_t now = state.network.clock().unix_seconds();

  PeerReputation out;
  out.likes_received = store.list_likes_received(group_id, peer_hex, peer_id).value_or(0.0);
  out.reports_received = store.sum_reports_against_sender(group_id, peer_hex).value_or(0.0);
  if (auto stats = store.get_reputation_stats(group_id, peer_id); stats && *stats)
    out.media_sent = (*stats)->media_sent;
  out.days_active =
      rep_detail::days_between(now, rep_detail::recorded_first_seen(store, group_id, peer_id, now));
  // Deliberately the plain formula: no reported media, no report outcomes, no recovery.
  out.group_score = core::moderation::group_score_formula(out.days_active, out.media_sent, 0,
                                                          out.likes_received, out.reports_received, 0, 0);
  out.global_score = rep_detail::stored_global_score(store, peer_id).value_or(out.group_score);
  out.is_new_user = out.days_active < rep_detail::kNewUserDays;
  co_return to_json(out);
}

Task<CommandAnswer> get_global_score(const CommandContext& ctx, std::string peer_id) {
  const double score =
      rep_detail::stored_global_score(*ctx.state->store, peer_id).value_or(rep_detail::kNeutralScore);
  co_return to_json(score);
}

Task<CommandAnswer> lookup_peer(const CommandContext& ctx, std::string peer_id) {
  const AppState& state = *ctx.state;
  const core::SqliteStore& store = *state.store;
  auto peer = rep_detail::peer_id_from_base58(peer_id);
  if (!peer) co_return std::unexpected(fmt::format("PeerID invalido: {}", peer.error().text()));

  PeerLookup out;
  out.peer_id = peer_id;
  // Messages hold senders in byte form; an empty stored name is still the peer's name.
  auto name = store.get_latest_sender_name(peer->to_bytes());
  out.display_name = name && *name ? std::move(**name) : std::string(rep_detail::kUnknownName);
  // The global score is keyed by the text as given.
  out.global_score = rep_detail::stored_global_score(store, peer_id).value_or(rep_detail::kNeutralScore);
  const std::vector<PeerId> connected = co_await state.network.connected_peers();
  out.is_connected = std::find(connected.begin(), connected.end(), *peer) != connected.end();
  co_return to_json(out);
}

void register_reputation_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "get_group_reputation")
      row.body = typed_body<std::string>(get_group_reputation);
    else if (row.name == "get_peer_reputation")
      row.body = typed_body<std::string, std::string>(get_peer_reputation);
    else if (row.name == "get_global_score")
      row.body = typed_body<std::string>(get_global_score);
    else if (row.name == "lookup_peer")
      row.body = typed_body<std::string>(lookup_peer);
  }
}

}  // namespace qb::desktop

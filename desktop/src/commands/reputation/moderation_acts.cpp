// Liking and reporting a message: the two acts share their checks' shape, the weight, the
// signature and the announcement; a report adds the tombstone rule and a log line.
#include <string>
#include <utility>

#include "base/src/encoding.h"
#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "base/src/uuid.h"
#include "core/src/moderation/group_score.h"
#include "core/src/moderation/signed_records.h"
#include "core/src/moderation/tombstone.h"
#include "desktop/src/commands/reputation/moderation_commands.h"
#include "desktop/src/commands/reputation/moderation_signing.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace moderation_acts {
namespace {

constexpr const char* kModerationLog = "quillbeam_desktop::commands";

constexpr const char* kAlreadyLiked = "Ya diste like a este mensaje";
constexpr const char* kLikeAfterReport = "No puedes dar like a un mensaje que reportaste";
constexpr const char* kAlreadyReported = "Ya reportaste este mensaje";
constexpr const char* kReportAfterLike = "No puedes reportar un mensaje al que diste like";

// The first `n` characters of an id (all of it when shorter), never cutting one in two.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < n; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// Who acts, in the forms the store and the score expect, and when.
struct Actor {
  std::string text;  // base58: how likes and reports name their author
  std::string hex;   // how the score finds the author's own messages
  std::int64_t now = 0;
};

Actor actor_of(const AppState& state) {
  return {state.local_peer_id.to_base58(), hex_encode(state.local_peer_id.to_bytes()),
          state.network.clock().unix_seconds()};
}

// The author's own standing in the group is the act's weight; a first act creates the
// author's reputation row (a failed creation only leaves the score's fallbacks).
double own_weight(const AppState& state, const std::string& group_id, const Actor& who) {
  (void)state.store->ensure_reputation_row(group_id, who.text);
  return core::moderation::compute_group_score(*state.store, group_id, who.text, who.hex, who.now);
}

}  // namespace
}  // namespace moderation_acts

Task<CommandAnswer> like_message(const CommandContext& ctx, std::string message_id, std::string group_id) {
  namespace acts = moderation_acts;
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const core::SqliteStore& store = *state->store;
  const acts::Actor who = acts::actor_of(*state);

  // Unreadable answers count as "not yet": the insert's own check still holds the line.
  if (store.has_liked(group_id, message_id, who.text).value_or(false))
    co_return std::unexpected(std::string(acts::kAlreadyLiked));
  if (store.has_reported(group_id, message_id, who.text).value_or(false))
    co_return std::unexpected(std::string(acts::kLikeAfterReport));

  core::ContentLike like;
  like.id = uuid_v4();
  like.message_id = std::move(message_id);
  like.group_id = std::move(group_id);
  like.voter_peer_id = state->local_peer_id.to_bytes();
  like.voter_score = acts::own_weight(*state, like.group_id, who);
  like.timestamp = who.now;
  auto signature = sign_with_node_key(
      *state, core::moderation::moderation_signing_text(core::moderation::kLikeKind, like.message_id,
                                                        like.group_id, who.text, like.timestamp));
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  like.signature = std::move(*signature);

  auto added = store.add_like(like.id, like.message_id, like.group_id, who.text, like.voter_score,
                              like.timestamp, like.signature);
  if (!added) co_return std::unexpected(added.error().text());
  if (!*added) co_return std::unexpected(std::string(acts::kAlreadyLiked));

  if (auto sent = announce_to_group(*state, like); !sent) co_return std::unexpected(std::move(sent.error()));

  const double total = store.sum_like_scores(like.group_id, like.message_id).value_or(0.0);
  co_return to_json(total);
}

Task<CommandAnswer> report_message(const CommandContext& ctx, std::string message_id, std::string group_id,
                                   std::string reason) {
  namespace acts = moderation_acts;
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const core::SqliteStore& store = *state->store;
  const acts::Actor who = acts::actor_of(*state);

  if (store.has_reported(group_id, message_id, who.text).value_or(false))
    co_return std::unexpected(std::string(acts::kAlreadyReported));
  if (store.has_liked(group_id, message_id, who.text).value_or(false))
    co_return std::unexpected(std::string(acts::kReportAfterLike));

  core::ContentReport report;
  report.id = uuid_v4();
  report.message_id = std::move(message_id);
  report.group_id = std::move(group_id);
  report.reporter_peer_id = state->local_peer_id.to_bytes();
  report.reporter_score = acts::own_weight(*state, report.group_id, who);
  report.reason = std::move(reason);
  report.timestamp = who.now;
  auto signature = sign_with_node_key(
      *state, core::moderation::moderation_signing_text(core::moderation::kReportKind, report.message_id,
                                                        report.group_id, who.text, report.timestamp));
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  report.signature = std::move(*signature);

  auto added = store.add_report(report.id, report.message_id, report.group_id, who.text,
                                report.reporter_score, report.reason, report.timestamp, report.signature);
  if (!added) co_return std::unexpected(added.error().text());
  if (!*added) co_return std::unexpected(std::string(acts::kAlreadyReported));
  // Not an input of any score; kept for the record.
  (void)store.increment_reports_made(report.group_id, who.text);

  // The rule reads the sum after this insert, so of two reports finishing together the later
  // one sees both.
  const core::moderation::ReportSum sum =
      core::moderation::tombstone_if_reached(store, report.group_id, report.message_id, report.timestamp);

  if (auto sent = announce_to_group(*state, report); !sent)
    co_return std::unexpected(std::move(sent.error()));

  log::info(acts::kModerationLog, "Reported message {} in group {} (reason: {}, weighted_sum: {:.2f})",
            acts::first_chars(report.message_id, 8), acts::first_chars(report.group_id, 8), report.reason,
            sum.sum);
  co_return JsonText{"null"};
}

}  // namespace qb::desktop

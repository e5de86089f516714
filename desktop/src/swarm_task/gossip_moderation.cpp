/*
 * Checks moderation records from gossip and turns the accepted ones into stored rows and page
 * events. Reports and likes pass the same steps in the same order: signature, non-empty ids, local
 * weight, insert; a record that fails one of them is dropped before anything is written. A new
 * report then takes one step more, because it can lift the sum to the threshold. An incoming
 * tombstone goes through that same threshold step, so both ways of hiding a message follow one
 * rule and emit one event.
 */
#include "desktop/src/swarm_task/gossip_moderation.h"

#include "core/src/moderation/signed_records.h"
#include "core/src/moderation/tombstone.h"

namespace qb::desktop {

namespace {

namespace mod = core::moderation;

// The author's peer id text; empty when the bytes are not a peer id.
std::string author_text(ByteSpan author) {
  auto peer = p2p::PeerId::from_bytes(author);
  return peer ? peer->to_base58() : std::string();
}

bool has_record_ids(std::string_view id, std::string_view message_id, std::string_view group_id) {
  return !id.empty() && !message_id.empty() && !group_id.empty();
}

// What this node makes of the author in the group, whatever the record claims.
std::optional<double> author_weight(const GossipContext& ctx, std::string_view group_id,
                                    ByteSpan author_bytes) {
  // Bytes that are not a peer id give no weight, just as a missing scorer does; the callers drop
  // the record in either case.
  auto peer = p2p::PeerId::from_bytes(author_bytes);
  if (!peer) return std::nullopt;
  return local_author_weight(ctx.gossip, ctx.store(), group_id, *peer);
}

// The tombstone, when reached, is announced to the page (a failed write still tells it).
ReportSum tombstone_when_reached(const GossipContext& ctx, const std::string& group_id,
                                 const std::string& message_id, std::int64_t hidden_at) {
  // The sum is returned even when the threshold was not reached, so that the caller can log how
  // far the message got. The event carries this locally computed sum.
  const ReportSum r = tombstone_if_reached(ctx.store(), group_id, message_id, hidden_at);
  if (!r.reached) return r;
  JsonText payload;
  JsonWriter w(payload.text);
  w.begin_object()
      .field("message_id", message_id)
      .field("group_id", group_id)
      .field("weighted_sum", r.sum)
      .end_object();
  ctx.emit(events::kTombstoneCreated, payload);
  return r;
}

}  // namespace

std::optional<double> local_author_weight(const GossipState& gossip, const core::SqliteStore& store,
                                          std::string_view group_id, const p2p::PeerId& author) {
  if (!gossip.scorer) return std::nullopt;
  // The scorer receives the same id in two spellings, base58 text and the hex of its raw bytes.
  return gossip.scorer->compute_group_score(store, group_id, author.to_base58(),
                                            hex_encode(author.to_bytes()));
}

void on_content_report(const core::ContentReport& r, GossipContext& ctx) {
  const std::string author = author_text(r.reporter_peer_id);
  log::info(kGossipLog, "ContentReport from {} for msg {} (reason: {})", short_id(author),
            short_id(r.message_id), r.reason);
  // The signature is checked against the record's kind, message, group and timestamp, so moving a
  // signed report to another message or group makes it fail. The author stored below is derived
  // from the same bytes that the signature was checked with.
  if (!mod::verify_colon_signed_message(r.reporter_peer_id, r.signature, mod::kReportKind, r.message_id,
                                        r.group_id, r.timestamp)) {
    log::warn(kGossipLog, "[MODERATION] REJECTED ContentReport: invalid signature from {}", short_id(author));
    return;
  }
  // This runs after the signature check, so the warning names the peer that really signed the
  // record.
  if (!has_record_ids(r.id, r.message_id, r.group_id)) {
    log::warn(kGossipLog, "[MODERATION] REJECTED ContentReport from {}: empty id", short_id(author));
    return;
  }
  auto weight = author_weight(ctx, r.group_id, r.reporter_peer_id);
  if (!weight) {
    log::warn(kGossipLog, "[MODERATION] No scorer; ContentReport from {} dropped", short_id(author));
    return;
  }
  auto added = ctx.store().add_report(r.id, r.message_id, r.group_id, author, *weight, r.reason, r.timestamp,
                                      r.signature);
  // An empty result is a failed write, and false means that no new report was stored. Both stop
  // here, so the same report arriving again through another neighbour neither triggers the
  // threshold step nor tells the page again.
  if (!added || !*added) return;
  (void)tombstone_when_reached(ctx, r.group_id, r.message_id, r.timestamp);
  ctx.emit(events::kModerationUpdated, r.group_id);
}

void on_content_like(const core::ContentLike& l, GossipContext& ctx) {
  const std::string author = author_text(l.voter_peer_id);
  log::debug(kGossipLog, "ContentLike from {} for msg {}", short_id(author), short_id(l.message_id));
  if (!mod::verify_colon_signed_message(l.voter_peer_id, l.signature, mod::kLikeKind, l.message_id,
                                        l.group_id, l.timestamp)) {
    log::warn(kGossipLog, "[MODERATION] REJECTED ContentLike: invalid signature from {}", short_id(author));
    return;
  }
  if (!has_record_ids(l.id, l.message_id, l.group_id)) {
    log::warn(kGossipLog, "[MODERATION] REJECTED ContentLike from {}: empty id", short_id(author));
    return;
  }
  // The weight is worked out when the like arrives and is stored with it, so a like is never
  // written without one.
  auto weight = author_weight(ctx, l.group_id, l.voter_peer_id);
  if (!weight) {
    log::warn(kGossipLog, "[MODERATION] No scorer; ContentLike from {} dropped", short_id(author));
    return;
  }
  auto added =
      ctx.store().add_like(l.id, l.message_id, l.group_id, author, *weight, l.timestamp, l.signature);
  // Only a newly stored like is told to the page; unlike a report, it starts no threshold check
  // here.
  if (added && *added) ctx.emit(events::kModerationUpdated, l.group_id);
}

void on_content_tombstone(const core::ContentTombstone& t, GossipContext& ctx) {
  log::info(kGossipLog, "ContentTombstone for msg {} (claimed sum: {:.2f})", short_id(t.message_id),
            t.weighted_report_sum);
  // There is no author or record id to check in this reaction: the two ids are all it needs to
  // look up the local reports.
  if (t.message_id.empty() || t.group_id.empty()) {
    log::warn(kGossipLog, "[MODERATION] REJECTED ContentTombstone: empty id");
    return;
  }
  // The claimed sum is the sender's word; only this node's own reports decide.
  const ReportSum local = tombstone_when_reached(ctx, t.group_id, t.message_id, t.hidden_at);
  // A claimed sum of 50.00 changes nothing while the local sum is below the threshold: the warning
  // shows the local figure and no event is emitted. If the missing reports arrive later,
  // on_content_report runs the threshold step again.
  if (!local.reached) {
    log::warn(kGossipLog,
              "[MODERATION] REJECTED ContentTombstone for msg {}: local sum {:.2f} below threshold",
              short_id(t.message_id), local.sum);
  }
}

}  // namespace qb::desktop

/*
 * Rescores the known peers of the listed groups in an endless loop and periodically expires old
 * moderation records. A cycle writes the group scores first, collecting the peers it touched, and
 * then recomputes each of those peers' global scores once. The expiry comes last, so what it
 * removes can influence scores only from the next cycle on. A cycle runs without suspending; the
 * waits lie in the task around it.
 */
#include "desktop/src/main/reputation_task.h"

#include <set>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace reputation_upkeep {
namespace {

constexpr const char* kReputationLog = "quillbeam_desktop::main";

// The sender key of a stored peer-id text (hex of its bytes), or none when the text is not
// the base58 form of a peer id.
std::optional<std::string> sender_key_of(const std::string& peer_text) {
  // The text must pass both the base58 decoding and the peer-id check. The key is built from the
  // parsed id's bytes, not from the text.
  auto raw = base58_decode(peer_text);
  if (!raw) return std::nullopt;
  auto peer = PeerId::from_bytes(*raw);
  if (!peer) return std::nullopt;
  return hex_encode(peer->to_bytes());
}

void expire_moderation_records(const core::SqliteStore& store, std::int64_t now_unix) {
  // With the time at 1,700,000,000 the cutoff is 1,684,448,000.
  const std::int64_t cutoff = now_unix - kModerationRecordLifetime;
  // A failed removal counts as 0 and does not keep the following ones from running.
  const std::uint64_t likes = store.prune_likes_before(cutoff).value_or(0);
  const std::uint64_t reports = store.prune_reports_before(cutoff).value_or(0);
  // After the reports, so tombstones whose last report just expired go in the same pass.
  const std::uint64_t tombstones = store.prune_orphan_tombstones().value_or(0);
  if (likes + reports + tombstones > 0)
    log::info(kReputationLog, "[CLEANUP] Expired {} likes, {} reports, {} orphaned tombstones", likes,
              reports, tombstones);
}

// One cycle without its waits; `cycle` counts from 1.
void run_cycle(const AppState& state, const AppHandle* app, const core::moderation::GroupScorer* scorer,
               std::uint64_t cycle, std::int64_t now_unix) {
  const core::SqliteStore& store = *state.store;
  auto listed = store.list_groups();
  const std::vector<core::Group> groups = listed ? std::move(*listed) : std::vector<core::Group>{};
  // A set, because one peer may have a row in several groups: a peer in three groups gets three
  // group scores but one global recomputation.
  std::set<std::string> touched;
  for (const core::Group& g : groups) {
    if (!scorer) break;
    auto peers = store.list_reputation_peers(g.id);
    // A group whose peers cannot be listed is passed over; the others are still scored.
    if (!peers) continue;
    for (const std::string& peer_text : *peers) {
      const auto key = sender_key_of(peer_text);
      if (!key) continue;
      const double score = scorer->compute_group_score(store, g.id, peer_text, *key);
      (void)store.update_reputation_score(g.id, peer_text, score);
      touched.insert(peer_text);
    }
  }
  // Waits until all groups are done, so that the global score is computed from this cycle's group
  // scores and not from a mix with older ones.
  for (const std::string& peer_text : touched) (void)store.recompute_global_reputation(peer_text);
  if (!touched.empty()) {
    log::info(kReputationLog, "[REPUTATION] Recalculated {} peers across {} groups", touched.size(),
              groups.size());
    // The event carries no scores, only the signal that they changed.
    if (app) emit(*app, events::kReputationUpdated, JsonText{"null"});
  }
  // As `cycle` starts at 1, the first expiry comes at cycle 60, about an hour after the start, and
  // not at launch.
  if (cycle % kModerationExpiryCycles == 0) expire_moderation_records(store, now_unix);
}

}  // namespace
}  // namespace reputation_upkeep

Task<void> reputation_updater_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                   Clock& clock,
                                   std::shared_ptr<const core::moderation::GroupScorer> scorer) {
  co_await clock.sleep_for(kReputationDelay);
  for (std::uint64_t cycle = 1;; ++cycle) {
    // The raw pointers stay valid because this frame holds the shared owners. `clock` is only a
    // reference and must outlive the task.
    reputation_upkeep::run_cycle(*state, app.get(), scorer.get(), cycle, clock.unix_seconds());
    co_await clock.sleep_for(kReputationPeriod);
  }
}

}  // namespace qb::desktop

/*
 * Keeps the joined groups findable on the network through four coroutines of one shape: wait out a
 * start delay, take a snapshot of the groups from the store, then work through it group by group.
 * Two make a single pass and return; the counting and record tasks loop. A group joined during a
 * pass is not in its snapshot, so only the looping tasks pick it up later. The delays stagger the
 * starts but order nothing: with ten groups the membership pass pauses for 20 s from second 35 and
 * is still running when the directory pass begins at second 45.
 */
#include "desktop/src/main/group_tasks.h"

#include <string>
#include <vector>

#include "base/src/log.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace group_upkeep {
namespace {

constexpr const char* kGroupTasksLog = "quillbeam_desktop::main";

// A failed read is an empty list: the next pass reads again.
std::vector<core::Group> joined_groups(const core::SqliteStore& store) {
  auto groups = store.list_groups();
  return groups ? std::move(*groups) : std::vector<core::Group>{};
}

// The encoded envelope, or none when an encoder refuses.
std::optional<Bytes> encode_envelope(core::EnvelopeType type, const Bytes& payload, const PeerId& sender,
                                     std::int64_t timestamp) {
  // The payload is copied in, so a caller can wrap the same bytes again under another type. The
  // timestamp is in Unix seconds.
  core::GossipEnvelope env;
  env.envelope_type = static_cast<std::int32_t>(type);
  env.payload = payload;
  env.sender_peer_id = sender.to_bytes();
  env.timestamp = timestamp;
  Bytes out;
  if (!core::encode_record(env, out)) return std::nullopt;
  return out;
}

}  // namespace
}  // namespace group_upkeep

std::string group_record_key(std::string_view group_id) { return "grp:" + std::string(group_id); }

// Only the start of the name counts: "group_7f" and a bare "group_" are placeholders, while
// "Group_7f" and "my group_7f" are proper names.
bool is_placeholder_group_name(std::string_view name) {
  return name.starts_with("grupo_") || name.starts_with("group_");
}

// The coroutine's own shared pointer keeps the state alive across its waits. The clock is held by
// reference and must outlive the task, as in the other three.
Task<void> membership_announcer(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>, Clock& clock) {
  const NetworkHandle net = state->network;
  co_await clock.sleep_for(kMembershipAnnounceDelay);
  const std::vector<core::Group> groups = group_upkeep::joined_groups(*state->store);
  if (!groups.empty()) {
    log::info(group_upkeep::kGroupTasksLog, "[DHT] Announcing membership for {} groups", groups.size());
    for (const core::Group& g : groups) {
      // The snapshot is const, so the id is copied first and the copy moved into the call.
      std::string id = g.id;
      co_await net.provide_group_membership(std::move(id));
      co_await clock.sleep_for(kMembershipAnnouncePause);
    }
    log::info(group_upkeep::kGroupTasksLog, "[DHT] Group membership announce complete");
  }
}

Task<void> directory_reannouncer(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>, Clock& clock) {
  const NetworkHandle net = state->network;
  co_await clock.sleep_for(kDirectoryReannounceDelay);
  const std::vector<core::Group> groups = group_upkeep::joined_groups(*state->store);
  if (!groups.empty()) {
    log::info(group_upkeep::kGroupTasksLog, "[ANNOUNCE] Re-announcing {} groups to directory", groups.size());
    for (const core::Group& g : groups) {
      Bytes payload;
      // A group whose record cannot be encoded is passed over, yet still takes its pause and is
      // counted in the closing log line.
      if (core::encode_record(g, payload)) {
        // Both messages carry the same encoded record; they differ in envelope type, topic and the
        // second at which each was stamped. Each is encoded on its own, so a refusal of one does
        // not hold back the other.
        auto directory_copy = group_upkeep::encode_envelope(core::EnvelopeType::GroupAnnounce, payload,
                                                            state->local_peer_id, clock.unix_seconds());
        if (directory_copy) net.publish_to_network(core::kDirectoryTopic, std::move(*directory_copy));
        // A placeholder would overwrite the members' proper name; the directory keeps the
        // proper one over a placeholder, so only it hears of this group.
        if (!is_placeholder_group_name(g.name)) {
          auto member_copy = group_upkeep::encode_envelope(core::EnvelopeType::GroupMeta, payload,
                                                           state->local_peer_id, clock.unix_seconds());
          if (member_copy) net.publish_to_network(core::group_topic(g.id), std::move(*member_copy));
        }
      }
      co_await clock.sleep_for(kDirectoryReannouncePause);
    }
    log::info(group_upkeep::kGroupTasksLog, "[ANNOUNCE] Re-announced {} groups to directory + group topics",
              groups.size());
  }
}

Task<void> group_member_count_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                   Clock& clock) {
  const NetworkHandle net = state->network;
  co_await clock.sleep_for(kMemberCountDelay);
  // The period is counted from the end of a cycle, not its start. With ten groups the pauses alone
  // take 2 s for counting and 20 s for providing, so passes begin at least 322 s apart.
  for (;;) {
    const std::vector<core::Group> groups = group_upkeep::joined_groups(*state->store);
    if (!groups.empty()) {
      for (const core::Group& g : groups) {
        std::string id = g.id;
        // Taken before the query, so the count's age includes the time the DHT took to answer. The
        // handle's own clock is read because the stamp goes back to that handle.
        const TimePoint asked_at = net.clock().now();
        const PeerSet members = co_await net.count_group_members(std::move(id));
        const std::uint64_t count = members.size();
        // The cell is held only for this assignment, after the awaited query, so no lock spans a
        // suspension.
        state->group_member_counts->with(
            [&](std::map<std::string, std::uint64_t>& counts) { counts[g.id] = count; });
        // The page's count command answers from this entry while it is fresh.
        net.stamp_member_count(g.id, asked_at);
        co_await clock.sleep_for(kMemberCountPause);
      }
      log::info(group_upkeep::kGroupTasksLog, "[DHT] Updated member counts for {} groups", groups.size());
      // Sent once all counts are in and before the providing starts, so the page need not wait
      // another 2 s per group. Without an app handle the counts are still stored and only the
      // event is left out.
      if (app) emit(*app, events::kGroupMembersUpdated, JsonText{"null"});
      // Provider entries expire in the DHT; announcing again keeps this node counted.
      for (const core::Group& g : groups) {
        std::string id = g.id;
        co_await net.provide_group_membership(std::move(id));
        co_await clock.sleep_for(kMembershipAnnouncePause);
      }
    }
    // Outside the check for groups, so that an empty list also waits; otherwise the loop would
    // spin on the store without a pause.
    co_await clock.sleep_for(kMemberCountPeriod);
  }
}

Task<void> group_record_republisher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>,
                                    Clock& clock) {
  const NetworkHandle net = state->network;
  co_await clock.sleep_for(kGroupRecordDelay);
  for (;;) {
    const std::vector<core::Group> groups = group_upkeep::joined_groups(*state->store);
    if (!groups.empty()) {
      std::size_t sent = 0;
      for (const core::Group& g : groups) {
        std::string key = group_record_key(g.id);
        Bytes value;
        // A refused record is left out of `sent`, so the log line below can report fewer groups
        // than are joined.
        if (!core::encode_record(g, value)) continue;
        co_await net.put_group_record(std::move(key), std::move(value));
        ++sent;
      }
      log::info(group_upkeep::kGroupTasksLog, "[DHT] Re-published {} joined groups to DHT", sent);
    }
    co_await clock.sleep_for(kGroupRecordPeriod);
  }
}

}  // namespace qb::desktop

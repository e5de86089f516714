/*
 * Founds a group in two stages. The command subscribes to the group's topic, stores the group,
 * announces membership and answers the page; a spawned task then waits and publishes the group to
 * the network. The order matters: storing waits for the subscription, and the group becomes
 * current only once both store writes have succeeded.
 */
#include "desktop/src/commands/groups/group_creation.h"

#include <optional>
#include <utility>

#include "base/src/log.h"
#include "core/src/groups/group_id.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/commands/groups/group_commands.h"
#include "desktop/src/main/group_tasks.h"
#include "desktop/src/state/adopted_groups.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

namespace group_creation {
namespace {

// The encoded envelope around an already encoded group; none when the encoder refuses.
std::optional<Bytes> group_envelope(core::EnvelopeType type, const Bytes& payload, const Bytes& sender,
                                    std::int64_t timestamp) {
  // The payload is already encoded, so the envelope carries it as opaque bytes beside its type,
  // sender and time.
  core::GossipEnvelope env;
  env.envelope_type = static_cast<std::int32_t>(type);
  env.payload = payload;
  env.sender_peer_id = sender;
  env.timestamp = timestamp;
  Bytes out;
  if (!core::encode_record(env, out)) return std::nullopt;
  return out;
}

}  // namespace
}  // namespace group_creation

Task<CommandAnswer> create_new_group(const CommandContext& ctx, std::string name, std::string description,
                                     std::vector<std::string> tags) {
  AppState& state = *ctx.state;
  const NetworkHandle& net = state.network;
  std::string creator_name;
  {
    // The inner block limits the profile lock to copying the name, so it is not held during the
    // network waits that follow.
    auto profile = co_await state.profile->lock();
    creator_name = profile->display_name;
  }

  const Bytes own = state.local_peer_id.to_bytes();
  core::Group group;
  // The id is derived from the name, so this must run before the name is moved into the group on
  // the next line.
  group.id = core::groups::make_group_id(name, own, core::groups::unix_nanos_now());
  group.name = std::move(name);
  group.description = std::move(description);
  group.creator_peer_id = own;
  group.created_at = net.clock().unix_seconds();
  group.topic_ids = {core::group_topic(group.id)};
  group.tags = std::move(tags);
  group.member_count = 1;
  group.creator_name = std::move(creator_name);

  // A copy is handed to the subscription because the group keeps its topic list for the store and
  // the later broadcast.
  std::string topic = group.topic_ids.front();
  const TextOutcome subscribed = co_await net.subscribe_group_and_wait(std::move(topic));
  if (!subscribed) co_return std::unexpected(subscribed.error());

  if (auto r = state.store->upsert_group(group); !r) co_return std::unexpected(r.error().text());
  release_adopted_group(*state.store, group.id);
  if (auto r = state.store->upsert_directory_entry(group); !r) co_return std::unexpected(r.error().text());

  std::string member_key = group.id;
  co_await net.provide_group_membership(std::move(member_key));

  // The closure captures copies and the task takes its parameters by value, so nothing refers to
  // this command's frame once it has answered. The answer does not wait for the publishing delay.
  spawn_logged(net.executor(), "[CMD]",
               [group, own, net]() { return publish_new_group_task(group, own, net); });

  // Reached only after the subscription and both store writes, so a failed creation leaves the
  // previous current group in place.
  state.current_group->set(group.id);

  GroupListItem item;
  item.id = group.id;
  item.name = group.name;
  item.description = group.description;
  item.is_current = true;
  item.is_creator = true;
  co_return to_json(item);
}

// Works through the three publications in order, and gives up early if the group or its first
// envelope cannot be encoded.
Task<void> publish_new_group_task(core::Group group, Bytes own_peer_id, NetworkHandle net) {
  Clock& clock = net.clock();
  co_await clock.sleep_for(kNewGroupPublishDelay);

  // Encoded once and shared by both envelopes.
  Bytes payload;
  if (!core::encode_record(group, payload)) co_return;
  // The envelope's time is read after the delay, so it is normally later than the group's
  // created_at, which keeps the founding time.
  auto meta = group_creation::group_envelope(core::EnvelopeType::GroupMeta, payload, own_peer_id,
                                             clock.unix_seconds());
  if (!meta) co_return;
  net.publish_to_network(core::group_topic(group.id), std::move(*meta));
  log::info(kGroupCommandsLog, "GroupMeta broadcast for '{}'", group.name);

  // Unlike the envelope above, a refusal here skips only this broadcast, and the task goes on to
  // the DHT record.
  auto announce = group_creation::group_envelope(core::EnvelopeType::GroupAnnounce, payload, own_peer_id,
                                                 clock.unix_seconds());
  if (announce) {
    net.publish_to_network(core::kDirectoryTopic, std::move(*announce));
    log::info(kGroupCommandsLog, "GroupAnnounce broadcast for '{}'", group.name);
  }

  // The record holds the bare encoded group with no envelope around it. This put is awaited,
  // whereas the two broadcasts are handed over without waiting.
  std::string key = group_record_key(group.id);
  Bytes value;
  if (core::encode_record(group, value)) co_await net.put_group_record(std::move(key), std::move(value));
  log::info(kGroupCommandsLog, "Published group '{}' to DHT", group.name);
}

}  // namespace qb::desktop

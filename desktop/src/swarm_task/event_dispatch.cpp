/*
 * Routes each swarm or behaviour event to the handler for its type and answers the DHT lookups
 * that wait in the task state. A lookup is found by its query id, and its entry leaves the map
 * before the reply is sent, so it is answered at most once. Providers are gathered over several
 * progress events, while a group lookup ends at the first record that fits. Surplus connections
 * are closed here too, by the choice that choose_duplicates makes.
 */
#include "desktop/src/swarm_task/event_dispatch.h"

#include <fmt/format.h>

#include "base/src/log.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/connection_events.h"
#include "desktop/src/swarm_task/connection_failures.h"
#include "desktop/src/swarm_task/gossip_context.h"
#include "desktop/src/swarm_task/gossip_intake.h"
#include "desktop/src/swarm_task/listener_events.h"
#include "desktop/src/swarm_task/media_v1.h"
#include "desktop/src/swarm_task/media_v2.h"
#include "desktop/src/swarm_task/peer_events.h"
#include "desktop/src/swarm_task/peer_requests.h"
#include "desktop/src/swarm_task/sync_exchange.h"
#include "desktop/src/swarm_task/vessa_query.h"

namespace qb::desktop {

namespace {

constexpr const char* kEventLog = "quillbeam_desktop::network";
namespace kad = p2p::kad;
namespace se = p2p::swarm_event;

// The group id a "grp:<id>" record key names.
std::string group_id_of_key(ByteSpan key) {
  std::string text = kad::lossy_text(key);
  // "grp:abc" gives "abc"; a key without the prefix gives an empty id. That matches no record,
  // because on_query turns away an empty group id before it compares the two.
  return text.starts_with("grp:") ? text.substr(4) : std::string();
}

// Sends `group`, or none, to whoever waits on this query. An id without an entry is ignored, so
// callers need not check whether the lookup was already answered.
void answer_group(NetworkTaskState& st, kad::QueryId id, std::optional<core::Group> group) {
  auto it = st.pending_group_lookups.find(id);
  if (it == st.pending_group_lookups.end()) return;
  // The reply is moved out first because erasing the entry destroys what is left in it.
  auto reply = std::move(it->second);
  st.pending_group_lookups.erase(it);
  reply.send(std::move(group));
}

// With `keep_found` false the providers gathered so far are dropped and the asker gets an empty
// set, so a failed query looks the same to it as one that found nobody.
void answer_providers(NetworkTaskState& st, kad::QueryId id, bool keep_found) {
  auto it = st.pending_provider_queries.find(id);
  if (it == st.pending_provider_queries.end()) return;
  auto q = std::move(it->second);
  st.pending_provider_queries.erase(it);
  q.reply.send(keep_found ? std::move(q.providers) : PeerSet{});
}

// One query can report several times under the same id. Only the provider and record results touch
// the pending maps; the other kinds are just logged.
void on_query(const kad::event::OutboundQueryProgressed& p, NetworkTaskState& st) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, kad::query_result::GetProviders>) {
          if (!r.result) {
            log::debug(kEventLog, "[DHT] GetProviders failed: {}", kad::debug_text(p.result));
            answer_providers(st, p.id, false);
          } else if (auto* found = std::get_if<kad::GetProvidersOk::FoundProviders>(&r.result->value)) {
            // A batch is only stored here. The reply waits for the last step, so two batches reach
            // the asker as one set.
            if (auto it = st.pending_provider_queries.find(p.id); it != st.pending_provider_queries.end())
              it->second.providers.insert(found->providers.begin(), found->providers.end());
            if (p.step.last) answer_providers(st, p.id, true);
          } else {
            // A success that carries no providers ends the gathering, and the asker gets what
            // earlier batches brought.
            answer_providers(st, p.id, true);
          }
        } else if constexpr (std::is_same_v<R, kad::query_result::StartProviding>) {
          if (r.result) {
            log::debug(kEventLog, "[DHT] Now providing: {}", kad::lossy_text(r.result->key));
          } else {
            log::debug(kEventLog, "[DHT] StartProviding error: {}", kad::debug_text(p.result));
          }
        } else if constexpr (std::is_same_v<R, kad::query_result::GetRecord>) {
          if (!r.result) {
            log::warn(kEventLog, "[DHT] GetRecord failed: {}", kad::debug_text(p.result));
            answer_group(st, p.id, std::nullopt);
          } else if (auto* found = std::get_if<kad::GetRecordOk::FoundRecord>(&r.result->value)) {
            const auto& rec = found->record.record;
            log::info(kEventLog, "[DHT] GetRecord found: {}", kad::lossy_text(rec.key));
            // Without an entry either nobody asked for this record here or an earlier one has
            // already answered, so it is not decoded.
            if (!st.pending_group_lookups.contains(p.id)) return;
            // A record answers only when it decodes and names the group of its own key;
            // anything else is skipped, and the end of the query answers none.
            auto group = core::decode_record<core::Group>(rec.value);
            if (!group) {
              log::warn(kEventLog, "[DHT] Failed to decode group from record: {}", group.error().text());
            } else if (group->id.empty() || group->id != group_id_of_key(rec.key)) {
              log::warn(kEventLog, "[DHT] Skipped group record whose id {} is not its key's", group->id);
            } else {
              log::info(kEventLog, "[DHT] Decoded group '{}' from DHT record", group->name);
              // This removes the entry, so later records of the same query stop at the check
              // above.
              answer_group(st, p.id, std::move(*group));
              return;
            }
            // A skipped record may also be the query's last step. No later event would then
            // release the asker, so it is told none now.
            if (p.step.last) answer_group(st, p.id, std::nullopt);
          } else {
            // The query ended without another record: a lookup still waiting gets none, and one
            // already answered is no longer found.
            answer_group(st, p.id, std::nullopt);
          }
        } else if constexpr (std::is_same_v<R, kad::query_result::PutRecord>) {
          if (r.result) {
            log::info(kEventLog, "[DHT] Record stored: {}", kad::lossy_text(r.result->key));
          } else {
            log::warn(kEventLog, "[DHT] PutRecord failed: {}", kad::debug_text(p.result));
          }
        } else {
          log::debug(kEventLog, "[DHT] {}", kad::debug_text(p.result));
        }
      },
      p.result);
}

// A peer that became a provider of a group's membership key here is a member the group's
// count may lack: the count is taken again when next asked, and the page asks at once.
void on_new_member(const kad::event::InboundRequest& in, NetworkTaskState& st) {
  // The key built for an empty group id serves as the prefix shared by the membership keys, and
  // what follows it in the request's key is taken as the group id.
  const Bytes prefix = group_member_key("");
  // The size test must come first, since std::equal reads as many bytes of the key as the prefix
  // has.
  if (in.key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), in.key.begin())) return;
  const std::string group_id = kad::lossy_text(ByteSpan(in.key).subspan(prefix.size()));
  // A group whose count is not held has nothing to expire, so neither the log nor the page hears
  // of it. The same goes when there is no table of counts.
  const bool counted =
      st.shared->group_member_counts &&
      st.shared->group_member_counts->with(
          [&](const std::map<std::string, std::uint64_t>& c) { return c.contains(group_id); });
  if (!counted) return;
  // Expire before emitting: the page asks again on the event and could otherwise be given the old
  // count.
  st.shared->network.expire_member_count(group_id);
  log::info(kEventLog, "[DHT] New member {} of group {}: count to be taken again", short_peer_id(in.peer),
            short_id(group_id, 16));
  if (st.app) emit(*st.app, events::kGroupMembersUpdated, JsonText{"null"});
}

}  // namespace

// `connections` must hold the connections of `peer` alone: the rule does not check this, and
// `peer` itself is used only in the log line. The map is not changed here, so closed connections
// are still listed in it when the call returns.
void close_duplicate_connections(p2p::Swarm& swarm, const ConnectionMap& connections, const PeerId& peer,
                                 std::size_t keep, TimePoint now) {
  const DedupChoice choice = choose_duplicates(connections, keep, now);
  std::size_t closed = 0;
  // Only closes that the swarm confirms are counted, so the logged number can be smaller than the
  // list.
  for (auto id : choice.close)
    if (swarm.close_connection(id)) ++closed;
  if (closed == 0) return;
  std::string kept;
  // Builds text such as "ConnectionId(7), ConnectionId(9)". Connections below the minimum age are
  // missing from it although they stay open.
  for (auto id : choice.keep) kept += fmt::format("{}ConnectionId({})", kept.empty() ? "" : ", ", id);
  log::info(kEventLog, "[DEDUP] Closed {} duplicate connection(s) to {}, keeping [{}]", closed,
            short_peer_id(peer), kept);
}

// Inbound requests matter only when they bring a new provider; other DHT events pass without
// effect.
void handle_kademlia_event(const p2p::kad::Event& event, NetworkTaskState& state) {
  if (auto* p = std::get_if<kad::event::OutboundQueryProgressed>(&event)) {
    on_query(*p, state);
  } else if (auto* in = std::get_if<kad::event::InboundRequest>(&event); in && in->new_provider) {
    on_new_member(*in, state);
  }
}

// The event is taken by value so that it lives in the coroutine's frame: the handlers get
// references into it and may suspend. `state` is only borrowed and must outlive the task.
Task<void> handle_swarm_event(NetworkEvent event, NetworkTaskState& state) {
  if (auto* se = std::get_if<p2p::SwarmEvent>(&event)) {
    // The variant holds one alternative, so at most one of these tests matches; a swarm event of
    // another kind is dropped silently.
    if (auto* e = std::get_if<se::ConnectionEstablished>(se)) on_connection_established(*e, state);
    if (auto* e = std::get_if<se::ConnectionClosed>(se)) on_connection_closed(*e, state);
    if (auto* e = std::get_if<se::IncomingConnectionError>(se)) on_incoming_connection_error(*e, state);
    if (auto* e = std::get_if<se::OutgoingConnectionError>(se)) on_outgoing_connection_error(*e, state);
    if (auto* e = std::get_if<se::NewListenAddr>(se)) on_new_listen_addr(*e, state);
    if (auto* e = std::get_if<se::Dialing>(se)) on_dialing(*e, state);
    // Needed before the std::get below, which would throw on a swarm event.
    co_return;
  }
  // A reference, not a copy, so the moves further down take the payload out of `event` itself.
  // Each branch ends the chain, so nothing reads a payload after it was moved.
  auto& be = std::get<core::NodeBehaviourEvent::Event>(event);
  if (auto* k = std::get_if<p2p::kad::Event>(&be)) {
    handle_kademlia_event(*k, state);
  } else if (auto* g = std::get_if<p2p::gossipsub::Event>(&be)) {
    co_await handle_gossip_event(*g, state);
  } else if (auto* i = std::get_if<p2p::identify::Event>(&be)) {
    co_await handle_identify_event(*i, state);
  } else if (auto* m = std::get_if<p2p::mdns::Event>(&be)) {
    co_await handle_mdns_event(*m, state);
  } else if (auto* r = std::get_if<p2p::relay::ClientEvent>(&be)) {
    co_await handle_relay_event(*r, state);
  } else if (auto* d = std::get_if<p2p::dcutr::Event>(&be)) {
    co_await handle_dcutr_event(*d, state);
  } else if (auto* a = std::get_if<p2p::autonat::Event>(&be)) {
    co_await handle_autonat_event(*a, state);
  } else if (auto* p = std::get_if<p2p::ping::Event>(&be)) {
    co_await handle_ping_event(*p, state);
  } else if (auto* v1 = std::get_if<MediaV1Event>(&be)) {
    co_await handle_media_v1_event(std::move(*v1), state);
  } else if (auto* v2 = std::get_if<MediaV2Event>(&be)) {
    co_await handle_media_v2_event(std::move(*v2), state);
  } else if (auto* vq = std::get_if<VessaQueryEvent>(&be)) {
    co_await handle_vessa_query_event(std::move(*vq), state);
  } else if (auto* sy = std::get_if<SyncEvent>(&be)) {
    // From here on the handlers are plain calls that finish before this coroutine goes on; the
    // awaited ones above can hold up the network loop.
    handle_sync_event(std::move(*sy), state);
  } else if (auto* ds = std::get_if<DirSyncEvent>(&be)) {
    handle_dir_sync_event(std::move(*ds), state);
  } else if (auto* rq = std::get_if<ReplQueryEvent>(&be)) {
    handle_repl_query_event(std::move(*rq), state);
  } else if (auto* pr = std::get_if<PinRequestEvent>(&be)) {
    handle_pin_request_event(std::move(*pr), state);
  }
  co_return;
}

}  // namespace qb::desktop

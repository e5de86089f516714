/*
 * Turns one gossipsub event into at most one reaction: the envelope is decoded first, its type
 * text is mapped to an enum, and only then is the payload decoded as the record that type implies.
 * Each message gets a fresh context built from the network task's state and passed down by
 * reference, and it is the reactions' way to the store, the clock and the executor. The forwarder
 * hook runs before any decoding, so a neighbour is reported even when its message turns out to be
 * unreadable. Exceptions from any of these steps end in the coroutine that took the event.
 */
#include "desktop/src/swarm_task/gossip_intake.h"

#include <exception>

#include "core/src/wire/gossip.h"
#include "desktop/src/swarm_task/gossip_chat.h"
#include "desktop/src/swarm_task/gossip_groups.h"
#include "desktop/src/swarm_task/gossip_media.h"
#include "desktop/src/swarm_task/gossip_moderation.h"
#include "desktop/src/swarm_task/hubra_role.h"

namespace qb::desktop {

namespace {

namespace gs = p2p::gossipsub;

// Decodes `payload` as the record `type` names and hands it to `react`; a payload that does
// not decode is logged and dropped.
template <class R, class F>
void with_payload(core::EnvelopeType type, ByteSpan payload, F&& react) {
  auto record = core::decode_record<R>(payload);
  if (!record) {
    log::error(kGossipLog, "{}{}", core::payload_decode_failure_prefix(type), record.error().text());
    return;
  }
  // The record lives in this frame, so a reaction that starts background work has to copy what it
  // needs from it.
  react(*record);
}

// There is no default case: an enum value without a case falls out of the switch and its message
// is silently ignored. Chat messages and group metadata also receive the gossip message itself,
// network stats only its source, and the other reactions just the decoded record.
void route_envelope(core::EnvelopeType type, const core::GossipEnvelope& envelope, const gs::Message& gossip,
                    GossipContext& ctx) {
  using T = core::EnvelopeType;
  const ByteSpan payload = envelope.payload;
  switch (type) {
    case T::ChatMessage:
      with_payload<core::ChatMessage>(type, payload, [&](const auto& r) { on_chat_message(r, gossip, ctx); });
      return;
    case T::DeleteMessage:
      with_payload<core::DeleteMediaSignal>(type, payload, [&](const auto& r) { on_delete_message(r, ctx); });
      return;
    case T::GroupMeta:
      with_payload<core::Group>(type, payload, [&](const auto& r) { on_group_meta(r, gossip, ctx); });
      return;
    case T::GroupAnnounce:
      with_payload<core::Group>(type, payload, [&](const auto& r) { on_group_announce(r, ctx); });
      return;
    case T::NetworkStats:
      with_payload<core::NetworkStats>(type, payload,
                                       [&](const auto& r) { on_network_stats(r, gossip.source, ctx); });
      return;
    case T::ContentReport:
      with_payload<core::ContentReport>(type, payload, [&](const auto& r) { on_content_report(r, ctx); });
      return;
    case T::ContentLike:
      with_payload<core::ContentLike>(type, payload, [&](const auto& r) { on_content_like(r, ctx); });
      return;
    case T::ContentTombstone:
      with_payload<core::ContentTombstone>(type, payload,
                                           [&](const auto& r) { on_content_tombstone(r, ctx); });
      return;
    case T::DeleteGroup:
      with_payload<core::DeleteGroupSignal>(type, payload, [&](const auto& r) { on_delete_group(r, ctx); });
      return;
  }
}

}  // namespace

// The search_media closure keeps a reference to the state, so a context or a copy of that closure
// must not outlive the network task's state.
GossipContext gossip_context(NetworkTaskState& state) {
  return GossipContext{
      .shared = *state.shared,
      .app = state.app.get(),
      .gossip = state.gossip,
      .executor = state.swarm->executor(),
      .gossipsub = state.behaviour.gossipsub.get(),
      .clock = state.clock,
      .search_media = [&state](const core::ChatMessage& m) { start_media_search(m, state); },
  };
}

void take_gossip_message(const gs::event::Message& event, GossipContext& ctx) {
  const gs::Message& gossip = event.message;
  log::info(kGossipLog, "Gossipsub message received in topic: {}", gossip.topic);
  // The hook is given the neighbour that passed the message on, which need not be the peer that
  // published it.
  if (ctx.gossip.on_gossip_forwarder) ctx.gossip.on_gossip_forwarder(event.propagation_source);

  auto envelope = core::decode_record<core::GossipEnvelope>(gossip.data);
  if (!envelope) {
    log::error(kGossipLog, "Failed to decode GossipEnvelope: {}", envelope.error().text());
    return;
  }
  log::info(kGossipLog, "Envelope decoded, type: {}", envelope->envelope_type);
  auto type = core::envelope_type_from(envelope->envelope_type);
  if (!type) {
    log::debug(kGossipLog, "Unhandled envelope type: {}", envelope->envelope_type);
    return;
  }
  // Reactions use the store without a check of their own, so nothing may be routed before one
  // exists.
  if (!ctx.shared.store) return;
  route_envelope(*type, *envelope, gossip, ctx);
}

Task<void> handle_gossip_event(const gs::Event& event, NetworkTaskState& state) {
  if (auto* m = std::get_if<gs::event::Message>(&event)) {
    // A reaction that throws loses its event, never the network task.
    try {
      // Building the context inside the try block means that a failure there also costs only this
      // one event.
      GossipContext ctx = gossip_context(state);
      take_gossip_message(*m, ctx);
    } catch (const std::exception& e) {
      log::error(kGossipLog, "[GOSSIPSUB] Gossip message dropped: {}", e.what());
    }
  } else if (auto* s = std::get_if<gs::event::Subscribed>(&event)) {
    log::info(kGossipLog, "[GOSSIPSUB] Peer {} subscribed to topic: {}", s->peer.to_base58(), s->topic);
  } else if (auto* u = std::get_if<gs::event::Unsubscribed>(&event)) {
    log::info(kGossipLog, "[GOSSIPSUB] Peer {} unsubscribed from topic: {}", u->peer.to_base58(), u->topic);
  } else if (auto* n = std::get_if<gs::event::GossipsubNotSupported>(&event)) {
    log::warn(kGossipLog, "[GOSSIPSUB] Peer {} does NOT support gossipsub!", n->peer.to_base58());
  }
  co_return;
}

}  // namespace qb::desktop

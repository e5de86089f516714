#include "desktop/src/swarm_task/gossip_chat.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/src/node/behaviour.h"
#include "desktop/src/state/message_view.h"
#include "desktop/src/swarm_task/dedup.h"
#include "desktop/src/swarm_task/gossip_feed.h"

namespace qb::desktop {

namespace {

// The reason a chat message cannot be taken, or none. Anyone can put any sender id into a
// message, so only the gossip's signature says who wrote it; and a message for one group
// sent on another group's topic would reach members who never joined it.
std::optional<std::string> chat_refusal(const core::ChatMessage& chat,
                                        const p2p::gossipsub::Message& gossip) {
  if (chat.id.empty() || chat.group_id.empty()) return "an empty message id or group id";
  if (gossip.topic != core::group_topic(chat.group_id))
    return fmt::format("group {} does not match topic {}", short_id(chat.group_id), gossip.topic);
  if (!gossip.source || !std::ranges::equal(gossip.source->to_bytes(), chat.sender_peer_id))
    return fmt::format("its sender is not its signer {}",
                       gossip.source ? short_peer_id(*gossip.source) : std::string("<none>"));
  return std::nullopt;
}

}  // namespace

void on_chat_message(const core::ChatMessage& chat, const p2p::gossipsub::Message& gossip,
                     GossipContext& ctx) {
  if (auto refusal = chat_refusal(chat, gossip)) {
    log::warn(kGossipLog, "[GOSSIPSUB] Dropped ChatMessage {}: {}", short_id(chat.id), *refusal);
    return;
  }
  log::info(kGossipLog, "Message from '{}': '{}'", chat.sender_name,
            chat.media_cid.empty() ? chat.text : chat.media_cid);

  // A failing database does not stop the message from being shown; a stored message of
  // another sender does.
  auto stored = ctx.store().upsert_network_message(chat);
  if (stored && *stored == core::NetworkWrite::kRefused) {
    log::warn(kGossipLog, "[GOSSIPSUB] Dropped ChatMessage {}: only its sender may replace it",
              short_id(chat.id));
    return;
  }

  feed_message_media(ctx.gossip.ingest_feed_tx, ctx.executor, chat);
  if (ctx.search_media) ctx.search_media(chat);

  // Only a message with a file asks where the files are kept.
  const std::filesystem::path root = chat.media_cid.empty() ? std::filesystem::path() : gossip_media_root(ctx);
  MessageView view =
      message_to_view(chat, ctx.shared.local_peer_id.to_bytes(), ctx.store(), ctx.shared.data_dir, root);
  // A message that came over gossip is never this node's own: gossip does not hand a node
  // its own messages back.
  view.is_own = false;
  ctx.emit(events::kNewMessage, view);
  log::info(kGossipLog, "Emitted new-message to frontend");
}

}  // namespace qb::desktop

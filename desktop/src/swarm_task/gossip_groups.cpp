#include "desktop/src/swarm_task/gossip_groups.h"

#include <algorithm>

#include "core/src/identity/identity.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/signed_texts.h"
#include "desktop/src/swarm_task/gossip_media.h"

namespace qb::desktop {

namespace {

// A name standing for a group whose own record has not arrived yet.
bool is_stub_group_name(std::string_view name) {
  return name.starts_with("grupo_") || name.starts_with("group_");
}

// The creator the node already knows for a group: the joined group's, else the directory's;
// empty when neither names one. None when a read failed, so that nothing is decided on a
// creator that may exist.
std::optional<Bytes> known_creator(const core::SqliteStore& store, const std::optional<core::Group>& joined,
                                   std::string_view group_id) {
  if (joined && !joined->creator_peer_id.empty()) return joined->creator_peer_id;
  auto entry = store.get_directory_entry(group_id);
  if (!entry) return std::nullopt;
  return *entry ? (*entry)->creator_peer_id : Bytes{};
}

// What the node holds of a group a deletion names: a joined group or a directory row, and
// the creator either records (the joined group's first). None when a read failed.
struct HeldGroup {
  bool held = false;
  Bytes creator;
};
std::optional<HeldGroup> held_group(const core::SqliteStore& store, std::string_view group_id) {
  auto joined = store.get_group(group_id);
  auto listed = store.get_directory_entry(group_id);
  if (!joined || !listed) return std::nullopt;
  HeldGroup h;
  h.held = joined->has_value() || listed->has_value();
  if (*joined && !(*joined)->creator_peer_id.empty()) {
    h.creator = (*joined)->creator_peer_id;
  } else if (*listed) {
    h.creator = (*listed)->creator_peer_id;
  }
  return h;
}

// Whether `signature` is the signature of `signer_bytes` over the text `signed_text` builds
// from the signer's peer id text.
template <class F>
bool signed_by(ByteSpan signer_bytes, ByteSpan signature, F signed_text) {
  auto signer = p2p::PeerId::from_bytes(signer_bytes);
  if (!signer || signature.empty()) return false;
  const std::string text = signed_text(signer->to_base58());
  return core::verify_peer_signature(*signer, as_bytes(text), signature);
}

// A store lookup's value; a failed read counts as absent.
template <class T>
std::optional<T> stored_value(core::StoreResult<std::optional<T>> read) {
  return read ? std::move(*read) : std::nullopt;
}

// The stored media CID of a message, when it is a content id; empty otherwise.
std::string stored_media_cid(const core::SqliteStore& store, std::string_view group_id,
                             std::string_view message_id) {
  auto media = store.list_group_media_messages(group_id);
  if (!media) return {};
  auto it = std::ranges::find_if(*media, [&](const core::ChatMessage& m) { return m.id == message_id; });
  if (it == media->end() || !is_cid(it->media_cid)) return {};
  return it->media_cid;
}

}  // namespace

void on_group_meta(const core::Group& g, const p2p::gossipsub::Message& gossip, GossipContext& ctx) {
  log::info(kGossipLog, "Received GroupMeta for '{}' ({})", g.name, short_id(g.id));
  if (g.id.empty()) {
    log::warn(kGossipLog, "[DIR] Rejected GroupMeta with an empty group id");
    return;
  }
  const auto& store = ctx.store();
  auto joined = store.get_group(g.id);
  std::optional<core::Group> group = joined ? *joined : std::nullopt;
  // Only the creator may rename or describe a group; the gossip's signature says who sent it.
  auto creator = joined ? known_creator(store, group, g.id) : std::nullopt;
  const bool from_creator =
      creator &&
      (creator->empty() || (gossip.source && std::ranges::equal(gossip.source->to_bytes(), *creator)));
  if (!from_creator) {
    log::warn(kGossipLog, "[DIR] Rejected GroupMeta for {}: not creator", short_id(g.id));
    return;
  }

  if (group) {
    core::Group row = *group;
    if (!g.name.empty()) row.name = g.name;
    if (!g.description.empty()) row.description = g.description;
    if (g.created_at >= 1 && (row.created_at == 0 || row.created_at > g.created_at))
      row.created_at = g.created_at;
    if (!g.creator_name.empty()) row.creator_name = g.creator_name;
    if (!g.creator_peer_id.empty() && row.creator_peer_id.empty()) row.creator_peer_id = g.creator_peer_id;
    // The creator repeats the record (every start re-announces it): only a change is news.
    if (row != *group) {
      (void)store.upsert_group(row);
      ctx.emit(events::kGroupsChanged, std::string(events::kGroupNameUpdated));
    }
  }
  (void)store.merge_directory_entry(g);
  ctx.emit(events::kDirectoryUpdated, std::string(events::kDirectoryMetaUpdated));
}

void on_group_announce(const core::Group& g, GossipContext& ctx) {
  if (g.id.empty()) {
    log::warn(kGossipLog, "[DIR] Rejected GroupAnnounce with an empty group id");
    return;
  }
  const auto& store = ctx.store();
  auto entry = store.get_directory_entry(g.id);
  const bool known = !entry || entry->has_value();
  (void)store.merge_directory_entry(g);
  if (!known && ctx.gossip.on_new_directory_group) ctx.gossip.on_new_directory_group(g.id);
  ctx.emit(events::kDirectoryUpdated, std::string(events::kDirectoryNewGroup));
  log::info(kGossipLog, "[DIR] Cached group '{}' ({}) from gossipsub announce", g.name, short_id(g.id));

  auto joined = store.get_group(g.id);
  std::optional<core::Group> group = joined ? *joined : std::nullopt;
  if (group && !g.name.empty() && !g.name.starts_with("grupo_") && is_stub_group_name(group->name)) {
    core::Group row = *group;
    row.name = g.name;
    if (!g.description.empty()) row.description = g.description;
    if (!g.creator_name.empty()) row.creator_name = g.creator_name;
    if (!g.creator_peer_id.empty() && row.creator_peer_id.empty()) row.creator_peer_id = g.creator_peer_id;
    (void)store.upsert_group(row);
    group = row;
    ctx.emit(events::kGroupsChanged, std::string(events::kGroupNameResolved));
    log::info(kGossipLog, "[DIR] Resolved stub → '{}' for group {}", g.name, short_id(g.id));
  }

  const bool hubra = ctx.shared.hubra_enabled && ctx.shared.hubra_enabled->get();
  const std::string scope = ctx.shared.hubra_scope ? ctx.shared.hubra_scope->get() : std::string();
  if (hubra && scope == "all") {
    if (ctx.gossipsub) (void)ctx.gossipsub->subscribe(core::group_topic(g.id));
    core::Group row = g;
    if (group && !group->creator_peer_id.empty()) row.creator_peer_id = group->creator_peer_id;
    (void)store.upsert_group(row);
    log::info(kGossipLog, "Hubra: auto-subscribed to new group '{}'", g.name);
  }
}

void on_delete_group(const core::DeleteGroupSignal& d, GossipContext& ctx) {
  const auto& store = ctx.store();
  // A node that only lists the group in its directory drops it too. The deletion comes on
  // the group's topic and on the directory's; the second finds nothing left.
  auto held = d.group_id.empty() ? std::nullopt : held_group(store, d.group_id);
  if (held && !held->held) {
    log::debug(kGossipLog, "[DELETE] Nothing left of group {} to delete", short_id(d.group_id));
    return;
  }
  const bool accepted = held && !held->creator.empty() && held->creator == d.creator_peer_id &&
                        signed_by(d.creator_peer_id, d.signature, [&](const std::string& creator_text) {
                          return core::delete_group_signed_text(d, creator_text);
                        });
  if (!accepted) {
    log::warn(kGossipLog, "[DELETE] Rejected DeleteGroup for {}: not creator", short_id(d.group_id));
    return;
  }
  auto listed = store.list_group_media_cids(d.group_id);
  std::vector<std::string> cids = listed ? std::move(*listed) : std::vector<std::string>{};
  (void)store.purge_group(d.group_id);
  if (ctx.gossipsub) ctx.gossipsub->unsubscribe(core::group_topic(d.group_id));
  // After the purge, so that the group's own messages no longer count as references.
  remove_unreferenced_media_files(ctx, std::move(cids));

  JsonText payload;
  JsonWriter w(payload.text);
  w.begin_object().field("group_id", d.group_id).end_object();
  ctx.emit(events::kGroupDeleted, payload);
  log::info(kGossipLog, "[DELETE] Group {} deleted by creator", short_id(d.group_id));
}

void on_delete_message(const core::DeleteMediaSignal& d, GossipContext& ctx) {
  const auto& store = ctx.store();
  auto sender = d.group_id.empty() || d.message_id.empty()
                    ? std::nullopt
                    : stored_value(store.get_message_sender(d.group_id, d.message_id));
  const bool accepted = sender && !sender->empty() && *sender == d.sender_peer_id &&
                        signed_by(d.sender_peer_id, d.signature, [&](const std::string& sender_text) {
                          return core::delete_media_signed_text(d, sender_text);
                        });
  if (!accepted) {
    log::warn(kGossipLog, "[DELETE] Rejected DeleteMessage for {}: not sender", short_id(d.message_id));
    return;
  }
  // The signal's own media CID is not signed, so the stored message says which file goes.
  std::string cid = stored_media_cid(store, d.group_id, d.message_id);
  (void)store.delete_message(d.group_id, d.message_id);
  if (!cid.empty()) remove_unreferenced_media_files(ctx, {cid});

  JsonText payload;
  JsonWriter w(payload.text);
  w.begin_object()
      .field("message_id", d.message_id)
      .field("group_id", d.group_id)
      .field("media_cid", cid)
      .end_object();
  ctx.emit(events::kMessageDeleted, payload);
  log::info(kGossipLog, "[DELETE] Message {} deleted by sender", short_id(d.message_id));
}

}  // namespace qb::desktop

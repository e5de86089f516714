#include "desktop/src/commands/groups/group_deletion.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/identity/identity.h"
#include "core/src/media/media_removal.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "core/src/wire/signed_texts.h"
#include "desktop/src/commands/groups/group_commands.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace group_deletion {
namespace {

constexpr const char* kNotCreator = "Solo el creador puede eliminar el grupo";
constexpr const char* kMembersUnknown = "No se puede eliminar: no se pudo contar los miembros del grupo";

// The signal and its envelope, encoded; the encoder's text when either refuses.
std::expected<Bytes, std::string> signed_deletion(const AppState& state, const std::string& group_id,
                                                  std::int64_t timestamp) {
  const Bytes& own = state.local_peer_id.to_bytes();
  core::DeleteGroupSignal signal;
  signal.group_id = group_id;
  signal.creator_peer_id = own;
  signal.timestamp = timestamp;
  const std::string text = core::delete_group_signed_text(signal, state.local_peer_id.to_base58());

  if (!state.identity_key_bytes) return std::unexpected(std::string("Keypair error: no identity key"));
  auto keypair = core::decode_identity_key(*state.identity_key_bytes);
  if (!keypair) return std::unexpected(fmt::format("Keypair error: {}", keypair.error().text()));
  signal.signature = keypair->sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));

  auto envelope = core::encode_gossip(core::EnvelopeType::DeleteGroup, signal, own, timestamp);
  if (!envelope) return std::unexpected(envelope.error().text());
  return std::move(*envelope);
}

}  // namespace
}  // namespace group_deletion

Task<CommandAnswer> delete_group(const CommandContext& ctx, std::string group_id) {
  AppState& state = *ctx.state;
  const NetworkHandle& net = state.network;

  auto creator = state.store->get_group_creator(group_id);
  if (!creator) co_return std::unexpected(creator.error().text());
  if (!*creator || **creator != state.local_peer_id.to_bytes())
    co_return std::unexpected(std::string(group_deletion::kNotCreator));

  std::string count_id = group_id;
  const std::optional<PeerSet> members = co_await net.count_group_members_checked(std::move(count_id));
  // Deleting on a count nobody gave could take the group from a crowd.
  if (!members) co_return std::unexpected(std::string(group_deletion::kMembersUnknown));
  if (members->size() > kDeleteGroupMemberLimit)
    co_return std::unexpected(fmt::format("No se puede eliminar: el grupo tiene {} miembros (maximo {})",
                                          members->size(), kDeleteGroupMemberLimit));

  const std::int64_t timestamp = net.clock().unix_seconds();
  auto envelope = group_deletion::signed_deletion(state, group_id, timestamp);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  // Gossip names a message by the hash of its bytes, so the directory gets a signal of its
  // own, a second later: the same bytes again would be refused as a duplicate.
  auto directory_envelope = group_deletion::signed_deletion(state, group_id, timestamp + 1);
  if (!directory_envelope) co_return std::unexpected(std::move(directory_envelope.error()));
  net.publish_to_network(core::group_topic(group_id), std::move(*envelope));
  net.publish_to_network(core::kDirectoryTopic, std::move(*directory_envelope));

  // Listed before the purge, which takes the messages that name them.
  auto listed = state.store->list_group_media_cids(group_id);
  const std::vector<std::string> cids = listed ? std::move(*listed) : std::vector<std::string>{};

  // On the network strand: a history page or a chat message is stored there after a check
  // that its group is joined, and a purge that ran between the two would see its rows
  // written back.
  auto purge_on_strand = [](std::shared_ptr<core::SqliteStore> store,
                            std::string id) -> Task<core::StoreResult<void>> {
    co_return store->purge_group(id);
  };
  auto purged =
      co_await asio::co_spawn(net.executor(), purge_on_strand(state.store, group_id), asio::use_awaitable);
  if (!purged) co_return std::unexpected(purged.error().text());

  // Only now that the rows are gone: a file another group, an album or a shared file still
  // names is kept by the helper's own check.
  for (const std::string& cid : cids) {
    if (!is_cid(cid)) continue;
    auto removed = core::media::remove_unreferenced_media(*state.store, state.data_dir, cid);
    if (!removed)
      log::debug(kGroupCommandsLog, "[CMD] delete_group: media {} kept: {}", cid, removed.error().text());
  }

  std::string topic = core::group_topic(group_id);
  co_await net.unsubscribe_group(std::move(topic));
  state.current_group->with([&](std::optional<std::string>& current) {
    if (current && *current == group_id) current.reset();
  });
  if (ctx.app) emit(*ctx.app, events::kGroupsChanged, JsonText{"null"});
  log::info(kGroupCommandsLog, "[CMD] delete_group: deleted group {}", group_log_id(group_id, 8));
  co_return JsonText{"null"};
}

}  // namespace qb::desktop

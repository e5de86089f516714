// The withdrawal of one's own media message and the freeing of disk space of a group's or
// every group's media.
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/media/media_removal.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "core/src/wire/signed_texts.h"
#include "desktop/src/commands/media/library_commands.h"
#include "desktop/src/commands/media/library_internal.h"
#include "desktop/src/commands/reputation/moderation_signing.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace library_deletion {
namespace {

constexpr const char* kNotYourMedia = "Solo puedes eliminar tu propia media";

}  // namespace
}  // namespace library_deletion

// Answers JSON null once the message row is gone. The steps run as ownership check, signed signal,
// publication, row deletion, file removal and page event. The returns before publication leave
// both the network and the store unchanged.
Task<CommandAnswer> delete_media(const CommandContext& ctx, std::string message_id, std::string group_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const auto& store = *state->store;

  auto stored = store.get_message(group_id, message_id);
  if (!stored) co_return std::unexpected(stored.error().text());
  const Bytes& own_id = state->local_peer_id.to_bytes();
  // A missing message and one sent by somebody else get the same answer. The comparison uses the
  // raw bytes of the peer id, the form in which the row keeps its sender.
  if (!*stored || (*stored)->sender_peer_id != own_id)
    co_return std::unexpected(std::string(library_deletion::kNotYourMedia));
  const std::string media_cid = (*stored)->media_cid;

  core::DeleteMediaSignal signal;
  signal.message_id = message_id;
  signal.group_id = group_id;
  signal.media_cid = media_cid;
  signal.sender_peer_id = own_id;
  signal.timestamp = state->network.clock().unix_seconds();
  // The text to sign is built from the signal as filled so far, so its fields must be final before
  // this call. Changing one of them afterwards could leave the signature covering different
  // content. The signature itself is put in last.
  auto signature =
      sign_with_node_key(*state, core::delete_media_signed_text(signal, state->local_peer_id.to_base58()));
  if (!signature) co_return std::unexpected(signature.error());
  signal.signature = std::move(*signature);

  auto envelope = core::encode_gossip(core::EnvelopeType::DeleteMessage, signal, own_id, signal.timestamp);
  if (!envelope) co_return std::unexpected(envelope.error().text());
  state->network.publish_to_network(core::group_topic(group_id), std::move(*envelope));

  // The row goes first, so that the withdrawn message no longer counts as naming its medium.
  if (auto deleted = store.delete_message(group_id, message_id); !deleted)
    co_return std::unexpected(deleted.error().text());
  // The message is already gone at this point, so a file that stays, through an error or because
  // something still refers to it, is only logged and the command still succeeds. A message whose
  // CID is not well formed skips the step.
  if (is_cid(media_cid)) {
    auto removal = core::media::remove_unreferenced_media(store, state->data_dir, media_cid);
    if (!removal)
      log::warn(library::kLibraryLog, "[CMD] delete_media: media {} kept: {}",
                library::first_chars(media_cid, 16), removal.error().text());
    else if (*removal == core::media::MediaRemoval::kStillReferenced)
      log::info(library::kLibraryLog, "[CMD] delete_media: media {} still referenced, kept",
                library::first_chars(media_cid, 16));
  }

  // Without an application handle only the event is dropped; the deletion and the answer stay the
  // same.
  if (ctx.app) {
    JsonText payload;
    JsonWriter(payload.text)
        .begin_object()
        .field("group_id", group_id)
        .field("media_cid", media_cid)
        .field("message_id", message_id)
        .end_object();
    emit(*ctx.app, events::kMessageDeleted, payload);
  }
  log::info(library::kLibraryLog, "[CMD] delete_media: deleted message {} in group {}",
            library::first_chars(message_id, 8), library::first_chars(group_id, 8));
  co_return JsonText{"null"};
}

// Frees disk space on this node only: no message row is deleted and nothing is published. The
// answer is the number of media that are really gone, and that can be lower than the number
// listed.
Task<CommandAnswer> delete_group_media(const CommandContext& ctx, std::string group_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const auto& store = *state->store;
  const auto media_root = core::media::media_root_or_default(store, state->data_dir);

  auto cids = store.list_group_media_cids(group_id);
  if (!cids) co_return std::unexpected(cids.error().text());
  std::uint64_t removed = 0;
  // With three CIDs listed, one of them having no local copy, the call gives true twice and the
  // answer is 2.
  for (const auto& cid : *cids)
    if (library::remove_local_copies(store, state->data_dir, media_root, cid)) ++removed;

  log::info(library::kLibraryLog, "[CMD] delete_group_media: removed {} files from group {}", removed,
            library::first_chars(group_id, 8));
  // Sent even when nothing was removed, so a listener cannot take the event as proof that the
  // space changed.
  if (ctx.app) emit(*ctx.app, events::kMediaStorageChanged, JsonText{"null"});
  JsonText json;
  JsonWriter(json.text).value(removed);
  co_return json;
}

Task<CommandAnswer> delete_all_media(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const auto& store = *state->store;
  const auto media_root = core::media::media_root_or_default(store, state->data_dir);

  auto groups = store.list_groups();
  if (!groups) co_return std::unexpected(groups.error().text());
  // One counter runs across the groups. A medium listed by two groups counts once: the first pass
  // removes its copies, and the second finds none and gets false.
  std::uint64_t removed = 0;
  for (const auto& group : *groups) {
    auto cids = store.list_group_media_cids(group.id);
    // A group whose list cannot be read is passed over so that the others are still freed, whereas
    // the single-group command returns that error.
    if (!cids) continue;
    for (const auto& cid : *cids)
      if (library::remove_local_copies(store, state->data_dir, media_root, cid)) ++removed;
  }

  log::info(library::kLibraryLog, "[CMD] delete_all_media: removed {} files across {} groups", removed,
            groups->size());
  if (ctx.app) emit(*ctx.app, events::kMediaStorageChanged, JsonText{"null"});
  JsonText json;
  JsonWriter(json.text).value(removed);
  co_return json;
}

}  // namespace qb::desktop

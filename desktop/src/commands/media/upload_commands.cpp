/*
 * Turns a file chosen on the page into a media message of a group, and lets a running upload be
 * cancelled. An upload is entered in the registry first, then stored, then posted as a message,
 * and is taken out of the registry whether or not it succeeded. Posting writes the message to the
 * store before anything goes to the network, then publishes it, pushes it in a detached task and
 * announces its CIDs. Both commands become reachable only when their bodies are put into the
 * command table.
 */
#include "desktop/src/commands/media/upload_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "base/src/uuid.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/commands/media/chosen_file.h"
#include "desktop/src/commands/media/upload_notify.h"
#include "desktop/src/commands/media/upload_registry.h"
#include "desktop/src/commands/media/upload_steps.h"
#include "desktop/src/main/hubra_push.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/message_view.h"
#include "desktop/src/vessa_replication/census.h"

namespace qb::desktop {

namespace {

// Start-up builds the state once and keeps it until the process ends, while commands see it
// only by pointer; a detached task may therefore hold it without owning it.
std::shared_ptr<AppState> state_for_upload_push(AppState* state) {
  // The aliasing constructor with an empty owner gives a pointer that reaches the state but has no
  // reference count, so dropping the last copy destroys nothing. It also keeps nothing alive; it
  // relies on the state outliving the task.
  return std::shared_ptr<AppState>(std::shared_ptr<AppState>(), state);
}

// The message of a stored file, published and announced; the view the page appends.
Task<CommandAnswer> post_uploaded_media_message(const CommandContext& ctx, const std::string& group_id,
                                                const std::string& mime_type, const std::string& display_name,
                                                std::optional<std::int64_t> batch_ts, StoredUpload& up) {
  AppState* state = ctx.state;
  std::string sender_name;
  {
    auto profile = co_await state->profile->lock();
    sender_name = profile->display_name;
  }
  Clock& clock = state->network.clock();
  // A caller sending several files can pass one time for all of them; otherwise the node's clock
  // decides.
  const std::int64_t timestamp = batch_ts ? *batch_ts : clock.unix_seconds();

  std::string reshare_of;
  // Must run before the new message is stored, or the search could return that message itself. A
  // failed lookup counts as no earlier message.
  if (auto first = state->store->get_first_message_with_media(group_id, up.cid); first && *first) {
    reshare_of = **first;
    log::info(kUploadLog, "[MEDIA] Reshare detected: cid={} group={} → original msg {}",
              upload_text_prefix(up.cid, 16), upload_text_prefix(group_id, 12),
              upload_text_prefix(reshare_of, 12));
  }

  const Bytes& own_id = state->local_peer_id.to_bytes();
  core::ChatMessage message;
  message.id = uuid_v4();
  message.group_id = group_id;
  message.sender_peer_id = own_id;
  message.sender_name = std::move(sender_name);
  message.timestamp = timestamp;
  message.media_cid = up.cid;
  message.media_type = mime_type;
  message.media_filename = display_name;
  message.media_size = static_cast<std::int64_t>(up.size);
  message.media_width = up.width;
  message.media_height = up.height;
  message.thumb_cid = up.thumb_cid;
  // The thumbnail data and the presentation fields are moved out of the upload record, so code
  // below has to read them from the message. Size and media root stay in the record, where they
  // are still needed.
  message.thumb_data = std::move(up.inline_thumb);
  message.hls_manifest = std::move(up.hls_manifest);
  message.hls_init_cid = std::move(up.hls_init_cid);
  message.hls_segment_cids = std::move(up.hls_segment_cids);
  message.reshare_of_msg_id = std::move(reshare_of);

  // A message the store refuses ends here, before peers hear of it.
  if (auto stored = state->store->upsert_message(message); !stored)
    co_return std::unexpected(stored.error().text());
  // Backed up from the next replication pass on, not from the next gathering of own pieces.
  (void)replication::watch_own_pieces(state->network,
                                      {BackupPiece{message.media_cid, mime_type, up.size, true}});
  auto envelope = core::encode_gossip(core::EnvelopeType::ChatMessage, message, own_id, message.timestamp);
  if (!envelope) co_return std::unexpected(envelope.error().text());

  // Passed as a copy because the push below needs the same envelope.
  state->network.publish_to_network(core::group_topic(group_id), *envelope);
  auto ex = co_await asio::this_coro::executor;
  // Not awaited: the answer does not depend on how the push ends. The task gets its own copy of
  // the envelope, since this coroutine may finish first.
  asio::co_spawn(ex, hubra_push_task(state_for_upload_push(state), clock, *envelope), asio::detached);

  // Announced in the order a fetching peer needs them: the file, its thumbnail, then the
  // presentation from the init segment on.
  std::vector<std::string> provided{message.media_cid};
  if (!message.thumb_cid.empty()) provided.push_back(message.thumb_cid);
  if (!message.hls_init_cid.empty()) provided.push_back(message.hls_init_cid);
  provided.insert(provided.end(), message.hls_segment_cids.begin(), message.hls_segment_cids.end());
  // Awaited one at a time, which keeps the order of the list. A file with a thumbnail, an init
  // segment and three segments makes six announcements.
  for (auto& cid : provided) co_await state->network.start_providing(std::move(cid));

  log::info(kUploadLog, "Sent media (file): {} ({}, {} bytes, thumb={})", message.media_cid, mime_type,
            message.media_size, message.thumb_cid);
  std::string notice_cid = message.media_cid;
  std::string notice_mime = mime_type;
  co_await announce_to_storage_peers(*state, std::move(notice_cid), std::move(notice_mime), up.size);

  // The fields set afterwards override what the conversion worked out, because the file has just
  // been stored by this node and the page should show it as ready.
  MessageView view = message_to_view(message, own_id, *state->store, state->data_dir, up.media_root);
  view.time_str = local_time_hhmm(message.timestamp);
  view.is_own = true;
  view.media_available = true;
  view.media_on_disk = true;
  view.media_start_ready = true;
  JsonText out;
  JsonWriter(out.text).value(view);
  co_return out;
}

}  // namespace

// Even a file that could not be opened goes through the registry and the storing step, so a
// refusal takes the same path as other failures and ends in the same clean-up.
Task<CommandAnswer> send_media_file(const CommandContext& ctx, std::string group_id, std::string file_token,
                                    std::string mime_type, std::optional<std::int64_t> batch_ts) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  log::info(kUploadLog, "[MEDIA] send_media_file called: group={} path={} mime={}", group_id, file_token,
            mime_type);
  (void)state->store->ensure_reputation_row(group_id, state->local_peer_id.to_base58());

  // A refused token names no file: the registry lists it under the neutral name.
  std::expected<ChosenFile, std::string> file = open_chosen_file(ctx, file_token);
  const std::string display_name = file ? file->display_name : std::string("file");
  const std::uint64_t size = file ? file->size : 0;

  std::shared_ptr<UploadEntry> entry =
      new_upload_entry(display_name, mime_type, size, state->network.clock().now());
  const std::string upload_id = entry->upload_id;
  // A second owner is made for the registry because the storing step below goes on using the
  // entry.
  std::shared_ptr<UploadEntry> registered = entry;
  co_await register_upload(*state, ctx.app, std::move(registered));
  log::info(kUploadLog, "[UPLOAD] Preparing start: id={} filename={} size={} bytes", upload_id, display_name,
            size);

  CommandAnswer answer;
  // Receives the open result as it is, including a refusal. Its error, if any, becomes the answer
  // of the command.
  auto stored = co_await store_upload_file(ctx, file, group_id, mime_type, *entry);
  if (stored) {
    answer = co_await post_uploaded_media_message(ctx, group_id, mime_type, display_name, batch_ts, *stored);
  } else {
    answer = std::unexpected(std::move(stored.error()));
  }

  // Reached on success and on failure, as nothing returns between registering and this line. A new
  // early return in between would leave the entry listed.
  co_await remove_upload(*state, ctx.app, upload_id);
  log::info(kUploadLog, "[UPLOAD] Preparing end: id={} ok={}", upload_id, answer.has_value());
  co_return answer;
}

// Only asks for the cancellation and answers null in every case, even without a state, so the
// answer does not tell whether an upload was stopped.
Task<CommandAnswer> cancel_upload(const CommandContext& ctx, std::string upload_id) {
  if (ctx.state) co_await request_upload_cancel(*ctx.state, upload_id);
  co_return JsonText{"null"};
}

// Fills in bodies for rows that already exist and leaves the other rows alone; it adds none, so a
// name absent from the table stays without a command. The types given to the wrapper must match
// the command's parameters after the context, in the same order.
void register_upload_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "send_media_file")
      row.body =
          typed_body<std::string, std::string, std::string, std::optional<std::int64_t>>(send_media_file);
    else if (row.name == "cancel_upload")
      row.body = typed_body<std::string>(cancel_upload);
  }
}

}  // namespace qb::desktop

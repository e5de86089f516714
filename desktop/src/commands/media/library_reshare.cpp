// Re-sharing a stored medium into other groups as new messages of this node.
#include <algorithm>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "base/src/uuid.h"
#include "core/src/media/media_removal.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/blocking/own_piece_census.h"
#include "desktop/src/commands/media/library_commands.h"
#include "desktop/src/commands/media/library_internal.h"
#include "desktop/src/media_server/request.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/message_view.h"
#include "desktop/src/vessa_replication/census.h"

namespace qb::desktop {

namespace library_reshare {
namespace {

constexpr const char* kMediaNotFound = "Media no encontrada";

// A peer's playlist goes out again under this node's name only when it is one this node's
// own media server would serve: every URI a segment of its own, every CID well formed.
bool hls_is_republishable(const core::ChatMessage& m) {
  // The check over an empty segment list is true, so such a message is judged by its playlist and
  // init CID alone. One malformed segment CID is enough to refuse the whole presentation.
  return media_server::playlist_is_safe(m.hls_manifest) && is_cid(m.hls_init_cid) &&
         std::ranges::all_of(m.hls_segment_cids, [](const std::string& c) { return is_cid(c); });
}

// Builds the page's view straight from the message just stored, without reading the store or the
// disk; the availability flags are set as constants. The size is signed in the message and
// unsigned in the view, so a negative one becomes 0 instead of wrapping round to a huge number.
MessageView view_of_new(const core::ChatMessage& m, const std::string& own_text) {
  return MessageView{
      .id = m.id,
      .group_id = m.group_id,
      .sender_name = m.sender_name,
      .sender_peer_id = own_text,
      .text = {},
      .timestamp = m.timestamp,
      .time_str = local_time_hhmm(m.timestamp),
      .is_own = true,
      .media_cid = m.media_cid,
      .media_type = m.media_type,
      .media_filename = m.media_filename,
      .media_size = m.media_size > 0 ? static_cast<std::uint64_t>(m.media_size) : 0,
      .media_width = m.media_width,
      .media_height = m.media_height,
      .media_available = true,
      .media_on_disk = true,
      .media_start_ready = true,
      .thumb_cid = m.thumb_cid,
      .thumb_data_b64 = m.thumb_data,
      .hls_manifest = m.hls_manifest,
      .hls_init_cid = m.hls_init_cid,
      .hls_segment_cids = m.hls_segment_cids,
      .reply_to_id = {},
      .reshare_of_msg_id = m.reshare_of_msg_id,
  };
}

}  // namespace
}  // namespace library_reshare

// Takes one stored message that carries the medium as the pattern and posts a new message with its
// media fields into each target group. The answer lists the new views in the order of the targets.
// An error in one group ends the command with that error, and groups handled before it keep their
// new message.
Task<CommandAnswer> share_media_to_groups(const CommandContext& ctx, std::string media_cid,
                                          std::vector<std::string> target_group_ids) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const auto& store = *state->store;
  log::info(library::kLibraryLog, "[SHARE] share_media_to_groups: cid={} to {} groups",
            library::first_chars(media_cid, 16), target_group_ids.size());

  // A text that is no content id names no medium this node could hand on.
  if (!is_cid(media_cid)) co_return std::unexpected(std::string(library_reshare::kMediaNotFound));
  auto found = store.get_message_by_media_cid(media_cid);
  if (!found) co_return std::unexpected("Error buscando mensaje original: " + found.error().text());
  if (!*found) co_return std::unexpected(std::string(library_reshare::kMediaNotFound));
  const core::ChatMessage source = std::move(**found);

  // The name is copied inside its own block so that the profile lock is released before the store
  // and network work below.
  std::string sender_name;
  {
    auto profile = co_await state->profile->lock();
    sender_name = profile->display_name;
  }
  // Read once, so the copies in all target groups carry the same time.
  const std::int64_t now = state->network.clock().unix_seconds();
  const Bytes& own_id = state->local_peer_id.to_bytes();
  const std::string own_text = state->local_peer_id.to_base58();
  // Decided once for all targets. When it is false the medium still goes out, but as a plain file
  // without playlist, init or segment CIDs; the warning is kept for sources that did have a
  // playlist.
  const bool with_hls = library_reshare::hls_is_republishable(source);
  if (!with_hls && !source.hls_manifest.empty())
    log::warn(library::kLibraryLog, "[SHARE] Playlist of {} not re-shared: not one this node serves",
              library::first_chars(media_cid, 16));

  std::vector<MessageView> views;
  for (const auto& group_id : target_group_ids) {
    // Looked up before the new row is written, since afterwards the search could find the new
    // message itself. If a group without the medium is listed twice, the second round finds the
    // message stored by the first and refers to it.
    auto first = store.get_first_message_with_media(group_id, source.media_cid);

    core::ChatMessage m;
    m.id = uuid_v4();
    m.group_id = group_id;
    m.sender_peer_id = own_id;
    m.sender_name = sender_name;
    m.timestamp = now;
    m.media_cid = source.media_cid;
    m.media_type = source.media_type;
    m.media_filename = source.media_filename;
    m.media_size = source.media_size;
    m.media_width = source.media_width;
    m.media_height = source.media_height;
    m.thumb_cid = source.thumb_cid;
    m.thumb_data = source.thumb_data;
    if (with_hls) {
      m.hls_manifest = source.hls_manifest;
      m.hls_init_cid = source.hls_init_cid;
      m.hls_segment_cids = source.hls_segment_cids;
    }
    // A failed lookup and a group that never had the medium both leave this empty; neither stops
    // the share.
    m.reshare_of_msg_id = first && *first ? **first : std::string();

    // Stored before it is published, so a message the store refuses is not sent to the group.
    if (auto stored = store.upsert_message(m); !stored) co_return std::unexpected(stored.error().text());
    auto envelope = core::encode_gossip(core::EnvelopeType::ChatMessage, m, own_id, m.timestamp);
    if (!envelope) co_return std::unexpected(envelope.error().text());
    state->network.publish_to_network(core::group_topic(m.group_id), std::move(*envelope));
    views.push_back(library_reshare::view_of_new(m, own_text));
    log::info(library::kLibraryLog, "[SHARE] Shared media {} to group {}",
              library::first_chars(media_cid, 16), library::first_chars(group_id, 16));
  }
  // The file is now one of this node's own pieces: backed up from the next replication pass
  // on when it is whole here, not from the next gathering of own pieces.
  if (!views.empty()) {
    const auto media_root = core::media::media_root_or_default(store, state->data_dir);
    const std::uint64_t recorded = source.media_size > 0 ? static_cast<std::uint64_t>(source.media_size) : 0;
    // An empty result means no whole piece was found here, and nothing is watched. The outcome of
    // the watch call is ignored because the messages are already out.
    if (auto piece = blocking::whole_piece_on_disk(store, state->data_dir, media_root, media_cid,
                                                   source.media_type, recorded))
      (void)replication::watch_own_pieces(state->network, {std::move(*piece)});
  }
  JsonText json;
  JsonWriter(json.text).value(views);
  co_return json;
}

}  // namespace qb::desktop

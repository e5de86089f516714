#include "desktop/src/commands/groups/join_tasks.h"

#include <utility>
#include <vector>

#include "base/src/log.h"
#include "core/src/groups/group_id.h"
#include "core/src/hubra/message_check.h"
#include "core/src/hubra/message_json.h"
#include "core/src/media/local_availability.h"
#include "core/src/media/store_layout.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/commands/groups/join_sources.h"
#include "desktop/src/main/hubra_pull.h"
#include "desktop/src/media_fetch/http_get_text.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace join_tasks {
namespace {

constexpr const char* kJoinTasksLog = "quillbeam_desktop::groups";
constexpr const char* kCustomMediaPathKey = "media:custom_path";

bool still_joined(const core::SqliteStore& store, const std::string& group_id) {
  auto row = store.get_group(group_id);
  return row && row->has_value();
}

// Renames the joined group after a hubra's answer, but only away from a placeholder: a
// proper name, whoever gave it, is never overwritten by a hubra node.
void adopt_hubra_name(const JoinTaskParts& parts, const std::string& group_id, const std::string& name) {
  auto row = parts.store->get_group(group_id);
  if (!row || !*row) return;
  core::Group group = std::move(**row);
  if (!core::groups::is_placeholder_name(group.name)) return;
  group.name = name;
  // The page reloads the list either way; a failed write leaves the old name showing.
  (void)parts.store->upsert_group(group);
  if (parts.app) emit(*parts.app, events::kGroupsChanged, std::string(events::kGroupNameUpdated));
}

// The media CIDs of `messages` that no local media location holds, once per message.
void note_missing_media(const JoinTaskParts& parts, const std::vector<core::ChatMessage>& messages,
                        std::vector<std::string>& pending) {
  auto custom = parts.store->get_config(kCustomMediaPathKey);
  const std::filesystem::path root =
      core::media::media_root_dir(parts.data_dir, custom ? *custom : std::optional<std::string>());
  for (const auto& m : messages) {
    if (m.media_cid.empty()) continue;
    if (!core::media::media_present_locally(*parts.store, parts.data_dir, root, m.media_cid))
      pending.push_back(m.media_cid);
  }
}

}  // namespace
}  // namespace join_tasks

JoinTaskParts join_task_parts(const AppState& state, std::shared_ptr<AppHandle> app) {
  return JoinTaskParts{
      .store = state.store,
      .network = state.network,
      .data_dir = state.data_dir,
      .local_peer_id = state.local_peer_id,
      .hubra_peer_ids = state.hubra_peer_ids,
      .app = std::move(app),
  };
}

Task<void> group_announce_task(JoinTaskParts parts, core::Group record) {
  Clock& clock = parts.network.clock();
  const Duration delay = kJoinAnnounceDelay;
  co_await clock.sleep_for(delay);
  // A group deleted (or left) during the wait is not announced: every directory would list
  // it again.
  if (!join_tasks::still_joined(*parts.store, record.id)) co_return;
  auto envelope = core::encode_gossip(core::EnvelopeType::GroupAnnounce, record,
                                      parts.local_peer_id.to_bytes(), clock.unix_seconds());
  if (!envelope) co_return;
  parts.network.publish_to_network(core::kDirectoryTopic, std::move(*envelope));
  log::info(join_tasks::kJoinTasksLog, "[JOIN] GroupAnnounce broadcast for '{}'", record.name);
}

Task<void> sync_group_history_from_hubra(JoinTaskParts parts, std::string group_id) {
  Clock& clock = parts.network.clock();
  const std::string short_id(core::groups::short_group_id(group_id));

  std::vector<std::string> bases = listed_hubra_bases(parts.data_dir);
  for (int reading = 1; bases.empty(); ++reading) {
    if (reading >= kHistoryListReadings) co_return;
    const Duration pause = kHistoryListPause;
    co_await clock.sleep_for(pause);
    bases = listed_hubra_bases(parts.data_dir);
  }

  log::info(join_tasks::kJoinTasksLog, "Syncing history from hubra for group {}...", short_id);
  std::vector<std::string> pending_media;
  for (const auto& base : bases) {
    auto ask_name = hubra_group_name(clock, base, group_id);
    std::optional<std::string> name = co_await std::move(ask_name);
    if (name) {
      log::info(join_tasks::kJoinTasksLog, "Got real group name from hubra: '{}'", *name);
      join_tasks::adopt_hubra_name(parts, group_id, *name);
    }

    auto get = media_fetch::http_get_text(clock, hubra_history_url(base, group_id));
    std::expected<std::string, std::string> body = co_await std::move(get);
    if (!body) {
      log::warn(join_tasks::kJoinTasksLog, "Hubra sync failed for group {}: {}", short_id, body.error());
      continue;
    }
    auto decoded = core::hubra::parse_messages_json(*body);
    if (!decoded) continue;
    // A group left while the request was out gets nothing planted back into the store.
    if (!join_tasks::still_joined(*parts.store, group_id)) continue;

    // The media count covers every acceptable message of this answer, held or new, so it is
    // read from the page itself; the shared page store decides which rows are new.
    if (decoded->size() > core::hubra::kHubraHistoryLimit) decoded->resize(core::hubra::kHubraHistoryLimit);
    const std::vector<core::ChatMessage> accepted =
        core::hubra::keep_acceptable_hubra_messages(std::move(*decoded), group_id);
    auto stored = store_hubra_page(*parts.store, *body, group_id, core::hubra::kHubraHistoryLimit);
    join_tasks::note_missing_media(parts, accepted, pending_media);
    if (stored && !stored->empty()) {
      log::info(join_tasks::kJoinTasksLog, "Synced {} history msgs from hubra for group {}", stored->size(),
                short_id);
      if (parts.app) emit(*parts.app, events::kNewMessage, std::string(events::kFromSync));
    }
  }
  if (!pending_media.empty())
    log::info(join_tasks::kJoinTasksLog, "[MEDIA] {} media files pending from hubra history sync",
              pending_media.size());
}

Task<void> hubra_fallback_sync(JoinTaskParts parts, std::string group_id) {
  Clock& clock = parts.network.clock();
  const Duration first = kFallbackSyncDelay;
  co_await clock.sleep_for(first);
  co_await parts.network.request_group_sync_from_peers(group_id);
  const Duration second = kFallbackHubraDelay;
  co_await clock.sleep_for(second);

  const PeerIdSet hubras = parts.hubra_peer_ids->get();
  if (hubras.empty()) co_return;
  log::info(join_tasks::kJoinTasksLog, "[SYNC] Hubra fallback: syncing group {} from {} hubras",
            core::groups::short_group_id(group_id), hubras.size());
  for (const auto& peer : hubras) {
    std::vector<std::string> ids{group_id};
    co_await parts.network.request_full_sync(peer, std::move(ids));
  }
}

}  // namespace qb::desktop

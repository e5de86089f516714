#include "desktop/src/swarm_task/sync_exchange.h"

#include <algorithm>

#include "base/src/log.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "core/src/moderation/signed_records.h"
#include "core/src/wire/frames.h"
#include "desktop/src/discovery/utf8_text.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/gossip_context.h"
#include "desktop/src/swarm_task/gossip_moderation.h"

namespace qb::desktop {

namespace {

constexpr const char* kSyncLog = "quillbeam_desktop::network";
namespace rr = p2p::request_response;
namespace mod = core::moderation;
using SyncEvents = rr::Events<core::SyncRequest, core::SyncResponse>;

bool is_placeholder_name(std::string_view name) {
  return name.starts_with("grupo_") || name.starts_with("group_");
}

// ---- Serving.

void serve_history(SyncEvents::Request_& r, NetworkTaskState& st) {
  const auto& store = *st.shared->store;
  const auto& req = r.request;
  log::info(kSyncLog, "Sync request from {} for group {} (after_ts={})", r.peer.to_base58(),
            short_id(req.group_id), req.after_ts);
  const auto after = static_cast<std::int64_t>(std::min<std::uint64_t>(req.after_ts, INT64_MAX));
  // The page starts at the cursor's own second: timestamps are whole seconds, so messages
  // of that second may have been stored here after the asker's newest one or after the end
  // of its last page. It stores again what it holds, and stops at a page of nothing new.
  auto read = store.get_messages_from(req.group_id, after, kSyncPageLimit);
  std::vector<core::ChatMessage> messages = read ? std::move(*read) : std::vector<core::ChatMessage>{};
  const std::size_t within_limit = messages.size();

  auto blob = core::encode_messages_blob(messages, core::kSyncMessagesCap);
  for (std::size_t i : blob.skipped)
    log::warn(kSyncLog, "[SYNC] Skipping message {} of group {}: larger than the answer's {} bytes",
              messages[i].id, short_id(req.group_id), core::kSyncMessagesCap);

  auto group = store.get_group(req.group_id);
  core::SyncResponse resp;
  if (group && *group) {
    resp.name = (*group)->name;
    resp.description = (*group)->description;
  }
  auto likes = req.after_ts < 1 ? store.list_group_likes(req.group_id)
                                : store.list_group_likes_since(req.group_id, after);
  auto reports = req.after_ts < 1 ? store.list_group_reports(req.group_id)
                                  : store.list_group_reports_since(req.group_id, after);
  const std::size_t like_count = likes ? likes->size() : 0;
  const std::size_t report_count = reports ? reports->size() : 0;
  if (likes) resp.likes_data = core::encode_frames(*likes).data;
  if (reports) resp.reports_data = core::encode_reports_blob(*reports).data;
  resp.messages_data = std::move(blob.data);
  log::info(kSyncLog, "Sending {}/{} msgs + {} likes + {} reports to {}{}", blob.taken - blob.skipped.size(),
            within_limit, like_count, report_count, r.peer.to_base58(),
            blob.taken < within_limit ? " (TRUNCATED — client will paginate)" : "");
  (void)r.channel.sender.send(std::move(resp));
}

// ---- Importing.

// The author of a like or report as sync frames carry it (the UTF-8 of its text form);
// none when the text is not a peer id.
std::optional<p2p::PeerId> frame_author(ByteSpan text_bytes) {
  auto peer = p2p::PeerId::parse(discovery::lossy_utf8(text_bytes));
  if (!peer) return std::nullopt;
  return *peer;
}

struct Tally {
  std::size_t imported = 0;
  std::size_t rejected = 0;
  std::size_t unstored = 0;  // the store failed
};

Tally import_likes(const std::vector<core::ContentLike>& likes, const std::string& group_id,
                   NetworkTaskState& st) {
  const auto& store = *st.shared->store;
  Tally t;
  for (const auto& l : likes) {
    if (l.group_id != group_id || l.id.empty() || l.message_id.empty()) continue;
    auto voter = frame_author(l.voter_peer_id);
    if (!voter || !mod::verify_colon_signed_message(voter->to_bytes(), l.signature, mod::kLikeKind,
                                                    l.message_id, l.group_id, l.timestamp)) {
      ++t.rejected;
      continue;
    }
    auto weight = local_author_weight(st.gossip, store, group_id, *voter);
    if (!weight) continue;
    auto added =
        store.add_like(l.id, l.message_id, l.group_id, voter->to_base58(), *weight, l.timestamp, l.signature);
    if (!added) ++t.unstored;
    if (added && *added) ++t.imported;
  }
  return t;
}

Tally import_reports(const std::vector<core::ContentReport>& reports, const std::string& group_id,
                     NetworkTaskState& st) {
  const auto& store = *st.shared->store;
  Tally t;
  for (const auto& r : reports) {
    if (r.group_id != group_id || r.id.empty() || r.message_id.empty()) continue;
    auto reporter = frame_author(r.reporter_peer_id);
    if (!reporter || !mod::verify_colon_signed_message(reporter->to_bytes(), r.signature, mod::kReportKind,
                                                       r.message_id, r.group_id, r.timestamp)) {
      ++t.rejected;
      continue;
    }
    // The report weighs what this node makes of its author, never the score it claims.
    auto weight = local_author_weight(st.gossip, store, group_id, *reporter);
    if (!weight) continue;
    auto added = store.add_report(r.id, r.message_id, r.group_id, reporter->to_base58(), *weight, r.reason,
                                  r.timestamp, r.signature);
    if (!added) ++t.unstored;
    if (!added || !*added) continue;
    ++t.imported;
    (void)tombstone_if_reached(store, r.group_id, r.message_id, r.timestamp);
  }
  return t;
}

void log_tally(const Tally& t, const char* what, const PeerId& peer) {
  if (t.imported > 0)
    log::info(kSyncLog, "[SYNC] Imported {} new {} from {}", t.imported, what, peer.to_base58());
  if (t.rejected > 0)
    log::warn(kSyncLog, "[SYNC] Rejected {} {} with invalid signatures from {}", t.rejected, what,
              peer.to_base58());
}

// The name a placeholder group takes from the group's holder.
void repair_placeholder_name(const core::SyncResponse& resp, const std::string& group_id,
                             NetworkTaskState& st) {
  const auto& store = *st.shared->store;
  auto group = store.get_group(group_id);
  if (!group || !*group || !is_placeholder_name((*group)->name)) return;
  core::Group g = **group;
  g.name = resp.name;
  if (!resp.description.empty()) g.description = resp.description;
  if (!store.upsert_group(g)) return;
  if (st.app) emit(*st.app, events::kGroupsChanged, std::string(events::kGroupSyncName));
}

// Thumbnails the arriving messages name and the media store lacks, asked of the peer that
// sent them, from a task of its own: this task never waits on its own command channel.
void fetch_missing_thumbnails(const std::vector<core::ChatMessage>& messages, const PeerId& peer,
                              NetworkTaskState& st) {
  const auto& store = *st.shared->store;
  const auto root = core::media::media_root_or_default(store, st.shared->data_dir);
  std::vector<std::string> cids;
  for (const auto& m : messages) {
    if (m.thumb_cid.empty() || !is_cid(m.thumb_cid)) continue;
    if (std::find(cids.begin(), cids.end(), m.thumb_cid) != cids.end()) continue;
    auto hint = store.get_media_path(m.thumb_cid);
    if (core::media::media_file_exists(st.shared->data_dir, root, m.thumb_cid, hint ? *hint : std::nullopt))
      continue;
    cids.push_back(m.thumb_cid);
  }
  if (cids.empty()) return;
  log::info(kSyncLog, "[THUMB] Auto-downloading {} thumbnails from P2P sync (V1 batch direct)", cids.size());
  NetworkHandle net = st.shared->network;
  asio::co_spawn(
      net.executor(),
      [](NetworkHandle net, std::vector<std::string> cids, PeerId peer) -> Task<void> {
        co_await net.request_media(std::move(peer), std::move(cids));
      }(net, std::move(cids), peer),
      asio::detached);
}

Task<void> next_page_after(NetworkHandle net, std::string group_id, PeerId peer, std::uint64_t after_ts,
                           SyncExchange exchange, TimePoint at) {
  co_await net.clock().sleep_until(at);
  co_await net.request_group_sync(std::move(group_id), std::move(peer), after_ts, std::move(exchange));
}

void request_next_sync_page(NetworkTaskState& st, const PeerId& peer, const std::string& group_id,
                            std::uint64_t after_ts, SyncExchange exchange) {
  NetworkHandle net = st.shared->network;
  const TimePoint at = st.clock->now() + kSyncNextPageDelay;
  asio::co_spawn(net.executor(), next_page_after(net, group_id, peer, after_ts, std::move(exchange), at),
                 asio::detached);
}

std::int64_t as_seconds(std::uint64_t ts) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ts, INT64_MAX));
}

// An exchange that ran to its end: what it asked for is whole up to the last page's newest
// second (its cursor when it held nothing newer), and never past this node's own clock, so
// that a message dated in the future cannot carry the mark past messages still to come.
void extend_whole_history(const PendingSync& pending, std::optional<std::uint64_t> whole_from,
                          std::int64_t newest, const PeerId& peer, NetworkTaskState& st) {
  if (!whole_from) return;
  const std::int64_t from = as_seconds(*whole_from);
  const std::int64_t to = std::min(std::max(newest, as_seconds(pending.after_ts)),
                                   std::max<std::int64_t>(st.clock->unix_seconds(), 0));
  if (to < from) return;
  auto moved = st.shared->store->extend_whole_history_mark(pending.group_id, from, to);
  if (!moved) {
    log::warn(kSyncLog, "[SYNC] Failed to persist the history mark of group {}: {}",
              short_id(pending.group_id), moved.error().text());
  } else if (*moved) {
    log::info(kSyncLog, "[SYNC] History of group {} whole up to {} (asked of {} from {})",
              short_id(pending.group_id), to, peer.to_base58(), from);
  }
}

void finish_full_history(const PendingSync& pending, std::size_t received, const PeerId& peer,
                         NetworkTaskState& st) {
  if (!pending.full_history) return;
  const bool hubra = snapshot(st.shared->hubra_peer_ids).contains(peer);
  if (!hubra) {
    log::debug(kSyncLog,
               "[SYNC] Full-sync response from user peer {} for group {}; keeping flag pending until a hubra "
               "confirms",
               peer.to_base58(), short_id(pending.group_id));
    return;
  }
  if (auto r = st.shared->store->mark_full_history_synced(pending.group_id); !r) {
    log::warn(kSyncLog, "[SYNC] Failed to persist full-sync flag for group {}: {}",
              short_id(pending.group_id), r.error().text());
  } else if (received == 0) {
    log::info(kSyncLog, "[SYNC] Group {} marked as fully synced (hubra {} had no history)",
              short_id(pending.group_id), peer.to_base58());
  } else {
    log::info(kSyncLog, "[SYNC] Group {} marked as fully synced (hubra {})", short_id(pending.group_id),
              peer.to_base58());
  }
}

void import_history(SyncEvents::Response_& r, NetworkTaskState& st) {
  auto it = st.pending_sync_requests.find(r.request_id);
  if (it == st.pending_sync_requests.end()) {
    log::debug(kSyncLog, "[SYNC] Dropped an answer from {} to no request of ours", r.peer.to_base58());
    return;
  }
  const PendingSync pending = std::move(it->second);
  st.pending_sync_requests.erase(it);
  const auto& store = *st.shared->store;
  const auto& resp = r.response;
  // A page still in flight when the group was deleted (or left) would bring its messages
  // back; a store that cannot tell counts the group as still joined.
  if (pending.joined) {
    if (auto joined = store.get_group(pending.group_id); joined && !*joined) {
      log::info(kSyncLog, "[SYNC] Dropped history of group {} from {}: no longer joined",
                short_id(pending.group_id), r.peer.to_base58());
      return;
    }
  }

  // Only the asked group's messages count, whatever else the responder sends.
  auto messages = core::decode_messages_blob(resp.messages_data);
  const std::size_t decoded = messages.size();
  std::erase_if(messages, [&](const core::ChatMessage& m) { return m.group_id != pending.group_id; });
  log::info(kSyncLog, "Received {} history messages from {}", messages.size(), r.peer.to_base58());
  if (messages.size() < decoded)
    log::warn(kSyncLog, "[SYNC] Dropped {} messages of other groups from {}", decoded - messages.size(),
              r.peer.to_base58());

  if (!resp.name.empty() && !messages.empty()) repair_placeholder_name(resp, pending.group_id, st);

  std::size_t stored = 0, added = 0, unstored = 0;
  std::int64_t newest = 0;
  std::int64_t oldest = messages.empty() ? 0 : messages.front().timestamp;
  for (const auto& m : messages) {
    newest = std::max(newest, m.timestamp);
    oldest = std::min(oldest, m.timestamp);
    auto w = store.upsert_network_message(m);
    if (!w) ++unstored;
    if (!w || *w == core::NetworkWrite::kRefused) continue;
    ++stored;
    if (*w == core::NetworkWrite::kAdded) ++added;
  }
  fetch_missing_thumbnails(messages, r.peer, st);

  if (!resp.likes_data.empty()) {
    const Tally t = import_likes(core::decode_frames(resp.likes_data), pending.group_id, st);
    unstored += t.unstored;
    log_tally(t, "likes", r.peer);
  }
  if (!resp.reports_data.empty()) {
    const Tally t = import_reports(core::decode_reports_blob(resp.reports_data), pending.group_id, st);
    unstored += t.unstored;
    log_tally(t, "reports", r.peer);
  }
  if ((!resp.likes_data.empty() || !resp.reports_data.empty()) && !messages.empty())
    if (st.app) emit(*st.app, events::kModerationUpdated, pending.group_id);
  if (stored > 0 && st.app) emit(*st.app, events::kNewMessage, std::string(events::kFromP2pSync));

  // What the store failed to keep is asked again by the next exchange: this one no longer
  // moves the mark past it.
  std::optional<std::uint64_t> whole_from = pending.whole_from;
  if (unstored > 0 && whole_from) {
    log::warn(kSyncLog, "[SYNC] Group {}: {} records from {} not stored; its history mark stays",
              short_id(pending.group_id), unstored, r.peer.to_base58());
    whole_from.reset();
  }

  if (messages.size() >= kSyncNextPageMin) {
    // The next page starts at this page's newest second. A page of nothing new within one
    // second (that second alone fills a page) would come back the same: paging ends there,
    // and that is no last page of the history. A page of nothing new over several seconds
    // goes on from a later one: this node may hold the history's beginning, not its rest.
    if (added == 0 && oldest == newest) {
      log::info(kSyncLog, "[SYNC-PAGE] Got {} msgs of one second from {}, none new: paging ends",
                messages.size(), r.peer.to_base58());
      return;
    }
    const auto after = static_cast<std::uint64_t>(std::max<std::int64_t>(newest, 0));
    log::info(kSyncLog, "[SYNC-PAGE] Got {} msgs, requesting next page after_ts={} from {}", messages.size(),
              after, r.peer.to_base58());
    request_next_sync_page(st, r.peer, pending.group_id, after,
                           SyncExchange{pending.full_history, whole_from, pending.joined});
    return;
  }
  finish_full_history(pending, messages.size(), r.peer, st);
  extend_whole_history(pending, whole_from, newest, r.peer, st);
}

}  // namespace

std::vector<std::string> auto_sync_order(std::vector<std::string> group_ids,
                                         const std::optional<std::string>& current) {
  if (!current || current->empty() || group_ids.empty()) return group_ids;
  auto it = std::find(group_ids.begin(), group_ids.end(), *current);
  if (it != group_ids.end()) std::iter_swap(group_ids.begin(), it);
  return group_ids;
}

namespace {

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A delta starts where the group's history is known to be whole, not at the newest message:
// gossip that arrived since may lie beyond messages still missing. Unknown or unreadable,
// it asks for the whole history.
std::uint64_t delta_cursor(const core::SqliteStore& store, const std::string& group_id) {
  auto mark = store.whole_history_mark(group_id);
  if (!mark || !*mark) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(**mark, 0));
}

}  // namespace

Task<void> auto_sync_with_peer(AutoSyncContext ctx, PeerId peer) {
  Clock& clock = ctx.net.clock();
  co_await clock.sleep_for(kAutoSyncDelay);
  if (snapshot(ctx.bootstrap_peers).contains(peer)) {
    log::debug(kSyncLog, "[AUTO-SYNC] Skipping sync for bootstrap peer {} (identified after delay)",
               peer.to_base58());
    co_return;
  }
  auto groups = ctx.store->list_groups();
  if (!groups || groups->empty()) co_return;
  std::vector<std::string> ids;
  for (const auto& g : *groups) ids.push_back(g.id);
  const std::optional<std::string> current =
      ctx.current_group->with([](const std::optional<std::string>& g) { return g; });
  ids = auto_sync_order(std::move(ids), current);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    while (unix_millis_now() < ctx.foreground_until_ms->load()) co_await clock.sleep_for(kForegroundPoll);
    const std::uint64_t after = delta_cursor(*ctx.store, ids[i]);
    // The list was read seconds ago: a group deleted since then must not come back with
    // the answer.
    co_await ctx.net.request_group_sync(ids[i], peer, after, SyncExchange{false, after, true});
    if (i + 1 < ids.size()) co_await clock.sleep_for(kAutoSyncPace);
  }
  log::info(kSyncLog, "[AUTO-SYNC] Paced delta sync for {} groups from peer {} (current group first)",
            ids.size(), peer.to_base58());
}

void start_auto_sync(NetworkTaskState& st, const PeerId& peer) {
  const TimePoint now = st.clock->now();
  auto last = st.last_auto_sync.find(peer);
  if (last != st.last_auto_sync.end() && now - last->second < kAutoSyncInterval) return;
  st.last_auto_sync.insert_or_assign(peer, now);
  AutoSyncContext ctx{st.shared->network, st.shared->store, st.shared->relay_server_peers,
                      st.shared->current_group, st.shared->foreground_until_ms};
  asio::co_spawn(st.swarm->executor(), auto_sync_with_peer(std::move(ctx), peer), asio::detached);
}

void handle_sync_event(SyncEvent event, NetworkTaskState& st) {
  if (auto* req = std::get_if<SyncEvents::Request_>(&event)) {
    serve_history(*req, st);
  } else if (auto* resp = std::get_if<SyncEvents::Response_>(&event)) {
    import_history(*resp, st);
  } else if (auto* f = std::get_if<SyncEvents::OutboundFailure_>(&event)) {
    if (auto it = st.pending_sync_requests.find(f->request_id); it != st.pending_sync_requests.end()) {
      if (it->second.full_history)
        log::debug(kSyncLog,
                   "[SYNC] Full-sync request for group {} to {} failed ({}); will retry on next peer "
                   "connection",
                   short_id(it->second.group_id), f->peer.to_base58(), f->error.kind_name());
      st.pending_sync_requests.erase(it);
    }
    log::warn(kSyncLog, "Sync request to {} failed: {}", f->peer.to_base58(), f->error.kind_name());
  } else if (auto* i = std::get_if<SyncEvents::InboundFailure_>(&event)) {
    log::warn(kSyncLog, "Sync serve to {} failed: {}", i->peer.to_base58(), i->error.kind_name());
  }
}

}  // namespace qb::desktop

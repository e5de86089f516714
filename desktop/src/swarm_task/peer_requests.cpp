/*
 * Handles the request-response protocols between nodes: directory sync, replication queries and
 * pin requests. Each handler receives its event by value and branches on the alternative it holds.
 * Directory sync works in both directions, with directory_after choosing the groups to serve and
 * import_directory merging those received. A replication answer is passed to the caller waiting
 * under its request id in pending_replication_queries, while a pin request from a peer is turned
 * down.
 */
#include "desktop/src/swarm_task/peer_requests.h"

#include <set>

#include "base/src/log.h"
#include "core/src/wire/frames.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kPeerRequestLog = "quillbeam_desktop::network";
namespace rr = p2p::request_response;

void serve_directory(rr::Events<core::DirSyncRequest, core::DirSyncResponse>::Request_& r,
                     NetworkTaskState& st) {
  const auto groups = directory_after(*st.shared->store, r.request.after_ts);
  auto blob = core::encode_groups_blob(groups);
  // Reports the count the encoder took, not groups.size().
  log::info(kPeerRequestLog, "[DIR-SYNC] Serving {} groups to {} (after_ts={})", blob.taken,
            r.peer.to_base58(), r.request.after_ts);
  (void)r.channel.sender.send(core::DirSyncResponse{std::move(blob.data)});
}

void import_directory(const rr::Events<core::DirSyncRequest, core::DirSyncResponse>::Response_& r,
                      NetworkTaskState& st) {
  const auto groups = core::decode_groups_blob(r.response.groups_data);
  std::size_t written = 0;
  for (const auto& g : groups) {
    // A row without an id names no group to merge into, so it is passed over.
    if (g.id.empty()) continue;
    // Has to be read before the merge; afterwards a new group could not be told from a known one.
    auto before = st.shared->store->get_directory_entry(g.id);
    const bool known = before && before->has_value();
    // A peer's row never erases what we know of the group.
    auto merged = st.shared->store->merge_directory_entry(g);
    if (!merged) continue;
    ++written;
    // The hook is optional and runs only for a group that was absent before and whose merge
    // returned true.
    if (!known && *merged && st.gossip.on_new_directory_group) st.gossip.on_new_directory_group(g.id);
  }
  // One event covers the whole batch, and none is sent when no row was merged.
  if (written > 0 && st.app) emit(*st.app, events::kDirectoryUpdated, std::string(events::kDirectoryDirSync));
  log::info(kPeerRequestLog, "[DIR-SYNC] Received {} groups from {} ({} new/updated)", groups.size(),
            r.peer.to_base58(), written);
}

}  // namespace

std::vector<core::Group> directory_after(const core::SqliteStore& store, std::uint64_t after_ts) {
  auto own = store.list_groups();
  auto directory = store.list_directory();
  // A list that fails to load counts as empty, so the other one can still be served.
  std::vector<core::Group> all = own ? std::move(*own) : std::vector<core::Group>{};
  std::set<std::string> own_ids;
  // Ids of our own groups are collected first so that our row wins over a directory row for the
  // same group.
  for (const auto& g : all) own_ids.insert(g.id);
  if (directory)
    for (auto& g : *directory)
      if (!own_ids.contains(g.id)) all.push_back(std::move(g));
  // Keeps only groups created strictly after after_ts: with 100, a group of 100 is dropped and one
  // of 101 stays. Negative times are dropped before the cast, which would turn -1 into a huge
  // value that passes.
  std::erase_if(all, [&](const core::Group& g) {
    return g.created_at < 0 || static_cast<std::uint64_t>(g.created_at) <= after_ts;
  });
  return all;
}

void handle_dir_sync_event(DirSyncEvent event, NetworkTaskState& st) {
  using E = rr::Events<core::DirSyncRequest, core::DirSyncResponse>;
  if (auto* req = std::get_if<E::Request_>(&event)) {
    serve_directory(*req, st);
  } else if (auto* resp = std::get_if<E::Response_>(&event)) {
    import_directory(*resp, st);
  } else if (auto* f = std::get_if<E::OutboundFailure_>(&event)) {
    log::debug(kPeerRequestLog, "[DIR-SYNC] Request to {} failed: {} (peer may not support dir-sync)",
               f->peer.to_base58(), f->error.kind_name());
  } else if (auto* i = std::get_if<E::InboundFailure_>(&event)) {
    log::debug(kPeerRequestLog, "[DIR-SYNC] Serve to {} failed: {}", i->peer.to_base58(),
               i->error.kind_name());
  }
}

void handle_repl_query_event(ReplQueryEvent event, NetworkTaskState& st) {
  using E = rr::Events<core::ReplQueryRequest, core::ReplQueryResponse>;
  // An inbound query is released unanswered: only hubra nodes answer it.
  if (auto* resp = std::get_if<E::Response_>(&event)) {
    auto it = st.pending_replication_queries.find(resp->request_id);
    // An answer whose request is no longer waiting is ignored.
    if (it == st.pending_replication_queries.end()) return;
    // The sender lives in the map entry, so the entry can be erased only after the answer is sent.
    it->second.send(std::move(resp->response));
    st.pending_replication_queries.erase(it);
  } else if (auto* f = std::get_if<E::OutboundFailure_>(&event)) {
    // Released unanswered: the caller sees its reply dropped.
    st.pending_replication_queries.erase(f->request_id);
  }
}

const char* pin_status_name(std::uint8_t status) {
  // Without a default case, the compiler can warn when a new status has no name here; the return
  // after the switch covers whatever is left.
  switch (core::pin_status(status)) {
    case core::PinStatus::Accepted:
      return "Accepted";
    case core::PinStatus::AlreadyStored:
      return "AlreadyStored";
    case core::PinStatus::Rejected:
      return "Rejected";
    case core::PinStatus::Queued:
      return "Queued";
    case core::PinStatus::Unknown:
      break;
  }
  return "Unknown";
}

void handle_pin_request_event(PinRequestEvent event, NetworkTaskState&) {
  using E = rr::Events<core::PinRequest, std::uint8_t>;
  if (auto* req = std::get_if<E::Request_>(&event)) {
    (void)req->channel.sender.send(static_cast<std::uint8_t>(2));  // Rejected: desktops keep no pins
  } else if (auto* resp = std::get_if<E::Response_>(&event)) {
    log::info(kPeerRequestLog, "[SMART-PIN] Hubra {} responded: {}", resp->peer.to_base58(),
              pin_status_name(resp->response));
  } else if (auto* f = std::get_if<E::OutboundFailure_>(&event)) {
    log::warn(kPeerRequestLog, "[SMART-PIN] Pin request to {} failed: {}", f->peer.to_base58(),
              f->error.kind_name());
  }
}

}  // namespace qb::desktop

/*
 * Answers peers that ask what content this node holds, and settles this node's own queries when
 * their answers or failures arrive. A request goes through serve, which builds the answer that the
 * handler sends back on the request's channel; a response or failure is matched by request id
 * against the pending maps of the task state. Checks for held content run on the blocking pool
 * when there is one, on a value that carries what they need. Pushed and queried attestations pass
 * through the same recorder, each with its own rule for whose word is admitted.
 */
#include "desktop/src/swarm_task/vessa_query.h"

#include <fmt/format.h>

#include <set>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "base/src/proto.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "core/src/vessa/attestation_sign.h"
#include "core/src/vessa/shard.h"
#include "desktop/src/discovery/utf8_text.h"
#include "desktop/src/swarm_task/gossip_context.h"
#include "desktop/src/swarm_task/gossip_feed.h"

namespace qb::desktop {

namespace {

constexpr const char* kVessaLog = "quillbeam_desktop::network";
namespace rr = p2p::request_response;
using VessaEvents = rr::Events<core::VessaQueryRequest, core::VessaQueryResponse>;
using VessaRequest = core::VessaQueryRequest;
using VessaResponse = core::VessaQueryResponse;

// What answers "held?": the store and the media folders, read off the strand.
struct HeldCheck {
  // Shares ownership of the store, so the check can use it on a pool thread without going back to
  // the task state.
  std::shared_ptr<core::SqliteStore> store;
  std::filesystem::path data_dir, root;
  std::vector<std::string> cids;
};

// Gathers everything the lookup needs while still on the strand, including the media root, which
// is read from the store here. held_flags then touches nothing of NetworkTaskState.
HeldCheck held_check(const NetworkTaskState& st, std::vector<std::string> cids) {
  return HeldCheck{st.shared->store, st.shared->data_dir,
                   core::media::media_root_or_default(*st.shared->store, st.shared->data_dir),
                   std::move(cids)};
}

// Only content ids are looked up: a peer's text never reaches the store or a path.
std::vector<bool> held_flags(const HeldCheck& h) {
  // Gives one flag per input, in input order, with false for text that is not a content id.
  // attestations_answer pairs flags with CIDs by index and relies on this.
  std::vector<bool> out;
  out.reserve(h.cids.size());
  for (const auto& cid : h.cids) {
    bool held = false;
    if (is_cid(cid)) {
      // The store is asked first; the search through the media folders runs only for a CID without
      // a fragment there, helped by the stored path if one is known.
      held = h.store->has_fragment(cid);
      if (!held) {
        auto hint = h.store->get_media_path(cid);
        held = core::media::find_media_file(h.data_dir, h.root, cid, hint ? *hint : std::nullopt).has_value();
      }
    }
    out.push_back(held);
  }
  return out;
}

// The check stays in the caller's frame; the pool only borrows it while the caller waits.
Task<std::vector<bool>> held_off_strand(NetworkTaskState& st, const HeldCheck* check) {
  auto work = [check] { return held_flags(*check); };
  // Without a pool the check runs in place, on the strand.
  if (!st.blocking) co_return work();
  co_return co_await run_blocking(*st.blocking, work);
}

// Serves one page of a shard listing. The asker continues by sending the returned cursor as its
// next `since` while `more` is set.
VessaResponse answer_listing(NetworkTaskState& st, const PeerId& peer, const VessaRequest::ListShard& l) {
  const std::uint32_t limit = std::min(l.limit, kShardListingLimit);
  VessaResponse::ShardListing out;
  std::size_t rows = 0;
  // The store takes a signed position, so a larger unsigned value is capped rather than turned
  // negative: 2^64-1 becomes INT64_MAX.
  const auto since = static_cast<std::int64_t>(std::min<std::uint64_t>(l.since, INT64_MAX));
  if (auto page = st.shared->store->list_shard_fragments_since(l.shard_prefix, l.shard_bits, since, limit)) {
    rows = page->cids.size();
    out.cids = std::move(page->cids);
    out.cursor = static_cast<std::uint64_t>(page->cursor);
  } else {
    // When the store cannot be read, the asker gets its own position back with no CIDs, so it
    // loses no ground and can ask again from there.
    out.cursor = l.since;
  }
  // A full page counts as a sign of more. A request for 5000 is cut to 1000, and 1000 rows then
  // set `more`, even if they were the last; the next page is simply empty. Without the test for
  // zero, a limit of 0 would match 0 rows and claim more without end.
  out.more = limit > 0 && rows == limit;
  log::debug(kVessaLog, "[VESSA-QUERY] {} listed shard {}/{}b since {} → {} cids (more={})", peer.to_base58(),
             l.shard_prefix, l.shard_bits, l.since, rows, out.more);
  return VessaResponse{std::move(out)};
}

// True means only that the piece was queued for the ingest feed, not that it was fetched or
// stored. The checks on the config and the text come before the store lookup.
Task<bool> accept_notify(NetworkTaskState& st, const PeerId& peer, const VessaRequest::Notify& n) {
  core::vessa::VessaConfig config;
  {
    // The config is copied so that the lock is released before the store is read.
    auto locked = co_await st.shared->vessa_config->lock();
    config = *locked;
  }
  // Upper-case hex names the same content: it is taken, and stored, in lower case.
  std::string cid = n.cid;
  for (auto& c : cid)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!config.enabled || !is_cid(cid)) co_return false;
  // Zero shard bits means no shard filter, so any CID passes; otherwise one matching prefix is
  // enough.
  if (config.shard_bits != 0) {
    bool ours = false;
    for (const auto& prefix : config.shard_prefixes)
      ours = ours || core::vessa::shard_prefix_matches(cid, prefix, config.shard_bits);
    if (!ours) co_return false;
  }
  // A piece already held is declined, which keeps it from being queued again.
  if (st.shared->store->has_fragment(cid)) co_return false;
  std::optional<std::string> mime;
  // An empty type is passed on as none, so the feed can tell an unstated type from a stated one.
  if (!n.mime.empty()) mime = n.mime;
  enqueue_media_feed(st.gossip.ingest_feed_tx, st.swarm->executor(), peer, cid, std::move(mime));
  log::info(kVessaLog, "[VESSA-NOTIFY] accepted {} ({} bytes) from {}", short_id(cid, 16), n.size,
            peer.to_base58());
  co_return true;
}

// Built outside the coroutine, which keeps no braced temporaries.
VessaResponse has_cid_answer(bool held) { return VessaResponse{VessaResponse::HasCid{held, 0}}; }
VessaResponse has_cids_answer(std::vector<bool> flags) {
  return VessaResponse{VessaResponse::HasCidsResp{std::move(flags)}};
}
VessaResponse notify_answer(bool accepted) { return VessaResponse{VessaResponse::NotifyAck{accepted}}; }
VessaResponse push_answer(bool accepted) { return VessaResponse{VessaResponse::AttestationPushAck{accepted}}; }

// Fresh attestations of the CIDs the flags say we hold.
VessaResponse attestations_answer(const NetworkTaskState& st, const std::vector<std::string>& cids,
                             const std::vector<bool>& held) {
  // CIDs that are not held are left out, not marked, so the answer may be shorter than the
  // question or empty.
  VessaResponse::AttestationResponse out;
  for (std::size_t i = 0; i < cids.size() && i < held.size(); ++i)
    if (held[i]) out.attestations.push_back(core::vessa::sign_attestation(st.swarm->identity(), cids[i]));
  return VessaResponse{std::move(out)};
}
HeldCheck held_check_of_one(const NetworkTaskState& st, const std::string& cid) {
  std::vector<std::string> one;
  one.push_back(cid);
  return held_check(st, std::move(one));
}

// Turns one request into its answer. The references must outlive the awaits, which holds because
// the handler keeps the event in its own frame while it waits. Each HeldCheck is a named local for
// the same reason: the pool works through a pointer to it.
Task<VessaResponse> serve(NetworkTaskState& st, const PeerId& peer, const VessaRequest& request) {
  if (auto* one = std::get_if<VessaRequest::HasCid>(&request.value)) {
    const HeldCheck check = held_check_of_one(st, one->cid);
    const auto flags = co_await held_off_strand(st, &check);
    const bool held = !flags.empty() && flags.front();
    if (held)
      log::debug(kVessaLog, "[VESSA-QUERY] {} asked HasCid {} -> yes", peer.to_base58(),
                 short_id(one->cid, 16));
    co_return has_cid_answer(held);
  }
  if (auto* batch = std::get_if<VessaRequest::HasCids>(&request.value)) {
    const HeldCheck check = held_check(st, batch->cids);
    auto flags = co_await held_off_strand(st, &check);
    const auto held = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
    log::debug(kVessaLog, "[VESSA-QUERY] {} batch HasCids {} -> {}/{} have", peer.to_base58(), flags.size(),
               held, flags.size());
    co_return has_cids_answer(std::move(flags));
  }
  if (auto* listing = std::get_if<VessaRequest::ListShard>(&request.value))
    co_return answer_listing(st, peer, *listing);
  if (auto* notify = std::get_if<VessaRequest::Notify>(&request.value)) {
    const bool accepted = co_await accept_notify(st, peer, *notify);
    co_return notify_answer(accepted);
  }
  if (auto* push = std::get_if<VessaRequest::AttestationPush>(&request.value)) {
    log::info(kVessaLog, "[ATTEST-PUSH-IN] from peer={} content_id_bytes={}", peer.to_base58(),
              push->attestation.content_id.size());
    // A push speaks only for the pusher: another key's attestation would count anyone.
    const bool accepted = record_verified_attestation(
        push->attestation, *st.shared, [&](const PeerId& attester) { return attester == peer; });
    co_return push_answer(accepted);
  }
  // The five kinds above have returned by now, so the attestation query is what remains; std::get
  // would throw on any other kind.
  const auto& query = std::get<VessaRequest::AttestationQuery>(request.value);
  const HeldCheck check = held_check(st, query.content_ids);
  const auto flags = co_await held_off_strand(st, &check);
  co_return attestations_answer(st, query.content_ids, flags);
}

const char* variant_name(const VessaResponse& r) {
  // The names are looked up by variant index, so their order must follow the alternatives of the
  // response's value. An index past the table gives "unknown".
  static constexpr const char* kNames[] = {"HasCid",      "ShardListing",       "NotifyAck",
                                           "HasCidsResp", "AttestationPushAck", "AttestationResponse"};
  return r.value.index() < std::size(kNames) ? kNames[r.value.index()] : "unknown";
}

// Finds which kind of query the id belongs to and settles it. An answer of the wrong kind still
// settles a waiting caller, with false, an empty list or an error, so that nobody is left waiting.
// An id found in none of the maps is dropped.
void on_vessa_response(VessaEvents::Response_& r, NetworkTaskState& st) {
  auto& v = r.response.value;
  if (auto it = st.pending_notifies.find(r.request_id); it != st.pending_notifies.end()) {
    auto* ack = std::get_if<VessaResponse::NotifyAck>(&v);
    it->second.send(ack && ack->accepted);
    st.pending_notifies.erase(it);
    return;
  }
  if (auto it = st.pending_has_cids_queries.find(r.request_id); it != st.pending_has_cids_queries.end()) {
    auto* have = std::get_if<VessaResponse::HasCidsResp>(&v);
    // An empty vector stands for no usable answer, so callers must check the length before
    // indexing by CID.
    it->second.send(have ? std::move(have->have) : std::vector<bool>{});
    st.pending_has_cids_queries.erase(it);
    return;
  }
  if (auto it = st.pending_shard_listings.find(r.request_id); it != st.pending_shard_listings.end()) {
    if (auto* l = std::get_if<VessaResponse::ShardListing>(&v)) {
      it->second.send(ShardPage{std::move(l->cids), l->more, l->cursor});
    } else {
      it->second.send(std::unexpected(fmt::format("unexpected {} response", variant_name(r.response))));
    }
    st.pending_shard_listings.erase(it);
    return;
  }
  auto it = st.pending_attestation_queries.find(r.request_id);
  if (it == st.pending_attestation_queries.end()) return;
  // The query is moved out first because erasing the entry invalidates the iterator, and its peer
  // and CIDs are still needed below.
  const PendingAttestationQuery query = std::move(it->second);
  st.pending_attestation_queries.erase(it);
  auto* batch = std::get_if<VessaResponse::AttestationResponse>(&v);
  if (!batch) return;
  const std::set<std::string> asked(query.cids.begin(), query.cids.end());
  std::size_t recorded = 0;
  for (const auto& a : batch->attestations) {
    // Only the asked CIDs, vouched for by the asked peer or a storage peer we know.
    if (!asked.contains(discovery::lossy_utf8(a.content_id))) continue;
    // The bool adds 1 for each attestation recorded, so refused ones show up as the gap between
    // the two numbers in the log.
    recorded += record_verified_attestation(a, *st.shared, [&](const PeerId& attester) {
      return attester == query.peer || is_registered_storage_peer(*st.shared, attester);
    });
  }
  log::debug(kVessaLog, "[ATTEST] {} of {} attestations from {} recorded", recorded,
             batch->attestations.size(), r.peer.to_base58());
}

// Settles the waiting caller with the same values a wrong answer gives: false, an empty list or an
// error.
void on_vessa_failure(const VessaEvents::OutboundFailure_& f, NetworkTaskState& st) {
  if (auto it = st.pending_notifies.find(f.request_id); it != st.pending_notifies.end()) {
    it->second.send(false);
    st.pending_notifies.erase(it);
  }
  if (auto it = st.pending_has_cids_queries.find(f.request_id); it != st.pending_has_cids_queries.end()) {
    it->second.send(std::vector<bool>{});
    st.pending_has_cids_queries.erase(it);
  }
  if (auto it = st.pending_shard_listings.find(f.request_id); it != st.pending_shard_listings.end()) {
    it->second.send(std::unexpected(std::string("outbound failure")));
    st.pending_shard_listings.erase(it);
  }
  // No caller waits on an attestation query, so the entry is just dropped; erasing an absent id
  // does nothing.
  st.pending_attestation_queries.erase(f.request_id);
}

}  // namespace

// Uses try_lock, so it does not wait and needs no coroutine. Equal counts mean the peer had no
// entry.
std::optional<std::pair<std::size_t, std::size_t>> try_remove_from_registry(AppState& shared,
                                                                            const PeerId& peer) {
  auto reg = shared.vessa_registry->try_lock();
  if (!reg) return std::nullopt;
  const std::size_t before = (*reg)->size();
  (*reg)->remove(peer);
  return std::make_pair(before, (*reg)->size());
}

bool is_registered_storage_peer(AppState& shared, const PeerId& peer) {
  auto reg = shared.vessa_registry->try_lock();
  if (!reg) return false;
  // The entry points into the registry, so it is read while the lock is still held.
  const auto* entry = (*reg)->find(peer);
  return entry && core::vessa::counts_as_storage_peer(*entry);
}

bool record_verified_attestation(const core::Attestation& a, AppState& shared,
                                 const std::function<bool(const PeerId&)>& may_attest) {
  auto attester =
      core::vessa::verify_attestation(a, core::vessa::now_unix_nanos(), core::vessa::kAttestationMaxAgeNanos);
  // The order matters: may_attest sees only a key whose signature has been verified, so its rule
  // can rest on who the attester is.
  if (!attester || !proto::is_utf8(a.content_id) || !may_attest(*attester)) return false;
  const std::string cid(a.content_id.begin(), a.content_id.end());
  // The book decides first. When it gives no count, the attestation is refused and the published
  // count stays as it was.
  auto count = shared.attestation_book->with(
      [&](core::vessa::AttestationBook& book) { return book.record(cid, *attester, a.timestamp); });
  if (!count) return false;
  // The newest count replaces an earlier one for the same CID that has not been picked up yet.
  shared.attestation_counts->with(
      [&](AttestationCountUpdates& u) { u.insert_or_assign(cid, static_cast<std::uint32_t>(*count)); });
  return true;
}

// Takes the event by value so that the request inside it lives across the awaits of serve. Event
// kinds other than these three are ignored.
Task<void> handle_vessa_query_event(VessaQueryEvent event, NetworkTaskState& st) {
  if (auto* req = std::get_if<VessaEvents::Request_>(&event)) {
    const PeerId peer = req->peer;
    VessaResponse answer = co_await serve(st, peer, req->request);
    (void)req->channel.sender.send(std::move(answer));
  } else if (auto* r = std::get_if<VessaEvents::Response_>(&event)) {
    on_vessa_response(*r, st);
  } else if (auto* f = std::get_if<VessaEvents::OutboundFailure_>(&event)) {
    on_vessa_failure(*f, st);
  }
  co_return;
}

}  // namespace qb::desktop

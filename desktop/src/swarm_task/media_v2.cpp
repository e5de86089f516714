/*
 * Serves metadata and byte ranges of stored files to peers, and hands the answers to outgoing
 * requests to the callers waiting for them. An incoming request passes the content filter and the
 * CID check, is read from disk on the blocking pool if there is one, and falls back to a packaged
 * HLS blob. An outgoing request stays in pending_chunk_requests until a response or a failure
 * takes it out and sends its one-shot reply a value or an error text. Nothing is retried here: the
 * waiting caller learns of the failure and decides.
 */
#include "desktop/src/swarm_task/media_v2.h"

#include <fmt/format.h>

#include <ctime>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/swarm_task/gossip_context.h"

namespace qb::desktop {

namespace {

constexpr const char* kV2Log = "quillbeam_desktop::network";
namespace rr = p2p::request_response;
using Events = rr::Events<core::MediaChunkRequest, core::MediaChunkResponse>;
using Response = core::MediaChunkResponse;

Response error_response(const char* text) { return Response{core::chunk_response::Error{std::string(text)}}; }

std::filesystem::path media_root(const NetworkTaskState& st) {
  return core::media::media_root_or_default(*st.shared->store, st.shared->data_dir);
}

// With no filter set, no CID is blocked.
bool blocked(const NetworkTaskState& st, const std::string& cid) {
  return st.is_blocked_cid && st.is_blocked_cid(cid);
}

// Compares path components, not characters, so a file in "/data/ab" is not taken to be inside
// "/data/a". The test is purely lexical: ".." is folded away, but symbolic links are not followed.
bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto f = file.lexically_normal(), d = folder.lexically_normal();
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (di->empty()) continue;  // a trailing separator
    if (fi == f.end() || *fi != *di) return false;
  }
  return true;
}

// What a metadata answer needs; from_vessa says that the file lies in the storage role's folder,
// which makes serve_meta count it as a served fragment.
struct LocalMeta {
  std::uint64_t size = 0;
  std::string mime;
  bool from_vessa = false;
};

// The whole blob is fetched just to learn its size. It is marked as not from the storage folder,
// so serving it stamps no fragment.
std::optional<LocalMeta> hls_meta(NetworkTaskState& st, const std::string& cid) {
  auto blob = hls_blob_or_regenerate(st, cid);
  if (!blob) return std::nullopt;
  return LocalMeta{blob->size(), "video/mp4", false};
}

std::optional<Bytes> hls_range(NetworkTaskState& st, const core::MediaChunkRequest::Chunk& c);

// Size, type and origin of a file on disk; none when there is no such file.
std::optional<LocalMeta> local_meta(std::filesystem::path data_dir, std::filesystem::path root,
                                    std::string cid, std::optional<std::string> hint) {
  // The call yields the file's size, not its bytes.
  auto size = core::media::read_media_file(data_dir, root, cid, hint);
  if (!size) return std::nullopt;
  LocalMeta m{*size, core::media::read_media_mime(data_dir, root, cid, hint), false};
  // The origin needs the actual path, hence a lookup of its own; if the file is not found this
  // time, from_vessa stays false.
  if (auto path = core::media::find_media_file(data_dir, root, cid, hint))
    m.from_vessa = inside(*path, core::media::vessa_storage_dir(data_dir));
  return m;
}

// A file access of one request. The media root and the index hint are store reads, so they
// are resolved on the blocking pool with the file access itself, not on the network task.
struct FileJob {
  // Borrowed from the shared state, which must keep the store alive until the awaited job is done.
  const core::SqliteStore* store = nullptr;
  std::filesystem::path data_dir;
  std::string cid;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  // This and hint() read the store on each call, so they belong inside the work given to the pool.
  std::filesystem::path root() const { return core::media::media_root_or_default(*store, data_dir); }
  // A failed lookup and an entry without a path both give no hint.
  std::optional<std::string> hint() const {
    auto h = store->get_media_path(cid);
    return h ? *h : std::nullopt;
  }
};

// Metadata requests leave offset and length at 0, as local_meta uses neither.
FileJob file_job(const NetworkTaskState& st, const std::string& cid, std::uint64_t offset = 0,
                 std::uint32_t length = 0) {
  return FileJob{st.shared->store.get(), st.shared->data_dir, cid, offset, length};
}

// A read error becomes none, which sends serve_chunk on to the HLS blob.
std::optional<Bytes> read_range(const FileJob& j) {
  auto r = core::media::read_media_range(j.data_dir, j.root(), j.cid, j.hint(), j.offset, j.length);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The job stays in the caller's frame; the pool only borrows it while the caller waits.
Task<std::optional<LocalMeta>> meta_off_strand(NetworkTaskState& st, const FileJob* job) {
  // root() and hint() are called inside the lambda, so their store reads happen on the pool too.
  auto work = [job] { return local_meta(job->data_dir, job->root(), job->cid, job->hint()); };
  // Without a pool the file is read on the network task itself.
  if (!st.blocking) co_return work();
  co_return co_await run_blocking(*st.blocking, work);
}
Task<std::optional<Bytes>> range_off_strand(NetworkTaskState& st, const FileJob* job) {
  auto work = [job] { return read_range(*job); };
  if (!st.blocking) co_return work();
  co_return co_await run_blocking(*st.blocking, work);
}

Response meta_response(const LocalMeta& m) {
  return Response{core::chunk_response::Meta{m.size, m.mime, m.from_vessa}};
}
Response chunk_response(std::uint64_t offset, Bytes data) {
  return Response{core::chunk_response::Chunk{offset, std::move(data)}};
}

// The bytes [offset, offset + length) of a blob, cut at its end.
Bytes cut(const Bytes& blob, std::uint64_t offset, std::uint32_t length) {
  // The offset is limited to the blob's size before the length is added, so both ends stay within
  // the blob. For a blob of 1000 bytes, offset 900 with length 300 gives 900 to 1000, which is 100
  // bytes; offset 2000 gives 1000 to 1000, which is empty.
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, blob.size()));
  const std::size_t end = std::min<std::size_t>(start + length, blob.size());
  return Bytes(blob.begin() + static_cast<std::ptrdiff_t>(start),
               blob.begin() + static_cast<std::ptrdiff_t>(end));
}

// Fetches the blob anew for each chunk. A range beyond its end gives empty bytes, not none, so the
// peer gets an empty chunk instead of an error.
std::optional<Bytes> hls_range(NetworkTaskState& st, const core::MediaChunkRequest::Chunk& c) {
  auto blob = hls_blob_or_regenerate(st, c.cid);
  if (!blob) return std::nullopt;
  return cut(*blob, c.offset, c.length);
}

Task<Response> serve_meta(const PeerId& peer, const std::string& cid, NetworkTaskState& st) {
  const std::string shown = short_id(cid, 16);
  // A blocked CID gets the same text as a missing one, so the peer cannot tell them apart.
  if (blocked(st, cid)) {
    log::warn(kV2Log, "[CONTENT-FILTER] Refusing to serve blocked CID {} (v2 meta) to {}", shown,
              peer.to_base58());
    co_return error_response("not found");
  }
  // A peer's text is never looked up unless it is a content id.
  std::optional<LocalMeta> meta;
  if (is_cid(cid)) {
    const FileJob job = file_job(st, cid);
    meta = co_await meta_off_strand(st, &job);
    if (!meta) meta = hls_meta(st, cid);
  }
  // A file of 0 bytes is reported as not found.
  if (!meta || meta->size == 0) {
    log::warn(kV2Log, "[MEDIA-V2] Peer {} requested META for {} but we don't have it", peer.to_base58(),
              shown);
    co_return error_response("not found");
  }
  // Stamped here and not in serve_chunk, so a file fetched in many chunks counts once per metadata
  // request.
  if (meta->from_vessa) stamp_served_fragment(st, cid);
  log::info(kV2Log, "[MEDIA-V2] Serving META for {} ({} bytes, from={}) to {} | available conns: [{}]", shown,
            meta->size, meta->from_vessa ? "vessa" : "media", peer.to_base58(),
            available_connections(st, peer));
  co_return meta_response(*meta);
}

// Each path returns a value, and handle_media_v2_event relies on that when it dereferences the
// answer.
Task<std::optional<Response>> serve_chunk(const PeerId& peer, const core::MediaChunkRequest::Chunk& c,
                                          NetworkTaskState& st) {
  const std::string shown = short_id(c.cid, 16);
  // Checked again for each chunk, since a peer can ask for a range without having asked for the
  // metadata.
  if (blocked(st, c.cid)) {
    log::warn(kV2Log, "[CONTENT-FILTER] Refusing to serve blocked CID {} (v2 chunk) to {}", shown,
              peer.to_base58());
    co_return error_response("not found");
  }
  std::optional<Bytes> bytes;
  if (is_cid(c.cid)) {
    const FileJob job = file_job(st, c.cid, c.offset, c.length);
    bytes = co_await range_off_strand(st, &job);
    if (!bytes) bytes = hls_range(st, c);
  }
  if (!bytes) {
    log::warn(kV2Log, "[MEDIA-V2] Chunk read failed for {} (no disk + no HLS source)", shown);
    co_return error_response("read error: not available");
  }
  log::debug(kV2Log, "[MEDIA-V2] Serving CHUNK {}+{} for {} to {}", c.offset, bytes->size(), shown,
             peer.to_base58());
  // The offset goes back with the bytes; the asking side compares it in on_response before it
  // accepts them.
  co_return chunk_response(c.offset, std::move(*bytes));
}

// Counts undeliverable chunk answers; a peer that keeps missing them is dropped.
void after_chunk_send(NetworkTaskState& st, const PeerId& peer, const std::string& cid, bool delivered) {
  if (delivered) {
    // One delivered chunk clears the count, so only failures in a row add up to the limit.
    st.chunk_send_failures.erase(peer);
    const auto now = st.clock->now();
    // Keeps the latest time at which a chunk of this CID was delivered; an earlier time is
    // overwritten.
    st.shared->served_cids->with([&](std::map<std::string, TimePoint>& m) { m.insert_or_assign(cid, now); });
    return;
  }
  // A peer without an entry starts at 0, so its first failure gives 1. Failures 1 to 4 return
  // below, and the fifth drops the connection.
  const std::uint32_t n = ++st.chunk_send_failures[peer];
  if (n < kChunkSendFailureLimit) return;
  log::warn(
      kV2Log,
      "[MEDIA-V2] Circuit breaker: dropping connection to {} after {} consecutive chunk-send failures (dead "
      "link / flood)",
      peer.to_base58(), n);
  st.swarm->disconnect_peer_id(peer);
  // A peer that connects again gets the full number of failures anew.
  st.chunk_send_failures.erase(peer);
}

using MetaReply = OneShotSender<std::expected<MediaMeta, std::string>>;

// An error to whichever caller waits; a waiter that has gone drops it.
void reply_error(PendingChunkReply& pending, std::string text) {
  // The variant tells which kind of caller waits; both kinds take the error as the unexpected side
  // of their result.
  if (auto* meta = std::get_if<MetaReply>(&pending)) {
    meta->send(std::unexpected(std::move(text)));
  } else {
    std::get<PendingChunk>(pending).reply.send(std::unexpected(std::move(text)));
  }
}

// Matches the answer's kind with the kind of the waiting caller. Every path past the lookup sends
// one reply, so a caller is not left waiting.
void on_response(Events::Response_& r, NetworkTaskState& st) {
  auto it = st.pending_chunk_requests.find(r.request_id);
  if (it == st.pending_chunk_requests.end()) return;
  // Taken out before anything is sent, so a second event for the same id finds no entry and is
  // dropped.
  PendingChunkReply pending = std::move(it->second);
  st.pending_chunk_requests.erase(it);
  auto& v = r.response.value;
  // Handled first because an error is a valid answer to both kinds of request.
  if (auto* e = std::get_if<core::chunk_response::Error>(&v)) {
    reply_error(pending, e->message);
    return;
  }
  auto* meta = std::get_if<core::chunk_response::Meta>(&v);
  auto* chunk = std::get_if<core::chunk_response::Chunk>(&v);
  // At most one of these two is set, as with meta and chunk above. Only metadata for a metadata
  // caller or a chunk for a chunk caller is delivered; a crossed pair ends as "unexpected response
  // type".
  auto* meta_reply = std::get_if<MetaReply>(&pending);
  auto* chunk_pending = std::get_if<PendingChunk>(&pending);
  if (meta_reply && meta) {
    log::info(kV2Log, "[MEDIA-V2] Received META ({} bytes, from={}) from {} | available conns: [{}]",
              meta->total_size, meta->from_vessa ? "vessa" : "media", r.peer.to_base58(),
              available_connections(st, r.peer));
    meta_reply->send(MediaMeta{meta->mime_type, meta->total_size, meta->from_vessa});
  } else if (chunk_pending && chunk) {
    log::info(kV2Log, "[MEDIA-V2] Received CHUNK ({} bytes) from {} | available conns: [{}]",
              chunk->data.size(), r.peer.to_base58(), available_connections(st, r.peer));
    // Bytes of another range must never land at the asked offset.
    if (chunk->offset != chunk_pending->offset) {
      log::warn(kV2Log, "[MEDIA-V2] CHUNK from {} answers offset {} instead of {}", r.peer.to_base58(),
                chunk->offset, chunk_pending->offset);
      reply_error(pending, fmt::format("chunk offset mismatch: asked {} got {}", chunk_pending->offset,
                                       chunk->offset));
      return;
    }
    chunk_pending->reply.send(std::move(chunk->data));
  } else {
    reply_error(pending, "unexpected response type");
  }
}

// Passes the kind of failure on as text, the only form of error the waiting callers receive.
void on_outbound_failure(const Events::OutboundFailure_& f, NetworkTaskState& st) {
  const std::string kind = f.error.kind_name();
  log::warn(kV2Log, "[MEDIA-V2] OutboundFailure to {}: {}", f.peer.to_base58(), kind);
  auto it = st.pending_chunk_requests.find(f.request_id);
  if (it == st.pending_chunk_requests.end()) return;
  PendingChunkReply pending = std::move(it->second);
  st.pending_chunk_requests.erase(it);
  reply_error(pending, "v2 outbound failure: " + kind);
}

}  // namespace

std::int64_t local_date_number(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  // tm_year counts from 1900 and tm_mon from 0, so June is 5 there and adds 600. The parts do not
  // overlap, and later dates give larger numbers.
  return (local.tm_year + 1900) * 10000LL + (local.tm_mon + 1) * 100LL + local.tm_mday;
}

void count_vessa_hit(std::atomic<std::uint64_t>& hits, std::atomic<std::int64_t>& day, std::int64_t now) {
  const std::int64_t today = local_date_number(now);
  // The exchange stores today's date and returns the old one in a single step, so of several
  // callers on a new day only one sees the change and resets. With 7 hits from the day before, the
  // first call sets 0 and then counts 1, and the next makes it 2.
  if (day.exchange(today) != today) hits.store(0);
  ++hits;
}

// Only reads: an old count is hidden, not cleared, until count_vessa_hit next runs.
std::uint64_t vessa_hits_on(const std::atomic<std::uint64_t>& hits, const std::atomic<std::int64_t>& day,
                            std::int64_t now) {
  return day.load() == local_date_number(now) ? hits.load() : 0;
}

void stamp_served_fragment(NetworkTaskState& st, const std::string& cid) {
  auto store = st.shared->store;
  auto hits = st.shared->vessa_hits_today;
  auto day = st.shared->vessa_hits_day;
  const std::int64_t now = st.clock->unix_seconds();
  // The lambda owns copies of the pointers and the CID because posted work may run after the
  // caller has gone. The time is taken beforehand, so a busy pool does not shift the moment of
  // serving.
  auto stamp = [store, hits, day, cid, now] {
    // Today's hits grow only if the store call succeeded and reported a marked fragment. This may
    // run on a pool thread, which is why the counters are atomic.
    auto marked = store->mark_fragment_served(cid, now);
    if (marked && *marked) count_vessa_hit(*hits, *day, now);
  };
  if (st.blocking) {
    // Posted without waiting, so the peer's answer is not held up by the bookkeeping.
    asio::post(*st.blocking, std::move(stamp));
  } else {
    stamp();
  }
}

std::string available_connections(const NetworkTaskState& st, const PeerId& peer) {
  auto it = st.peer_connections.find(peer);
  if (it == st.peer_connections.end() || it->second.empty()) return "<none>";
  std::string out;
  for (const auto& [id, entry] : it->second) out += (out.empty() ? "" : ",") + entry.label;
  return out;
}

// Packs the handles and paths into a context, so the overload that does the work needs no access
// to the task state.
std::optional<Bytes> hls_blob_or_regenerate(NetworkTaskState& st, const std::string& cid) {
  const HlsRegenContext ctx{st.shared->store, st.shared->data_dir, media_root(st),      st.shared->hls_cache,
                            st.hls_regen,     st.blocking,         st.swarm->executor()};
  return hls_blob_or_regenerate(ctx, cid);
}

// Owns the event, so the reply channel is still there after the file access has been awaited.
Task<void> handle_media_v2_event(MediaV2Event event, NetworkTaskState& st) {
  if (auto* req = std::get_if<Events::Request_>(&event)) {
    st.shared->network.touch_timestamp(req->peer);
    const PeerId peer = req->peer;
    if (auto* m = std::get_if<core::MediaChunkRequest::Meta>(&req->request.value)) {
      Response answer = co_await serve_meta(peer, m->cid, st);
      (void)req->channel.sender.send(std::move(answer));
      co_return;
    }
    const auto chunk = std::get<core::MediaChunkRequest::Chunk>(req->request.value);
    auto answer = co_await serve_chunk(peer, chunk, st);
    // Read before the answer is moved into the send. Error answers are left out of
    // after_chunk_send: they neither count as failures nor mark the CID as served.
    const bool is_chunk = std::holds_alternative<core::chunk_response::Chunk>(answer->value);
    const bool delivered = req->channel.sender.send(std::move(*answer));
    if (is_chunk) after_chunk_send(st, peer, chunk.cid, delivered);
    co_return;
  }
  if (auto* r = std::get_if<Events::Response_>(&event)) {
    st.shared->network.touch_timestamp(r->peer);
    on_response(*r, st);
  } else if (auto* f = std::get_if<Events::OutboundFailure_>(&event)) {
    on_outbound_failure(*f, st);
  } else if (auto* i = std::get_if<Events::InboundFailure_>(&event)) {
    // Only logged; the failure count rests on the result of the send above.
    log::warn(kV2Log, "[MEDIA-V2] InboundFailure from {}: {}", i->peer.to_base58(), i->error.kind_name());
  }
  co_return;
}

}  // namespace qb::desktop

#include "desktop/src/download_scheduler/chunk_results.h"

#include <algorithm>
#include <string_view>

#include "base/src/log.h"
#include "core/src/media/partial.h"

namespace qb::desktop::download_scheduler {

namespace chunk_results_internal {

std::vector<bool> chunk_flags_of(const std::vector<std::uint8_t>& bitmap) {
  std::vector<bool> flags(bitmap.size());
  for (std::size_t i = 0; i < bitmap.size(); ++i) flags[i] = bitmap[i] != 0;
  return flags;
}

std::uint64_t stored_bytes_of(const SwarmTransfer& transfer) {
  return core::media::bytes_in_present_chunks(chunk_flags_of(transfer.bitmap), transfer.total_size,
                                              kChunkSize);
}

core::media::PartialMeta record_of(const SwarmTransfer& transfer) {
  const std::vector<bool> flags = chunk_flags_of(transfer.bitmap);
  core::media::PartialMeta meta;
  meta.total_size = transfer.total_size;
  meta.mime_type = transfer.mime;
  meta.bytes_received = core::media::bytes_in_present_chunks(flags, transfer.total_size, kChunkSize);
  meta.bitmap_hex = core::media::encode_chunk_bitmap(flags);
  meta.chunk_size = kChunkSize;
  return meta;
}

std::uint64_t percent_of(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(part) * 100 / total);
}

void drop_peer(SwarmTransfer& transfer, const PeerId& peer) {
  transfer.peers.erase(std::remove(transfer.peers.begin(), transfer.peers.end(), peer), transfer.peers.end());
}

// One more failure of `peer`; the fifth takes it out of the transfer. `kind` names the
// failures in the removal line ("timeouts" or "failures").
void count_chunk_failure(SwarmTransfer& transfer, const PeerId& peer, std::string_view kind) {
  const std::uint64_t count = ++transfer.failure_counts[peer];
  if (count <= kFailuresBeforeRemoval) return;
  log::warn(kLog, "[MEDIA-SWARM] Removing peer {} after {} {}", peer.to_base58(), count, kind);
  drop_peer(transfer, peer);
  transfer.failure_counts.erase(peer);
}

}  // namespace chunk_results_internal

namespace cri = chunk_results_internal;

Task<bool> handle_chunk_result(const SchedulerContext& ctx, SwarmTransfer& transfer,
                               std::uint64_t chunk_index, PeerId peer, ChunkOutcome outcome) {
  if (outcome.kind == ChunkOutcome::Kind::kTimeout) {
    log::warn(kLog, "[MEDIA-SWARM] Chunk {} TIMEOUT (60s) from {}", chunk_index, peer.to_base58());
    cri::count_chunk_failure(transfer, peer, "timeouts");
    co_return false;
  }
  if (outcome.kind == ChunkOutcome::Kind::kError) {
    log::warn(kLog, "[MEDIA-SWARM] Chunk {} error from {}: {}", chunk_index, peer.to_base58(), outcome.error);
    if (lacks_file(outcome.error)) {
      // Not asked again in this download, whoever names it as a source later.
      cri::drop_peer(transfer, peer);
      transfer.refused.insert(peer);
      co_return false;
    }
    cri::count_chunk_failure(transfer, peer, "failures");
    co_return false;
  }

  // Only exactly the requested bytes are kept: a short, long or empty reply would leave
  // a chunk marked present that the file does not hold.
  const std::uint64_t wanted = chunk_index < transfer.chunk_count() ? transfer.chunk_length(chunk_index) : 0;
  if (wanted == 0 || outcome.data.size() != wanted) {
    log::error(kLog, "[MEDIA-SWARM] Chunk {} error from {}: wrong length {} (wanted {})", chunk_index,
               peer.to_base58(), outcome.data.size(), wanted);
    cri::count_chunk_failure(transfer, peer, "failures");
    co_return false;
  }
  // A chunk already stored keeps the bytes it has; the peer still answered well.
  if (transfer.bitmap[chunk_index] != 0) {
    transfer.failure_counts.erase(peer);
    co_return false;
  }
  if (!transfer.file) co_return false;

  auto bytes = std::make_shared<const Bytes>(std::move(outcome.data));
  const std::shared_ptr<PartFile> file = transfer.file;
  const std::uint64_t offset = chunk_index * kChunkSize;  // index < chunk count: no overflow
  // The record as it is once this chunk is in goes to the pool with the chunk: the window's
  // next request waits for this, so one trip there, not two.
  transfer.bitmap[chunk_index] = 1;
  const core::media::PartialMeta meta = cri::record_of(transfer);
  transfer.bitmap[chunk_index] = 0;
  const std::filesystem::path data_dir = ctx.data_dir;
  const std::string cid = transfer.cid;
  Task<bool> write = file_work(ctx, [file, bytes, offset, data_dir, cid, meta] {
    if (!file->write_at(offset, ByteSpan(bytes->data(), bytes->size()))) return false;
    // A failed record leaves the older one; the next stored chunk writes it again.
    (void)core::media::write_partial_meta(data_dir, cid, meta, Flush::unsynced);
    return true;
  });
  const bool written = co_await std::move(write);
  if (!written) co_return false;

  transfer.bitmap[chunk_index] = 1;
  transfer.failure_counts.erase(peer);
  transfer.contributors.insert(peer);
  const std::uint64_t stored = cri::stored_bytes_of(transfer);
  log::info(kLog, "[MEDIA-PROGRESS] {} {}/{} ({}%)", cid_prefix(transfer.cid), stored, transfer.total_size,
            cri::percent_of(stored, transfer.total_size));
  emit_progress(ctx, transfer);
  co_return true;
}

Task<void> write_transfer_record(const SchedulerContext& ctx, const SwarmTransfer& transfer) {
  const core::media::PartialMeta meta = cri::record_of(transfer);
  const std::filesystem::path data_dir = ctx.data_dir;
  const std::string cid = transfer.cid;
  // A failed write leaves the older record; the next stored chunk writes it again. Not
  // flushed: the chunks it counts are not flushed either, and a record lost in a crash only
  // costs fetching those chunks again (completion checks the hash in any case).
  Task<bool> write = file_work(ctx, [data_dir, cid, meta] {
    return core::media::write_partial_meta(data_dir, cid, meta, Flush::unsynced).has_value();
  });
  co_await std::move(write);
  co_return;
}

void emit_progress(const SchedulerContext& ctx, SwarmTransfer& transfer, bool force) {
  const TimePoint now = ctx.clock->now();
  const bool due = force || !transfer.last_progress_event || transfer.complete() ||
                   now - *transfer.last_progress_event >= kProgressInterval;
  if (!due) return;
  transfer.last_progress_event = now;
  ctx.emit("media-progress",
           progress_payload(transfer.cid, cri::stored_bytes_of(transfer), transfer.total_size));
}

}  // namespace qb::desktop::download_scheduler

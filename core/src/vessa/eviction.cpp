/*
 * Removes fragments the node should not keep, from the store's rows and from disk. A pass copies
 * the settings under the lock, then does its blocking work on the pool: first the fragments
 * outside the assigned shards, then the least recently used ones if the rest is still too large.
 * The order matters, since the second step measures what the first has left. A store failure is
 * logged and ends only its own step.
 */
#include "core/src/vessa/eviction.h"

#include "base/src/log.h"
#include "core/src/media/store_layout.h"
#include "core/src/vessa/ingest.h"
#include "core/src/vessa/registry.h"
#include "core/src/vessa/storage.h"

namespace qb::core::vessa {

namespace {

namespace fs = std::filesystem;

// A snapshot of the settings, so that both steps work from the same values and the lock is not
// held during store and file work.
struct PassConfig {
  bool enabled = false;
  std::uint32_t capacity_gb = 0;
  std::uint8_t shard_bits = 0;
  std::vector<std::string> prefixes;
};

// Rows first, then files: a row never outlives its files' deletion unnoticed, and a
// failed row deletion keeps both.
std::vector<std::string> shard_pass(const SqliteStore& store, const fs::path& root, const PassConfig& cfg) {
  auto rows = store.list_all();
  if (!rows) {
    log::warn(kEvictionLogTarget, "[VESSA-EVICT] list_all failed: {}", rows.error().text());
    return {};
  }
  std::vector<std::string> out;
  for (const auto& r : *rows)
    if (!shard_assignment_covers(cfg.shard_bits, cfg.prefixes, r.cid)) out.push_back(r.cid);
  if (out.empty()) return out;
  if (auto deleted = store.delete_fragment(out); !deleted) {
    log::warn(kEvictionLogTarget, "[VESSA-EVICT] out-of-shard rows kept: {}", deleted.error().text());
    // The empty result reports that nothing was dropped. The rows are still there, so the next
    // pass judges them afresh.
    return {};
  }
  // A file that cannot be removed is only logged; the CID still counts as dropped because its row
  // is gone.
  for (const auto& cid : out)
    if (!delete_fragment_files(root, cid))
      log::warn(kEvictionLogTarget, "[VESSA-EVICT] files of {} could not be removed", short_cid(cid));
  log::info(kEvictionLogTarget, "[VESSA-EVICT] dropped {} out-of-shard fragments (active prefixes {}/{})",
            out.size(), prefix_list_text(cfg.prefixes), cfg.shard_bits);
  return out;
}

std::vector<std::string> capacity_pass(const SqliteStore& store, const fs::path& root,
                                       const PassConfig& cfg) {
  const std::uint64_t cap = static_cast<std::uint64_t>(cfg.capacity_gb) * kBytesPerGb;
  // Eviction starts at 5% over the limit but aims at the limit itself, so a node near its capacity
  // does not evict a little on each pass. With 50 GB, 52 GB is left alone, while 53 GB is brought
  // down towards 50.
  const std::uint64_t tolerance = cap / 20;
  auto totals = store.fragment_totals();
  if (!totals) {
    log::warn(kEvictionLogTarget, "[VESSA-EVICT] stats query failed: {}", totals.error().text());
    return {};
  }
  // A negative total counts as 0; cast directly, it would become a huge number and set off an
  // eviction.
  const std::uint64_t used = totals->total_size > 0 ? static_cast<std::uint64_t>(totals->total_size) : 0;
  if (used <= cap + tolerance) return {};
  auto evicted = store.evict_lru_fragments(cap);
  if (!evicted) {
    log::warn(kEvictionLogTarget, "[VESSA-EVICT] LRU failed: {}", evicted.error().text());
    return {};
  }
  if (evicted->empty()) return {};
  for (const auto& cid : *evicted)
    if (!delete_fragment_files(root, cid))
      log::warn(kEvictionLogTarget, "[VESSA-EVICT] files of {} could not be removed", short_cid(cid));
  // The used figure was measured before the eviction, so it shows what triggered it.
  log::info(kEvictionLogTarget, "[VESSA-EVICT] LRU removed {} fragments (used {}MB → cap {}GB)",
            evicted->size(), used / 1048576, cfg.capacity_gb);
  return std::move(*evicted);
}

}  // namespace

// Borrows the coverage rule of VessaPeer by filling in a temporary one, so this node's own shards
// are judged just as those of a registry peer.
bool shard_assignment_covers(std::uint8_t shard_bits, std::span<const std::string> prefixes,
                             std::string_view cid) {
  VessaPeer own;
  own.shard_bits = shard_bits;
  own.shard_prefixes.assign(prefixes.begin(), prefixes.end());
  return own.covers(cid);
}

// Text for the log: the prefixes 0a and 1f become ["0a", "1f"], and an empty list becomes [].
std::string prefix_list_text(std::span<const std::string> prefixes) {
  std::string out = "[";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + prefixes[i] + '"';
  }
  return out + "]";
}

Task<EvictionReport> vessa_eviction_pass(const EvictionInputs& in) {
  PassConfig cfg;
  {
    auto locked = co_await in.config->lock();
    cfg.enabled = locked->enabled;
    cfg.capacity_gb = locked->capacity_gb;
    cfg.shard_bits = locked->shard_bits;
    // Width 0 stands for all shards and skips the shard step, so the prefixes are not needed then.
    if (cfg.shard_bits != 0) cfg.prefixes = locked->shard_prefixes;
  }
  EvictionReport report;
  if (!cfg.enabled) co_return report;
  // Only raw pointers cross into the pool's lambda: this frame keeps what they point to.
  const SqliteStore* store = in.store.get();
  const fs::path* data_dir = &in.data_dir;
  const PassConfig* c = &cfg;
  auto work = [store, data_dir, c] {
    const fs::path root = media::vessa_storage_dir(*data_dir);
    EvictionReport r;
    // The steps are independent: width 0 turns off the first and capacity 0, meaning unlimited,
    // the second. With both at 0 the report is empty.
    if (c->shard_bits != 0) r.out_of_shard = shard_pass(*store, root, *c);
    if (c->capacity_gb != 0) r.least_recently_served = capacity_pass(*store, root, *c);
    return r;
  };
  report = co_await run_blocking(*in.blocking, work);
  co_return report;
}

Task<void> vessa_eviction_loop(EvictionInputs in) {
  for (;;) {
    // Pausing first delays the initial pass after a start, and it also spaces out retries when a
    // pass keeps throwing.
    co_await in.clock->sleep_for(kEvictionPause);
    try {
      (void)co_await vessa_eviction_pass(in);
    } catch (const std::exception& e) {
      log::warn(kEvictionLogTarget, "[VESSA-EVICT] pass failed: {}", e.what());
    }
  }
}

void spawn_vessa_eviction(EvictionInputs in) {
  const auto ex = in.executor;
  // The lambda hands its inputs over by value, so the coroutine owns a copy and does not depend on
  // how long the lambda lives.
  spawn_logged(ex, "[VESSA-EVICT]", [in = std::move(in)]() { return vessa_eviction_loop(in); });
}

}  // namespace qb::core::vessa

/*
 * Keeps the backup queue and the census of confirming peers in step with the disk. Own pieces
 * gathered on the blocking pool are merged into the queue, and stored confirmations are loaded
 * into the census. Recording or dropping a confirmation changes the census at once but only
 * appends to the caller's change list. The table follows when the caller hands that list to
 * ConfirmationWriter, so memory runs ahead of disk until then.
 */
#include "desktop/src/vessa_replication/census.h"

#include <boost/asio/post.hpp>

#include "base/src/encoding.h"
#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "desktop/src/blocking/own_piece_census.h"
#include "desktop/src/state/events.h"

namespace qb::desktop::replication {

namespace {

JsonText cid_payload(const std::string& cid) {
  JsonText out;
  JsonWriter(out.text).begin_object().field("cid", cid).end_object();
  return out;
}

// Text that is not base58 and bytes that PeerId rejects both give nullopt, so hydration skips such
// a row and goes on with the rest.
std::optional<PeerId> peer_from_text(const std::string& text) {
  auto bytes = base58_decode(text);
  if (!bytes) return std::nullopt;
  auto id = PeerId::from_bytes(*bytes);
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace

PeerSet live_holders(std::span<const core::vessa::VessaPeer> registry, std::uint64_t now_unix) {
  PeerSet out;
  for (const auto& p : registry) {
    if (!core::vessa::counts_as_storage_peer(p)) continue;
    // The comparison guards the unsigned subtraction: with now 1000 and last_seen 1010 the age is
    // 0, not a huge wrapped number that would shut the peer out.
    const std::uint64_t age = now_unix > p.last_seen ? now_unix - p.last_seen : 0;
    if (age <= kLiveHolderAgeSecs) out.insert(p.peer_id);
  }
  return out;
}

// Confirmations of peers outside `live` stay in the census without counting, so a holder that goes
// quiet lowers the number with no removal: holders A, B, C with A and C live give 2.
std::size_t live_count(const VessaCensus& census, const std::string& cid, const PeerSet& live) {
  auto it = census.find(cid);
  if (it == census.end()) return 0;
  std::size_t n = 0;
  for (const auto& peer : it->second)
    if (live.contains(peer)) ++n;
  return n;
}

std::string short_cid(std::string_view cid) { return std::string(cid.substr(0, 16)); }

Task<void> collect_own_pieces(const NetworkHandle& net, std::shared_ptr<core::SqliteStore> store,
                              std::filesystem::path data_dir, PeerId own, asio::thread_pool& pool) {
  std::vector<BackupPiece> found;
  try {
    // Only pointers cross into the pool's work unit, which is named: g++ 12 frees an
    // owning capture of an awaited expression twice. The frame keeps what they point to.
    const Bytes bytes = own.to_bytes();
    const Bytes* own_bytes = &bytes;
    const std::filesystem::path* dir = &data_dir;
    const std::shared_ptr<core::SqliteStore>* db = &store;
    auto gather = [own_bytes, dir, db]() { return blocking::census_own_pieces(*own_bytes, *dir, *db); };
    found = co_await run_blocking(pool, gather);
  } catch (const std::exception&) {
    // With nothing to append the queue keeps what it had, and a later collection can try again.
    found.clear();
  }
  (void)watch_own_pieces(net, std::move(found));
}

std::size_t watch_own_pieces(const NetworkHandle& net, std::vector<BackupPiece> pieces) {
  const std::size_t appended =
      net.cells().replication.backup_queue.with([&](std::vector<BackupPiece>& queue) {
        // Built under the same lock as the appends, so two overlapping collections cannot both add
        // one CID.
        std::unordered_set<std::string> present;
        for (const auto& p : queue) present.insert(p.cid);
        std::size_t n = 0;
        for (auto& piece : pieces) {
          // The insert is both test and record, so a repeat inside `pieces` is skipped too: a
          // queue holding a, given b, a, b, gains one b and the result is 1.
          if (!present.insert(piece.cid).second) continue;
          queue.push_back(std::move(piece));
          ++n;
        }
        return n;
      });
  if (appended > 0)
    log::info(kReplLog, "[VESSA-REPL] Vigilando {} piezas PROPIAS para respaldo a Vessa", appended);
  return appended;
}

Task<std::size_t> hydrate_vessa_census(const NetworkHandle& net, std::shared_ptr<core::SqliteStore> store,
                                       const PeerSet& registry_peers, std::uint64_t pass_time,
                                       asio::thread_pool& pool) {
  std::vector<core::PeerCid> rows;
  try {
    // The raw pointer stays valid during the pool work because the `store` parameter lives in this
    // suspended frame.
    const core::SqliteStore* db = store.get();
    auto load = [db, pass_time]() {
      return db->prune_and_list_confirmations(pass_time, kConfirmationMaxAgeSecs)
          .value_or(std::vector<core::PeerCid>{});
    };
    rows = co_await run_blocking(pool, load);
  } catch (const std::exception&) {
    rows.clear();
  }
  std::size_t inserted = 0;
  for (const auto& row : rows) {
    auto peer = peer_from_text(row.peer_id);
    if (!peer || !registry_peers.contains(*peer)) continue;
    net.cells().replication.census.with([&](VessaCensus& census) {
      // Only pairs the census lacked are counted. The lock is taken per row, so other tasks can
      // use the census between rows.
      if (census[row.cid].insert(*peer).second) ++inserted;
    });
  }
  if (inserted > 0)
    log::info(kReplLog, "[VESSA-REPL] Censo hidratado de disco: {} confirmaciones vivas", inserted);
  co_return inserted;
}

void record_confirmation(const NetworkHandle& net, const AppHandle& app,
                         std::vector<ConfirmationChange>& changes, const PeerId& peer,
                         const std::string& cid) {
  // A repeated insert changes nothing here, but the change, the log line and the event below would
  // be repeated, so callers use this for a first confirmation only.
  net.cells().replication.census.with([&](VessaCensus& census) { census[cid].insert(peer); });
  changes.push_back(ConfirmationChange{cid, peer, true});
  log::info(kReplLog, "[VESSA-REPL] {} confirmado en Vessa {}", short_cid(cid), peer.to_base58());
  emit(app, events::kVessaConfirmed, cid_payload(cid));
}

void refresh_confirmation(std::vector<ConfirmationChange>& changes, const PeerId& peer,
                          const std::string& cid) {
  // The census already holds the pair; the upsert renews the row's time, without which hydration
  // would prune it after seven days.
  changes.push_back(ConfirmationChange{cid, peer, true});
}

void drop_confirmation(const NetworkHandle& net, const AppHandle& app,
                       std::vector<ConfirmationChange>& changes, const PeerId& peer, const std::string& cid) {
  net.cells().replication.census.with([&](VessaCensus& census) {
    auto it = census.find(cid);
    if (it == census.end()) return;
    it->second.erase(peer);
    // Losing the last holder removes the key as well, so no empty set is left behind for the CID.
    if (it->second.empty()) census.erase(it);
  });
  // Queued even when the census lacked the pair, so a leftover table row is deleted too.
  changes.push_back(ConfirmationChange{cid, peer, false});
  log::warn(kReplLog, "[VESSA-REPL] {} PERDIDO en Vessa {} — réplica retirada del censo, se re-empujará",
            short_cid(cid), peer.to_base58());
  // The same event as for a confirmation, with the CID alone: it does not tell a listener whether
  // a holder was gained or lost.
  emit(app, events::kVessaConfirmed, cid_payload(cid));
}

ConfirmationWriter::ConfirmationWriter(std::shared_ptr<core::SqliteStore> store, asio::thread_pool& pool)
    : store_(std::move(store)), strand_(asio::make_strand(pool.get_executor())) {}

void ConfirmationWriter::persist(std::vector<ConfirmationChange> changes, std::uint64_t pass_time) {
  if (changes.empty()) return;
  // One strand: a later pass's list is written only after every earlier one, so a drop
  // never lands before the confirmation it undoes.
  asio::post(strand_, [store = store_, changes = std::move(changes), pass_time]() {
    // List order decides the outcome when a pair occurs twice: a confirmation followed by a drop
    // ends with the row deleted.
    for (const auto& c : changes) {
      const std::string peer = c.peer.to_base58();
      if (c.confirmed)
        (void)store->confirm_fragment(peer, c.cid, static_cast<std::int64_t>(pass_time));
      else
        (void)store->delete_confirmation(peer, c.cid);
    }
  });
}

}  // namespace qb::desktop::replication

// What the node knows of the backup of its own media: the backup queue it watches, the
// census of which storage peer confirmed which piece, its durable mirror in the store, and
// the rule by which a confirmation counts. The queue and the census live in the network
// handle's replication cells; every function here takes their locks only for one copy or
// one change, never across a wait. Store and file work runs on the blocking pool. Safe
// from any task.
#pragma once

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/src/runtime.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/vessa/registry.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/network_handle.h"

namespace qb::desktop::replication {

inline constexpr const char* kReplLog = "quillbeam_desktop::vessa_replication";

// A piece with this many live confirming peers is at objective.
inline constexpr std::size_t kReplicaObjective = 3;
// A confirmation counts only while its holder is a storage peer heard of this recently.
inline constexpr std::uint64_t kLiveHolderAgeSecs = 1800;
// Table rows not refreshed for this long are dropped at hydration.
inline constexpr std::uint64_t kConfirmationMaxAgeSecs = 604'800;

// The storage peers of a registry snapshot whose last news is at most 1800 s old at
// `now_unix` (an entry stamped in the future counts).
PeerSet live_holders(std::span<const core::vessa::VessaPeer> registry, std::uint64_t now_unix);

// The number of peers of `census` paired with `cid` that are in `live`.
std::size_t live_count(const VessaCensus& census, const std::string& cid, const PeerSet& live);

// The first 16 characters of a CID for log lines (the whole text when shorter).
std::string short_cid(std::string_view cid);

// Gathers the own pieces on `pool` and appends the new ones to the backup queue in order;
// logs how many were appended when any was. Never fails: a failed read adds nothing.
Task<void> collect_own_pieces(const NetworkHandle& net, std::shared_ptr<core::SqliteStore> store,
                              std::filesystem::path data_dir, PeerId own, asio::thread_pool& pool);

// Appends the new pieces to the backup queue in order, skipping CIDs it holds already;
// logs how many were appended when any was, and returns that number.
std::size_t watch_own_pieces(const NetworkHandle& net, std::vector<BackupPiece> pieces);

// Loads the table's live rows (pruning those older than seven days at `pass_time`) into
// the census, keeping only peers of `registry_peers`; rows skipped stay in the table.
// Returns the number of pairs that were new.
Task<std::size_t> hydrate_vessa_census(const NetworkHandle& net, std::shared_ptr<core::SqliteStore> store,
                                       const PeerSet& registry_peers, std::uint64_t pass_time,
                                       asio::thread_pool& pool);

// One pending write to the confirmations table.
struct ConfirmationChange {
  std::string cid;
  PeerId peer;
  bool confirmed = false;  // true: upsert with the pass time; false: delete
  bool operator==(const ConfirmationChange&) const = default;
};

// A first answer that `peer` holds `cid`: census insert, change, log, `vessa-confirmed`.
void record_confirmation(const NetworkHandle& net, const AppHandle& app,
                         std::vector<ConfirmationChange>& changes, const PeerId& peer,
                         const std::string& cid);
// A re-verification that `peer` still holds `cid`: a change only.
void refresh_confirmation(std::vector<ConfirmationChange>& changes, const PeerId& peer,
                          const std::string& cid);
// A re-verification that `peer` lost `cid`: census removal, change, WARN line, event.
void drop_confirmation(const NetworkHandle& net, const AppHandle& app,
                       std::vector<ConfirmationChange>& changes, const PeerId& peer, const std::string& cid);

// The one writer of the confirmations table: lists handed to it are applied one after the
// other, each in its own order, on the blocking pool; persist never waits for the writes.
// A failed write is skipped. Safe from any thread; must outlive the writes it was given.
class ConfirmationWriter {
 public:
  ConfirmationWriter(std::shared_ptr<core::SqliteStore> store, asio::thread_pool& pool);
  void persist(std::vector<ConfirmationChange> changes, std::uint64_t pass_time);

 private:
  std::shared_ptr<core::SqliteStore> store_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace qb::desktop::replication

// SqliteStore: the node's one SQLite database, quillbeam.db in the store folder. It owns
// one writer connection and N read-only connections, each behind its own lock; every
// operation is a synchronous call that takes exactly one of them for all its statements.
// Safe to call from any number of threads at once. Create once and share by shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/src/clock.h"
#include "core/src/storage/legacy_import.h"
#include "core/src/storage/sqlite.h"
#include "core/src/storage/store_records.h"
#include "core/src/storage/wal_checkpointer.h"
#include "core/src/wire/records.h"

namespace qb::core {

struct StoreOptions {
  // The hardware thread count the process may use; none means it cannot be read.
  std::function<std::optional<unsigned>()> hardware_threads;
  // Source of the Unix seconds the store stamps itself.
  Clock* clock = nullptr;
  // Reader of the previous storage generation for the one-time import; none on platforms
  // that never had one.
  LegacyStoreOpener legacy_store;
};

class SqliteStore {
 public:
  inline static constexpr const char* kLogTarget = "quillbeam::storage::sqlite_store";

  // Creates `dir` if needed, opens `dir/quillbeam.db`, brings its schema up to date, runs
  // the network-generation check and the one-time import, and opens the readers.
  static StoreResult<std::shared_ptr<SqliteStore>> open(const std::filesystem::path& dir,
                                                        StoreOptions options = {});

  // Readers for a hardware thread count: the count capped at 8, or 2 when unknown.
  static std::size_t reader_count_for(std::optional<unsigned> hardware_threads);

  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore();

  // Checkpoints of the write-ahead log made off the writer so far (tests).
  std::uint64_t wal_checkpoints() const { return checkpointer_ ? checkpointer_->checkpoints() : 0; }

  std::size_t reader_count() const { return readers_.size(); }
  const std::filesystem::path& dir() const { return dir_; }
  // Whole Unix seconds of the store's clock (0 before 1970).
  std::int64_t now_unix() const;

  // Runs `fn(Connection&)` on the next reader in strict rotation.
  template <class F>
  auto read(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    auto i = next_reader_.fetch_add(1, std::memory_order_relaxed) % readers_.size();
    auto& r = *readers_[i];
    std::lock_guard lock(r.mu);
    return fn(r.conn);
  }

  // Runs `fn(Connection&)` on the writer; statements commit one by one.
  template <class F>
  auto write(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    std::lock_guard lock(writer_->mu);
    return fn(writer_->conn);
  }

  // Runs `fn(Connection&)` on the writer inside BEGIN DEFERRED ... COMMIT; when `fn` or the
  // commit fails the transaction is rolled back and the error returned.
  template <class F>
  auto transaction(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    std::lock_guard lock(writer_->mu);
    auto& c = writer_->conn;
    if (auto b = c.exec("BEGIN DEFERRED"); !b) return std::unexpected(b.error());
    auto result = fn(c);
    if (!result) {
      (void)c.exec("ROLLBACK");
      return result;
    }
    if (auto e = c.exec("COMMIT"); !e) {
      (void)c.exec("ROLLBACK");
      return std::unexpected(e.error());
    }
    return result;
  }

  // Settings: text values under exact text keys.
  StoreResult<std::optional<std::string>> get_config(std::string_view key) const;
  StoreResult<void> set_config(std::string_view key, std::string_view value) const;
  // Several settings in one transaction: all are written or none is.
  StoreResult<void> set_configs(
      std::initializer_list<std::pair<std::string_view, std::string_view>> entries) const;
  // Moves every key that starts with `old_prefix` (engine LIKE: ASCII case-insensitive)
  // under `new_prefix`; a value already stored under the new name wins.
  StoreResult<void> rename_config_prefix(std::string_view old_prefix, std::string_view new_prefix) const;

  // ---- Groups and directory. `groups` holds the groups this node joined or created,
  // `directory` every group it has learned of. Lookups give none when the id is absent.
  StoreResult<void> upsert_group(const Group& group) const;
  StoreResult<std::optional<Group>> get_group(std::string_view group_id) const;
  StoreResult<std::vector<Group>> list_groups() const;
  // The creator's peer id bytes of a joined group; none when the group is not joined.
  StoreResult<std::optional<Bytes>> get_group_creator(std::string_view group_id) const;
  // Removes the `groups` row (leaving a group keeps its directory row and messages) and
  // forgets how far its history is whole: what it misses while not joined is asked again.
  StoreResult<void> delete_group_row(std::string_view group_id) const;
  // Removes the group from messages, groups, directory, reports, likes, tombstones,
  // reputation, group_stats and group_sync_state; media and its index stay.
  StoreResult<void> purge_group(std::string_view group_id) const;
  // Stores a directory row; a placeholder name ("grupo_"/"group_", under 20 bytes) never
  // replaces an existing row.
  StoreResult<void> upsert_directory_entry(const Group& group) const;
  // Stores a directory row that a peer sent, merged into the stored one: a stored non-empty
  // creator_peer_id, avatar_cid or topic list stays, an empty name never replaces a stored
  // name, and a placeholder name never replaces an existing row. True when a row was written.
  StoreResult<bool> merge_directory_entry(const Group& group) const;
  StoreResult<std::optional<Group>> get_directory_entry(std::string_view group_id) const;
  StoreResult<std::vector<Group>> list_directory() const;
  StoreResult<std::int64_t> count_directory() const;
  // Replaces placeholder names in either table with the proper name the other holds;
  // returns the number of rows changed.
  StoreResult<std::uint64_t> repair_placeholder_group_names() const;

  // ---- Messages, group statistics and sync state. A message write and the statistics it
  // changes commit together, so a crash never leaves one without the other; a failed
  // statistics write still keeps the message written before it and returns the error.
  // Messages of one second list in the order this node first stored them (an update keeps
  // a message's place), in every listing below.
  // The node's own writes: inserts or wholly replaces the message and adjusts the group's
  // statistics by the difference.
  StoreResult<void> upsert_message(const ChatMessage& message) const;
  // Copies that arrive from peers, sync responses and hubra nodes: inserts an absent
  // message, replaces a stored one only when its sender bytes equal the incoming sender,
  // and adjusts the statistics only when it wrote. Refuses an empty id or group id.
  StoreResult<NetworkWrite> upsert_network_message(const ChatMessage& message) const;
  // Copies from a hubra node: inserts each absent message and leaves a stored one as it
  // is, in one write transaction with the statistics. One flag per message, in order: true
  // when it was written (a repeated id is written once). A row that cannot be written is
  // skipped; an error means that nothing was written.
  StoreResult<std::vector<bool>> insert_absent_messages(std::span<const ChatMessage> messages) const;
  // Deleting a message that is not stored succeeds and changes nothing.
  StoreResult<void> delete_message(std::string_view group_id, std::string_view message_id) const;
  // The newest `limit` messages, oldest first (a negative limit means all).
  StoreResult<std::vector<ChatMessage>> get_recent_messages(std::string_view group_id,
                                                            std::int64_t limit) const;
  // Up to `limit` messages listed before the message (before_timestamp, before_id), oldest
  // first; a before_id that is not stored gives those older than before_timestamp.
  StoreResult<std::vector<ChatMessage>> get_messages_before(std::string_view group_id,
                                                            std::int64_t before_timestamp,
                                                            std::string_view before_id,
                                                            std::int64_t limit) const;
  // Up to `limit` of the group's oldest messages with a timestamp of `from_ts` or later,
  // oldest first, for serving history pages.
  StoreResult<std::vector<ChatMessage>> get_messages_from(std::string_view group_id, std::int64_t from_ts,
                                                          std::int64_t limit) const;
  // Every message of the group that carries media, oldest first.
  StoreResult<std::vector<ChatMessage>> list_group_media_messages(std::string_view group_id) const;
  StoreResult<std::optional<ChatMessage>> get_message_by_media_cid(std::string_view media_cid) const;
  // The id of the group's earliest message with that media; none for an empty CID.
  StoreResult<std::optional<std::string>> get_first_message_with_media(std::string_view group_id,
                                                                       std::string_view media_cid) const;
  // One message with all its columns (ids are unique per group only); none when absent.
  StoreResult<std::optional<ChatMessage>> get_message(std::string_view group_id,
                                                      std::string_view message_id) const;
  // The text of one message (ids are unique per group only); none when absent.
  StoreResult<std::optional<std::string>> get_message_text(std::string_view group_id,
                                                           std::string_view message_id) const;
  StoreResult<std::optional<Bytes>> get_message_sender(std::string_view group_id,
                                                       std::string_view message_id) const;
  // The sender name of the peer's newest message in any group.
  StoreResult<std::optional<std::string>> get_latest_sender_name(ByteSpan peer_id) const;
  StoreResult<std::int64_t> count_group_messages(std::string_view group_id) const;
  // Every message of every group; 0 when the count cannot be read.
  std::int64_t count_messages() const;
  // (0, 0) for a group without statistics.
  StoreResult<GroupStats> get_group_stats(std::string_view group_id) const;
  // Recomputes every group's statistics from its messages; returns the groups written.
  StoreResult<std::uint64_t> rebuild_group_stats() const;
  // True until the group's full history is marked fetched.
  StoreResult<bool> needs_full_history_sync(std::string_view group_id) const;
  StoreResult<void> mark_full_history_synced(std::string_view group_id) const;
  // How far the group's history is known to be whole: every message before that second is
  // held. None when nothing is known (a new or left group): its next sync asks for it all.
  StoreResult<std::optional<std::int64_t>> whole_history_mark(std::string_view group_id) const;
  // A sync exchange that asked from `from_ts` (0: from the start) ran to its end at
  // `to_ts`: the mark moves up to `to_ts` when it already reached `from_ts`, never back.
  // True when it moved.
  StoreResult<bool> extend_whole_history_mark(std::string_view group_id, std::int64_t from_ts,
                                              std::int64_t to_ts) const;

  // ---- Reports, likes and tombstones. Peer ids are text forms compared exactly.
  // True when inserted, false when this reporter already reported this message here.
  StoreResult<bool> add_report(std::string_view id, std::string_view message_id, std::string_view group_id,
                               std::string_view reporter_peer_id, double reporter_score,
                               std::string_view reason, std::int64_t timestamp, ByteSpan signature) const;
  StoreResult<bool> add_like(std::string_view id, std::string_view message_id, std::string_view group_id,
                             std::string_view voter_peer_id, double voter_score, std::int64_t timestamp,
                             ByteSpan signature) const;
  StoreResult<bool> has_reported(std::string_view group_id, std::string_view message_id,
                                 std::string_view reporter_peer_id) const;
  StoreResult<bool> has_liked(std::string_view group_id, std::string_view message_id,
                              std::string_view voter_peer_id) const;
  StoreResult<double> sum_report_scores(std::string_view group_id, std::string_view message_id) const;
  StoreResult<double> sum_like_scores(std::string_view group_id, std::string_view message_id) const;
  StoreResult<std::vector<ReportSummary>> list_message_reports(std::string_view group_id,
                                                               std::string_view message_id) const;
  // Records as sync frames carry them: the peer id field holds the text form's bytes.
  // The `_since` listings hold the records with a timestamp of `from` or later.
  StoreResult<std::vector<ContentReport>> list_group_reports(std::string_view group_id) const;
  StoreResult<std::vector<ContentReport>> list_group_reports_since(std::string_view group_id,
                                                                   std::int64_t from) const;
  StoreResult<std::vector<ContentLike>> list_group_likes(std::string_view group_id) const;
  StoreResult<std::vector<ContentLike>> list_group_likes_since(std::string_view group_id,
                                                               std::int64_t from) const;
  StoreResult<void> put_tombstone(std::string_view message_id, std::string_view group_id,
                                  double weighted_report_sum, std::int64_t hidden_at) const;
  // Deletes rows older than the cutoff (exclusive) in every group; returns the count.
  StoreResult<std::uint64_t> prune_reports_before(std::int64_t cutoff) const;
  StoreResult<std::uint64_t> prune_likes_before(std::int64_t cutoff) const;
  // Deletes every tombstone whose message has no report left.
  StoreResult<std::uint64_t> prune_orphan_tombstones() const;

  // ---- Per-message moderation summary: one entry per distinct id given, in five
  // statements. More ids than the engine's parameter limit allows is an error.
  StoreResult<std::unordered_map<std::string, ModerationInfo>> compute_message_moderation(
      std::string_view group_id, std::span<const std::string> message_ids, std::string_view peer_id) const;

  // ---- Reputation. Peer ids are text forms; `sender_hex` is the hex of a sender's
  // peer-id bytes in either letter case.
  StoreResult<void> ensure_reputation_row(std::string_view group_id, std::string_view peer_id) const;
  StoreResult<void> update_reputation_score(std::string_view group_id, std::string_view peer_id,
                                            double score) const;
  StoreResult<void> increment_reports_made(std::string_view group_id, std::string_view peer_id) const;
  StoreResult<std::optional<ReputationStats>> get_reputation_stats(std::string_view group_id,
                                                                   std::string_view peer_id) const;
  StoreResult<std::vector<std::string>> list_reputation_peers(std::string_view group_id) const;
  // Stores and returns the average of the peer's group scores (0.05 without any).
  StoreResult<double> recompute_global_reputation(std::string_view peer_id) const;
  StoreResult<std::optional<GlobalReputation>> get_global_reputation(std::string_view peer_id) const;
  // Weighted likes the sender's messages received, leaving out reciprocal likes.
  StoreResult<double> sum_likes_received(std::string_view group_id, std::string_view sender_hex,
                                         std::string_view sender_peer_id) const;
  // The same operation under the name the moderation commands use.
  StoreResult<double> list_likes_received(std::string_view group_id, std::string_view sender_hex,
                                          std::string_view sender_peer_id) const {
    return sum_likes_received(group_id, sender_hex, sender_peer_id);
  }
  StoreResult<double> sum_reports_against_sender(std::string_view group_id,
                                                 std::string_view sender_hex) const;
  StoreResult<std::optional<std::int64_t>> latest_report_against_sender(std::string_view group_id,
                                                                        std::string_view sender_hex) const;

  // ---- Media index and media lookups.
  StoreResult<void> put_media_index(std::string_view cid, std::string_view relative_path) const;
  StoreResult<std::optional<std::string>> get_media_path(std::string_view cid) const;
  // The indexed paths of those of `cids` that have one, by CID, in a few queries however
  // many are asked: a page of messages costs one lookup, not one per file.
  StoreResult<std::unordered_map<std::string, std::string>> get_media_paths(
      std::span<const std::string_view> cids) const;
  StoreResult<void> delete_media_index(std::string_view cid) const;
  // Moves every indexed path whose leading folder is exactly `old_folder` under
  // `new_folder` (bare names, no "/"); returns the rows changed.
  StoreResult<std::uint64_t> rewrite_media_paths(std::string_view old_folder,
                                                 std::string_view new_folder) const;
  // None when no message carries the CID or the lookup fails.
  std::optional<MediaInfo> get_media_info(std::string_view cid) const;
  std::optional<MediaOrigin> get_media_origin(std::string_view cid) const;
  // The size above 0 that a stored message records for the CID as its media; none when no
  // message records one or the lookup fails.
  std::optional<std::uint64_t> recorded_media_size(std::string_view cid) const;
  StoreResult<std::optional<std::string>> get_hls_manifest(std::string_view cid) const;
  StoreResult<std::vector<GroupName>> list_groups_of_media(std::string_view cid) const;
  // Every CID a shared file or a message refers to, each once.
  StoreResult<std::vector<std::string>> list_referenced_media_cids() const;
  // True when a shared file (album members are shared files) or a stored message of any
  // group names the CID as its media, thumbnail, HLS init or one of its HLS segments.
  // An empty CID is an error.
  StoreResult<bool> is_media_referenced(std::string_view cid) const;
  // The lists below skip rows whose columns cannot be read with their types.
  StoreResult<std::unordered_set<std::string>> list_media_and_thumb_cids() const;
  StoreResult<std::unordered_map<std::string, std::string>> list_media_cids_with_group() const;
  StoreResult<std::vector<std::string>> list_hls_cids() const;
  StoreResult<std::vector<StoredCid>> list_stored_message_cids() const;
  StoreResult<std::vector<std::string>> list_group_media_cids(std::string_view group_id) const;
  StoreResult<std::vector<SenderMedia>> list_sender_media(ByteSpan sender_peer_id) const;
  StoreResult<std::vector<SenderMediaDetail>> list_sender_media_details(ByteSpan sender_peer_id) const;
  // Bytes of other peers' media held locally; 0 when it cannot be read.
  std::int64_t sum_foreign_cached_media(ByteSpan own_peer_id) const;

  // ---- Shared files, albums and gallery listings.
  StoreResult<void> upsert_shared_file(std::string_view cid, std::string_view filename,
                                       std::string_view mime_type, std::int64_t size,
                                       std::string_view album_id) const;
  // Puts a CID into an album (empty: out of its album); a CID that only a message
  // carries becomes a shared file.
  StoreResult<void> set_file_album(std::string_view cid, std::string_view album_id) const;
  // The same operation under the name the album commands use.
  StoreResult<void> add_media_to_album(std::string_view cid, std::string_view album_id) const {
    return set_file_album(cid, album_id);
  }
  // Removes the shared file and then its media-index row.
  StoreResult<void> delete_shared_file(std::string_view cid) const;
  // Newest first; the empty album id lists the files in no album.
  StoreResult<std::vector<SharedFile>> list_album_files(std::string_view album_id) const;
  StoreResult<void> upsert_album(std::string_view album_id, std::string_view name) const;
  StoreResult<void> rename_album(std::string_view album_id, std::string_view name) const;
  // Takes the album's files out of it, then removes the album.
  StoreResult<void> delete_album(std::string_view album_id) const;
  StoreResult<std::vector<SharedAlbum>> list_albums() const;
  // A page of image, video and audio media held locally, newest first; the empty group
  // id lists every group together with the shared files.
  StoreResult<std::vector<GalleryItem>> list_gallery_media(std::int64_t limit, std::int64_t offset,
                                                           std::string_view group_id) const;
  StoreResult<std::int64_t> count_gallery_media(std::string_view group_id) const;
  StoreResult<std::vector<GroupCount>> count_gallery_media_by_group() const;

  // ---- Content-filter tables.
  // Writes the whole list in one transaction (all or nothing); returns the entries given.
  StoreResult<std::uint64_t> import_blocklist(std::span<const BlocklistEntry> entries) const;
  StoreResult<std::vector<BlocklistEntry>> list_blocked_hashes() const;
  // True when the hash is blocked as "sha256"; a database failure is an error.
  StoreResult<bool> is_hash_blocked(std::string_view hash) const;
  // 0 when the count cannot be read.
  std::int64_t count_blocked_hashes(std::string_view hash_type) const;
  StoreResult<void> log_blocked_event(std::string_view cid, std::string_view hash_matched,
                                      std::string_view hash_type, std::string_view category,
                                      std::string_view source_context) const;
  std::int64_t count_blocked_events() const;

  // ---- Storage-role fragment and confirmation records.
  StoreResult<void> put_fragment(std::string_view cid, std::string_view mime_type, std::int64_t size,
                                 std::string_view shard_prefix, std::uint8_t shard_bits) const;
  // False for an absent row and for any failure.
  bool has_fragment(std::string_view cid) const;
  // A fragment was served: its last_served_at becomes `now` and hit_count grows by one.
  // False when no fragment has that CID.
  StoreResult<bool> mark_fragment_served(std::string_view cid, std::int64_t now) const;
  // Returns the rows deleted; stops at the first failing delete.
  StoreResult<std::uint64_t> delete_fragment(std::span<const std::string> cids) const;
  StoreResult<std::vector<FragmentRef>> list_all() const;
  // Up to `limit` fragments whose CID starts with the first shard_bits/4 digits of
  // `shard_prefix` (ASCII case ignored; every fragment for 0 bits), whatever width they were
  // stored under, in row order after the row position `since`. The cursor is the last listed
  // row's position, so a page never repeats or skips rows stored in the same second.
  StoreResult<ShardPage> list_shard_fragments_since(std::string_view shard_prefix, std::uint8_t shard_bits,
                                                    std::int64_t since, std::uint32_t limit) const;
  StoreResult<FragmentTotals> fragment_totals() const;
  // Deletes least-recently-served rows until the total is at most `target_bytes`;
  // returns the deleted cids in order (the caller removes the files).
  StoreResult<std::vector<std::string>> evict_lru_fragments(std::uint64_t target_bytes) const;
  StoreResult<void> confirm_fragment(std::string_view peer_id, std::string_view cid,
                                     std::int64_t confirmed_at) const;
  StoreResult<void> delete_confirmation(std::string_view peer_id, std::string_view cid) const;
  // Deletes confirmations older than now - max_age, then lists the rest.
  StoreResult<std::vector<PeerCid>> prune_and_list_confirmations(std::uint64_t now,
                                                                 std::uint64_t max_age) const;
  StoreResult<std::vector<std::string>> list_confirmed_cids_since(std::uint64_t now,
                                                                  std::uint64_t window) const;

 private:
  struct Guarded {
    explicit Guarded(Connection c) : conn(std::move(c)) {}
    mutable std::mutex mu;
    mutable Connection conn;
  };
  SqliteStore(std::filesystem::path dir, std::unique_ptr<Guarded> writer,
              std::vector<std::unique_ptr<Guarded>> readers, Clock& clock);

  std::filesystem::path dir_;
  std::unique_ptr<Guarded> writer_;
  std::vector<std::unique_ptr<Guarded>> readers_;
  mutable std::atomic<std::uint64_t> next_reader_{0};
  Clock& clock_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace qb::core

// Storage-role fragment rows and the confirmations of the node's own media by storage peers.
#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

namespace {

// Takes the caller's connection instead of locking for itself, so it can run both in the plain
// read of fragment_totals and inside the eviction transaction. SUM over no rows is NULL; COALESCE
// makes that 0, so an empty table gives a count and a size of 0.
StoreResult<FragmentTotals> read_totals(Connection& c) {
  auto row = c.query_one("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM vessa_fragments",
                         [](const Row& r) -> StoreResult<FragmentTotals> {
                           auto n = r.i64(0);
                           if (!n) return std::unexpected(n.error());
                           auto size = r.i64(1);
                           if (!size) return std::unexpected(size.error());
                           return FragmentTotals{*n, *size};
                         });
  if (!row) return std::unexpected(row.error());
  return row->value_or(FragmentTotals{});
}

// The oldest timestamp still inside the age limit: now 1000 and age 300 give 700. An age beyond
// now gives 0, where the unsigned subtraction would wrap to a huge value and make every row look
// expired. The cap keeps the result within the signed 64-bit integers that SQLite stores.
std::int64_t cutoff(std::uint64_t now, std::uint64_t age) {
  const std::uint64_t c = age > now ? 0 : now - age;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(c, INT64_MAX));
}

}  // namespace

StoreResult<void> SqliteStore::put_fragment(std::string_view cid, std::string_view mime_type,
                                            std::int64_t size, std::string_view shard_prefix,
                                            std::uint8_t shard_bits) const {
  const auto now = now_unix();
  return write([&](Connection& c) -> StoreResult<void> {
    // ?4 fills both stored_at and last_served_at, so a new fragment enters the eviction order as
    // if just served, not as the first to go. Replacing a row deletes the old one: its hit count
    // starts again at 0, and its new rowid makes a listing that pages by rowid meet it again.
    auto r = c.execute(
        "INSERT OR REPLACE INTO vessa_fragments "
        "(cid, mime_type, size, stored_at, last_served_at, hit_count, shard_prefix, shard_bits) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 0, ?5, ?6)",
        cid, mime_type, size, now, shard_prefix, static_cast<std::int64_t>(shard_bits));
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

bool SqliteStore::has_fragment(std::string_view cid) const {
  return read([&](Connection& c) {
    auto row = c.query_one(
        "SELECT 1 FROM vessa_fragments WHERE cid = ?1", [](const Row&) -> StoreResult<int> { return 1; },
        cid);
    // A failed query also answers false, so false means "not found or not readable", not proof
    // that the row is absent.
    return row && row->has_value();
  });
}

// A CID given twice is counted once, since its second DELETE finds no row.
StoreResult<std::uint64_t> SqliteStore::delete_fragment(std::span<const std::string> cids) const {
  if (cids.empty()) return 0;
  return write([&](Connection& c) -> StoreResult<std::uint64_t> {
    std::uint64_t deleted = 0;
    for (const auto& cid : cids) {
      auto n = c.execute("DELETE FROM vessa_fragments WHERE cid = ?1", cid);
      if (!n) return std::unexpected(n.error());
      deleted += rows::count_of(*n);
    }
    return deleted;
  });
}

StoreResult<std::vector<FragmentRef>> SqliteStore::list_all() const {
  return read([&](Connection& c) {
    return rows::query_skipping(
        c, "SELECT cid, shard_prefix, shard_bits FROM vessa_fragments",
        [](const Row& r) -> std::optional<FragmentRef> {
          auto cid = rows::opt_text(r, 0);
          auto prefix = rows::opt_text(r, 1);
          auto bits = rows::opt_i64(r, 2);
          // A row with an unreadable column is left out, so one bad row does not fail the whole
          // list.
          if (!cid || !prefix || !bits) return std::nullopt;
          return FragmentRef{std::move(*cid), std::move(*prefix), static_cast<std::uint8_t>(*bits)};
        });
  });
}

StoreResult<ShardPage> SqliteStore::list_shard_fragments_since(std::string_view shard_prefix,
                                                               std::uint8_t shard_bits, std::int64_t since,
                                                               std::uint32_t limit) const {
  // Whatever width a fragment was stored under, it belongs to the shard its CID starts with.
  const std::int64_t digits = shard_bits / 4;
  // One hex digit covers 4 bits: 8 bits compare 2 digits, so a prefix "abcd" is cut to "ab". Bits
  // beyond a whole digit are dropped, so 10 bits also compare 2 digits, and widths below 4 select
  // every row.
  const std::string_view wanted = shard_prefix.substr(0, static_cast<std::size_t>(digits));
  return read([&](Connection& c) -> StoreResult<ShardPage> {
    // Width 0 is every row: the plain row-order scan, without a test per row.
    auto st = digits == 0 ? c.prepare(
                                "SELECT rowid, cid FROM vessa_fragments WHERE rowid > ?1 "
                                "ORDER BY rowid ASC LIMIT ?2")
                          : c.prepare(
                                "SELECT rowid, cid FROM vessa_fragments WHERE rowid > ?1 AND "
                                "substr(cid, 1, ?3) = ?4 COLLATE NOCASE ORDER BY rowid ASC LIMIT ?2");
    if (!st) return std::unexpected(st.error());
    // The binding has to follow the same test as the SQL above: the width 0 statement has no ?3 or
    // ?4 to bind.
    auto bound = digits == 0 ? st->bind_all(since, static_cast<std::int64_t>(limit))
                             : st->bind_all(since, static_cast<std::int64_t>(limit), digits, wanted);
    if (!bound) return std::unexpected(bound.error());
    ShardPage page{{}, since};
    // The cap keeps a very large limit from allocating memory up front; the page can still grow
    // past 1000.
    page.cids.reserve(std::min<std::uint32_t>(limit, 1000));
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      const Row r = st->row();
      auto row = r.i64(0);
      if (!row) return std::unexpected(row.error());
      auto cid = r.text(1);
      if (!cid) return std::unexpected(cid.error());
      page.cids.push_back(std::move(*cid));
      // Rowids ascend, so the last one read is where the next call resumes. With rows 41, 45 and
      // 50, since 40 and limit 2 return the first two and cursor 45; passing 45 as since then
      // yields row 50.
      page.cursor = *row;
    }
    return page;
  });
}

StoreResult<FragmentTotals> SqliteStore::fragment_totals() const {
  return read([&](Connection& c) { return read_totals(c); });
}

// False means that no row has this CID. The new last_served_at moves the fragment towards the end
// of the eviction order.
StoreResult<bool> SqliteStore::mark_fragment_served(std::string_view cid, std::int64_t now) const {
  return write([&](Connection& c) -> StoreResult<bool> {
    auto r = c.execute(
        "UPDATE vessa_fragments SET last_served_at = ?2, hit_count = hit_count + 1 WHERE cid = ?1", cid, now);
    if (!r) return std::unexpected(r.error());
    return *r > 0;
  });
}

StoreResult<std::vector<std::string>> SqliteStore::evict_lru_fragments(std::uint64_t target_bytes) const {
  // One transaction: either every chosen row goes or none does, and the caller deletes
  // files only for rows that are gone.
  return transaction([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    auto totals = read_totals(c);
    if (!totals) return std::unexpected(totals.error());
    // A negative total can only come from corrupt sizes; it is nothing to evict.
    const std::uint64_t total = totals->total_size > 0 ? static_cast<std::uint64_t>(totals->total_size) : 0;
    if (total <= target_bytes) return std::vector<std::string>{};
    // With a total of 1000 and a target of 700 the excess is 300. Rows of 200 and 150 bring it to
    // 100 and then 0, so two rows go and 650 remain.
    std::uint64_t excess = total - target_bytes;

    // Rows in eviction order, read only as far as the excess needs.
    std::vector<std::string> evicted;
    {
      // Least recently served first, with ties going to the older stored_at. The enclosing scope
      // ends this SELECT before the deletes change the table it walks.
      auto order =
          c.prepare("SELECT cid, size FROM vessa_fragments ORDER BY last_served_at ASC, stored_at ASC");
      if (!order) return std::unexpected(order.error());
      while (excess > 0) {
        auto more = order->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const Row r = order->row();
        auto cid = rows::opt_text(r, 0);
        auto size = rows::opt_i64(r, 1);
        if (!cid || !size) continue;
        // A zero or negative size frees nothing: the row is still evicted, but the loop goes on to
        // further rows.
        const std::uint64_t n = *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
        // Stops at 0, because unsigned subtraction of a larger row would wrap and evict
        // everything.
        excess = n >= excess ? 0 : excess - n;
        evicted.push_back(std::move(*cid));
      }
    }
    auto del = c.prepare("DELETE FROM vessa_fragments WHERE cid = ?1");
    if (!del) return std::unexpected(del.error());
    for (const auto& cid : evicted) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      del->reset();
      if (auto b = del->bind(1, cid); !b) return std::unexpected(b.error());
      if (auto done = del->step(); !done) return std::unexpected(done.error());
    }
    return evicted;
  });
}

StoreResult<void> SqliteStore::confirm_fragment(std::string_view peer_id, std::string_view cid,
                                                std::int64_t confirmed_at) const {
  return write([&](Connection& c) -> StoreResult<void> {
    // Keeps one row per peer and CID. The given time replaces the stored one even if it is
    // earlier.
    auto r = c.execute(
        "INSERT INTO vessa_confirmations (peer_id, cid, last_confirmed) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(peer_id, cid) DO UPDATE SET last_confirmed = ?3",
        peer_id, cid, confirmed_at);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// Succeeds as well when no such confirmation exists, since the number of deleted rows is not
// looked at.
StoreResult<void> SqliteStore::delete_confirmation(std::string_view peer_id, std::string_view cid) const {
  return write([&](Connection& c) -> StoreResult<void> {
    auto r = c.execute("DELETE FROM vessa_confirmations WHERE peer_id = ?1 AND cid = ?2", peer_id, cid);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

StoreResult<std::vector<PeerCid>> SqliteStore::prune_and_list_confirmations(std::uint64_t now,
                                                                            std::uint64_t max_age) const {
  return write([&](Connection& c) -> StoreResult<std::vector<PeerCid>> {
    // Deleting before listing, under one write, keeps expired confirmations out of the result. The
    // comparison is strict, so a confirmation exactly max_age old stays.
    auto d = c.execute("DELETE FROM vessa_confirmations WHERE last_confirmed < ?1", cutoff(now, max_age));
    if (!d) return std::unexpected(d.error());
    return rows::query_skipping(c, "SELECT peer_id, cid FROM vessa_confirmations",
                                [](const Row& r) -> std::optional<PeerCid> {
                                  auto peer = rows::opt_text(r, 0);
                                  auto cid = rows::opt_text(r, 1);
                                  if (!peer || !cid) return std::nullopt;
                                  return PeerCid{std::move(*peer), std::move(*cid)};
                                });
  });
}

// Filters by age without deleting anything. DISTINCT gives a CID once however many peers confirmed
// it, and a confirmation exactly window old still counts.
StoreResult<std::vector<std::string>> SqliteStore::list_confirmed_cids_since(std::uint64_t now,
                                                                             std::uint64_t window) const {
  return read([&](Connection& c) {
    return rows::query_skipping(
        c, "SELECT DISTINCT cid FROM vessa_confirmations WHERE last_confirmed >= ?1",
        [](const Row& r) { return rows::opt_text(r, 0); }, cutoff(now, window));
  });
}

}  // namespace qb::core

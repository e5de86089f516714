// Occupancy, the pieces still waiting for a backup, and the availability of given CIDs.
#include <cmath>
#include <map>
#include <system_error>
#include <unordered_set>

#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/commands/vessa/vessa_commands.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/status_records.h"
#include "desktop/src/vessa_replication/census.h"
#include "desktop/src/vessa_replication/push_rules.h"

namespace qb::desktop {

namespace {

constexpr double kCompleteRatio = 0.98;

// A stamp equal to or later than `now` counts as 0 seconds old, which avoids a negative difference
// wrapping round. Parts of a second are cut off: 19.9 seconds gives 19.
std::uint64_t whole_seconds_since(TimePoint then, TimePoint now) {
  if (then >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// The live storage peers of the registry now, for counting confirmations.
Task<PeerSet> live_registry_peers(AppState& state) {
  // The peers are copied so that the registry lock is released before liveness is worked out from
  // the current time.
  std::vector<core::vessa::VessaPeer> peers;
  {
    auto registry = co_await state.vessa_registry->lock();
    peers = registry->peers();
  }
  const auto now =
      static_cast<std::uint64_t>(std::max<std::int64_t>(state.network.clock().unix_seconds(), 0));
  co_return replication::live_holders(peers, now);
}

}  // namespace

Task<CommandAnswer> get_vessa_stats(const CommandContext& ctx) {
  AppState& state = *ctx.state;
  VessaStats stats;
  {
    auto config = co_await state.vessa_config->lock();
    stats.enabled = config->enabled;
    stats.capacity_gb = config->capacity_gb;
    stats.shard_prefixes = config->shard_prefixes;
    stats.shard_bits = config->shard_bits;
  }
  auto totals = state.store->fragment_totals();
  if (!totals) co_return std::unexpected(totals.error().text());
  // The store's totals are signed; a negative one is shown as 0 and not wrapped to a huge unsigned
  // number.
  stats.fragments_count = static_cast<std::uint64_t>(std::max<std::int64_t>(totals->count, 0));
  stats.used_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(totals->total_size, 0));
  // Scaling by 2^-30 divides by 1073741824, so the figure is in binary gigabytes: 1610612736 bytes
  // gives 1.5.
  stats.used_gb = std::ldexp(static_cast<double>(stats.used_bytes), -30);
  stats.hits_served_today = state.vessa_hits_today->load();
  // No shard bits means no prefix restriction, hence full coverage. Otherwise each bit halves the
  // share: 3 bits give 8 shards, a fraction of 0.125 and the label "1/8".
  if (stats.shard_bits == 0) {
    stats.coverage_fraction = 1.0;
    stats.coverage_label = "toda la red";
  } else {
    // Capped at 63 because shifting a 64-bit value by 64 or more is undefined, and the field could
    // hold up to 255.
    const std::uint64_t shards = std::uint64_t{1} << std::min<std::uint8_t>(stats.shard_bits, 63);
    stats.coverage_fraction = 1.0 / static_cast<double>(shards);
    stats.coverage_label = "1/" + std::to_string(shards);
  }
  co_return to_json(stats);
}

// Starts from the media this node sent and drops what a live peer has confirmed and what has no
// usable local file. What remains is marked as in flight or waiting. A failed read of the media
// list fails the command; later lookups that fail merely leave out a detail or a row.
Task<CommandAnswer> get_backup_queue(const CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto own = state.store->list_sender_media_details(state.local_peer_id.to_bytes());
  if (!own) co_return std::unexpected(own.error().text());
  std::vector<BackupQueueItem> items;
  if (own->empty()) co_return to_json(items);

  // A confirmation counts while its holder is a live storage peer.
  const PeerSet live = co_await live_registry_peers(state);
  auto& cells = state.network.cells().replication;
  // Built in one pass over the census so that each row below needs just a set lookup. One live
  // holder is enough, so the inner loop stops at the first.
  std::unordered_set<std::string> confirmed;
  cells.census.with([&](const VessaCensus& census) {
    for (const auto& [cid, peers] : census)
      for (const auto& peer : peers)
        if (live.contains(peer)) {
          confirmed.insert(cid);
          break;
        }
  });

  const TimePoint now = state.network.clock().now();
  // Two sources feed this set with different windows: an announcement counts until it is 20
  // seconds old, a handover until it is 30.
  std::unordered_set<std::string> in_flight;
  cells.announced_cids.with([&](const CidStamps& m) {
    for (const auto& [cid, at] : m)
      if (whole_seconds_since(at, now) <= 19) in_flight.insert(cid);
  });
  cells.handed_over_cids.with([&](CidStamps& m) {
    // Reading the queue also prunes: handovers of 30 seconds or more are erased from the shared
    // map, so every entry that remains can be counted without a second age test.
    std::erase_if(m, [&](const auto& e) { return whole_seconds_since(e.second, now) >= 30; });
    for (const auto& [cid, at] : m) in_flight.insert(cid);
  });

  std::map<std::string, std::string> names;
  // A failed read leaves the map empty, and the items then go out without a group name.
  for (const auto& g : state.store->list_groups().value_or(std::vector<core::Group>{})) names[g.id] = g.name;
  const auto media_root = core::media::media_root_or_default(*state.store, state.data_dir);

  for (const auto& row : *own) {
    if (confirmed.contains(row.cid)) continue;
    std::optional<std::string> hint;
    // The recorded path is a hint for the search; a failed or empty lookup still lets the file be
    // looked for without one.
    if (auto stored = state.store->get_media_path(row.cid); stored && *stored) hint = **stored;
    const auto file = core::media::find_media_file(state.data_dir, media_root, row.cid, hint);
    if (!file) continue;
    std::error_code ec;
    // The error_code overload does not throw, so a file that disappears after being found skips
    // its row and does not end the command.
    const auto length = std::filesystem::file_size(*file, ec);
    if (ec) continue;
    const std::uint64_t recorded = row.size > 0 ? static_cast<std::uint64_t>(row.size) : 0;
    // Keeps partly written files out of the queue. With a recorded size of 1000, a file of 980
    // bytes counts as whole and one of 979 does not; with no recorded size, any file that is not
    // empty counts.
    const bool whole = recorded == 0
                           ? length > 0
                           : static_cast<double>(length) >= kCompleteRatio * static_cast<double>(recorded);
    if (!whole) continue;
    BackupQueueItem item;
    item.cid = row.cid;
    item.filename = row.filename;
    item.mime = row.media_type;
    item.size = recorded;
    item.group_id = row.group_id;
    if (auto it = names.find(row.group_id); it != names.end()) item.group_name = it->second;
    item.in_flight = in_flight.contains(row.cid);
    items.push_back(std::move(item));
  }
  // Puts the items in flight first and keeps the store's order within both parts, which an
  // ordinary partition would not promise.
  std::stable_partition(items.begin(), items.end(), [](const BackupQueueItem& i) { return i.in_flight; });
  co_return to_json(items);
}

// Counts known holders from the census first, then asks peers directly about the CIDs that have
// none. Peers that cannot be queried add nothing, so a count of 0 means no holder was found.
Task<CommandAnswer> check_vessa_availability(const CommandContext& ctx, std::vector<std::string> cids) {
  AppState& state = *ctx.state;
  std::vector<std::string> order;
  std::unordered_map<std::string, std::uint32_t> counts;
  // try_emplace reports whether the CID is new, so duplicates are dropped and the first-seen order
  // is kept: x, y, x gives x, y. It also creates every counter the later steps read.
  for (auto& cid : cids)
    if (counts.try_emplace(cid, 0).second) order.push_back(cid);

  if (!order.empty()) {
    std::vector<core::vessa::VessaPeer> peers;
    {
      auto registry = co_await state.vessa_registry->lock();
      peers = registry->peers();
    }
    const auto now_unix =
        static_cast<std::uint64_t>(std::max<std::int64_t>(state.network.clock().unix_seconds(), 0));
    const PeerSet live = replication::live_holders(peers, now_unix);
    state.network.cells().replication.census.with([&](const VessaCensus& census) {
      for (const auto& cid : order)
        counts[cid] = static_cast<std::uint32_t>(replication::live_count(census, cid, live));
    });

    std::vector<std::string> unconfirmed;
    for (const auto& cid : order)
      if (counts[cid] == 0) unconfirmed.push_back(cid);
    if (!unconfirmed.empty() && !peers.empty()) {
      const core::vessa::VessaRegistry::ContactTimes no_contacts;
      const TimePoint now = state.network.clock().now();
      std::vector<std::pair<PeerId, std::vector<std::string>>> batches;
      // Maps a peer to its position in `batches`. An index stays valid when the vector grows,
      // where a pointer or reference to an element would not.
      std::unordered_map<PeerId, std::size_t> at;
      for (const auto& cid : unconfirmed) {
        for (const auto& c :
             core::vessa::VessaRegistry::candidates_for_cid(cid, peers, no_contacts, now, now_unix)) {
          auto [it, fresh] = at.try_emplace(c.peer_id, batches.size());
          if (fresh) batches.emplace_back(c.peer_id, std::vector<std::string>{});
          batches[it->second].second.push_back(cid);
        }
      }
      for (const auto& [peer, list] : batches) {
        // Splits a peer's list into queries of limited length; std::min shortens the last one.
        // With 5 CIDs and a limit of 2, the slices hold 2, 2 and 1.
        for (std::size_t from = 0; from < list.size(); from += replication::kCidsPerQuery) {
          std::vector<std::string> slice(
              list.begin() + from, list.begin() + std::min(list.size(), from + replication::kCidsPerQuery));
          // Queries run one after another, with no lock held while waiting. Flag i answers for
          // slice[i], and each positive flag adds one holder.
          const auto flags = co_await state.network.query_vessa_has_cids(peer, slice);
          if (!flags) continue;
          for (std::size_t i = 0; i < slice.size(); ++i)
            if ((*flags)[i]) ++counts[slice[i]];
        }
      }
    }
  }

  JsonText out;
  JsonWriter w(out.text);
  w.begin_object();
  // Writes the CIDs in first-seen order, since the unordered map has none of its own; an empty
  // request gives an empty object.
  for (const auto& cid : order) w.field(cid, counts[cid]);
  w.end_object();
  co_return out;
}

}  // namespace qb::desktop

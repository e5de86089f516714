// The storage breakdown and the replica health view: read-only, computed anew on every call.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/media_removal.h"
#include "desktop/src/blocking/media_lookup.h"
#include "desktop/src/commands/media/library_commands.h"
#include "desktop/src/commands/media/library_internal.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

namespace library_stats {
namespace {

namespace fs = std::filesystem;

struct Status {
  const char* word;
  const char* colour;
};

// The tests run from low to high, so each needs only an upper bound: 0 is critical, 1 and 2 are
// risk, 3 and 4 are ok, and 5 or more is healthy. Reordering them would change the result.
Status status_of(std::uint64_t replicas) {
  if (replicas == 0) return {"critical", "#ef4444"};
  if (replicas <= 2) return {"risk", "#f97316"};
  if (replicas <= 4) return {"ok", "#eab308"};
  return {"healthy", "#22c55e"};
}

// The size of the file at `p`; none for anything that is not a readable regular file
// (a folder that happens to carry the CID's name holds no medium).
std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  // The error-code overloads keep a vanished or unreadable file from throwing. The size call is
  // checked again because the file can disappear between the two calls.
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// Adds up the files found on disk for the CIDs a group's messages name. If the list cannot be
// read, the entry comes back with zero files, and the caller drops it just like a group without
// media.
StorageBreakdownGroup measure_group(const core::SqliteStore& store, const fs::path& data_dir,
                                    const fs::path& media_root, const core::Group& group) {
  StorageBreakdownGroup entry{.id = group.id, .name = group.name};
  auto cids = store.list_group_media_cids(group.id);
  if (!cids) return entry;
  for (const auto& cid : *cids) {
    if (!is_cid(cid)) continue;
    auto hint = store.get_media_path(cid);
    const std::optional<std::string> stored = hint ? *hint : std::nullopt;
    auto found = blocking::media_storage_breakdown_scan(data_dir, media_root, cid, stored);
    if (!found) continue;
    auto size = regular_file_size(*found);
    if (!size) continue;
    // Both figures grow only after the size was read, so the count never includes a file missing
    // from the bytes.
    entry.bytes += *size;
    entry.file_count += 1;
  }
  return entry;
}

}  // namespace
}  // namespace library_stats

Task<CommandAnswer> get_media_storage_breakdown(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const auto& store = *state->store;

  auto groups = store.list_groups();
  if (!groups) co_return std::unexpected(groups.error().text());
  const auto media_root = core::media::media_root_or_default(store, state->data_dir);

  StorageBreakdown out;
  // Each group is measured on its own, so a medium listed by two groups counts in both: one file
  // of 10 MB adds 20 MB and 2 files to the totals.
  for (const auto& group : *groups) {
    auto entry = library_stats::measure_group(store, state->data_dir, media_root, group);
    if (entry.file_count == 0) continue;
    out.total_bytes += entry.bytes;
    out.total_files += entry.file_count;
    out.groups.push_back(std::move(entry));
  }
  // Taken from the kept entries, so groups without a measurable file are not counted.
  out.total_groups = out.groups.size();
  // Largest first; groups of equal size keep the order in which the store listed them.
  std::ranges::stable_sort(out.groups, std::ranges::greater{}, &StorageBreakdownGroup::bytes);

  log::info(library::kLibraryLog,
            "[STORAGE-BREAKDOWN] total_files={} total_bytes={} total_groups={} media_root={}",
            out.total_files, out.total_bytes, out.total_groups, media_root.string());
  JsonText json;
  JsonWriter(json.text).value(out);
  co_return json;
}

// Needs no store. If the holder lists are absent the answer is an empty map, and if only the peer
// set is absent the entries simply count no hubras.
Task<CommandAnswer> get_health_data(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state) co_return std::unexpected(std::string("application state not available"));
  const std::string own = state->local_peer_id.to_base58();

  // Copied and released before the health map is locked: the two locks are never held together.
  std::set<std::string> hubras;
  if (state->hubra_peer_ids) {
    state->hubra_peer_ids->with([&](const PeerIdSet& peers) {
      for (const auto& p : peers) hubras.insert(p.to_base58());
    });
  }

  std::map<std::string, HealthEntry> out;
  if (state->holder_lists) {
    state->holder_lists->with([&](const std::map<std::string, HolderList>& lists) {
      for (const auto& kv : lists) {
        const HolderList& list = kv.second;
        const auto status = library_stats::status_of(list.replicas);
        HealthEntry entry{.replicas = list.replicas, .status = status.word, .status_color = status.colour};
        // The replica figure comes from the list itself, not from counting here. With holders own,
        // A and B, and only A in the peer set, the entry includes this node and has a hubra count
        // of 1.
        for (const auto& holder : list.holders) {
          if (holder == own) entry.includes_self = true;
          if (hubras.contains(holder)) ++entry.hubra_count;
        }
        out.emplace(kv.first, std::move(entry));
      }
    });
  }
  JsonText json;
  JsonWriter(json.text).value(out);
  co_return json;
}

}  // namespace qb::desktop

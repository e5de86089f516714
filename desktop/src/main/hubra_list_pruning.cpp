/*
 * Decides which list entries have failed long enough to go, and holds the storage steps around
 * that decision. The record from read_first_failures is updated in place by decide_pruning and
 * stored by write_first_failures, while entries whose fate is `remove` name the lines for
 * remove_list_entries. These functions do not call one another, so the caller joins the steps.
 */
#include "desktop/src/main/hubra_list_pruning.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/src/json_writer.h"
#include "core/src/json/value.h"
#include "desktop/src/discovery/peer_books.h"

namespace qb::desktop {

PruneOutcome decide_pruning(const std::vector<std::pair<std::string, ProbeVerdict>>& verdicts,
                            FirstFailures& record, std::int64_t now) {
  PruneOutcome out;
  out.fates.assign(verdicts.size(), EntryFate::keep);
  bool probed = false;
  bool any_alive = false;
  for (const auto& v : verdicts) {
    // An empty list, or one with only unprobeable entries, leaves this false and so does not count
    // as offline.
    probed = probed || v.second != ProbeVerdict::unprobeable;
    any_alive = any_alive || v.second == ProbeVerdict::alive;
  }
  // Nothing answered: the fault is most likely ours (offline), not every entry's.
  if (probed && !any_alive) {
    out.offline = true;
    for (std::size_t i = 0; i < verdicts.size(); ++i)
      if (verdicts[i].second == ProbeVerdict::dead) out.fates[i] = EntryFate::keep_failing;
    return out;
  }
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const std::string& entry = verdicts[i].first;
    switch (verdicts[i].second) {
      case ProbeVerdict::unprobeable:
        break;
      case ProbeVerdict::alive:
        // The erase stands first because `||` stops at a true left side: the other way round,
        // entries after the first change would keep their old times.
        out.record_changed = record.erase(entry) > 0 || out.record_changed;
        break;
      case ProbeVerdict::dead: {
        auto it = record.find(entry);
        if (it == record.end()) {
          record.emplace(entry, now);
          out.record_changed = true;
          out.fates[i] = EntryFate::keep_failing;
        } else if (now - it->second >= kDeadEntryAfterSeconds) {
          // The time stays in the record until the loop is over; erased here, a second copy of the
          // entry would pass for a first failure.
          out.fates[i] = EntryFate::remove;
        } else {
          out.fates[i] = EntryFate::keep_failing;
        }
        break;
      }
    }
  }
  // An entry listed twice is removed or kept as a whole; its time goes once it is removed.
  for (std::size_t i = 0; i < verdicts.size(); ++i)
    if (out.fates[i] == EntryFate::remove)
      out.record_changed = record.erase(verdicts[i].first) > 0 || out.record_changed;
  return out;
}

FirstFailures read_first_failures(const core::SqliteStore& store) {
  FirstFailures record;
  auto stored = store.get_config(kFirstFailuresKey);
  if (!stored || !*stored) return record;
  auto parsed = core::json::parse_json_value(**stored);
  if (!parsed || !parsed->is_object()) return record;
  for (const auto& member : parsed->members()) {
    // A skipped member only restarts that entry's 24 hours at its next failure, so damage to the
    // record delays a removal and cannot hasten one.
    auto seconds = core::json::to_i64(member.second);
    if (seconds) record.insert_or_assign(member.first, *seconds);
  }
  return record;
}

// Replaces the whole setting, so the record must still hold the times of the other files' entries.
void write_first_failures(const core::SqliteStore& store, const FirstFailures& record) {
  std::string text;
  JsonWriter w(text);
  w.begin_object();
  for (const auto& entry : record) w.key(entry.first).i64(entry.second);
  w.end_object();
  (void)store.set_config(kFirstFailuresKey, text);
}

void remove_list_entries(const std::filesystem::path& file, const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  const std::set<std::string> gone(removed.begin(), removed.end());
  // Held from the read to the write, so that a writer using the same lock cannot add a line in
  // between and lose it.
  std::lock_guard lock(discovery::list_file_lock(file));
  auto lines = discovery::read_lines_file(file);
  const auto dropped = std::erase_if(lines, [&](const std::string& l) { return gone.contains(l); });
  if (dropped == 0) return;
  (void)discovery::write_lines_file(file, lines);
}

}  // namespace qb::desktop

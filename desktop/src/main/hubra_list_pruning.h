// The pruning rule of the list files (hubra_nodes.txt, bootstrap_nodes.txt): a probed entry
// leaves its file only after failing at every pass for 24 hours. The first failure of each
// failing entry is kept in the setting `cleanup:first_failures` (a JSON object from entry
// text to Unix seconds) and a live probe clears it. A pass in which every probe of a file
// failed (the machine is offline) changes neither the file nor the times, and entries that
// cannot be probed stay. Removal rewrites the file under its list-file lock, so lines that
// another writer added meanwhile survive.
//
// The rule is pure; the store and file helpers block (store calls, file I/O) and are safe
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/src/storage/sqlite_store.h"

namespace qb::desktop {

inline constexpr const char* kFirstFailuresKey = "cleanup:first_failures";
// How long an entry must keep failing before it goes.
inline constexpr std::int64_t kDeadEntryAfterSeconds = 24 * 3600;

// Entry text → Unix seconds of its first failure in the current run of failures.
using FirstFailures = std::map<std::string, std::int64_t>;

// What a pass learnt of one entry.
enum class ProbeVerdict { alive, dead, unprobeable };

enum class EntryFate {
  keep,          // alive, unprobeable, or this pass did not count
  keep_failing,  // failed, but not yet for 24 hours
  remove,        // failed at every pass for 24 hours
};

struct PruneOutcome {
  // One fate per entry, in the order given.
  std::vector<EntryFate> fates;
  // Every probe of the file failed: nothing was recorded or removed.
  bool offline = false;
  bool record_changed = false;
};

// Decides each entry's fate at `now` (Unix seconds) and updates `record` for the entries
// given; entries of other files in the record are left alone.
PruneOutcome decide_pruning(const std::vector<std::pair<std::string, ProbeVerdict>>& verdicts,
                            FirstFailures& record, std::int64_t now);

// The stored record; an absent, unreadable or malformed setting reads as empty, and
// members whose value is not an integer are left out.
FirstFailures read_first_failures(const core::SqliteStore& store);
// Stores the record (a failed write is dropped: the next pass starts from the old one).
void write_first_failures(const core::SqliteStore& store, const FirstFailures& record);

// Rewrites `file` without every line equal to one of `removed`, holding the file's list
// lock; lines joined by "\n" without one after the last. Nothing is written when no line
// matches. A failed write leaves the old file.
void remove_list_entries(const std::filesystem::path& file, const std::vector<std::string>& removed);

}  // namespace qb::desktop

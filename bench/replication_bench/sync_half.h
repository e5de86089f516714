// The history-pull half of the replication benchmark.
#pragma once

namespace qb::bench {

// Pulls 100 groups of 500 messages each from a fake hubra node on loopback through the
// page's command path and times it against the same rows written by hand with sqlite3 in one
// transaction; prints both and the ratio. Returns the process exit status.
int run_sync_half();

}  // namespace qb::bench

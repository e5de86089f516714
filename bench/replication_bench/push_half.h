// The backup half of the replication benchmark.
#pragma once

#include <cstdint>

namespace qb::bench {

// Node A backs `pieces` media files of `piece_mib` MiB each, its own posts, up to three
// storage nodes through the replication task until each piece has three confirmations, and
// the rate of confirmed bytes is set against the perf exchange the storage nodes run against
// A at once on the same connections. Floor and backup alternate twice, the second time with
// a second set of posts, and each side counts its better run. Four network tasks on 127.0.0.1 in this process; run it
// in a network namespace. Prints both and the ratio, then ends the process (the
// replication task never returns) with its exit status.
[[noreturn]] void run_push_half(std::uint32_t pieces, std::uint64_t piece_mib);

}  // namespace qb::bench

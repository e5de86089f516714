// Replication benchmark, ratios from one run:
//  - Backup: node A backs its own media up to three storage nodes through the replication
//    task until each piece has three confirmations; bytes confirmed per second against the
//    perf exchange the three storage nodes run against A at once on the same connections.
//  - History pull: sync_from_hubra of 100 groups x 500 messages from a hubra node on
//    loopback against hand-written sqlite3 inserts of the same rows in one transaction.
// The network tasks may send multicast, so bench/replication_bench/run starts this program
// in a network namespace.
// Usage: replication_bench [PIECES [MIB]]   (the backup's pieces, 6 by default, and each one's
// size, 256 MiB by default: about 30 s of transfer on a loaded machine, so that the 5 s of the
// replication pass stay a small part of the figure)
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "push_half.h"
#include "sync_half.h"

namespace {

std::uint64_t number_arg(const char* text, std::uint64_t low, std::uint64_t high, const char* what) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high)
    qb::bench::die(fmt::format("bad {}: {}", what, text));
  return static_cast<std::uint64_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::program_name = "replication_bench";
  const auto pieces =
      static_cast<std::uint32_t>(argc > 1 ? number_arg(argv[1], 1, 64, "number of pieces") : 6);
  const std::uint64_t mib = argc > 2 ? number_arg(argv[2], 1, 16384, "size in MiB") : 256;
  if (const int status = qb::bench::run_sync_half(); status != 0) return status;
  std::printf("\n");
  qb::bench::run_push_half(pieces, mib);
}

// Replication benchmark: the history pull from a hubra node against hand-written sqlite3
// inserts of the same rows, ratios from one run.
#include "bench_support.h"
#include "sync_half.h"

int main() {
  qb::bench::program_name = "replication_bench";
  return qb::bench::run_sync_half();
}

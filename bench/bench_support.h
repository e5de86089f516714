// What every benchmark shares: its name in failures, the end of a run that cannot go on, and
// the waits of a set-up. Header only.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/src/clock.h"
#include "base/src/runtime.h"

namespace qb::bench {

using WallClock = std::chrono::steady_clock;

// Set by each benchmark's main; names it in its failures.
inline const char* program_name = "bench";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_name, what.c_str());
  std::exit(1);
}

inline double seconds_between(WallClock::time_point a, WallClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline Task<void> pause(Duration d) { co_await Clock::real().sleep_for(d); }

// Polls `ok` until it holds; a set-up that never gets there within `limit` ends the run,
// naming `what`.
template <class F>
Task<void> until(F ok, const char* what, Duration limit) {
  const auto deadline = WallClock::now() + limit;
  while (!ok()) {
    if (WallClock::now() > deadline) die(fmt::format("timed out waiting for {}", what));
    co_await pause(std::chrono::milliseconds(5));
  }
}

}  // namespace qb::bench

// The storage role's eviction: once a minute it deletes the fragments the node's shards no
// longer cover and, when the stored bytes pass the capacity by more than 5 %, the least
// recently served ones down to the capacity. Each deletion takes the row and the files
// together. Runs on the shared runtime; store and file work goes to the blocking pool and
// the pause to the given clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/src/async_mutex.h"
#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/vessa/config.h"

namespace qb::core::vessa {

inline constexpr const char* kEvictionLogTarget = "quillbeam::vessa::eviction";
inline constexpr std::chrono::seconds kEvictionPause{60};

struct EvictionInputs {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;  // must outlive the task
  std::shared_ptr<SqliteStore> store;
  std::filesystem::path data_dir;
  std::shared_ptr<AsyncLocked<VessaConfig>> config;
  Clock* clock = &Clock::real();
};

// What one pass removed.
struct EvictionReport {
  std::vector<std::string> out_of_shard;
  std::vector<std::string> least_recently_served;
};

// Whether the active assignment (`shard_bits`, `prefixes`) covers `cid`.
bool shard_assignment_covers(std::uint8_t shard_bits, std::span<const std::string> prefixes,
                             std::string_view cid);

// The debug form of a prefix list: ["a", "b"].
std::string prefix_list_text(std::span<const std::string> prefixes);

// One pass: the shard pass, then the capacity pass, with the configuration as it is now.
Task<EvictionReport> vessa_eviction_pass(const EvictionInputs& in);

// A pause, then a pass, for ever.
Task<void> vessa_eviction_loop(EvictionInputs in);
void spawn_vessa_eviction(EvictionInputs in);

}  // namespace qb::core::vessa

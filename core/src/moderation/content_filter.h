// The content filter's in-memory blocklist: the SHA-256 texts and the perceptual-hash
// texts of blocked content, loaded from the store once at start-up. Each set has its own
// reader-writer lock, so a load replaces one whole set while readers of the other go on.
// The state is shared by reference counting behind an outer reader-writer lock that every
// user takes shared. Safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/src/storage/sqlite_store.h"

namespace qb::core::moderation {

inline constexpr const char* kContentFilterLogTarget = "quillbeam::moderation::content_filter";

// One set of hash texts behind its own lock; membership is exact byte equality.
class HashSet {
 public:
  bool contains(std::string_view text) const;
  std::size_t size() const;
  // Swaps the whole set in under the exclusive lock.
  void replace(std::unordered_set<std::string> texts);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> texts_;
};

struct ContentFilterState {
  HashSet sha256_set;  // lower-case 64-digit hex of blocked bytes, as the store holds them
  HashSet phash_set;   // 16-digit perceptual-hash texts
  // Set while the last load could not read the store, so that the next blocklist run
  // tries again instead of leaving the sets empty until a restart.
  std::atomic<bool> load_failed{false};
};

// The entry forms a check can ever match: "sha256" with 64 lower-case hexadecimal digits
// and "phash" with 16. Entries of any other form are not worth storing.
bool is_matchable_entry(std::string_view type, std::string_view hash);

// Both sets empty.
std::shared_ptr<ContentFilterState> new_content_filter_state();

// Reads the blocklist rows of the store and swaps in a new SHA-256 set, then a new
// perceptual set, from the rows whose type is exactly "sha256" or "phash" (others are
// ignored), and clears `load_failed`. When the store cannot be read both sets keep what
// they held, `load_failed` is set and the store's error is returned; the caller decides how
// to report it.
StoreResult<void> load_blocklist_into_memory(ContentFilterState& state, const SqliteStore& store);

}  // namespace qb::core::moderation

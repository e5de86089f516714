// The content filter's in-memory blocklist: the SHA-256 texts and the perceptual-hash
// texts of blocked content, loaded from the store once at start-up. Each set has its own
// reader-writer lock, so a load replaces one whole set while readers of the other go on.
// The state is shared by reference counting behind an outer reader-writer lock that every
// user takes shared. Safe from any thread.
#pragma once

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
};

// Both sets empty.
std::shared_ptr<ContentFilterState> new_content_filter_state();

// Reads the blocklist rows of the store and swaps in a new SHA-256 set, then a new
// perceptual set, from the rows whose type is exactly "sha256" or "phash" (others are
// ignored). When the store cannot be read both sets keep what they held and the store's
// error is returned; the caller decides how to report it.
StoreResult<void> load_blocklist_into_memory(ContentFilterState& state, const SqliteStore& store);

}  // namespace qb::core::moderation

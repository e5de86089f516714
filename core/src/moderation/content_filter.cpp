#include "core/src/moderation/content_filter.h"

#include <mutex>

namespace qb::core::moderation {

bool HashSet::contains(std::string_view text) const {
  std::shared_lock lock(mu_);
  return texts_.contains(std::string(text));
}

std::size_t HashSet::size() const {
  std::shared_lock lock(mu_);
  return texts_.size();
}

void HashSet::replace(std::unordered_set<std::string> texts) {
  std::unique_lock lock(mu_);
  texts_.swap(texts);
  // The old set is freed after the lock is released: readers wait only for the swap.
  lock.unlock();
}

std::shared_ptr<ContentFilterState> new_content_filter_state() {
  return std::make_shared<ContentFilterState>();
}

StoreResult<void> load_blocklist_into_memory(ContentFilterState& state, const SqliteStore& store) {
  auto rows = store.list_blocked_hashes();
  if (!rows) return std::unexpected(rows.error());
  std::unordered_set<std::string> sha256, phash;
  for (auto& row : *rows) {
    if (row.type == "sha256") {
      sha256.insert(std::move(row.hash));
    } else if (row.type == "phash") {
      phash.insert(std::move(row.hash));
    }
  }
  state.sha256_set.replace(std::move(sha256));
  state.phash_set.replace(std::move(phash));
  return {};
}

}  // namespace qb::core::moderation

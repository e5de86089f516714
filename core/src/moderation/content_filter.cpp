/*
 * Keeps blocked hash texts in memory for exact lookups and refills them from the store. A load
 * reads the rows and builds both new sets without holding a set's lock, then swaps them in, so
 * slow database work does not hold up lookups.
 */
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

namespace {

bool is_lower_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    // Upper-case digits are refused because lookups compare bytes: "AB" would never equal "ab".
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_matchable_entry(std::string_view type, std::string_view hash) {
  if (type == "sha256") return is_lower_hex_of_length(hash, 64);
  if (type == "phash") return is_lower_hex_of_length(hash, 16);
  return false;
}

StoreResult<void> load_blocklist_into_memory(ContentFilterState& state, const SqliteStore& store) {
  auto rows = store.list_blocked_hashes();
  if (!rows) {
    state.load_failed.store(true);
    return std::unexpected(rows.error());
  }
  std::unordered_set<std::string> sha256, phash;
  // Only the type is checked here, not the length or digits that is_matchable_entry asks for.
  for (auto& row : *rows) {
    if (row.type == "sha256") {
      sha256.insert(std::move(row.hash));
    } else if (row.type == "phash") {
      phash.insert(std::move(row.hash));
    }
  }
  // Two separate swaps: a reader may briefly meet the new SHA-256 set beside the old perceptual
  // one.
  state.sha256_set.replace(std::move(sha256));
  state.phash_set.replace(std::move(phash));
  state.load_failed.store(false);
  return {};
}

}  // namespace qb::core::moderation

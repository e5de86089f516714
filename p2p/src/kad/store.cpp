/*
 * Keeps DHT records and provider lists in two maps by key and enforces the configured limits on
 * insertion. Reads filter out expired entries without erasing them; space is reclaimed by
 * remove_expired(), which insertions call when a limit is reached. provided_count_ tracks how many
 * provider records belong to the local peer, expired ones included until they are purged, so code
 * that adds or erases such a record must adjust it.
 */
#include "p2p/src/kad/store.h"

#include <algorithm>

namespace qb::p2p::kad {

std::string StoreError::text() const {
  switch (kind) {
    case Kind::max_records:
      return "the store cannot contain any more records";
    case Kind::value_too_large:
      return "the value is too large to be stored";
    case Kind::max_provided_keys:
      return "the store cannot store this many provider records";
  }
  return "store error";
}

std::string StoreError::name() const {
  switch (kind) {
    case Kind::max_records:
      return "MaxRecords";
    case Kind::value_too_large:
      return "ValueTooLarge";
    case Kind::max_provided_keys:
      return "MaxProvidedKeys";
  }
  return "StoreError";
}

// An entry whose expiry equals `now` already counts as expired; one without an expiry stays live.
std::optional<Record> MemoryStore::get(ByteSpan key, TimePoint now) const {
  auto it = records_.find(Bytes(key.begin(), key.end()));
  if (it == records_.end() || !live(it->second.expires, now)) return std::nullopt;
  return it->second;
}

std::expected<void, StoreError> MemoryStore::put(Record r, TimePoint now) {
  // Checked before the lookup, so an oversized replacement leaves the stored record untouched.
  if (r.value.size() > config_.max_value_bytes)
    return std::unexpected(StoreError{StoreError::Kind::value_too_large});
  auto it = records_.find(r.key);
  if (it != records_.end()) {
    // Replacing does not grow the map, so it works even when the store is full.
    it->second = std::move(r);
    return {};
  }
  if (records_.size() >= config_.max_records) remove_expired(now);
  if (records_.size() >= config_.max_records)
    return std::unexpected(StoreError{StoreError::Kind::max_records});
  // The key is copied because r, including its own key, is moved into the map in the same call.
  Bytes key = r.key;
  records_.emplace(std::move(key), std::move(r));
  return {};
}

void MemoryStore::remove(ByteSpan key) { records_.erase(Bytes(key.begin(), key.end())); }

std::vector<Record> MemoryStore::records(TimePoint now) const {
  std::vector<Record> out;
  for (const auto& [k, r] : records_)
    if (live(r.expires, now)) out.push_back(r);
  return out;
}

std::expected<void, StoreError> MemoryStore::add_provider(ProviderRecord r, TimePoint now) {
  // Worked out now because r is moved from further down.
  bool local = r.provider == local_;
  if (auto it = providers_.find(r.key); it != providers_.end())
    for (auto& p : it->second)
      if (p.provider == r.provider) {
        // A refresh keeps the record's place and leaves provided_count_ alone, as the provider is
        // the same. No limit applies to it.
        p = std::move(r);
        return {};
      }
  if (local && provided_count_ >= config_.max_provided_keys) {
    // The count may include expired records, so they are purged before the new key is refused.
    remove_expired(now);
    if (provided_count_ >= config_.max_provided_keys)
      return std::unexpected(StoreError{StoreError::Kind::max_provided_keys});
  }
  // Looked up afresh, since remove_expired() above may have erased this key's list.
  auto it = providers_.find(r.key);
  if (it == providers_.end()) {
    // Bounded like records: a flood of keys cannot grow the map without end.
    if (providers_.size() >= config_.max_records) remove_expired(now);
    if (providers_.size() >= config_.max_records)
      return std::unexpected(StoreError{StoreError::Kind::max_records});
    it = providers_.emplace(r.key, std::vector<ProviderRecord>{}).first;
  }
  auto& list = it->second;
  if (list.size() >= config_.max_providers_per_key) {
    // Expired providers go first. With a limit of 20 and 20 live ones, a remote newcomer is
    // ignored, while the local peer replaces the first provider in the list.
    drop_expired(list, now);
    if (list.size() >= config_.max_providers_per_key) {
      // Full: the key keeps the providers it has, except that we always find room.
      auto victim =
          std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.provider != local_; });
      if (!local || victim == list.end()) {
        // With a limit of 0 the list can be empty here; erasing it keeps the map free of keys
        // without providers.
        if (list.empty()) providers_.erase(it);
        // Reported as success although the record was not stored.
        return {};
      }
      list.erase(victim);
    }
  }
  // Counted only once nothing can refuse the record any more.
  if (local) ++provided_count_;
  list.push_back(std::move(r));
  return {};
}

std::vector<ProviderRecord> MemoryStore::providers(ByteSpan key, TimePoint now) const {
  std::vector<ProviderRecord> out;
  auto it = providers_.find(Bytes(key.begin(), key.end()));
  if (it == providers_.end()) return out;
  for (const auto& p : it->second)
    if (live(p.expires, now)) out.push_back(p);
  return out;
}

void MemoryStore::remove_provider(ByteSpan key, const PeerId& provider) {
  auto it = providers_.find(Bytes(key.begin(), key.end()));
  if (it == providers_.end()) return;
  auto n = std::erase_if(it->second, [&](const ProviderRecord& p) { return p.provider == provider; });
  // add_provider() keeps one record per provider and key, so at most one was erased and a single
  // decrement is right.
  if (n && provider == local_) --provided_count_;
  if (it->second.empty()) providers_.erase(it);
}

std::vector<ProviderRecord> MemoryStore::provided(TimePoint now) const {
  std::vector<ProviderRecord> out;
  for (const auto& [k, list] : providers_)
    for (const auto& p : list)
      if (p.provider == local_ && live(p.expires, now)) out.push_back(p);
  return out;
}

// Lowers provided_count_ for each local record it erases. The list may end up empty; the caller
// then has to fill it or erase its key.
void MemoryStore::drop_expired(std::vector<ProviderRecord>& list, TimePoint now) {
  std::erase_if(list, [&](const ProviderRecord& p) {
    if (live(p.expires, now)) return false;
    if (p.provider == local_) --provided_count_;
    return true;
  });
}

void MemoryStore::remove_expired(TimePoint now) {
  std::erase_if(records_, [&](const auto& kv) { return !live(kv.second.expires, now); });
  for (auto it = providers_.begin(); it != providers_.end();) {
    drop_expired(it->second, now);
    // Erasing yields the next valid iterator, so the walk can go on while keys disappear.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace qb::p2p::kad

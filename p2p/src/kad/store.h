// The in-memory record and provider store of the DHT, bounded by its limits: records by
// key, providers per key, and the keys this node provides. Expired entries are invisible
// and purged when room is needed or remove_expired runs. Owned by the Kademlia behaviour,
// on the swarm's strand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::kad {

struct Record {
  Bytes key;
  Bytes value;
  std::optional<PeerId> publisher;  // the local peer for records we put
  std::optional<TimePoint> expires;
  bool operator==(const Record&) const = default;
};

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::optional<TimePoint> expires;
  std::vector<Multiaddr> addresses;
  bool operator==(const ProviderRecord&) const = default;
};

struct StoreConfig {
  std::size_t max_records = 65'536;
  std::size_t max_value_bytes = 66'560;
  std::size_t max_providers_per_key = 20;
  std::size_t max_provided_keys = 65'536;
};

struct StoreError {
  enum class Kind { max_records, value_too_large, max_provided_keys } kind;
  // "the store cannot contain any more records" and the like.
  std::string text() const;
  // Debug form: MaxRecords, ValueTooLarge, MaxProvidedKeys.
  std::string name() const;
};

class MemoryStore {
 public:
  MemoryStore(PeerId local, StoreConfig config) : local_(std::move(local)), config_(config) {}

  std::optional<Record> get(ByteSpan key, TimePoint now) const;
  std::expected<void, StoreError> put(Record r, TimePoint now);
  void remove(ByteSpan key);
  std::vector<Record> records(TimePoint now) const;

  // Adds or refreshes a provider of a key. A key already holding its limit of providers
  // keeps them, except that the local peer always finds room.
  std::expected<void, StoreError> add_provider(ProviderRecord r, TimePoint now);
  std::vector<ProviderRecord> providers(ByteSpan key, TimePoint now) const;
  void remove_provider(ByteSpan key, const PeerId& provider);
  // The provider records of the local peer.
  std::vector<ProviderRecord> provided(TimePoint now) const;

  void remove_expired(TimePoint now);
  std::size_t record_count() const { return records_.size(); }
  std::size_t provider_key_count() const { return providers_.size(); }
  const StoreConfig& config() const { return config_; }

 private:
  void drop_expired(std::vector<ProviderRecord>& list, TimePoint now);
  static bool live(const std::optional<TimePoint>& expires, TimePoint now) {
    return !expires || *expires > now;
  }
  PeerId local_;
  StoreConfig config_;
  std::map<Bytes, Record> records_;
  std::map<Bytes, std::vector<ProviderRecord>> providers_;
  std::size_t provided_count_ = 0;
};

}  // namespace qb::p2p::kad

// The Kademlia behaviour's events: the progress and outcome of each outbound query (by
// query id), inbound requests, routing-table changes and mode changes, with the debug
// texts the network task logs. Values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/src/kad/messages.h"
#include "p2p/src/kad/store.h"

namespace qb::p2p::kad {

using QueryId = std::uint64_t;
enum class Mode { client, server };

// A record and the peer it came from (none when found in the local store).
struct PeerRecord {
  std::optional<PeerId> peer;
  Record record;
};

struct ProgressStep {
  std::size_t count = 1;  // 1 for the first event of a query
  bool last = false;      // no further events for this query
};

// Why a query ended without its result.
enum class QueryErrorKind { timeout, not_found, quorum_failed };
const char* query_error_name(QueryErrorKind k);  // Timeout, NotFound, QuorumFailed

struct GetRecordOk {
  struct FoundRecord {
    PeerRecord record;
  };
  struct FinishedWithNoAdditionalRecord {
    std::vector<PeerId> cache_candidates;
  };
  std::variant<FoundRecord, FinishedWithNoAdditionalRecord> value;
};
struct GetRecordError {
  QueryErrorKind kind;
  Bytes key;
  std::vector<PeerId> closest_peers;
};

struct PutRecordOk {
  Bytes key;
};
struct PutRecordError {
  QueryErrorKind kind;  // quorum_failed or timeout
  Bytes key;
  std::vector<PeerId> success;
};

struct GetProvidersOk {
  struct FoundProviders {
    Bytes key;
    std::vector<PeerId> providers;
  };
  struct FinishedWithNoAdditionalRecord {
    std::vector<PeerId> closest_peers;
  };
  std::variant<FoundProviders, FinishedWithNoAdditionalRecord> value;
};
struct GetProvidersError {
  QueryErrorKind kind;  // timeout
  Bytes key;
  std::vector<PeerId> closest_peers;
};

struct AddProviderOk {
  Bytes key;
};
struct AddProviderError {
  QueryErrorKind kind;  // timeout
  Bytes key;
};

struct BootstrapOk {
  PeerId peer;
  std::size_t num_remaining = 0;
};
struct BootstrapError {
  QueryErrorKind kind;  // timeout
  PeerId peer;
};

struct GetClosestPeersOk {
  Bytes key;
  std::vector<PeerId> peers;
};
struct GetClosestPeersError {
  QueryErrorKind kind;  // timeout
  Bytes key;
  std::vector<PeerId> peers;
};

namespace query_result {
struct Bootstrap {
  std::expected<BootstrapOk, BootstrapError> result;
};
struct GetClosestPeers {
  std::expected<GetClosestPeersOk, GetClosestPeersError> result;
};
struct GetProviders {
  std::expected<GetProvidersOk, GetProvidersError> result;
};
struct StartProviding {
  std::expected<AddProviderOk, AddProviderError> result;
};
struct RepublishProvider {
  std::expected<AddProviderOk, AddProviderError> result;
};
struct GetRecord {
  std::expected<GetRecordOk, GetRecordError> result;
};
struct PutRecord {
  std::expected<PutRecordOk, PutRecordError> result;
};
struct RepublishRecord {
  std::expected<PutRecordOk, PutRecordError> result;
};
}  // namespace query_result
using QueryResult =
    std::variant<query_result::Bootstrap, query_result::GetClosestPeers, query_result::GetProviders,
                 query_result::StartProviding, query_result::RepublishProvider, query_result::GetRecord,
                 query_result::PutRecord, query_result::RepublishRecord>;

// The debug form of a result, e.g. `GetRecord(Err(NotFound { key: "grp:g1", .. }))`.
std::string debug_text(const QueryResult& r);
// Key bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_text(ByteSpan key);

namespace event {
struct OutboundQueryProgressed {
  QueryId id;
  QueryResult result;
  ProgressStep step;
};
struct InboundRequest {
  PeerId peer;
  MessageType request;
  Bytes key;
  // ADD_PROVIDER: the sender became a provider of the key here (it was not one before).
  bool new_provider = false;
};
struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer;
  std::vector<Multiaddr> addresses;
};
// A connected peer that is not in the routing table: with an address we dialed it at
// (routable), or accepted from it (unroutable: its listen address is unknown).
struct RoutablePeer {
  PeerId peer;
  Multiaddr address;
};
struct UnroutablePeer {
  PeerId peer;
};
struct PendingRoutablePeer {
  PeerId peer;
  Multiaddr address;
};
struct ModeChanged {
  Mode new_mode;
};
}  // namespace event
using Event =
    std::variant<event::OutboundQueryProgressed, event::InboundRequest, event::RoutingUpdated,
                 event::RoutablePeer, event::UnroutablePeer, event::PendingRoutablePeer, event::ModeChanged>;

std::string debug_text(const Event& e);

}  // namespace qb::p2p::kad

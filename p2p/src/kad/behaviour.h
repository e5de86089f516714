// The Kademlia DHT behaviour: a routing table filled by explicit address additions, a
// bounded in-memory record and provider store, iterative queries (FIND_NODE, GET_VALUE,
// PUT_VALUE, GET_PROVIDERS, ADD_PROVIDER) with parallelism and a timeout, bootstrap on a
// schedule, record and provider expiry, republication and replication, and a server side
// that answers the same requests. Owned by the swarm's strand; stop() ends its timers.
// A bootstrap looks up our own id, then a random id in each occupied bucket; republication
// and replication queries wait in a queue so that only a few run at once.
#pragma once

#include <deque>
#include <map>
#include <set>

#include "p2p/src/core/event_queue.h"
#include "p2p/src/kad/events.h"
#include "p2p/src/kad/routing_table.h"
#include "p2p/src/kad/store.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::kad {

struct Config {
  std::string protocol = "/ipfs/kad/1.0.0";
  Mode mode = Mode::server;
  // Off: connected peers are only reported (RoutablePeer, UnroutablePeer) and the table
  // is filled by add_address. On: a peer we dialed enters with the address we dialed.
  bool insert_on_connection = false;
  std::size_t k = 20;  // bucket size and replication factor
  std::size_t parallelism = 3;
  Duration query_timeout = 60s;
  // One request to one peer, dialing included.
  Duration request_timeout = 10s;
  Duration pending_entry_timeout = 60s;
  std::size_t max_packet_size = 16 * 1024;
  StoreConfig store;
  // Inbound PUT_VALUE and ADD_PROVIDER stored without asking the application; when off
  // they are only reported as InboundRequest.
  bool store_inbound = true;
  std::optional<Duration> record_ttl = 24h;
  std::optional<Duration> record_replication_interval = 1h;
  std::optional<Duration> record_publication_interval = 8h;
  std::optional<Duration> provider_record_ttl = 24h;
  std::optional<Duration> provider_publication_interval = 8h;
  std::optional<Duration> periodic_bootstrap_interval = 300s;
  std::optional<Duration> automatic_bootstrap_delay = 500ms;
  // Buckets this far from the nearest end of the keyspace or less get a refresh lookup of
  // their own on bootstrap (finding an id in bucket 255 - d takes about 2^(d + 1) hashes);
  // nearer ones are reached by the lookup of our own id.
  std::size_t refresh_bucket_depth = 12;
  // Republication and replication queries (records and provider records) running at once;
  // the others wait their turn, one entry per key.
  std::size_t max_background_queries = 16;
  // Found records are stored at this many of the closest peers that lacked them (0: off).
  std::size_t caching_max_peers = 1;
  std::size_t max_inbound_streams = 128;
  std::size_t address_book_size = 1024;
};

struct NoKnownPeers {
  std::string text() const { return "No known peers."; }
};

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // `local` is the swarm's own peer id.
  Behaviour(asio::any_io_executor strand, PeerId local, Config config);
  ~Behaviour() override;

  void attach(Swarm& swarm) override;
  // A node built in client mode does not offer the protocol at all; one switched to
  // client mode later refuses the streams.
  std::vector<std::string> inbound_protocols() const override {
    return config_.mode == Mode::server ? std::vector<std::string>{config_.protocol}
                                        : std::vector<std::string>{};
  }
  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override;
  void on_connection_established(const ConnectionInfo& c) override;
  void on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) override;
  void on_dial_failure(const std::optional<PeerId>& peer, ConnectionId, const DialError&) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;

  // Routing table: success (present or inserted), pending (waits for room), failed (full).
  RoutingUpdate add_address(const PeerId& peer, const Multiaddr& addr);
  bool remove_peer(const PeerId& peer);
  // Drops one address of a peer; a peer left with none leaves the table.
  bool remove_address(const PeerId& peer, const Multiaddr& addr) { return table_.remove_address(peer, addr); }
  const RoutingTable& routing_table() const { return table_; }

  // A closest-peers query for our own id; refused while the routing table is empty.
  std::expected<QueryId, NoKnownPeers> bootstrap();
  QueryId get_closest_peers(Bytes key);
  // A record in the local store answers at once; otherwise the first record found ends it.
  QueryId get_record(Bytes key);
  // Stores locally (publisher: us, expiry: now + record_ttl unless set), then sends the
  // record to the k closest peers; Ok once `quorum` of them stored it.
  std::expected<QueryId, StoreError> put_record(Record record, std::size_t quorum = 1);
  void remove_record(ByteSpan key) { store_.remove(key); }
  // Records us as a provider locally, then announces it to the k closest peers.
  std::expected<QueryId, StoreError> start_providing(Bytes key);
  void stop_providing(ByteSpan key);
  // Local providers come as the first batch, then every new batch the query finds.
  QueryId get_providers(Bytes key);

  Mode mode() const { return mode_; }
  void set_mode(Mode m);
  MemoryStore& store() { return store_; }
  const Config& config() const { return config_; }
  std::size_t active_queries() const { return queries_.size(); }
  // A bootstrap due after the routing table changed, not yet started.
  bool bootstrap_scheduled() const { return bootstrap_scheduled_; }
  // Republication and replication queries waiting for a place.
  std::size_t queued_background_queries() const { return background_.size(); }

  Task<Event> next_event() { return events_.next(); }
  std::optional<Event> try_next_event() { return events_.try_next(); }
  // Ends the periodic jobs and the running queries (their results are not reported);
  // the owner calls it when it shuts the swarm down.
  void stop();

 private:
  struct Query;
  enum class QueryKind;
  friend struct Query;

  // Wire and transport.
  Task<std::optional<ConnectionId>> connection_to(PeerId peer, std::vector<Multiaddr> addrs);
  Task<std::expected<std::optional<Message>, std::string>> rpc(PeerId peer, std::vector<Multiaddr> addrs,
                                                               Message request, bool expect_response);
  Task<std::expected<std::optional<Message>, std::string>> rpc_inner(PeerId peer,
                                                                     std::vector<Multiaddr> addrs,
                                                                     Message request, bool expect_response);
  Task<void> serve(ConnectionInfo c, std::unique_ptr<io::ByteStream> s);
  std::optional<Message> answer(const PeerId& from, Message request);
  bool holds_provider(ByteSpan key, const PeerId& peer, TimePoint now) const;
  std::vector<WirePeer> closer_peers(const KeyHash& target, const PeerId& requester) const;
  std::vector<Multiaddr> local_addresses() const;
  void learn(const WirePeer& p);

  // Queries.
  QueryId start_query(QueryKind kind, Bytes key, std::optional<Record> record = std::nullopt,
                      std::size_t quorum = 1);
  // A query filed with its candidates but not yet running; run() starts it.
  std::shared_ptr<Query> new_query(QueryKind kind, Bytes key, std::optional<Record> record = std::nullopt,
                                   std::size_t quorum = 1);
  void run(std::shared_ptr<Query> q);
  Task<void> run_query(std::shared_ptr<Query> q);
  // The iterative lookup of a query's target; true when it ran out of time.
  Task<bool> lookup(std::shared_ptr<Query> q);
  // Moves a bootstrap on to its next refresh target; false when none is left.
  bool next_refresh(Query& q);
  Task<void> query_peer(std::shared_ptr<Query> q, Distance d);
  Task<void> store_at(std::shared_ptr<Query> q, PeerId peer, std::vector<Multiaddr> addrs, bool provider);
  void report(Query& q, QueryResult r, bool last);
  void finish(Query& q, bool timed_out);

  // Periodic work.
  Task<void> every(std::optional<Duration> period, void (Behaviour::*job)());
  void replicate_records();
  void republish_records();
  void republish_providers();
  void periodic_bootstrap();
  void housekeeping();
  // Reports the pending peers that entered the table, each a reason to bootstrap.
  void report_promoted(TimePoint now);
  void schedule_bootstrap();
  bool bootstrap_running() const;
  void queue_background(QueryKind kind, Bytes key);
  void start_background();
  void emit(Event e) { events_.push(std::move(e)); }

  Config config_;
  asio::any_io_executor strand_;
  Mode mode_;
  PeerId local_;
  RoutingTable table_;
  MemoryStore store_;
  EventQueue<Event> events_;
  std::map<QueryId, std::shared_ptr<Query>> queries_;
  QueryId next_query_ = 1;
  Notify connections_changed_;
  std::map<PeerId, std::uint64_t> dial_failures_;
  std::map<PeerId, std::vector<Multiaddr>> address_book_;
  std::deque<PeerId> address_order_;
  std::size_t inbound_streams_ = 0;
  bool bootstrap_scheduled_ = false;
  struct BackgroundJob {
    QueryKind kind;
    Bytes key;
  };
  std::deque<BackgroundJob> background_;
  std::set<std::pair<QueryKind, Bytes>> background_queued_;
  std::size_t background_running_ = 0;
  bool starting_background_ = false;
  bool stopped_ = false;
  Notify stop_;
  // The timers end by themselves should the swarm go away without stop().
  std::weak_ptr<Swarm> swarm_alive_;
};

}  // namespace qb::p2p::kad

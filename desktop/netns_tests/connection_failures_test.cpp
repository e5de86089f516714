#include "desktop/src/swarm_task/connection_failures.h"

#include <fstream>

#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/swarm_task/listener_events.h"
#include "desktop/src/swarm_task/network_start.h"

namespace qb::desktop::connection_failures_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
namespace se = p2p::swarm_event;

using ConnectionFailuresTest = testing::TaskTest;

p2p::Multiaddr ma(const std::string& text) { return p2p::Multiaddr::parse(text).value(); }
PeerId new_peer() { return p2p::Keypair::generate().peer_id(); }

std::string strategy(const TaskNode& n, std::string_view name) {
  for (const auto& e : n.shared->network_status->get().strategies)
    if (e.name == name) return e.status + ": " + e.detail;
  return "<none>";
}

// The peer's addresses in the routing table, sorted.
std::vector<std::string> routing_addresses(TaskNode& n, const PeerId& peer) {
  std::vector<std::string> out;
  if (const auto* e = n.state->behaviour.kademlia->routing_table().find(peer))
    for (const auto& a : e->addresses) out.push_back(a.to_string());
  std::sort(out.begin(), out.end());
  return out;
}

// A port bound without listening: a dial to it is refused, and nobody else can take it.
struct RefusedPort {
  asio::ip::tcp::socket socket;
  explicit RefusedPort(asio::any_io_executor ex) : socket(ex) {
    socket.open(asio::ip::tcp::v4());
    socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  std::string addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(socket.local_endpoint().port()); }
};

se::OutgoingConnectionError transport_error(std::optional<PeerId> peer,
                                            std::vector<std::pair<std::string, std::string>> failures) {
  p2p::DialError e{p2p::DialError::Kind::transport, {}, {}, {}};
  for (auto& [addr, why] : failures)
    e.failures.emplace_back(ma(addr), p2p::TransportError{p2p::TransportError::Kind::io, why});
  return se::OutgoingConnectionError{p2p::ConnectionId{77}, std::move(peer), std::move(e)};
}

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(ConnectionFailuresTest, RealDialFailuresPruneMarkDeadAndPurgeGhosts) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto a = co_await start(strand, clock);
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    RefusedPort refused(strand);

    // Four refused dials: the address leaves the routing table at the first, the peer is
    // dead at the fourth; without a relay nothing falls back.
    const PeerId y = new_peer();
    const auto y_addr = ma(refused.addr());
    const auto y_dial = y_addr.with(p2p::Protocol::p2p, y.to_bytes());
    a->state->behaviour.kademlia->add_address(y, y_addr);
    a->state->behaviour.kademlia->add_address(y, ma("/ip4/198.51.100.1/tcp/4001"));
    for (std::uint32_t i = 1; i <= 4; ++i) {
      co_await a->net().dial(y_dial);
      const std::function<bool()> counted = [&] {
        auto it = a->state->failures.peer_health.find(y);
        return it != a->state->failures.peer_health.end() && it->second.consecutive_failures == i;
      };
      co_await until(counted, "a failure counted");
      if (i == 1) {
        EXPECT_EQ(routing_addresses(*a, y), std::vector<std::string>{"/ip4/198.51.100.1/tcp/4001"});
      }
      clock.advance(10s);
    }
    const auto& h = a->state->failures.peer_health.at(y);
    EXPECT_EQ(h.generation, 1u);
    EXPECT_EQ(h.window_failures, 4u);
    EXPECT_EQ(*h.dead_until - clock.now(), 300s - 10s);
    EXPECT_EQ(a->state->behaviour.kademlia->routing_table().find(y), nullptr);
    EXPECT_TRUE(a->state->failures.relay_dial_attempts.empty());
    EXPECT_EQ(strategy(*a, "DIRECT → " + short_peer_id(y)).substr(0, 6), "fail: ");

    // B's address dialed as X: X's lines go from the book, X gets no health record.
    const PeerId x = new_peer();
    const auto book = a->dir / kKnownPeersBook;
    const std::string kept_line = "1700000000|/ip4/198.51.100.2/tcp/4001/p2p/" + b->id().to_base58();
    write_file(book, "1700000000|/ip4/198.51.100.3/tcp/4001/p2p/" + x.to_base58() + "\n" + kept_line + "\n");
    co_await a->net().dial(b->addr.without_trailing_peer().with(p2p::Protocol::p2p, x.to_bytes()));
    const std::function<bool()> purged = [&] { return discovery::read_lines_file(book).size() == 1; };
    co_await until(purged, "the ghost's line purged");
    EXPECT_EQ(discovery::read_lines_file(book), std::vector{kept_line});
    EXPECT_FALSE(a->state->failures.peer_health.contains(x));

    // A connection ends the streak of a peer that failed before.
    PeerHealth failing;
    failing.window_started = clock.now();
    failing.consecutive_failures = 3;
    a->state->failures.peer_health[b->id()] = failing;
    co_await a->net().dial(b->addr);
    const std::function<bool()> cleared = [&] {
      return a->state->failures.peer_health.at(b->id()).consecutive_failures == 0;
    };
    co_await until(cleared, "the streak cleared");
    EXPECT_FALSE(a->state->failures.peer_health.at(b->id()).window_started);

    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(ConnectionFailuresTest, FailureKindsDecideWhatIsPrunedDeniedAndRetried) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    // The loop does not run: each reaction is called by the test, one at a time.
    auto a = co_await start(strand, clock, false);
    a->stop_local_discovery();
    auto r = co_await start(strand, Clock::real());
    r->stop_local_discovery();
    auto& st = *a->state;
    auto& kad = *st.behaviour.kademlia;
    const std::string relay_base = r->addr.without_trailing_peer().to_string();
    st.identify.relay_server_info = RelayServerInfo{r->id(), relay_base};
    const std::string circuit_via_r = relay_base + "/p2p/" + r->id().to_base58() + "/p2p-circuit";

    // A refused direct address is pruned; the same words on a circuit address are not.
    const PeerId p = new_peer();
    const std::string direct = "/ip4/198.51.100.4/tcp/4001";
    const std::string circuit = circuit_via_r + "/p2p/" + p.to_base58();
    kad.add_address(p, ma(direct));
    kad.add_address(p, ma(circuit));
    kad.add_address(p, ma("/ip4/198.51.100.5/tcp/4001"));
    on_outgoing_connection_error(
        transport_error(p, {{direct, "Connection refused (os error 111)"},
                            {"/ip4/198.51.100.5/tcp/4001", "Timeout has been reached"},
                            {circuit, "Connection refused"}}),
        st);
    // The table keeps the circuit address without the peer's own part.
    EXPECT_EQ(routing_addresses(*a, p),
              (std::vector<std::string>{circuit_via_r, "/ip4/198.51.100.5/tcp/4001"}));
    // A circuit address among the failures denies circuits for 300 s: no fallback.
    EXPECT_EQ(st.failures.circuit_deny_until.at(p), clock.now() + 300s);
    EXPECT_FALSE(st.failures.relay_dial_attempts.contains(p));

    // "No reservation" on a relay path prunes the circuit address.
    on_outgoing_connection_error(transport_error(p, {{circuit, "Relay has no reservation for destination"}}),
                                 st);
    EXPECT_EQ(routing_addresses(*a, p), std::vector<std::string>{"/ip4/198.51.100.5/tcp/4001"});

    // A plain failure falls back through the relay at most once per 15 s.
    const PeerId q = new_peer();
    const auto q_failed = transport_error(q, {{"/ip4/198.51.100.6/tcp/4001", "Timeout has been reached"}});
    on_outgoing_connection_error(q_failed, st);
    const TimePoint first = clock.now();
    EXPECT_EQ(st.failures.relay_dial_attempts.at(q), first);
    EXPECT_EQ(strategy(*a, "RELAY → " + short_peer_id(q)), "pending: Conectando via relay...");
    clock.advance(10s);
    on_outgoing_connection_error(q_failed, st);
    EXPECT_EQ(st.failures.relay_dial_attempts.at(q), first);
    clock.advance(6s);
    on_outgoing_connection_error(q_failed, st);
    EXPECT_EQ(st.failures.relay_dial_attempts.at(q), clock.now());
    // The fourth failure marks q dead: no fallback while dead.
    clock.advance(16s);
    on_outgoing_connection_error(q_failed, st);
    EXPECT_TRUE(is_dead(st.failures.peer_health.at(q), clock.now()));
    EXPECT_EQ(st.failures.relay_dial_attempts.at(q), clock.now() - 16s);

    // A text naming a reservation denies circuits even without a circuit address.
    const PeerId s = new_peer();
    p2p::DialError aborted{p2p::DialError::Kind::aborted, {}, {}, {}};
    on_outgoing_connection_error(transport_error(s, {{"/ip4/198.51.100.7/tcp/1", "reservation refused"}}),
                                 st);
    EXPECT_TRUE(st.failures.circuit_deny_until.contains(s));
    EXPECT_FALSE(st.failures.relay_dial_attempts.contains(s));

    // A bootstrap node: addresses are still pruned, but no health record and no fallback.
    const PeerId boot = new_peer();
    st.shared->relay_server_peers->with([&](PeerIdSet& set) { set.insert(boot); });
    kad.add_address(boot, ma("/ip4/198.51.100.8/tcp/4001"));
    for (int i = 0; i < 5; ++i)
      on_outgoing_connection_error(
          transport_error(boot, {{"/ip4/198.51.100.8/tcp/4001", "No route to host"}}), st);
    EXPECT_FALSE(st.failures.peer_health.contains(boot));
    EXPECT_FALSE(st.failures.relay_dial_attempts.contains(boot));
    EXPECT_EQ(kad.routing_table().find(boot), nullptr);

    // Without relay information, nothing is dialed; a dial cap only defers; no peer id
    // reports "?" and stops.
    st.identify.relay_server_info.reset();
    const PeerId t = new_peer();
    on_outgoing_connection_error(se::OutgoingConnectionError{p2p::ConnectionId{1}, t, aborted}, st);
    EXPECT_FALSE(st.failures.relay_dial_attempts.contains(t));
    EXPECT_EQ(st.failures.peer_health.at(t).consecutive_failures, 1u);
    const PeerId u = new_peer();
    p2p::DialError capped{p2p::DialError::Kind::denied, {}, {}, "connection limit exceeded"};
    on_outgoing_connection_error(se::OutgoingConnectionError{p2p::ConnectionId{2}, u, capped}, st);
    EXPECT_FALSE(st.failures.peer_health.contains(u));
    EXPECT_EQ(strategy(*a, "DIRECT → " + short_peer_id(u)), "<none>");
    on_outgoing_connection_error(se::OutgoingConnectionError{p2p::ConnectionId{3}, std::nullopt, aborted},
                                 st);
    EXPECT_EQ(strategy(*a, "DIRECT → ?"), "fail: " + aborted.text());

    co_await a->stop();
    co_await r->stop();
  });
}

TEST_F(ConnectionFailuresTest, ListenAddressesCapturePortsAndAnnounceThePublicAddress) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real(), false);
    a->stop_local_discovery();
    auto& st = *a->state;
    st.public_ipv4 = "203.0.113.7";
    std::vector<std::pair<std::uint16_t, std::uint16_t>> mappings;
    st.listeners.start_port_mapping = [&](NetworkTaskState&, std::uint16_t tcp, std::uint16_t udp) {
      mappings.emplace_back(tcp, udp);
    };
    const char* addresses[] = {"/ip4/127.0.0.1/tcp/5000",           "/ip4/192.168.1.5/tcp/4001",
                               "/ip4/192.168.1.5/tcp/4999",         "/ip4/192.168.1.5/udp/4002/quic-v1",
                               "/ip4/192.168.1.5/udp/4003/quic-v1", "/ip6/2001:db8::1/tcp/4001"};
    for (const char* text : addresses)
      on_new_listen_addr(se::NewListenAddr{p2p::ListenerId{1}, ma(text)}, st);

    EXPECT_EQ(st.listeners.upnp_tcp_port->get(), 5000);  // loopback still supplies a port
    EXPECT_EQ(st.listeners.upnp_udp_port->get(), 4002);
    EXPECT_EQ(mappings, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{5000, 4002}}));
    EXPECT_EQ(st.shared->network_status->get().ip_stack, "IPv4 + IPv6");
    const auto& ext = a->swarm().external_addresses();
    for (const char* want :
         {"/ip4/203.0.113.7/tcp/5000", "/ip4/203.0.113.7/tcp/4001", "/ip4/203.0.113.7/tcp/4999",
          "/ip4/203.0.113.7/udp/4002/quic-v1", "/ip4/203.0.113.7/udp/4003/quic-v1"})
      EXPECT_NE(std::find(ext.begin(), ext.end(), ma(want)), ext.end()) << want;
    EXPECT_EQ(ext.size(), 5u);
    EXPECT_EQ(a->count_events("new-listener"), std::size(addresses));
    EXPECT_EQ(a->events.back().second, "\"/ip6/2001:db8::1/tcp/4001\"");
    co_await a->stop();
  });
}

TEST_F(ConnectionFailuresTest, PublicPeersAreRememberedAndALostBootstrapIsRedialed) {
  ASSERT_EQ(std::system("ip addr add 203.0.113.5/32 dev lo"), 0);
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    auto c = co_await start(strand, Clock::real());
    c->stop_local_discovery();
    auto public_addr = [](TaskNode& n) -> Task<p2p::Multiaddr> {
      (void)n.swarm().listen_on(ma("/ip4/203.0.113.5/tcp/0"));
      for (;;) {
        for (const auto& l : n.swarm().listen_addresses())
          if (l.to_string().starts_with("/ip4/203.0.113.5/"))
            co_return l.with(p2p::Protocol::p2p, n.id().to_bytes());
        co_await Clock::real().sleep_for(10ms);
      }
    };
    const auto b_public = co_await public_addr(*b);
    const auto c_public = co_await public_addr(*c);

    // C, a desktop peer met over a public address, is remembered after Identify.
    co_await a->net().dial(c_public);
    const auto book = a->dir / kKnownPeersBook;
    const std::function<bool()> remembered = [&] { return !discovery::read_lines_file(book).empty(); };
    co_await until(remembered, "C in the known-peer book");
    const auto lines = discovery::read_lines_file(book);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.back().ends_with("|" + c_public.to_string())) << lines.back();

    // B is a bootstrap node: saved in the bootstrap book, never in the known-peer book.
    a->shared->relay_server_peers->with([&](PeerIdSet& s) { s.insert(b->id()); });
    // Either end's directory request, made 2 s after connecting, would dial the other again
    // once it is lost; marked as made, neither end asks. Then only the reconnect loop, and
    // the lookups awaited below, bring B back.
    a->state->last_directory_request.insert_or_assign(b->id(), Clock::real().now());
    b->state->last_directory_request.insert_or_assign(a->id(), Clock::real().now());
    co_await a->net().dial(b_public);
    const std::function<bool()> b_saved = [&] {
      return !discovery::read_lines_file(a->dir / kBootstrapBook).empty() &&
             a->state->peer_connections.contains(b->id());
    };
    co_await until(b_saved, "B in the bootstrap book");
    // Each end enters the other in its routing table (A on connecting, B at Identify), and a
    // new entry makes the table bootstrap shortly after: a lookup running or due would dial
    // the other end again at once.
    const std::function<bool()> lookups_done = [&] {
      for (auto [n, other] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
        const auto& kad = *n->state->behaviour.kademlia;
        if (!kad.routing_table().find(other->id()) || kad.active_queries() > 0 || kad.bootstrap_scheduled())
          return false;
      }
      return true;
    };
    co_await until(lookups_done, "the lookups done");
    // Losing it starts the reconnect loop, which dials the book again after 5 s.
    co_await a->net().disconnect_peer(b->id());
    const std::function<bool()> lost = [&] { return !a->shared->network_status->get().relay_active; };
    co_await until(lost, "the relay flag cleared");
    EXPECT_EQ(strategy(*a, "Circuit Relay v2"), "fail: Desconectado - reconectando...");
    const std::function<bool()> back = [&] {
      return a->state->peer_connections.contains(b->id()) && a->shared->network_status->get().relay_active;
    };
    co_await until(back, "B reconnected by the loop");
    EXPECT_EQ(discovery::read_lines_file(book).size(), 1u);
    co_await a->stop();
    co_await b->stop();
    co_await c->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::connection_failures_test

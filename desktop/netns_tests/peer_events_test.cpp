/*
 * Exercises how a desktop node reacts to what peers tell it: Identify records, pings, mDNS finds
 * and observed addresses. Each test runs as a coroutine on one strand with real nodes on loopback.
 * Some events come from live connections, and others are built by hand and passed straight to the
 * handlers with the node's state. Results are read from the shared cells, such as desktop_peer_ids
 * and network_status, and from the node's own identify state. What a live connection causes
 * arrives later, so tests wait with until before checking it, while a handler's effects are
 * checked as soon as it returns.
 */
#include "desktop/src/swarm_task/peer_events.h"

#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/swarm_task/peer_identify.h"
#include "desktop/src/swarm_task/status_entries.h"
#include "p2p/tests/js_peer.h"

namespace qb::desktop::peer_events_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;

// A node of another network: our transport and pre-shared key, but its own Identify
// protocol version. Only Identify runs on it.
struct ForeignNode {
  // Shared with the test, which must call shutdown on it itself, since no TaskNode wraps this
  // swarm.
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::identify::Behaviour> identify;
  PeerId id() const { return swarm->local_peer_id(); }

  // Waits for the swarm's next event of kind E.
  template <class E>
  Task<void> next() {
    // Events of other kinds are taken from the swarm and dropped, so calls must follow the order
    // in which the events happen. Waiting for ConnectionClosed first would swallow the
    // ConnectionEstablished before it, and a later wait for that one would not find it. There is
    // no time limit here.
    while (true) {
      auto e = co_await swarm->next_event();
      if (std::holds_alternative<E>(e)) co_return;
    }
  }
};

// Builds a node that can finish the transport handshake with ours, so a mismatch in
// protocol_version shows only once Identify has run. The agent is a separate argument, which lets
// a test claim a desktop agent under a foreign version.
ForeignNode foreign_node(asio::any_io_executor strand, const std::string& protocol_version,
                         const std::string& agent) {
  p2p::SwarmConfig sc;
  // The same key as our nodes use. With another one the connection would fail before Identify
  // could exchange anything.
  sc.upgrade.psk = p2p::PreSharedKey(core::NetworkSettings::built_in().psk);
  sc.upgrade.yamux = core::node_yamux_config(1024);
  auto swarm = p2p::Swarm::create(strand, p2p::Keypair::generate(), core::build_tcp_transport(strand), sc);
  p2p::identify::Config ic;
  ic.protocol_version = protocol_version;
  ic.agent_version = agent;
  auto identify = std::make_shared<p2p::identify::Behaviour>(strand, ic);
  swarm->add_behaviour(identify);
  return ForeignNode{swarm, identify};
}

using PeerEventsTest = testing::TaskTest;

// Looks at the cell's value at the moment of the call, so a condition passed to until has to call
// it again on each check.
bool has(const Cell<PeerIdSet>& set, const PeerId& peer) { return set->get().contains(peer); }

// For addresses the test spells out itself: the text must parse, as the result is taken without a
// check.
p2p::Multiaddr ma(const std::string& text) { return p2p::Multiaddr::parse(text).value(); }

// Builds the event a live Identify exchange would deliver. It carries our own protocol version, so
// the record is not treated as foreign and the agent and protocols decide the outcome. The
// connection id is made up, and listen stays empty unless a test needs addresses.
p2p::identify::Event received(const PeerId& peer, std::string agent, std::vector<std::string> protocols,
                              std::vector<p2p::Multiaddr> listen = {}) {
  p2p::identify::Info info;
  info.protocol_version = core::kProtocolVersion;
  info.agent_version = std::move(agent);
  info.protocols = std::move(protocols);
  info.listen_addrs = std::move(listen);
  return p2p::identify::event::Received{p2p::ConnectionId{999}, peer, std::move(info)};
}

// "status: detail" of a strategy entry, or "<none>".
std::string strategy(const TaskNode& n, std::string_view name) {
  for (const auto& e : n.shared->network_status->get().strategies)
    if (e.name == name) return e.status + ": " + e.detail;
  return "<none>";
}

// "url status peer_id" of every bootstrap entry.
std::vector<std::string> bootstrap_entries(const TaskNode& n) {
  // Keeps the order of the status list, so tests can compare the whole vector and use back() for
  // the newest entry. An entry whose peer is still unknown ends in "-".
  std::vector<std::string> out;
  for (const auto& e : n.shared->network_status->get().bootstrap_entries)
    out.push_back(e.url + " " + e.status + " " + e.peer_id.value_or("-"));
  return out;
}

std::string relay_info(const TaskNode& n) {
  const auto& info = n.state->identify.relay_server_info;
  return info ? info->peer.to_base58() + " " + info->base : "<none>";
}

// Compares whole addresses, so the same IP with another port or transport does not match.
bool is_external(TaskNode& n, const std::string& text) {
  const auto& ext = n.swarm().external_addresses();
  return std::find(ext.begin(), ext.end(), ma(text)) != ext.end();
}

// First lets two live nodes mark each other, then feeds records for made-up peers x and y to A's
// handler, so that each change of the peers_changed flag can be tied to one event.
TEST_F(PeerEventsTest, DesktopPeersAreMarkedOnIdentifyAndForgottenWhenGone) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    auto b = co_await start(strand, Clock::real());
    auto dialed = co_await b->net().dial_and_wait(a->addr);
    EXPECT_TRUE(dialed);
    const std::function<bool()> marked = [&] {
      return has(a->shared->desktop_peer_ids, b->id()) && has(b->shared->desktop_peer_ids, a->id());
    };
    const std::string marked_what = "both nodes mark each other as desktop peers";
    co_await until(marked, marked_what);
    EXPECT_TRUE(a->shared->peers_changed->load());
    // Both nodes speak the same protocol version, so neither is filtered.
    EXPECT_EQ(a->state->identify.filtered_peers.size(), 0u);

    // Only a new mark raises the flag; other agents get none.
    const PeerId x = p2p::Keypair::generate().peer_id(), y = p2p::Keypair::generate().peer_id();
    // The live connection with B raised the flag. It is cleared here so that the next check can
    // only see what x's record does.
    a->shared->peers_changed->store(false);
    const auto desktop = received(x, "quillbeam-desktop/9", {});
    co_await handle_identify_event(desktop, *a->state);
    EXPECT_TRUE(has(a->shared->desktop_peer_ids, x));
    // exchange reads the flag and lowers it in one step, so the repeated record below starts from
    // a lowered flag.
    EXPECT_TRUE(a->shared->peers_changed->exchange(false));
    co_await handle_identify_event(desktop, *a->state);
    EXPECT_FALSE(a->shared->peers_changed->load());
    const auto web = received(y, "quillbeam-web/1", {});
    co_await handle_identify_event(web, *a->state);
    EXPECT_FALSE(has(a->shared->desktop_peer_ids, y));
    EXPECT_FALSE(a->shared->peers_changed->load());
    // What we sent and what failed are not a peer's record.
    const p2p::identify::Event sent = p2p::identify::event::Sent{p2p::ConnectionId{1}, y};
    co_await handle_identify_event(sent, *a->state);
    EXPECT_FALSE(has(a->shared->desktop_peer_ids, y));

    // The connection events' seam: the mark goes with the last connection.
    forget_closed_connection(*a->state, x, 5, 1);
    // The last argument is the number of connections left to the peer: with 1 left the mark stays,
    // and with 0 it goes.
    EXPECT_TRUE(has(a->shared->desktop_peer_ids, x));
    forget_closed_connection(*a->state, x, 5, 0);
    EXPECT_FALSE(has(a->shared->desktop_peer_ids, x));
    // The flag was last seen lowered after the web agent's record, so it is the removal of the
    // mark that raised it.
    EXPECT_TRUE(a->shared->peers_changed->load());
    co_await a->stop();
    co_await b->stop();
  });
}

// Two desktops on one LAN (here the loopback, local discovery off): their listen addresses
// are private, yet once Identify tells what each is, each routes to the other: the dialer at
// the address it dialed, the listener at the dialer's listen address on that IP, never at the
// source port the connection came from.
TEST_F(PeerEventsTest, DesktopsMetOverALanEnterEachOthersRoutingTable) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    auto b = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    b->stop_local_discovery();
    auto dialed = co_await b->net().dial_and_wait(a->addr);
    EXPECT_TRUE(dialed);
    // Asks for the peer's entry in the Kademlia table, where a null result means there is none.
    const auto routed = [](TaskNode& from, TaskNode& to) {
      return from.state->behaviour.kademlia->routing_table().find(to.id()) != nullptr;
    };
    co_await until([&] { return routed(*a, *b) && routed(*b, *a); }, "each node routes to the other");
    // The wait above proved that both entries exist, so the result of find can be dereferenced.
    // These references point into the live tables, and no co_await comes between taking them and
    // their last use, so the strand cannot change the tables in between.
    const auto& dialed_at = b->state->behaviour.kademlia->routing_table().find(a->id())->addresses;
    // The table holds addresses without the trailing peer id, so it is taken off before comparing.
    EXPECT_NE(std::find(dialed_at.begin(), dialed_at.end(), a->addr.without_trailing_peer()),
              dialed_at.end());
    const auto& accepted_at = a->state->behaviour.kademlia->routing_table().find(b->id())->addresses;
    const auto b_listens = b->state->swarm->listen_addresses();
    EXPECT_NE(std::find(accepted_at.begin(), accepted_at.end(), b->addr.without_trailing_peer()),
              accepted_at.end());
    // Every address A holds for B must be one B listens on. The source port of B's outgoing
    // connection is not among them, so storing it would fail here.
    for (const auto& at : accepted_at)
      EXPECT_NE(std::find(b_listens.begin(), b_listens.end(), at), b_listens.end()) << at.to_string();
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(PeerEventsTest, ARelayServerIsRecordedAndShownButNeedsAPublicAddressForACircuit) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    core::SwarmOptions relay_opts;
    relay_opts.relay_server = true;
    auto r = co_await start_with(strand, Clock::real(), true, relay_opts);
    auto a = co_await start(strand, Clock::real());
    auto dialed = co_await a->net().dial_and_wait(r->addr);
    EXPECT_TRUE(dialed);
    const std::function<bool()> relay_known = [&] { return has(a->shared->relay_server_peers, r->id()); };
    const std::string relay_known_what = "the relay in relay_server_peers";
    co_await until(relay_known, relay_known_what);
    // One copy of the status serves both checks, so they describe the same moment.
    const auto s = a->shared->network_status->get();
    EXPECT_TRUE(s.relay_active);
    EXPECT_TRUE(s.relay_reservation_only);
    // Its only addresses are on loopback: listed by its peer id, and no circuit is tried.
    const std::string r_text = r->id().to_base58();
    EXPECT_EQ(bootstrap_entries(*a), std::vector<std::string>{r_text + " ok " + r_text});
    EXPECT_EQ(strategy(*a, "Circuit Relay v2"), "ok: Conectado a relay server");
    // A loopback address is not remembered as a fallback, and without a base address there is no
    // reservation to report either.
    EXPECT_EQ(relay_info(*a), "<none>");
    EXPECT_EQ(strategy(*a, "Relay Reservation"), "<none>");
    // The relay itself sees no relay in us.
    const std::function<bool()> a_marked = [&] { return has(r->shared->desktop_peer_ids, a->id()); };
    const std::string a_marked_what = "the relay marks A as a desktop peer";
    co_await until(a_marked, a_marked_what);
    EXPECT_FALSE(has(r->shared->relay_server_peers, a->id()));

    // A later record of the same relay finds its entry again.
    const auto again = received(r->id(), "quillbeam-relay/1", {core::kRelayHopProtocol});
    // This record brings no listen addresses, yet the count below stays at 1: the entry is matched
    // by the relay's peer id, not by an address.
    co_await handle_identify_event(again, *a->state);
    EXPECT_EQ(bootstrap_entries(*a).size(), 1u);
    co_await a->stop();
    co_await r->stop();
  });
}

// Calls handle_relay_server directly with documentation addresses, so no real relay has to answer.
// The steps build on each other: the entries, the listeners and the direct_connections count carry
// over from one call to the next.
TEST_F(PeerEventsTest, APublicRelayIsRememberedAndListenedThroughOnce) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    const PeerId p = p2p::Keypair::generate().peer_id(), q = p2p::Keypair::generate().peer_id();
    const std::string p_addr = "/ip4/198.51.100.7/tcp/4003/p2p/" + p.to_base58();
    const std::string p_circuit = p_addr + "/p2p-circuit";
    // The loopback address comes first on purpose: the handler has to pass over it and pick the
    // public one.
    const std::vector<p2p::Multiaddr> p_listen = {ma("/ip4/127.0.0.1/tcp/4003"), ma(p_addr)};
    // Seeds a configured server that has no peer id yet, and two direct connections, so that the
    // test can see the entry being filled in and the count going down.
    a->shared->network_status->with([&](NetworkStatus& s) {
      s.bootstrap_entries.push_back(EndpointStatus{"https://198.51.100.7:4003", "pending", std::nullopt});
      s.direct_connections = 2;
    });

    handle_relay_server(*a->state, p, p_listen);
    // The base is stored without the /p2p part that p_addr ends with, while the listener below is
    // keyed by the full circuit address.
    EXPECT_EQ(relay_info(*a), p.to_base58() + " /ip4/198.51.100.7/tcp/4003");
    EXPECT_NE(a->state->identify.relay_listeners.find(p_circuit), nullptr);
    EXPECT_EQ(strategy(*a, "Relay Reservation"), "ok: Escuchando via relay");
    // The configured entry for that host and port is the relay's.
    const std::string configured = "https://198.51.100.7:4003 ok " + p.to_base58();
    EXPECT_EQ(bootstrap_entries(*a), std::vector<std::string>{configured});

    // Every record of the relay comes here again: still one circuit listener.
    handle_relay_server(*a->state, p, p_listen);
    EXPECT_EQ(a->state->identify.relay_listeners.size(), 1u);
    // Its connection stops counting as a direct one, once.
    EXPECT_EQ(a->shared->network_status->get().direct_connections, 1u);

    // A second relay takes over the fallback; both stay relays.
    handle_relay_server(*a->state, q, {ma("/ip4/198.51.100.8/tcp/4001")});
    EXPECT_EQ(relay_info(*a), q.to_base58() + " /ip4/198.51.100.8/tcp/4001");
    EXPECT_TRUE(has(a->shared->relay_server_peers, p));
    EXPECT_TRUE(has(a->shared->relay_server_peers, q));
    EXPECT_EQ(a->state->identify.relay_listeners.size(), 2u);
    // The count went from 2 to 1 for the first relay, stayed at 1 for its repeated record, and now
    // drops to 0 for the second.
    EXPECT_EQ(a->shared->network_status->get().direct_connections, 0u);
    const std::string second = "/ip4/198.51.100.8/tcp/4001 ok " + q.to_base58();
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(bootstrap_entries(*a), (std::vector<std::string>{configured, second}));

    // A relay without addresses is listed by its peer id; the fallback stays with the last
    // relay that had a public address, and the count stays at zero.
    const PeerId bare = p2p::Keypair::generate().peer_id();
    handle_relay_server(*a->state, bare, {});
    EXPECT_EQ(a->shared->network_status->get().direct_connections, 0u);
    EXPECT_EQ(bootstrap_entries(*a).back(), bare.to_base58() + " ok " + bare.to_base58());
    EXPECT_EQ(relay_info(*a), q.to_base58() + " /ip4/198.51.100.8/tcp/4001");
    co_await a->stop();
  });
}

TEST_F(PeerEventsTest, AForeignProtocolVersionIsDisconnectedAndRefusedAgain) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    // The agent looks like one of our desktops, so only the protocol version can be the reason for
    // the refusal, and the missing desktop mark shows that the agent alone does not earn it.
    auto f = foreign_node(strand, "/ipfs/0.1.0", "quillbeam-desktop/not-really");
    // The first round gets the peer filtered. The second shows that a returning peer is dropped
    // again and that the set still holds just one entry.
    for (int round = 0; round < 2; ++round) {
      p2p::DialOpts opts;
      opts.peer = a->id();
      opts.addresses = {a->addr};
      EXPECT_TRUE(f.swarm->dial(std::move(opts)));
      // Waiting for both events in this order shows that the connection did come up and was closed
      // afterwards, rather than failing during the dial.
      co_await f.next<p2p::swarm_event::ConnectionEstablished>();
      co_await f.next<p2p::swarm_event::ConnectionClosed>();
      const std::function<bool()> dropped = [&] { return !a->swarm().is_connected(f.id()); };
      const std::string dropped_what = "the foreign peer disconnected";
      co_await until(dropped, dropped_what);
      EXPECT_TRUE(a->state->identify.filtered_peers.contains(f.id()));
      EXPECT_EQ(a->state->identify.filtered_peers.size(), 1u);
      EXPECT_FALSE(has(a->shared->desktop_peer_ids, f.id()));
    }
    // The connection events' seam closes a refused peer's new connections at once.
    EXPECT_TRUE(refuse_filtered_connection(*a->state, f.id(), 12345));

    // A bootstrap server is admitted whatever it speaks.
    auto boot = foreign_node(strand, "/other/2.0.0", "quillbeam-desktop/bootstrap");
    // Must be set before the dial: membership in relay_server_peers is what exempts the peer when
    // its foreign version arrives.
    a->shared->relay_server_peers->set({boot.id()});
    EXPECT_FALSE(refuse_filtered_connection(*a->state, boot.id(), 1));
    p2p::DialOpts opts;
    opts.peer = a->id();
    opts.addresses = {a->addr};
    EXPECT_TRUE(boot.swarm->dial(std::move(opts)));
    // The desktop mark comes from the peer's Identify record, so once it is there the version has
    // been handled, and the two checks below cannot pass merely because they ran too early.
    const std::function<bool()> admitted = [&] { return has(a->shared->desktop_peer_ids, boot.id()); };
    const std::string admitted_what = "the bootstrap server marked as a desktop peer";
    co_await until(admitted, admitted_what);
    EXPECT_TRUE(a->swarm().is_connected(boot.id()));
    EXPECT_FALSE(a->state->identify.filtered_peers.contains(boot.id()));
    f.swarm->shutdown();
    boot.swarm->shutdown();
    co_await a->stop();
  });
}

TEST_F(PeerEventsTest, LocalPeersFoundByMdnsAreDialedAndTracked) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    auto b = co_await start(strand, Clock::real());
    // Both listen by now; ask at once instead of at the next scheduled query.
    a->state->behaviour.mdns->query_now();
    b->state->behaviour.mdns->query_now();
    // Asks for both directions and for both sets: being found by mDNS must also have led to a
    // connection.
    const std::function<bool()> found = [&] {
      return has(a->shared->mdns_peers, b->id()) && has(b->shared->mdns_peers, a->id()) &&
             has(a->shared->connected_peers, b->id()) && has(b->shared->connected_peers, a->id());
    };
    const std::string found_what = "both nodes found and connected over mDNS";
    co_await until(found, found_what);

    // A peer known only by a circuit address is still tracked as local. The address runs through
    // B, and far is a fresh identity that no node has.
    const PeerId far = p2p::Keypair::generate().peer_id();
    const std::string circuit = "/ip4/127.0.0.1/tcp/1/p2p/" + b->id().to_base58() + "/p2p-circuit";
    p2p::mdns::Event circuit_only = p2p::mdns::event::Discovered{{{far, ma(circuit)}}};
    co_await handle_mdns_event(circuit_only, *a->state);
    EXPECT_TRUE(has(a->shared->mdns_peers, far));
    // A node's own announcement must not make it a local peer of itself.
    p2p::mdns::Event self = p2p::mdns::event::Discovered{{{a->id(), a->addr.without_trailing_peer()}}};
    co_await handle_mdns_event(self, *a->state);
    EXPECT_FALSE(has(a->shared->mdns_peers, a->id()));

    // One event expires both peers: B, which is connected, and far, which is not.
    p2p::mdns::Event expired =
        p2p::mdns::event::Expired{{{b->id(), b->addr.without_trailing_peer()}, {far, ma(circuit)}}};
    co_await handle_mdns_event(expired, *a->state);
    EXPECT_FALSE(has(a->shared->mdns_peers, b->id()));
    EXPECT_FALSE(has(a->shared->mdns_peers, far));
    // Expiry closes nothing.
    EXPECT_TRUE(a->swarm().is_connected(b->id()));
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(PeerEventsTest, ThirdFailedPingClosesOnlyThatBootstrapConnection) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    // Local discovery would add connections of its own: these two nodes only know each
    // other through the dials below.
    auto a = co_await start(strand, Clock::real());
    a->state->behaviour.mdns->stop();
    auto b = co_await start(strand, Clock::real());
    b->state->behaviour.mdns->stop();
    // B keeps both connections through its duplicate pass.
    b->shared->relay_server_peers->set({a->id()});
    // Two connections are needed to show that only the failing one closes. The condition always
    // lets the second dial go ahead although the first already targets the same peer.
    for (int i = 0; i < 2; ++i) {
      p2p::DialOpts opts;
      opts.peer = b->id();
      opts.addresses = {b->addr};
      opts.condition = p2p::PeerCondition::always;
      EXPECT_TRUE(a->swarm().dial(std::move(opts)));
    }
    const std::function<bool()> two_connections = [&] {
      return a->swarm().connections_of(b->id()).size() == 2;
    };
    const std::string two_connections_what = "two connections from A to B";
    co_await until(two_connections, two_connections_what);
    const auto conns = a->swarm().connections_of(b->id());
    // Which of the two plays the failing one does not matter; the events below name it by its id,
    // and the real connection underneath still works.
    const p2p::ConnectionId failing = conns[0], healthy = conns[1];
    // A ping event holds either a round-trip time or an error. These two differ only in that, so
    // they act on the same counter.
    const p2p::ping::Event failed{b->id(), failing, std::unexpected(std::string("Ping timeout"))};
    const p2p::ping::Event answered{b->id(), failing, 12ms};
    // A reference to the live map, so each check below sees what the last handled event left
    // there.
    auto& failures = a->state->identify.ping_failures;

    // Not a bootstrap server: nothing is counted.
    for (int i = 0; i < 3; ++i) co_await handle_ping_event(failed, *a->state);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(a->swarm().connections_of(b->id()).size(), 2u);

    // From here on B counts as a bootstrap server for A. Two failures followed by an answer clear
    // the counter; two more bring it to 2 with both connections still open; the next is the third
    // in a row, which closes the connection and removes its counter.
    a->shared->relay_server_peers->set({b->id()});
    co_await handle_ping_event(failed, *a->state);
    co_await handle_ping_event(failed, *a->state);
    co_await handle_ping_event(answered, *a->state);
    EXPECT_FALSE(failures.contains(failing));
    co_await handle_ping_event(failed, *a->state);
    co_await handle_ping_event(failed, *a->state);
    EXPECT_EQ(failures.at(failing), 2u);
    EXPECT_EQ(a->swarm().connections_of(b->id()).size(), 2u);
    co_await handle_ping_event(failed, *a->state);
    EXPECT_FALSE(failures.contains(failing));
    const std::function<bool()> one_left = [&] { return a->swarm().connections_of(b->id()).size() == 1; };
    const std::string one_left_what = "the failing connection closed";
    co_await until(one_left, one_left_what);
    // Comparing ids, not just the number, proves that the healthy connection is the one that
    // survived.
    EXPECT_EQ(a->swarm().connections_of(b->id()), std::vector<p2p::ConnectionId>{healthy});
    // A failure reported for a connection that is gone leaves nothing behind.
    co_await handle_ping_event(failed, *a->state);
    EXPECT_TRUE(failures.empty());
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(PeerEventsTest, ObservedAddressesBecomeExternalAndNatMappingsReplaceEachOther) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    const PeerId peer = p2p::Keypair::generate().peer_id();
    // The port decides how an observed address is treated: one with our listen port is stable,
    // while another port means a NAT mapping that may change.
    const std::uint16_t port = listen_addr_parts(a->addr)->port;
    const std::string stable = "/ip4/203.0.113.5/tcp/" + std::to_string(port);
    // Steps to the next number if the node happens to listen on 51000, since the address would
    // then be the stable one and would not be replaced. The line below does the same for 52000.
    const std::string first = "/ip4/203.0.113.5/tcp/" + std::to_string(port == 51000 ? 51001 : 51000);
    const std::string second = "/ip4/203.0.113.5/tcp/" + std::to_string(port == 52000 ? 52001 : 52000);
    const std::string quic = "/ip4/203.0.113.5/udp/51000/quic-v1";

    handle_observed_addr(*a->state, peer, ma(stable));
    EXPECT_TRUE(is_external(*a, stable));
    EXPECT_EQ(strategy(*a, "External Address"), "ok: IP publica: " + stable);

    handle_observed_addr(*a->state, peer, ma(first));
    EXPECT_TRUE(is_external(*a, first));
    // Same IP and same transport with a new port: the router has changed its mapping, so the
    // earlier one is withdrawn. The stable address on that IP stays.
    handle_observed_addr(*a->state, peer, ma(second));
    EXPECT_FALSE(is_external(*a, first));
    EXPECT_TRUE(is_external(*a, second));
    // Seeing the same mapping again changes nothing, and a QUIC mapping stands beside the TCP one
    // instead of replacing it. That leaves three addresses: stable, second and quic.
    handle_observed_addr(*a->state, peer, ma(second));
    handle_observed_addr(*a->state, peer, ma(quic));
    EXPECT_TRUE(is_external(*a, quic));
    EXPECT_TRUE(is_external(*a, second));
    EXPECT_EQ(a->swarm().external_addresses().size(), 3u);
    EXPECT_EQ(strategy(*a, "External Address"), "ok: IP publica: " + quic);

    // Private and malformed addresses change nothing.
    const std::string twice = second + "/p2p/" + peer.to_base58() + "/p2p/" + peer.to_base58();
    // The second address names the peer twice at its end. It parses as a multiaddr, so it is the
    // handler that has to turn it down.
    for (const std::string& ignored : {std::string("/ip4/192.168.1.5/tcp/4001"), twice}) {
      handle_observed_addr(*a->state, peer, ma(ignored));
      EXPECT_FALSE(is_external(*a, ignored));
    }
    EXPECT_EQ(a->swarm().external_addresses().size(), 3u);
    EXPECT_EQ(strategy(*a, "External Address"), "ok: IP publica: " + quic);

    // Mappings of ever new IPs are bounded: the oldest is withdrawn.
    for (int i = 1; i <= 40; ++i)
      handle_observed_addr(*a->state, peer, ma("/ip4/198.51.100." + std::to_string(i) + "/tcp/60000"));
    // With second and quic already held, the loop brings the mappings to 42 in all, more than the
    // bound, so the oldest had to go.
    EXPECT_EQ(a->state->identify.ephemeral_external_addrs.size(), kEphemeralExternalAddrsBound);
    // The extra 1 is the stable address, which is not counted against the bound and so is never
    // pushed out by new mappings.
    EXPECT_EQ(a->swarm().external_addresses().size(), 1 + kEphemeralExternalAddrsBound);
    EXPECT_TRUE(is_external(*a, stable));
    EXPECT_FALSE(is_external(*a, quic));
    EXPECT_TRUE(is_external(*a, "/ip4/198.51.100.40/tcp/60000"));
    co_await a->stop();
  });
}

// Two installations behind one router that met through the public address move to the LAN.
// A veth pair gives the namespace a LAN address.
TEST_F(PeerEventsTest, PeersMetThroughThePublicAddressUpgradeToTheLan) {
  ASSERT_EQ(std::system("ip addr add 203.0.113.5/32 dev lo && ip link add qbv0 type veth peer name qbv1 && "
                        "ip addr add 192.168.77.1/24 dev qbv0 && ip addr add 192.168.77.2/24 dev qbv1 && "
                        "ip link set qbv0 up && ip link set qbv1 up"),
            0);
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->state->behaviour.mdns->stop();
    auto b = co_await start(strand, Clock::real());
    b->state->behaviour.mdns->stop();
    (void)b->swarm().listen_on(ma("/ip4/203.0.113.5/tcp/0"));
    (void)b->swarm().listen_on(ma("/ip4/192.168.77.2/tcp/0"));
    // The listener that start opened plus the two added above. Port 0 leaves the choice of port to
    // the system, so the addresses can only be read back once all three are up.
    const std::function<bool()> listening = [&] { return b->swarm().listen_addresses().size() == 3; };
    co_await until(listening, "B listening on three addresses");
    std::optional<p2p::Multiaddr> b_public;
    for (const auto& l : b->swarm().listen_addresses())
      if (l.to_string().starts_with("/ip4/203.0.113.5/"))
        b_public = l.with(p2p::Protocol::p2p, b->id().to_bytes());
    // ASSERT macros leave with a plain return, which a coroutine does not allow, so the check is
    // an EXPECT followed by an explicit co_return.
    EXPECT_TRUE(b_public);
    if (!b_public) co_return;

    // A is given only the public address and local discovery is off on both nodes, so a LAN
    // connection can only come from what the nodes learn over this one.
    co_await a->net().dial(*b_public);
    // Looks through A's connection labels for a direct one to B's veth address. A missing entry
    // for B just means not yet.
    const std::function<bool()> on_lan = [&] {
      auto it = a->state->peer_connections.find(b->id());
      if (it == a->state->peer_connections.end()) return false;
      for (const auto& c : it->second)
        if (c.second.label.starts_with("DIRECT:/ip4/192.168.77.2/")) return true;
      return false;
    };
    co_await until(on_lan, "A connected to B over the LAN");
    co_await a->stop();
    co_await b->stop();
  });
}

// js-libp2p with our pre-shared key but its own protocol version: another network's node.
TEST_F(PeerEventsTest, AJsLibp2pNodeOfAnotherNetworkIsDroppedAndRefusedAgain) {
  // The js node needs its installed packages; without them the test is skipped instead of failing.
  if (!p2p::testing::interop_installed("interop")) GTEST_SKIP() << "scripts/setup installs tests/interop";
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->state->behaviour.mdns->stop();
    // The key is handed over in key-file text form through the environment, so that the js node
    // gets through the pre-shared key handshake and is refused for its protocol version alone.
    const std::string psk = p2p::PreSharedKey(core::NetworkSettings::built_in().psk).to_key_file();
    auto opts = p2p::testing::JsPeerOptions::of("interop").with_env("QB_PSK_FILE=" + psk);
    p2p::testing::JsPeer js(strand, std::move(opts));
    // The first message must carry the js node's peer id. Without it none of the later checks
    // could name the peer, so the coroutine ends here.
    auto hello = co_await js.next();
    EXPECT_TRUE(hello.contains("peer")) << hello.dump();
    if (!hello.contains("peer")) co_return;
    const PeerId js_id = *PeerId::parse(hello["peer"].get<std::string>());

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      js.command("dial " + a->addr.to_string());
      auto dialed = co_await js.next_event("dialed");
      EXPECT_EQ(dialed.value("event", ""), "dialed") << dialed.dump();
      // Waits for both parts, since being listed as filtered and being disconnected need not
      // happen at the same moment.
      const std::function<bool()> refused = [&] {
        return a->state->identify.filtered_peers.contains(js_id) && !a->swarm().is_connected(js_id);
      };
      co_await until(refused, "the js node dropped as foreign");
    }
    // Two refused rounds leave one filtered entry, no desktop mark and no leftover connection
    // record.
    EXPECT_EQ(a->state->identify.filtered_peers.size(), 1u);
    EXPECT_FALSE(has(a->shared->desktop_peer_ids, js_id));
    EXPECT_FALSE(a->state->peer_connections.contains(js_id));
    co_await a->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::peer_events_test

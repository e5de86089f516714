// What the Nostr discovery does with the announcements it is handed, against a real store,
// a recorder in place of the network task and scripted HTTP servers: hostile or wrong
// announcements contact nothing and change no file, set or registry entry while the next
// good one is still handled; the storage registry takes only newer announcements of peers
// it holds; announced hubra API URLs wait until the health pass sees their node prove
// itself, a redirect to loopback is not followed, the pass prunes by the 24-hour rule and a
// promotion's pull stores the new rows. The servers listen on documentation addresses put
// on the namespace's loopback interface, which the tests' contact rule counts as global.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/src/hubra/address.h"
#include "core/src/nostr/event.h"
#include "core/src/nostr/keys.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/main/hubra_list_pruning.h"
#include "desktop/src/nostr/discovery_task.h"
#include "desktop/src/nostr/hubra_upkeep.h"
#include "desktop/src/nostr/received.h"
#include "desktop/src/swarm_task/hubra_role.h"
#include "desktop/testing/http_fixture_server.h"
#include "desktop/tests/command_fixture.h"
#include "p2p/src/autonat/nat_status.h"

namespace qb::desktop::nostr_discovery_tasks_test {
namespace {

using namespace nostr;
using namespace std::chrono_literals;
using testing::FixtureResponse;
using testing::HttpFixtureServer;

// Addresses the tests' rule admits as global; everything else keeps the application's rule.
constexpr const char* kHostA = "192.0.2.10";
constexpr const char* kHostB = "192.0.2.11";
constexpr const char* kHostDead = "192.0.2.12";

bool test_global(const boost::asio::ip::address& a) {
  const std::string text = a.to_string();
  return text == kHostA || text == kHostB || text == kHostDead || p2p::autonat::is_global_ip(a);
}

std::string contacted(const NetworkCommand& cmd) {
  if (const auto* d = std::get_if<net_cmd::Dial>(&cmd)) return "dial " + d->addr.to_string();
  if (const auto* a = std::get_if<net_cmd::AddPeerAddress>(&cmd)) return "add " + a->addr.to_string();
  if (std::holds_alternative<net_cmd::KademliaBootstrap>(cmd)) return "lookup";
  if (std::holds_alternative<net_cmd::DialAddress>(cmd)) return "dial-address";
  return {};
}

struct NostrDiscoveryTasks : testing::CommandTest {
  // One fixed secret signs everything announcement() builds, so all events in a test share one
  // author and differ only in tags, kind and time.
  core::nostr::NostrKeys keys = core::nostr::NostrKeys::from_secret(Bytes(32, 5)).value();
  // Filled by the respond hook in order of arrival and not cleared within a test, so an emptiness
  // check also covers everything handed in before it.
  std::vector<std::string> contacts;
  std::shared_ptr<DiscoveryContext> ctx;

  void SetUp() override {
    // Adding an address that is already present makes the command fail, so each test needs a
    // network namespace where lo does not carry these yet, and the right to change it. The &&
    // chain stops at the first failure, and the assertion then leaves SetUp before any state is
    // built.
    ASSERT_EQ(
        std::system(fmt::format("ip addr add {}/32 dev lo && ip addr add {}/32 dev lo && ip addr add {}/32 "
                                "dev lo",
                                kHostA, kHostB, kHostDead)
                        .c_str()),
        0);
    // Has to run before the context is made below, which takes the state, clock and io of the base
    // fixture.
    CommandTest::SetUp();
    // Only records. The command is inspected by reference and left as it was.
    respond = [this](NetworkCommand& cmd) {
      if (auto c = contacted(cmd); !c.empty()) contacts.push_back(std::move(c));
    };
    DiscoveryOptions o;
    o.contact = ContactRule{.allow_loopback = false, .is_global = test_global};
    ctx = std::make_shared<DiscoveryContext>(state, nullptr, clock, std::move(o), io.get_executor());
  }

  // Runs `task` on the test's io until it ends (real sockets, the manual clock standing).
  template <class T>
  T run(Task<T> task) {
    // Stays empty until the task has finished, which is what the loop below polls. It also means T
    // must be default constructible, because a timeout returns T{}.
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> Task<void> { out = co_await std::move(task); }, asio::detached);
    // The deadline uses the steady clock because the fixture's own clock moves only when a test
    // advances it and could not end a stuck wait.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!out && std::chrono::steady_clock::now() < until) {
      // Once io runs out of work it counts as stopped, and a later run_for would return at once
      // without running anything. The restart clears that state before each 5 ms slice.
      io.restart();
      io.run_for(5ms);
    }
    EXPECT_TRUE(out) << "the task did not end";
    // After a timeout a Task<bool> yields false, the same as a real false result. The failed
    // expectation above is what tells the two apart.
    return out.value_or(T{});
  }
  void run_void(Task<void> task) {
    // run() keeps its result in an optional, which cannot hold void, so the task is wrapped in one
    // that returns true. The closure is a temporary that lives until run() returns, which keeps
    // its reference to `task` valid meanwhile.
    run([&]() -> Task<bool> {
      co_await std::move(task);
      co_return true;
    }());
  }
  // Lets the tasks the handler spawned run for a while of real time.
  void settle(std::chrono::milliseconds d = 300ms) {
    // There is no event to wait for when the expected outcome is that nothing happens, so this
    // runs io for a fixed span. Work that starts later than that would be missed by the checks
    // that follow.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(5ms);
    }
  }

  // `at` becomes the signed creation time, so tests can place an event in the past or the future
  // without moving the clock.
  core::nostr::NostrEvent announcement(core::nostr::Tags tags, std::int64_t at, std::uint16_t kind = 10100) {
    return core::nostr::sign_event(
        keys, core::nostr::UnsignedEvent{.kind = kind, .tags = std::move(tags), .content = {}}, at);
  }
  // Waits for the handler itself and then for the work it leaves running, so the next check sees
  // both. Every call costs the full settle time, about 300 ms.
  void hand(const core::nostr::NostrEvent& e) {
    run_void(handle_nostr_event(
        ctx, EventNotification{.relay_url = "ws://r", .subscription_id = "s", .event = e}));
    settle();
  }

  // The lock is tried, not awaited, because this is plain code outside a coroutine. It is meant to
  // be called between runs of io, when no task is executing.
  std::size_t hubra_records() { return state->hubra_nodes->try_lock().value()->size(); }
  // Returns a copy, so a snapshot taken before an announcement can be compared after it without
  // holding the lock. A peer without an entry gives nullopt.
  std::optional<core::vessa::VessaPeer> registry_entry(const PeerId& p) {
    auto reg = state->vessa_registry->try_lock();
    const auto* found = (*reg)->find(p);
    return found ? std::optional(*found) : std::nullopt;
  }
  std::vector<std::string> book(const char* name) { return discovery::read_lines_file(data_dir / name); }
};

TEST_F(NostrDiscoveryTasks, HostileAnnouncementsContactNothingAndTheNextGoodOneIsHandled) {
  HttpFixtureServer loop;  // 127.0.0.1: without the loopback switch nothing may reach it
  loop.on("/health", FixtureResponse::text("ok"));
  const std::string port = std::to_string(loop.port());
  const PeerId ghost = testing::peer_of(9);
  const PeerId relay = testing::peer_of(10);
  const std::string G = ghost.to_base58();
  const std::string R = relay.to_base58();
  const std::int64_t now = clock.unix_seconds();
  // A valid address block. The cases built on it differ from a good announcement in one respect,
  // such as kind or time, so that respect alone must cause the refusal.
  const core::nostr::Tags addr_ok = {
      {"d", "qlbm3"}, {"peer_id", G}, {"multiaddr", "/ip4/8.8.8.8/tcp/4001/p2p/" + G}};
  // The same block with a private address. The storage cases use it so that a contact cannot come
  // from the address, and what they test is the registry entry.
  const core::nostr::Tags addr_private = {
      {"d", "qlbm3"}, {"peer_id", G}, {"multiaddr", "/ip4/10.0.0.1/tcp/4001/p2p/" + G}};
  // The peer is in the registry, so only what the events say keeps them out.
  run_void([&]() -> Task<void> {
    auto reg = co_await state->vessa_registry->lock();
    reg->upsert_identified(ghost, true, std::vector<std::string>{"/ip4/8.8.8.8/tcp/4001"}, 1);
  }());
  const auto registry_before = registry_entry(ghost);

  struct Case {
    std::string name;
    core::nostr::NostrEvent event;
  };
  // Takes the base by value and appends, so the shared tag lists stay unchanged. Repeated names
  // are kept side by side and not merged.
  auto with = [](core::nostr::Tags base, core::nostr::Tags more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const core::nostr::Tags storage = {{"role", "vessa"}, {"shard_bits", "0"}};
  // The stale event is 8 * 24 * 3600 = 691200 seconds old, eight days, and the future one is 660
  // seconds, eleven minutes, ahead. In "second d" the right value comes after a wrong one and must
  // not rescue the event. The loopback entries carry the port of the live fixture server, so a
  // probe that slipped through would show up in its request list.
  const std::vector<Case> cases = {
      {"wrong kind", announcement(with(addr_ok, storage), now, 1)},
      {"wrong d",
       announcement({{"d", "other"}, {"peer_id", G}, {"multiaddr", "/ip4/8.8.8.8/tcp/4001/p2p/" + G}}, now)},
      {"second d", announcement({{"d", "x"}, {"d", "qlbm3"}, {"peer_id", G}}, now)},
      {"stale", announcement(with(addr_ok, storage), now - 8 * 24 * 3600)},
      {"future", announcement(with(addr_ok, storage), now + 11 * 60)},
      {"claimed roles on private hosts",
       announcement({{"d", "qlbm3"},
                     {"peer_id", G},
                     {"role", "bootstrap"},
                     {"role", "hubra"},
                     {"api_url", "http://127.0.0.1:" + port},
                     {"provider_hostname", "127.0.0.1"},
                     {"port_range", port + "-" + port},
                     {"multiaddr", "/ip4/127.0.0.1/tcp/" + port + "/p2p/" + G},
                     {"multiaddr", "/ip4/10.0.0.7/tcp/4001/p2p/" + G},
                     {"multiaddr", "/ip4/169.254.3.3/tcp/4001/p2p/" + G},
                     {"multiaddr", "/ip6/::1/tcp/4001/p2p/" + G}},
                    now)},
      {"hubra without a URL on private hosts",
       announcement({{"d", "qlbm3"},
                     {"peer_id", G},
                     {"role", "hubra"},
                     {"public_ip", "10.1.2.3"},
                     {"multiaddr", "/ip4/10.1.2.3/tcp/4001/p2p/" + G}},
                    now)},
      {"loopback name", announcement({{"d", "qlbm3"},
                                      {"peer_id", G},
                                      {"role", "bootstrap"},
                                      {"multiaddr", "/dns4/localhost/tcp/" + port + "/p2p/" + G}},
                                     now)},
      {"another peer's address",
       announcement({{"d", "qlbm3"}, {"peer_id", G}, {"multiaddr", "/ip4/8.8.8.8/tcp/4001/p2p/" + R}}, now)},
      {"no peer id",
       announcement({{"d", "qlbm3"}, {"role", "bootstrap"}, {"multiaddr", "/ip4/8.8.8.8/tcp/4001"}}, now)},
      {"relay not known",
       announcement({{"d", "qlbm3"},
                     {"peer_id", G},
                     {"multiaddr", "/ip4/8.8.8.8/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + G}},
                    now)},
      {"storage without a prefix",
       announcement(with(addr_private, {{"role", "vessa"}, {"shard_bits", "4"}}), now)},
      {"storage of a bad width",
       announcement(with(addr_private, {{"role", "vessa"}, {"shard_bits", "9"}, {"shard_prefix", "a"}}),
                    now)},
      {"our own", announcement({{"d", "qlbm3"},
                                {"peer_id", self.to_base58()},
                                {"role", "bootstrap"},
                                {"multiaddr", "/ip4/8.8.8.8/tcp/4001/p2p/" + self.to_base58()}},
                               now)},
  };
  // The cases share one context and run in order, with nothing reset between them. After a
  // failure, look at the first name reported, because a leaked contact or request makes the later
  // cases fail as well.
  for (const auto& c : cases) {
    hand(c.event);
    EXPECT_TRUE(contacts.empty()) << c.name << ": " << (contacts.empty() ? "" : contacts.front());
    EXPECT_TRUE(loop.requests().empty()) << c.name;
    EXPECT_EQ(registry_entry(ghost), registry_before) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir / "bootstrap_nodes.txt"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / kHubraBook));
  EXPECT_TRUE(state->relay_server_peers->get().empty());
  EXPECT_TRUE(state->hubra_peer_ids->get().empty());
  EXPECT_TRUE(state->live_hubra_addresses->get().empty());
  // A hubra claim is listed, as the page shows announced hubras, but its URL is not used.
  EXPECT_EQ(hubra_records(), 1u);
  // Adding the peer by hand removes one reason for the pass to skip its record. That the pass
  // still asks nothing shows the announced private hosts stay unused even then.
  state->hubra_peer_ids->with([&](PeerIdSet& s) { s.insert(ghost); });
  EXPECT_FALSE(run(hubra_health_pass(ctx)));
  EXPECT_TRUE(loop.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir / kHubraBook));

  // The next good announcement: its global address is registered and one lookup follows;
  // the storage block reaches the entry the registry held.
  hand(
      announcement(with(addr_ok, {{"role", "vessa"}, {"shard_bits", "0"}, {"vessa_capacity_gb", "7"}}), now));
  // The whole list is compared, so a second lookup or an extra dial fails too. The announced
  // address ended in /p2p/ and the peer id, and the registered one comes without that suffix.
  EXPECT_EQ(contacts, (std::vector<std::string>{"add /ip4/8.8.8.8/tcp/4001", "lookup"}));
  const auto entry = registry_entry(ghost);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->announced);
  EXPECT_EQ(entry->capacity_gb, 7u);
  // The count is 1 although many refused announcements naming the same peer came first.
  EXPECT_EQ(state->network_status->with([](const NetworkStatus& s) { return s.nostr_peers_discovered; }), 1u);
}

// An identity restored from a key file has no phrase to derive a Nostr key from.
TEST_F(NostrDiscoveryTasks, AnIdentityWithoutAPhraseEndsWithTheSpanishErrorAndContactsNothing) {
  **state->seed_phrase->try_lock() = "";
  DiscoveryOptions o;
  o.relays = {"ws://127.0.0.1:9"};
  // The test clock stands still while run() waits, so a delay measured on it would not end. Zero
  // removes it.
  o.timings.before_key = 0s;
  ctx = std::make_shared<DiscoveryContext>(state, nullptr, clock, std::move(o), io.get_executor());
  run_void(run_nostr_discovery(ctx));
  EXPECT_EQ(state->network_status->get().nostr_status, "Error: clave invalida");
  // Discovery has to end before it creates a client, so the relay address given above is not used.
  EXPECT_EQ(ctx->client, nullptr);
  EXPECT_TRUE(contacts.empty());
}

TEST_F(NostrDiscoveryTasks, TheRegistryTakesOnlyNewerAnnouncementsOfPeersItHolds) {
  const PeerId known = testing::peer_of(11);
  const PeerId stranger = testing::peer_of(12);
  const std::string K = known.to_base58();
  run_void([&]() -> Task<void> {
    auto reg = co_await state->vessa_registry->lock();
    // Entered without addresses, so the addresses checked later can only come from the
    // announcement. The stranger is left out on purpose.
    reg->upsert_identified(known, true, std::vector<std::string>{}, 1);
  }());
  const std::int64_t now = clock.unix_seconds();
  // The two addresses end in different peer ids. When `peer` is the known one, only the first
  // belongs to it and the second must be dropped.
  auto storage = [&](const std::string& peer, const std::string& prefix, std::int64_t at) {
    return announcement({{"d", "qlbm3"},
                         {"peer_id", peer},
                         {"role", "vessa"},
                         {"shard_bits", "4"},
                         {"shard_prefix", prefix},
                         {"multiaddr", "/ip4/8.8.8.8/tcp/4001/p2p/" + peer},
                         {"multiaddr", "/ip4/8.8.4.4/tcp/4001/p2p/" + stranger.to_base58()}},
                        at);
  };
  // Starting ten seconds back leaves room on both sides: "b" at now - 20 is older, "c" at now - 10
  // is equal and also refused, and "d" at now is newer and replaces "a".
  hand(storage(K, "a", now - 10));
  auto entry = registry_entry(known);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->shard_prefixes, (std::vector<std::string>{"a"}));
  EXPECT_EQ(entry->multiaddrs, (std::vector<std::string>{"/ip4/8.8.8.8/tcp/4001/p2p/" + K}));
  hand(storage(K, "b", now - 20));  // older
  hand(storage(K, "c", now - 10));  // not newer
  EXPECT_EQ(registry_entry(known)->shard_prefixes, (std::vector<std::string>{"a"}));
  hand(storage(K, "d", now));
  EXPECT_EQ(registry_entry(known)->shard_prefixes, (std::vector<std::string>{"d"}));
  // A peer with no entry yet: its announcement waits for the connection's Identify.
  hand(storage(stranger.to_base58(), "e", now));
  EXPECT_FALSE(registry_entry(stranger));
  run_void([&]() -> Task<void> {
    auto reg = co_await state->vessa_registry->lock();
    // Creating the entry is what brings in the announcement kept from before: the prefix "e"
    // appears although this call does not pass it. The bare address given here is stored with
    // /p2p/ and the peer id appended.
    reg->upsert_identified(stranger, true, std::vector<std::string>{"/ip4/8.8.4.4/tcp/4001"}, now);
  }());
  const auto completed = registry_entry(stranger);
  ASSERT_TRUE(completed);
  EXPECT_TRUE(completed->announced);
  EXPECT_EQ(completed->shard_prefixes, (std::vector<std::string>{"e"}));
  EXPECT_EQ(completed->identify_addrs,
            (std::vector<std::string>{"/ip4/8.8.4.4/tcp/4001/p2p/" + stranger.to_base58()}));
}

TEST_F(NostrDiscoveryTasks, AnnouncedHubraUrlsWaitUntilTheirNodeProvesItself) {
  const PeerId honest = testing::peer_of(20);
  const PeerId liar = testing::peer_of(21);
  const PeerId bouncer = testing::peer_of(22);
  HttpFixtureServer a(kHostA);
  HttpFixtureServer b(kHostB);
  HttpFixtureServer loop;
  a.on("/health", FixtureResponse::text("{\"peer_id\":\"" + honest.to_base58() + "\"}"));
  b.on("/health", FixtureResponse::text("{\"peer_id\":\"someone else\"}"));
  // This body carries the bouncer's real id, so a followed redirect would find the right answer.
  // The empty request list checked at the end shows that it was not followed.
  loop.on("/health", FixtureResponse::text(bouncer.to_base58()));
  // The second server answers the bouncer's URL with a redirect to loopback.
  b.on("/b/health", FixtureResponse::redirect(loop.url("/health")));
  const std::string url_a = a.url("/");
  const std::string url_b = b.url("/");
  const std::string url_bounce = b.url("/b");
  const std::int64_t now = clock.unix_seconds();
  // `host` sets only the multiaddr, while the URL is passed separately. The liar and the bouncer
  // share one server and differ in the path of their URL.
  auto hubra = [&](const PeerId& p, const std::string& url, const char* host) {
    return announcement({{"d", "qlbm3"},
                         {"peer_id", p.to_base58()},
                         {"role", "hubra"},
                         {"api_url", url},
                         {"messages_count", "5"},
                         {"multiaddr", fmt::format("/ip4/{}/tcp/4001/p2p/{}", host, p.to_base58())}},
                        now);
  };
  hand(hubra(honest, url_a, kHostA));
  hand(hubra(liar, url_b, kHostB));
  hand(hubra(bouncer, url_bounce, kHostB));
  // Listed for the page, but no hubra peer yet: nothing asked, nothing written.
  EXPECT_EQ(hubra_records(), 3u);
  EXPECT_TRUE(a.requests().empty());
  EXPECT_TRUE(b.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir / kHubraBook));
  EXPECT_TRUE(state->live_hubra_addresses->get().empty());

  // Membership in this set is what the pass was waiting for. All three are added together, so only
  // the answers to the probes can separate the honest node from the others.
  state->hubra_peer_ids->with([&](PeerIdSet& s) {
    s.insert(honest);
    s.insert(liar);
    s.insert(bouncer);
  });
  EXPECT_TRUE(run(hubra_health_pass(ctx)));
  // The book keeps the URL as it was announced, while the live set holds the normalised base.
  // Comparing one with the other needs normalise_hubra_base first.
  EXPECT_EQ(book(kHubraBook), (std::vector<std::string>{url_a}));
  EXPECT_EQ(state->live_hubra_addresses->get(), (TextSet{core::hubra::normalise_hubra_base(url_a)}));
  EXPECT_TRUE(loop.requests().empty());
  // The liar's and the bouncer's answers were asked for and refused.
  EXPECT_GE(b.requests().size(), 2u);
}

TEST_F(NostrDiscoveryTasks, TheHealthPassPrunesOnlyAfterADayOfFailures) {
  HttpFixtureServer a(kHostA);
  // A plain "ok" without a peer id is enough here because the URL is already in the book. An
  // announced URL has to show its node's id first.
  a.on("/health", FixtureResponse::text("ok"));
  const std::string alive = a.url("/");
  const std::string dead = fmt::format("http://{}:9", kHostDead);  // nothing listens there
  ASSERT_TRUE(discovery::write_lines_file(data_dir / kHubraBook, {alive, dead}));
  // Returns false although one node is alive, because no announced URL was promoted. This pass
  // also records the first failure of the dead one, from which the day is counted.
  EXPECT_FALSE(run(hubra_health_pass(ctx)));
  EXPECT_EQ(book(kHubraBook).size(), 2u);
  EXPECT_EQ(state->live_hubra_addresses->get(), (TextSet{core::hubra::normalise_hubra_base(alive)}));
  // At 23 hours the dead URL is still inside the limit. The 2 hours added below make 25, past 24,
  // and the next pass removes it while the other node answers.
  clock.advance(23h);
  run(hubra_health_pass(ctx));
  EXPECT_EQ(book(kHubraBook).size(), 2u);
  clock.advance(2h);
  run(hubra_health_pass(ctx));
  EXPECT_EQ(book(kHubraBook), (std::vector<std::string>{alive}));
  // A pass where every probe fails removes nothing, however old the failures.
  ASSERT_TRUE(
      discovery::write_lines_file(data_dir / kHubraBook, {dead, fmt::format("http://{}:10", kHostDead)}));
  // The first of these two passes gives the new port 10 entry its first failure, and the second
  // comes 48 hours later. Both entries are then old enough to prune, and only the lack of any live
  // node keeps them.
  run(hubra_health_pass(ctx));
  clock.advance(48h);
  run(hubra_health_pass(ctx));
  EXPECT_EQ(book(kHubraBook).size(), 2u);
  EXPECT_TRUE(state->live_hubra_addresses->get().empty());
}

TEST_F(NostrDiscoveryTasks, ThePullStoresOnlyNewRowsFromTheListedNodes) {
  HttpFixtureServer a(kHostA);
  core::Group g;
  // The & is deliberate. Left unescaped in a query string it would end the group_id value after
  // "g".
  g.id = "g&1";
  g.name = "Uno";
  ASSERT_TRUE(store->upsert_group(g));
  // Doubled braces are literal ones for fmt, so the only value filled in is the timestamp, five
  // seconds before now.
  const std::string page = fmt::format(
      R"({{"messages":[{{"id":"p1","group_id":"g&1","sender_peer_id":"010203","timestamp":{},"text":"hola"}}]}})",
      clock.unix_seconds() - 5);
  // %26 is the escaped &, so the route matches only if the pull encodes the id. after=0 asks from
  // the beginning, as the store holds no messages of this group yet.
  a.on("/messages?group_id=g%261&after=0&limit=500", FixtureResponse::text(page, "application/json"));
  ASSERT_TRUE(discovery::write_lines_file(data_dir / kHubraBook, {a.url("/")}));
  run_void(sync_groups_from_hubras(ctx));
  ASSERT_EQ(a.requests().size(), 1u);
  const auto rows = store->get_recent_messages("g&1", -1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, "p1");
}

}  // namespace
}  // namespace qb::desktop::nostr_discovery_tasks_test

/*
 * Checks how a node's network start gathers its bootstrap addresses, learns its public IPv4
 * address and launches its tasks. A plain test feeds two pure functions, then a larger one runs
 * start_network for node B against a live node A. Address books written to B's folder beforehand
 * reappear as status entries, relay peers and a dial to A. B runs on a manual clock, so its start
 * hangs on a silent echo service until the test advances the time. A second start in the same
 * folder then shows what the first one's marker file changes.
 */
#include "desktop/src/swarm_task/network_start.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/netns_tests/task_fixture.h"
#include "desktop/testing/http_fixture_server.h"

namespace qb::desktop::network_start_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
using NetworkStartTest = testing::TaskTest;
namespace fs = std::filesystem;

// A documentation address on the namespace's loopback, so that it counts as public.
constexpr const char* kPublicTestIp = "203.0.113.5";

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line runs. An existing file is overwritten.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// A missing file reads as an empty string, so comparing the result with expected text also catches
// absence.
std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(NetworkStartRules, BootstrapListAndEchoAnswers) {
  // The first list is kept whole, its own repeat of "a" included. Later lists add only what is not
  // there yet: "b" is skipped and "c" added, then "c" is skipped and "d" added.
  EXPECT_EQ(seed_bootstrap_list({"a", "b", "a"}, {"b", "c"}, {"c", "d"}),
            (std::vector<std::string>{"a", "b", "a", "c", "d"}));
  EXPECT_TRUE(seed_bootstrap_list({}, {}, {}).empty());
  // Surrounding whitespace is trimmed, and what remains must be a strict dotted IPv4 address.
  // Three parts, IPv6 text or zero-padded parts such as "000" give no address.
  struct Case {
    const char* body;
    std::optional<std::string> ip;
  } cases[] = {{"203.0.113.7\n", "203.0.113.7"},
               {"  198.51.100.1  ", "198.51.100.1"},
               {"<html>error</html>", std::nullopt},
               {"2001:db8::1", std::nullopt},
               {"1.2.3", std::nullopt},
               {"0203.000.113.007", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_echo_answer(c.body), c.ip) << c.body;
}

TEST_F(NetworkStartTest, PurgesSeedsDialsSpawnsAndFindsThePublicAddress) {
  // The address must be on an interface before A listens on it, or the bind would fail.
  ASSERT_EQ(std::system((std::string("ip addr add ") + kPublicTestIp + "/32 dev lo").c_str()), 0);
  testing::HttpFixtureServer html, silent, echo;
  html.on("/", testing::FixtureResponse::text("<html>rate limited</html>", "text/html"));
  silent.on("/", testing::FixtureResponse::no_answer());
  echo.on("/", testing::FixtureResponse::text("203.0.113.7\n"));
  ManualClock clock;
  run([&, this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    // A second listener on the public test address: what B's books name.
    auto l =
        a->swarm().listen_on(p2p::Multiaddr::parse(std::string("/ip4/") + kPublicTestIp + "/tcp/0").value());
    EXPECT_TRUE(l);
    std::string a_public;
    // Port 0 lets the system choose the port, so the dialable address is known only once the swarm
    // reports the listener. A's peer id is then appended to it.
    while (a_public.empty()) {
      for (const auto& addr : a->swarm().listen_addresses())
        if (addr.to_string().find(kPublicTestIp) != std::string::npos)
          a_public = addr.with(p2p::Protocol::p2p, a->id().to_bytes()).to_string();
      if (a_public.empty()) co_await Clock::real().sleep_for(10ms);
    }
    // No node runs under this key. It shows that an unreachable, private address is still listed.
    const std::string private_peer = p2p::Keypair::generate().peer_id().to_base58();
    const std::string private_addr = "/ip4/192.168.77.7/tcp/4001/p2p/" + private_peer;

    auto b = co_await start(strand, clock, false);
    const fs::path dir = b->dir.path();
    write_file(dir / "bootstrap_nodes.txt", a_public + "\n");
    write_file(dir / "known_peers.txt", "1700000000|" + a_public + "\n");
    write_file(dir / "bootstrap_known_alive.txt", a_public + "\n" + private_addr + "\n");
    core::Group g1;
    g1.id = "g1";
    g1.name = "uno";
    EXPECT_TRUE(b->shared->store->upsert_group(g1));

    std::vector<std::string> spawned;
    NetworkStartOptions opts;
    opts.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
    opts.fallback_bootstrap = {a_public};
    opts.echo_urls = {html.url("/"), silent.url("/"), echo.url("/")};
    // The name is captured by copy because the loop variable changes, while the vector is shared
    // so that it records the order of launches.
    for (const char* name : {"hubra_auto_sync", "new_message_forwarder", "autonat_watchdog"})
      opts.background.push_back({name, [&spawned, name](NetworkTaskState&) { spawned.push_back(name); }});
    opts.spawn_ingest = [&spawned, strand](NetworkTaskState&) {
      spawned.push_back("ingest");
      return IngestQueues{Channel<core::vessa::IngestRequest>(strand, 256),
                          Channel<core::vessa::IngestRequest>(strand, 32)};
    };
    opts.storage_role.push_back(
        {"eviction", [&spawned](NetworkTaskState&) { spawned.push_back("eviction"); }});

    bool started = false;
    std::optional<StartResult> result;
    // Everything comes in as parameters, which live in the coroutine's own frame. The references
    // must outlive the run, and the flag is set last, so the result is complete once it reads
    // true.
    auto body = [](NetworkTaskState& st, NetworkStartOptions o, std::optional<StartResult>& out,
                   bool& done) -> Task<void> {
      out = co_await start_network(st, std::move(o));
      done = true;
    };
    asio::co_spawn(strand, body(*b->state, std::move(opts), result, started), asio::detached);
    // The silent service gets its request, then its 5 s pass on B's clock.
    while (silent.requests().empty()) co_await Clock::real().sleep_for(10ms);
    EXPECT_FALSE(started);
    clock.advance(5s);
    co_await until([&] { return started; });

    // This is the third service's answer without its newline; the HTML page and the silent service
    // gave nothing usable.
    EXPECT_EQ(b->state->public_ipv4, std::optional<std::string>("203.0.113.7"));
    EXPECT_EQ(html.requests().size(), 1u);
    EXPECT_EQ(echo.requests().size(), 1u);
    // Background tasks run in the order given, then ingest, then the storage role's.
    EXPECT_EQ(spawned, (std::vector<std::string>{"hubra_auto_sync", "new_message_forwarder",
                                                 "autonat_watchdog", "ingest", "eviction"}));
    EXPECT_TRUE(result && result->ingest_feed);
    {
      // The lock attempt also fails the test if the start still holds the slot.
      auto slot = b->shared->vessa_task_channel->try_lock();
      EXPECT_TRUE(slot && (**slot).has_value());
    }

    // The legacy books are gone and the marker written; the known-alive book stays.
    EXPECT_FALSE(fs::exists(dir / "bootstrap_nodes.txt"));
    EXPECT_FALSE(fs::exists(dir / "known_peers.txt"));
    EXPECT_EQ(read_file_text(dir / "peer_filter_v2.done"), "v2");
    EXPECT_TRUE(fs::exists(dir / "bootstrap_known_alive.txt"));

    // One pending entry per address, each with its peer id, the private one too.
    const auto status = b->shared->network_status->get();
    // A's address is in both the known-alive book and the fallback list, yet counts once. ASSERT's
    // plain return cannot stand in a coroutine, hence the second size check before indexing.
    EXPECT_EQ(status.bootstrap_entries.size(), 2u);
    if (status.bootstrap_entries.size() < 2) co_return;
    EXPECT_EQ(status.bootstrap_entries[0].url, a_public);
    EXPECT_EQ(status.bootstrap_entries[0].status, "pending");
    EXPECT_EQ(status.bootstrap_entries[0].peer_id, std::optional<std::string>(a->id().to_base58()));
    EXPECT_EQ(status.bootstrap_entries[1].url, private_addr);
    EXPECT_EQ(status.bootstrap_entries[1].peer_id, std::optional<std::string>(private_peer));
    const auto relays = b->shared->relay_server_peers->get();
    EXPECT_TRUE(relays.contains(a->id()));
    // A and the generated private peer: both bootstrap peers count as relay servers.
    EXPECT_EQ(relays.size(), 2u);

    // The stored group is subscribed; the public bootstrap address is dialled.
    auto again = b->state->behaviour.gossipsub->subscribe(core::group_topic("g1"));
    // Subscribing again yields false when the topic is already held, which proves the start had
    // subscribed it.
    EXPECT_TRUE(again && !*again) << "the group topic was not subscribed at start";
    co_await until([&] { return b->swarm().is_connected(a->id()); });

    // A second start of the same folder leaves the books alone.
    write_file(dir / "bootstrap_nodes.txt", a_public + "\n");
    // With no fallback list here, the entries can come only from what B's folder and state already
    // hold.
    NetworkStartOptions second;
    second.listen_addresses = {};
    std::optional<StartResult> r2;
    bool done2 = false;
    asio::co_spawn(strand, body(*b->state, std::move(second), r2, done2), asio::detached);
    co_await until([&] { return done2; });
    EXPECT_TRUE(fs::exists(dir / "bootstrap_nodes.txt"));
    // Still two, not four: a repeated start does not list the same addresses twice.
    EXPECT_EQ(b->shared->network_status->get().bootstrap_entries.size(), 2u);

    testing::TaskTest::begin_loop(strand, *b);
    co_await a->stop();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::network_start_test

// Hubra nodes as our network task meets them: a bare swarm of our build that serves the
// hubra-sync protocol and names a far host in its agent text, a fake hubra HTTP API on
// loopback that records every request, and the statistics snapshots hubra nodes publish.
#include "desktop/src/swarm_task/hubra_role.h"

#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/gossip_intake.h"
#include "desktop/testing/http_fixture_server.h"

namespace qb::desktop::hubra_role_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
namespace rr = p2p::request_response;
using SyncEvents = rr::Events<core::SyncRequest, core::SyncResponse>;

// Each row pins one rule of the parser. A leading plus in the port is accepted, while trailing
// letters or a value above 65535 leave no port. Where a key repeats, the later piece replaces the
// earlier one even when it is unusable: api_port=1 followed by an empty api_port= ends with no
// port, not with 1.
TEST(HubraAgent, HostAndPortComeFromTheirPiecesTheLastOneWinning) {
  struct Case {
    const char* agent;
    // No value means the text has no hostname piece; an empty string means the piece is there with
    // nothing after its equals sign.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"hubra/1.0|hostname=203.0.113.9|api_port=8080", "203.0.113.9", 8080},
      {"hubra/1.0|hostname=a|api_port=+8080", "a", 8080},
      {"hubra/1.0|api_port=80a", std::nullopt, std::nullopt},
      {"hubra/1.0|api_port=70000", std::nullopt, std::nullopt},
      {"hubra/1.0|hostname=", "", std::nullopt},
      {"hubra/1.0|hostname=x|hostname=y|api_port=1|api_port=", "y", std::nullopt},
      {"hubra/1.0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const auto f = parse_hubra_agent(c.agent);
    EXPECT_EQ(f.host, c.host);
    EXPECT_EQ(f.api_port, c.port);
  }
}

TEST(HubraSnapshots, OnlyRecentSnapshotsMergeAndEachItemCountsOncePerThreeCopies) {
  const TimePoint now = TimePoint{} + 10'000s;
  // Every snapshot names the same client c1 and carries 30 messages and 3 media, so the totals
  // below depend only on which snapshots are recent enough.
  auto snap = [&](std::set<std::string> groups, std::uint64_t bytes, Duration age) {
    HubraStatsEntry e;
    e.group_ids = std::move(groups);
    e.client_peer_ids = {"c1"};
    e.storage_bytes = bytes;
    e.messages = 30;
    e.media = 3;
    e.received_at = now - age;
    return e;
  };
  // The age limit is inclusive: h1 at exactly 900 s counts, h3 at 901 s does not, which keeps g3
  // out. Groups and clients merge as sets, so g2 counts once, giving g1 and g2. Messages are
  // summed and then divided by three: (30 + 30) / 3 = 20.
  std::map<std::string, HubraStatsEntry> m{{"h1", snap({"g1", "g2"}, 3u << 20, 900s)},
                                           {"h2", snap({"g2"}, 3u << 20, 0s)},
                                           {"h3", snap({"g3"}, 3u << 20, 901s)}};
  auto s = merge_hubra_snapshots(m, now);
  EXPECT_EQ(s.live_hubras, 2u);
  EXPECT_EQ(s.total_groups, 2u);
  EXPECT_EQ(s.total_clients, 1u);
  EXPECT_EQ(s.total_storage_mb, 2u);  // 6 MiB over three copies
  EXPECT_EQ(s.total_messages, 20u);
  EXPECT_EQ(s.total_media, 2u);
  // With h1's 3 MiB added, a wrapping sum would come to 3 MiB less one byte and report 0 MB. The
  // sum has to stay at the maximum before it is divided.
  m["h2"].storage_bytes = UINT64_MAX;  // sums saturate
  EXPECT_EQ(merge_hubra_snapshots(m, now).total_storage_mb, UINT64_MAX / 3 / 1'048'576);
}

class HubraRoleTest : public testing::TaskTest {};

TEST_F(HubraRoleTest, AnIdentifiedHubraIsAskedForHistoryAndProbedOnlyWhereItConnectsFrom) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    testing::HttpFixtureServer api;
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    std::vector<std::string> scanned;
    // Stands in for the port scan: it records each host asked for and finds a port on loopback
    // alone. It holds references to locals of this coroutine, so the node must be stopped before
    // they go.
    a->state->scan_port_range = [&](std::string host, std::string) -> Task<std::optional<std::uint16_t>> {
      scanned.push_back(host);
      co_return host == "127.0.0.1" ? std::optional<std::uint16_t>(api.port()) : std::nullopt;
    };
    const std::string open = "g-open";
    a->shared->current_group->with([&](std::optional<std::string>& g) { g = open; });

    core::SwarmOptions opts;
    // The agent's host and port differ from the loopback address the swarm connects from, so a
    // probe that believed the agent text would show up in the scanned hosts.
    opts.agent = "hubra/0.9|hostname=198.51.100.7|api_port=8080";
    opts.hubra_sync = true;
    const p2p::Keypair key = p2p::Keypair::generate();
    auto h = core::build_swarm_with_agent(strand, key, opts);
    // The ASSERT macros return from the function, which a coroutine can't do, hence an EXPECT
    // followed by a co_return.
    EXPECT_TRUE(h);
    if (!h) co_return;
    const std::string hid = key.peer_id().to_base58();
    // Set before the dial, because identification starts the probe, and the probe keeps an API
    // only if this peer id is the one that connected.
    api.on("/health", testing::FixtureResponse::text("{\"status\":\"ok\",\"peer_id\":\"" + hid + "\"}",
                                                     "application/json"));
    // The peer is stamped as synced just now, so the request awaited below has to come with that
    // stamp in place.
    a->state->last_auto_sync.insert_or_assign(key.peer_id(), a->state->clock->now());
    EXPECT_TRUE(h->swarm->dial(p2p::DialOpts{a->id(), {a->addr}}));

    // The open group's history is asked for from the start.
    std::optional<SyncEvents::Request_> held;
    bool asked = false;
    // Other events are skipped; the loop has no deadline of its own.
    while (!asked) {
      auto ev = co_await h->behaviour.sync->next_event();
      if (auto* req = std::get_if<SyncEvents::Request_>(&ev)) {
        EXPECT_EQ(req->request.group_id, open);
        EXPECT_EQ(req->request.after_ts, 0u);
        held = std::move(*req);
        asked = true;
      }
    }
    EXPECT_TRUE(snapshot(a->shared->hubra_peer_ids).contains(key.peer_id()));
    const std::string url = "http://127.0.0.1:" + std::to_string(api.port());
    // A plain predicate can't await the lock, so a busy lock counts as not yet and the next try
    // decides.
    const std::function<bool()> probed = [&] {
      auto nodes = a->shared->hubra_nodes->try_lock();
      return nodes && (*nodes)->size() == 1 && (*nodes)->front().api_url == url;
    };
    // The checks that follow don't wait: the book and the live set must be filled by the time the
    // record shows its URL.
    co_await until(probed, "the hubra's record has its API URL");
    EXPECT_EQ(scanned, std::vector<std::string>{"127.0.0.1"});  // never the agent's host
    EXPECT_EQ(discovery::read_lines_file(a->dir / kHubraBook), std::vector<std::string>{url});
    EXPECT_TRUE(a->shared->live_hubra_addresses->get().contains(url));
    EXPECT_EQ(a->count_events("hubra-discovered"), 2u);
    const auto seen = api.requests();
    // The replaced scan never connects to the API, so the one request is the health check.
    EXPECT_EQ(seen.size(), 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen.front().target, "/health");
    }

    // An API whose health answer names another node stays out of the book and the live set.
    HubraProbe other{a->app,
                     "127.0.0.1",
                     p2p::Keypair::generate().peer_id().to_base58(),
                     a->dir.path(),
                     a->shared->live_hubra_addresses,
                     a->shared->hubra_nodes,
                     &Clock::real(),
                     a->state->scan_port_range};
    // The first probe filled both places. Emptying them first makes their emptiness afterwards
    // show that this probe, which reaches the same API but expects a different peer id, added
    // nothing.
    a->shared->live_hubra_addresses->with([](TextSet& s) { s.clear(); });
    std::filesystem::remove(a->dir / kHubraBook);
    co_await probe_identified_hubra(std::move(other));
    EXPECT_TRUE(discovery::read_lines_file(a->dir / kHubraBook).empty());
    EXPECT_TRUE(a->shared->live_hubra_addresses->get().empty());

    // Snapshots count only from a hubra node speaking for itself.
    GossipContext ctx = gossip_context(*a->state);
    core::NetworkStats stats;
    stats.hubra_id = hid;
    stats.group_ids = {"g1", "g2"};
    stats.schema_version = 2;
    const std::optional<PeerId> from_a = a->id(), from_h = key.peer_id();
    // Refused: the snapshot names the hubra, but the sender is the node itself.
    on_network_stats(stats, from_a, ctx);
    core::NetworkStats claimed = stats;
    // The reverse case: the sender is the known hubra, but the snapshot carries another node's id.
    // Neither attempt may store an entry or raise an event.
    claimed.hubra_id = a->id().to_base58();
    on_network_stats(claimed, from_h, ctx);
    EXPECT_TRUE(a->shared->hubra_stats->get().empty());
    EXPECT_EQ(a->count_events("network-stats"), 0u);
    // The same snapshot as the first attempt, now with the sender matching its id, is stored and
    // announced once.
    on_network_stats(stats, from_h, ctx);
    EXPECT_EQ(a->shared->hubra_stats->get().size(), 1u);
    EXPECT_EQ(a->count_events("network-stats"), 1u);
    EXPECT_EQ(a->events.back(), std::make_pair(std::string("network-stats"), std::string("2")));
    h->swarm->shutdown();
    co_await a->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::hubra_role_test

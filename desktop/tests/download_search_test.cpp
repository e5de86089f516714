/*
 * Checks how a transfer already under way finds more peers: refresh_providers adds to the peer
 * list once more than a minute has passed, and recover_peers refills an empty one. Each test
 * builds a SwarmTransfer by hand, scripts the fake network, drives the coroutine on the fixture's
 * clock, and then reads the transfer, the recorded calls and the log. The stamps set in transfer()
 * decide whether a later refresh asks at all, so the clock has to move after the transfer is
 * built.
 */
#include "desktop/src/download_scheduler/source_search.h"
#include "desktop/tests/download_fixture.h"

namespace qb::desktop::download_scheduler::search_test {
namespace {

using namespace ::qb::desktop::download_scheduler::testing;
using core::fixture::log_count_since;
using core::fixture::log_text;

const std::string kCid = std::string(64, 'd');

struct SearchTest : DownloadTest {
  std::size_t log_mark = 0;

  void SetUp() override {
    // The base set-up runs first, so whatever it logs lies before the mark and is not counted.
    DownloadTest::SetUp();
    log_mark = log_text().size();
  }
  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  // Ten clear chunks match the size: 20,971,520 / 2,097,152 = 10. Both stamps are the present
  // time, so intervals in the tests count from this call.
  SwarmTransfer transfer(std::vector<PeerId> peers) {
    SwarmTransfer t;
    t.cid = kCid;
    t.peers = std::move(peers);
    t.bitmap.assign(10, 0);
    t.total_size = 20'971'520;
    t.last_provider_search = clock.now();
    t.last_progress = clock.now();
    return t;
  }
};

TEST_F(SearchTest, ProvidersAreAskedOnlyWhenMoreThanAMinutePassed) {
  const PeerId a = peer_of(1), p = peer_of(2);
  struct Case {
    Duration since;
    bool asked;
  };
  const Case cases[] = {{59s, false}, {60s, false}, {61s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.since).count());
    net.calls.clear();
    net.providers = {p};
    SwarmTransfer t = transfer({a});
    // Kept apart because a refresh that asks overwrites the stamp.
    const TimePoint started = t.last_provider_search;
    clock.advance(c.since);
    drive(refresh_providers(ctx, t));
    EXPECT_EQ(net.count("providers"), c.asked ? 1u : 0u);
    EXPECT_EQ(t.peers, c.asked ? (std::vector<PeerId>{a, p}) : (std::vector<PeerId>{a}));
    // A refresh that declines must leave the stamp alone; moving it would put off the next search
    // each time.
    EXPECT_EQ(t.last_provider_search, c.asked ? started + c.since : started);
  }
}

TEST_F(SearchTest, ARefreshAddsOnlyNewPeersAndWaitsAgainAfterASlowLookup) {
  const PeerId a = peer_of(1), p = peer_of(2), q = peer_of(3);
  SwarmTransfer t = transfer({a});
  net.providers = {self, a, p, q};
  clock.advance(61s);
  drive(refresh_providers(ctx, t));
  ASSERT_EQ(t.peers.size(), 3u);
  EXPECT_EQ(t.peers[0], a);
  // Compared as sets because the order in which the two new peers are appended is left open.
  EXPECT_EQ(std::unordered_set<PeerId>(t.peers.begin(), t.peers.end()),
            (std::unordered_set<PeerId>{a, p, q}));
  EXPECT_EQ(logged("Discovered new peer " + p.to_base58() + " for dddddddddddddddd"), 1);
  EXPECT_EQ(logged("Discovered new peer " + q.to_base58()), 1);
  EXPECT_EQ(logged("Discovered new peer " + a.to_base58()), 0);
  EXPECT_EQ(logged("Discovered new peer " + self.to_base58()), 0);

  // A lookup that never answers in time finds nobody, and the next one still waits a minute.
  net.calls.clear();
  net.providers = {peer_of(4)};
  net.providers_latency = 10s;
  clock.advance(61s);
  const TimePoint asked_at = clock.now();
  drive(refresh_providers(ctx, t));
  EXPECT_EQ(t.peers.size(), 3u);
  // The stamp is the moment of asking, not the moment the lookup was given up.
  EXPECT_EQ(t.last_provider_search, asked_at);
  // The slow lookup itself used up clock time. Taking that off lands exactly 60 s after asked_at,
  // where the limit is not yet passed; the extra millisecond below passes it.
  clock.advance(60s - (clock.now() - asked_at));
  drive(refresh_providers(ctx, t));
  EXPECT_EQ(net.count("providers"), 1u);
  clock.advance(1ms);
  drive(refresh_providers(ctx, t), 600s);
  EXPECT_EQ(net.count("providers"), 2u);
}

TEST_F(SearchTest, RecoveryTakesProvidersElseUpToFourConnectedPeers) {
  const PeerId p = peer_of(1);
  const std::vector<PeerId> six = {peer_of(11), peer_of(12), peer_of(13),
                                   peer_of(14), peer_of(15), peer_of(16)};
  struct Case {
    const char* name;
    PeerSet providers;
    Duration providers_latency;
    std::vector<PeerId> connected;
    std::vector<PeerId> want;
    bool asks_connected;
  };
  const Case cases[] = {
      {"a provider", {p, self}, 0ms, six, {p}, false},
      {"no provider, three connected with ourselves among them",
       {},
       0ms,
       {six[0], self, six[1]},
       {six[0], six[1]},
       true},
      {"a provider too slow, six connected", {p}, 6s, six, {six[0], six[1], six[2], six[3]}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.calls.clear();
    net.providers = c.providers;
    net.providers_latency = c.providers_latency;
    net.connected = c.connected;
    SwarmTransfer t = transfer({});
    const TimePoint searched = t.last_provider_search;
    // Recovery clears these four failures in every case, also where p is not among the peers it
    // brings back.
    t.failure_counts[p] = 4;
    drive(recover_peers(ctx, t, false));
    EXPECT_EQ(t.peers, c.want);
    EXPECT_TRUE(t.failure_counts.empty()) << "a peer coming back starts again at zero failures";
    EXPECT_EQ(net.count("providers"), 1u);
    EXPECT_EQ(net.count("connected"), c.asks_connected ? 1u : 0u);
    // Recovery asks the providers without moving the stamp, so it does not restart the minute that
    // refresh_providers waits.
    EXPECT_EQ(t.last_provider_search, searched);
  }
  EXPECT_EQ(logged("Still no peers"), 0);
  EXPECT_EQ(logged("No peers left for"), 0);
}

TEST_F(SearchTest, PeersThatSaidTheyLackTheFileDoNotJoinAgain) {
  const PeerId a = peer_of(1), r = peer_of(2), p = peer_of(3), q = peer_of(4);
  // A refresh.
  SwarmTransfer t = transfer({a});
  t.refused = {r};
  net.providers = {r, p};
  clock.advance(61s);
  drive(refresh_providers(ctx, t));
  EXPECT_EQ(t.peers, (std::vector<PeerId>{a, p}));
  // A recovery, from the providers and from the connected peers.
  for (bool from_providers : {true, false}) {
    SCOPED_TRACE(from_providers ? "providers" : "connected");
    SwarmTransfer u = transfer({});
    u.refused = {r};
    net.providers = from_providers ? PeerSet{r, q} : PeerSet{};
    // The refused peer is offered by both sources. On the second pass the provider set is empty,
    // so q can come from this list alone.
    net.connected = {r, q};
    drive(recover_peers(ctx, u, false));
    EXPECT_EQ(u.peers, std::vector<PeerId>{q});
  }
}

TEST_F(SearchTest, AFailedRecoveryPausesOnlyInTheForegroundForm) {
  for (bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "normal");
    const auto mark = log_text().size();
    SwarmTransfer t = transfer({});
    bool done = false;
    // Spawned by hand rather than driven to its end, so the test can look at the coroutine while
    // it sleeps.
    asio::co_spawn(io, recover_peers(ctx, t, foreground), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    // Runs what is ready without moving the clock: the normal form ends here, the foreground form
    // is left waiting on its one sleep.
    poll();
    EXPECT_EQ(done, !foreground);
    EXPECT_EQ(clock.sleepers(), foreground ? 1u : 0u);
    clock.advance(5s);
    poll();
    EXPECT_TRUE(done);
    EXPECT_TRUE(t.peers.empty());
    EXPECT_EQ(log_count_since(mark, "Still no peers for dddddddddddddddd, will retry next tick"), 1);
    EXPECT_EQ(log_count_since(mark, "No peers left for dddddddddddddddd, searching DHT..."),
              foreground ? 1 : 0);
  }
}

}  // namespace
}  // namespace qb::desktop::download_scheduler::search_test

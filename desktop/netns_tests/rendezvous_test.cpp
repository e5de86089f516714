// The rendezvous loop against a real network task on a ManualClock: its budget of 12 dials a
// pass, the per-peer back-off, the dead skips, and the peers it never dials (relay servers,
// hubra nodes, storage-role peers), beside a runtime target that it dials by peer id until
// the connection stands.
#include "desktop/src/discovery/rendezvous.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/netns_tests/task_fixture.h"

namespace qb::desktop::rendezvous_test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class RendezvousTest : public testing::TaskTest {};

TEST_F(RendezvousTest, BudgetBackoffDeadPeersAndExclusions) {
  run([&](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto a = co_await start(strand, clock);
    a->stop_local_discovery();
    const auto fresh = [] { return p2p::Keypair::generate().peer_id(); };
    const PeerId relay = fresh(), hubra = fresh(), vessa = fresh(), heard = fresh();

    // Thirteen saved peers at public addresses that no route leads to, so every dial fails.
    std::vector<PeerId> saved;
    {
      std::ofstream book(a->dir / "known_peers.txt");
      for (int i = 1; i <= 13; ++i) {
        saved.push_back(fresh());
        book << clock.unix_seconds() << "|/ip4/198.51.100." << i << "/tcp/4001/p2p/"
             << saved.back().to_base58() << "\n";
      }
      // A relay server among them is never dialled from the book either.
      book << clock.unix_seconds() << "|/ip4/198.51.100.99/tcp/4001/p2p/" << relay.to_base58() << "\n";
    }
    a->shared->relay_server_peers->with([&](PeerIdSet& s) { s.insert(relay); });
    a->shared->hubra_peer_ids->with([&](PeerIdSet& s) { s.insert(hubra); });
    {
      auto registry = co_await a->shared->vessa_registry->lock();
      core::vessa::VessaPeer v;
      v.peer_id = vessa;
      v.last_seen = static_cast<std::uint64_t>(clock.unix_seconds());
      registry->upsert_announcement(v);
    }

    Channel<PeerId> targets(strand, discovery::kRendezvousTargetQueue);
    std::vector<discovery::RendezvousPass> passes;
    discovery::RendezvousInputs in{a->dir.path(),
                                   a->net(),
                                   targets,
                                   a->shared->relay_server_peers,
                                   a->shared->hubra_peer_ids,
                                   a->shared->vessa_registry,
                                   a->state->failures.dead_peers,
                                   &clock,
                                   nullptr,
                                   [&](const discovery::RendezvousPass& p) { passes.push_back(p); }};
    Channel<bool> stop(strand, 1);
    bool stopped = false;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          co_await (discovery::run_rendezvous_loop(in) || stop.receive());
          stopped = true;
        },
        asio::detached);
    // Peers gossip came from: one ordinary peer and the three infrastructure peers.
    for (const PeerId& p : {heard, relay, hubra, vessa}) targets.try_send(p);

    auto pass = [&](Duration step) -> Task<discovery::RendezvousPass> {
      const std::size_t before = passes.size();
      clock.advance(step);
      co_await until([&] { return passes.size() > before; }, "a pass");
      co_return passes.back();
    };

    // 5 s: twelve of the saved peers; the thirteenth and the runtime target wait.
    co_await until([&] { return clock.sleepers() > 0; }, "the loop's first wait");
    auto p = co_await pass(5s);
    EXPECT_EQ(p.saved, 14u);
    EXPECT_EQ(p.fired, 12u);
    EXPECT_EQ(p.dialled, std::vector<PeerId>(saved.begin(), saved.begin() + 12));
    EXPECT_EQ(p.runtime, 1u);  // the three infrastructure peers left the targets
    EXPECT_EQ(p.backoff_skips, 0u);
    EXPECT_EQ(p.tracked, 12u);

    // 35 s: the twelve back off for 60 s; the thirteenth and the target (by peer id) are dialled.
    p = co_await pass(30s);
    EXPECT_EQ(p.fired, 2u);
    EXPECT_EQ(p.backoff_skips, 12u);
    EXPECT_EQ(p.dialled, (std::vector<PeerId>{saved[12], heard}));

    // A peer heard from that is connected by the time of the pass is left alone.
    auto c = co_await start(strand, Clock::real());
    c->stop_local_discovery();
    (void)co_await a->net().dial_and_wait(c->addr);
    co_await until([&] { return a->shared->connected_peers->get().contains(c->id()); },
                   "the connection to C");
    targets.try_send(c->id());

    // 65 s: the twelve are due again and spend the budget before the thirteenth comes up.
    p = co_await pass(30s);
    EXPECT_GE(p.connected, 1u);
    EXPECT_EQ(p.runtime, 1u);  // `heard`; C left the targets
    EXPECT_EQ(p.fired, 12u);
    EXPECT_EQ(p.backoff_skips, 0u);

    // 95 s: a peer held dead is skipped as such; the others wait 180 s after their second try;
    // the thirteenth and `heard` are due 60 s after their only try.
    a->state->failures.dead_peers->with([&](DeadPeers& d) { d[saved[0]] = clock.now() + 1000s; });
    p = co_await pass(30s);
    EXPECT_EQ(p.dead_skips, 1u);
    EXPECT_EQ(p.backoff_skips, 11u);
    EXPECT_EQ(p.dialled, (std::vector<PeerId>{saved[12], heard}));

    // 245 s (a late tick is skipped, not made up): the eleven are due after 180 s.
    p = co_await pass(150s);
    EXPECT_EQ(passes.size(), 5u);
    EXPECT_EQ(p.fired, 11u);
    EXPECT_EQ(p.dead_skips, 1u);
    EXPECT_EQ(p.backoff_skips, 2u);

    // Never an infrastructure peer, nor the connected one.
    for (const auto& done : passes)
      for (const auto& id : done.dialled)
        for (const PeerId& never : {relay, hubra, vessa, c->id()}) EXPECT_NE(id, never);

    stop.try_send(true);
    co_await until([&] { return stopped; }, "the loop's end");
    for (auto* n : {a.get(), c.get()}) co_await n->stop();
  });
}

TEST(Rendezvous, BackoffGrowsWithTheAttempts) {
  EXPECT_EQ(discovery::rendezvous_backoff(0), 0s);
  EXPECT_EQ(discovery::rendezvous_backoff(1), 60s);
  EXPECT_EQ(discovery::rendezvous_backoff(2), 180s);
  EXPECT_EQ(discovery::rendezvous_backoff(3), 300s);
  EXPECT_EQ(discovery::rendezvous_backoff(4), 600s);
  EXPECT_EQ(discovery::rendezvous_backoff(5), 1800s);
  EXPECT_EQ(discovery::rendezvous_backoff(99), 1800s);
}

}  // namespace
}  // namespace qb::desktop::rendezvous_test

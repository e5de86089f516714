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
    auto c = co_await start(strand, Clock::real());
    auto relay = co_await start(strand, Clock::real());
    auto hubra = co_await start(strand, Clock::real());
    auto vessa = co_await start(strand, Clock::real());
    for (auto* n : {a.get(), c.get(), relay.get(), hubra.get(), vessa.get()}) n->stop_local_discovery();
    // Nothing but the loop dials for A: no DHT walks over the addresses handed to it.
    a->state->behaviour.kademlia->stop();

    // Thirteen saved peers at public addresses that no route leads to, so every dial fails.
    std::vector<PeerId> saved;
    {
      std::ofstream book(a->dir / "known_peers.txt");
      for (int i = 1; i <= 13; ++i) {
        saved.push_back(p2p::Keypair::generate().peer_id());
        book << clock.unix_seconds() << "|/ip4/198.51.100." << i << "/tcp/4001/p2p/"
             << saved.back().to_base58() << "\n";
      }
      // A relay server among them is never dialled from the book either.
      book << clock.unix_seconds() << "|/ip4/198.51.100.99/tcp/4001/p2p/" << relay->id().to_base58() << "\n";
    }
    a->shared->relay_server_peers->with([&](PeerIdSet& s) { s.insert(relay->id()); });
    a->shared->hubra_peer_ids->with([&](PeerIdSet& s) { s.insert(hubra->id()); });
    {
      auto registry = co_await a->shared->vessa_registry->lock();
      core::vessa::VessaPeer v;
      v.peer_id = vessa->id();
      v.last_seen = static_cast<std::uint64_t>(clock.unix_seconds());
      registry->upsert_announcement(v);
    }
    for (auto* n : {c.get(), relay.get(), hubra.get(), vessa.get()})
      co_await a->net().add_peer_address(n->id(), n->addr.without_trailing_peer());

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
    for (auto* n : {c.get(), relay.get(), hubra.get(), vessa.get()}) targets.try_send(n->id());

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
    EXPECT_EQ(p.runtime, 1u);  // the three infrastructure peers left the targets
    EXPECT_EQ(p.backoff_skips, 0u);
    EXPECT_EQ(p.tracked, 12u);

    // 35 s: the twelve back off for 60 s; the thirteenth and the target are dialled.
    p = co_await pass(30s);
    EXPECT_EQ(p.fired, 2u);
    EXPECT_EQ(p.backoff_skips, 12u);
    EXPECT_EQ(p.dialled, (std::vector<PeerId>{saved[12], c->id()}));
    co_await until([&] { return a->shared->connected_peers->get().contains(c->id()); },
                   "the target's connection");

    // 65 s: the target is connected and left alone; the twelve are due again and spend the
    // budget before the thirteenth comes up.
    p = co_await pass(30s);
    EXPECT_GE(p.connected, 1u);
    EXPECT_EQ(p.runtime, 0u);
    EXPECT_EQ(p.fired, 12u);
    EXPECT_EQ(p.backoff_skips, 0u);

    // 95 s: a peer held dead is skipped as such; the others wait 180 s after their second try.
    a->state->failures.dead_peers->with([&](DeadPeers& d) { d[saved[0]] = clock.now() + 1000s; });
    p = co_await pass(30s);
    EXPECT_EQ(p.dead_skips, 1u);
    EXPECT_EQ(p.backoff_skips, 11u);
    EXPECT_EQ(p.fired, 1u);  // the thirteenth, 60 s after its only try

    // 245 s (a late tick is skipped, not made up): the eleven are due after 180 s.
    p = co_await pass(150s);
    EXPECT_EQ(passes.size(), 5u);
    EXPECT_EQ(p.fired, 11u);
    EXPECT_EQ(p.dead_skips, 1u);
    EXPECT_EQ(p.backoff_skips, 1u);

    // The loop never dialled an infrastructure peer, nor the target once it was connected.
    std::size_t target_dials = 0;
    for (const auto& done : passes)
      for (const auto& id : done.dialled) {
        EXPECT_NE(id, relay->id());
        EXPECT_NE(id, hubra->id());
        EXPECT_NE(id, vessa->id());
        target_dials += id == c->id();
      }
    EXPECT_EQ(target_dials, 1u);

    stop.try_send(true);
    co_await until([&] { return stopped; }, "the loop's end");
    for (auto* n : {a.get(), c.get(), relay.get(), hubra.get(), vessa.get()}) co_await n->stop();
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

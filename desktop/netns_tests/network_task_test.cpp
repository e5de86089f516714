#include <fmt/format.h>

#include <set>

#include "desktop/netns_tests/task_fixture.h"

namespace qb::desktop::network_task_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
using NetworkTaskTest = testing::TaskTest;

TEST_F(NetworkTaskTest, CommandsDialListSubscribeAndFindMembers) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    auto b = co_await start(strand, Clock::real());

    auto dialed = co_await b->net().dial_and_wait(a->addr);
    EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error());
    co_await until([&] {
      return a->shared->connected_peers->get().contains(b->id()) &&
             b->shared->connected_peers->get().contains(a->id());
    });
    EXPECT_TRUE(b->shared->peers_changed->load());

    auto peers = co_await b->net().connected_peers();
    EXPECT_EQ(peers, std::vector<PeerId>{a->id()});
    // A relay server is not a user peer.
    b->shared->relay_server_peers->set({a->id()});
    auto users = co_await b->net().connected_peers_with_roles();
    EXPECT_TRUE(users.empty());
    b->shared->relay_server_peers->set({});
    users = co_await b->net().connected_peers_with_roles();
    EXPECT_EQ(users, std::vector<PeerId>{a->id()});

    // Dialling a connected peer by an address naming it succeeds: the peer is connected, as
    // the dial asked.
    auto again = co_await b->net().dial_and_wait(a->addr);
    EXPECT_TRUE(again) << (again ? "" : again.error());

    auto sub = co_await b->net().subscribe_group_and_wait(core::group_topic("g1"));
    EXPECT_TRUE(sub);
    auto listen = co_await a->net().get_listen_addrs();
    EXPECT_FALSE(listen.empty());

    // Membership through the DHT: A provides, B finds A once it knows A's address.
    const std::string g1 = "g1", nobody = "nobody";
    co_await a->net().provide_group_membership(g1);
    co_await b->net().add_peer_address(a->id(), a->addr.without_trailing_peer());
    PeerSet members;
    while (!members.contains(a->id())) {
      members = co_await b->net().count_group_members(g1);
      if (!members.contains(a->id())) co_await Clock::real().sleep_for(100ms);
    }
    EXPECT_EQ(members, PeerSet{a->id()});
    auto none = co_await b->net().count_group_members(nobody);
    EXPECT_TRUE(none.empty());

    co_await b->net().disconnect_peer(a->id());
    co_await until([&] { return !b->shared->connected_peers->get().contains(a->id()); });
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(NetworkTaskTest, HousekeepingTrimsDuplicatesOnceTheyAreOldEnough) {
  ManualClock clock;
  run([this, &clock](asio::any_io_executor strand) -> Task<void> {
    // Local discovery would add connections of its own.
    auto a = co_await start(strand, clock);
    a->state->behaviour.mdns->stop();
    auto b = co_await start(strand, clock);
    b->state->behaviour.mdns->stop();
    // Only B trims here: each side ranks by its own connection ids, so two trimming sides
    // could close different connections.
    a->shared->relay_server_peers->set({b->id()});
    // Connections from B to A, each dialled afresh and seen by both the swarm and the task.
    auto connections_are = [&](std::size_t n) {
      return b->swarm().connections_of(a->id()).size() == n &&
             b->state->peer_connections[a->id()].size() == n;
    };
    auto at_least = [&](std::size_t n) {
      return b->swarm().connections_of(a->id()).size() >= n &&
             b->state->peer_connections[a->id()].size() >= n;
    };
    // A dial can fail on a loaded machine (a handshake past its limit); it is then retried.
    auto add_connection = [&](std::size_t now_open) -> Task<void> {
      while (!at_least(now_open + 1)) {
        p2p::DialOpts opts;
        opts.peer = a->id();
        opts.addresses = {a->addr};
        opts.condition = p2p::PeerCondition::always;
        EXPECT_TRUE(b->swarm().dial(std::move(opts)));
        const auto give_up = Clock::real().now() + 15s;
        while (!at_least(now_open + 1) && Clock::real().now() < give_up)
          co_await Clock::real().sleep_for(20ms);
      }
    };
    co_await add_connection(0);
    co_await add_connection(1);
    // Younger than 8 s: both stay through a tick.
    clock.advance(3s);
    co_await until([&] { return at_least(2); }, "the young connections");
    clock.advance(6s);
    co_await until([&] { return connections_are(1); }, "the duplicate closed");
    // A relay server keeps two.
    b->shared->relay_server_peers->set({a->id()});
    co_await add_connection(1);
    clock.advance(12s);
    co_await until([&] { return connections_are(2); }, "two kept for the relay server");
    // A later tick keeps both.
    clock.advance(3s);
    co_await Clock::real().sleep_for(200ms);
    EXPECT_EQ(b->swarm().connections_of(a->id()).size(), 2u);
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(NetworkTaskTest, CommandsSentWithoutWaitingAreTakenWhileTheLoopIdles) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto a = co_await start(strand, clock);
    // Each send lands while the loop waits on its sources, never refused for want of room,
    // also after a tick has won the loop's wait over the command channel.
    for (int i = 0; i < 50; ++i) {
      clock.advance(3s);
      co_await Clock::real().sleep_for(5ms);
      NetworkCommand cmd = net_cmd::KademliaBootstrap{};
      EXPECT_TRUE(a->net().commands().try_send(std::move(cmd))) << "send " << i;
    }
    co_await a->stop();
  });
}

// Commands that queue up while the loop is busy are all handled, each once and in the order
// they were sent: an unsubscribe that overtook its subscribe would leave the topic behind.
TEST_F(NetworkTaskTest, ABurstOfCommandsIsHandledWholeAndInOrder) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    std::set<std::string> expected;
    for (int i = 0; i < 300; ++i) {
      const std::string topic = core::group_topic(fmt::format("burst-{}", i));
      NetworkCommand sub = net_cmd::Subscribe{topic, std::nullopt};
      EXPECT_TRUE(co_await a->net().commands().send(std::move(sub)));
      if (i % 2 == 0) {
        NetworkCommand unsub = net_cmd::Unsubscribe{topic};
        EXPECT_TRUE(co_await a->net().commands().send(std::move(unsub)));
      } else {
        expected.insert(topic);
      }
    }
    const std::string last = core::group_topic("burst-last");
    expected.insert(last);
    auto sub = co_await a->net().subscribe_group_and_wait(last);
    EXPECT_TRUE(sub);
    std::set<std::string> topics;
    for (const auto& t : a->state->behaviour.gossipsub->topics())
      if (t.find("burst-") != std::string::npos) topics.insert(t);
    EXPECT_EQ(topics, expected);
    co_await a->stop();
  });
}

TEST_F(NetworkTaskTest, AClosedCommandChannelStillServesEvents) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    auto b = co_await start(strand, Clock::real());
    a->state->commands.close();
    auto dialed = co_await b->net().dial_and_wait(a->addr);
    EXPECT_TRUE(dialed);
    co_await until([&] { return a->shared->connected_peers->get().contains(b->id()); });
    co_await a->stop();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::network_task_test

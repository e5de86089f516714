#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>

#include "base/testing/test_support.h"
#include "core/src/node/swarm_builder.h"
#include "desktop/src/swarm_task/network_loop.h"
#include "p2p/tests/listen_util.h"

namespace qb::desktop::network_task_test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// One of our network tasks: a real swarm on loopback, its loop running on the strand, and
// the application's handle to it.
struct TaskNode {
  qb::testing::TempDir dir;
  std::shared_ptr<AppState> shared;
  std::unique_ptr<NetworkTaskState> state;
  std::unique_ptr<NetworkLoop> loop;
  std::optional<NetworkHandle> handle;
  p2p::Multiaddr addr;  // its TCP listen address with /p2p
  std::optional<Channel<bool>> stop_signal;
  bool loop_done = false;

  // Cancels the loop and waits until it has let go of the state.
  Task<void> stop() {
    stop_signal->try_send(true);
    while (!loop_done) co_await Clock::real().sleep_for(5ms);
  }
  ~TaskNode() { EXPECT_TRUE(loop_done) << "a node's loop still runs"; }

  NetworkHandle& net() { return *handle; }
  p2p::Swarm& swarm() { return *state->swarm; }
  PeerId id() { return swarm().local_peer_id(); }
};

class NetworkTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1); }
  void TearDown() override { ::unsetenv("QUILLNODE_ALLOW_LOOPBACK"); }

  // Builds a node, listens on 127.0.0.1 and starts its loop.
  Task<std::unique_ptr<TaskNode>> start(asio::any_io_executor strand, Clock& clock) {
    auto n = std::make_unique<TaskNode>();
    core::SwarmOptions opts;
    opts.agent = "quillbeam-desktop/0123456789";
    auto built = core::build_swarm_with_agent(strand, p2p::Keypair::generate(), opts);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    auto ch = make_network_channels(strand);
    n->handle.emplace(strand, ch.commands, ch.downloads, ch.seeks, clock);
    auto store = core::SqliteStore::open(n->dir / "db");
    EXPECT_TRUE(store);
    n->shared = build_app_state(AppStateParts{.data_dir = n->dir.path(),
                                              .local_peer_id = built->swarm->local_peer_id(),
                                              .store = store ? *store : nullptr,
                                              .network = *n->handle});
    n->state = make_network_task_state(std::move(*built), ch.commands, n->shared, nullptr, clock);
    auto l = n->swarm().listen_on(p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(l);
    auto a = co_await p2p::testing::next_listen_address(n->swarm());
    n->addr = a.with(p2p::Protocol::p2p, n->id().to_bytes());
    n->loop = std::make_unique<NetworkLoop>(*n->state);
    n->stop_signal.emplace(strand, 1);
    TaskNode* raw = n.get();
    asio::co_spawn(strand, run_until_stopped(raw), asio::detached);
    co_return n;
  }

  static Task<void> run_until_stopped(TaskNode* n) {
    try {
      co_await (n->loop->run() || n->stop_signal->receive());
    } catch (const std::exception&) {
    }
    n->loop_done = true;
  }

  // Polls `ok` on the strand until it holds (bounded by the test's overall limit).
  static Task<void> until(std::function<bool()> ok) {
    while (!ok()) co_await Clock::real().sleep_for(20ms);
  }

  void run(std::function<Task<void>(asio::any_io_executor)> body) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    bool done = false;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          auto r = co_await (body(strand) || Clock::real().sleep_for(60s));
          EXPECT_EQ(r.index(), 0u) << "timed out";
          done = true;
          io.stop();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
  }
};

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

    // Dialling a connected peer by an address naming it fails by the dial condition.
    auto again = co_await b->net().dial_and_wait(a->addr);
    EXPECT_FALSE(again);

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
    auto a = co_await start(strand, clock);
    auto b = co_await start(strand, clock);
    // Two connections from B to A, each dialled afresh.
    for (int i = 0; i < 2; ++i) {
      p2p::DialOpts opts;
      opts.peer = a->id();
      opts.addresses = {a->addr};
      opts.condition = p2p::PeerCondition::always;
      EXPECT_TRUE(b->swarm().dial(std::move(opts)));
    }
    co_await until([&] { return b->state->peer_connections[a->id()].size() == 2; });
    // Younger than 8 s: both stay through a tick.
    clock.advance(3s);
    co_await until([&] { return b->swarm().connections_of(a->id()).size() == 2; });
    clock.advance(6s);
    co_await until([&] { return b->swarm().connections_of(a->id()).size() == 1; });
    // Relay servers keep two: each side counts the other as one here.
    b->shared->relay_server_peers->set({a->id()});
    a->shared->relay_server_peers->set({b->id()});
    p2p::DialOpts opts;
    opts.peer = a->id();
    opts.addresses = {a->addr};
    opts.condition = p2p::PeerCondition::always;
    EXPECT_TRUE(b->swarm().dial(std::move(opts)));
    co_await until([&] { return b->state->peer_connections[a->id()].size() == 2; });
    clock.advance(12s);
    co_await Clock::real().sleep_for(200ms);
    EXPECT_EQ(b->swarm().connections_of(a->id()).size(), 2u);
    co_await a->stop();
    co_await b->stop();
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

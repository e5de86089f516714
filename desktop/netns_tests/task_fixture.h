// Tests of the network task: our real network tasks on loopback, each with its own data
// folder and store, their loops running on one strand, and the application's handle to
// each. Every test body runs inside a network namespace (the suite's program runs there).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>

#include "base/testing/test_support.h"
#include "core/src/node/swarm_builder.h"
#include "desktop/src/swarm_task/network_loop.h"
#include "p2p/tests/listen_util.h"

namespace qb::desktop::testing {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// One of our network tasks: a real swarm on loopback, its loop running on the strand, and
// the application's handle to it.
struct TaskNode {
  ::qb::testing::TempDir dir;
  std::shared_ptr<AppState> shared;
  std::unique_ptr<NetworkTaskState> state;
  std::unique_ptr<NetworkLoop> loop;
  std::optional<NetworkHandle> handle;
  p2p::Multiaddr addr;  // its TCP listen address with /p2p
  std::optional<p2p::Keypair> keypair;  // its identity, for tests that sign as it
  std::optional<Channel<bool>> stop_signal;
  bool loop_done = false;
  // Every UI event the task emitted, in order (name, JSON payload); read on the strand.
  std::vector<std::pair<std::string, std::string>> events;
  std::shared_ptr<AppHandle> app;

  std::size_t count_events(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }

  // Cancels the loop, waits until it has let go of the state, then shuts the swarm down
  // and waits for its connections to end, so that nothing is left in flight.
  Task<void> stop() {
    if (loop) {
      stop_signal->try_send(true);
      while (!loop_done) co_await Clock::real().sleep_for(5ms);
    }
    loop_done = true;
    state->behaviour.gossipsub->stop();
    state->behaviour.kademlia->stop();
    if (state->behaviour.mdns) state->behaviour.mdns->stop();
    if (state->behaviour.autonat) state->behaviour.autonat->stop();
    state->swarm->shutdown();
    while (!state->swarm->connected_peers().empty()) co_await Clock::real().sleep_for(5ms);
  }
  ~TaskNode() { EXPECT_TRUE(loop_done) << "a node's loop still runs"; }

  // Nodes found by mDNS would connect on their own; tests that make every connection
  // switch it off right after the start.
  void stop_local_discovery() {
    if (state->behaviour.mdns) state->behaviour.mdns->stop();
  }

  NetworkHandle& net() { return *handle; }
  p2p::Swarm& swarm() { return *state->swarm; }
  PeerId id() { return swarm().local_peer_id(); }
};

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1); }
  void TearDown() override { ::unsetenv("QUILLNODE_ALLOW_LOOPBACK"); }

  // Builds a node, listens on 127.0.0.1 and starts its loop.
  // With `run_loop` false the loop waits for begin_loop, so a test can run the start first.
  Task<std::unique_ptr<TaskNode>> start(asio::any_io_executor strand, Clock& clock, bool run_loop = true) {
    return start_with(strand, clock, run_loop, core::SwarmOptions{});
  }
  // As start(), with the swarm options given (the agent is always a desktop's).
  Task<std::unique_ptr<TaskNode>> start_with(asio::any_io_executor strand, Clock& clock, bool run_loop,
                                             core::SwarmOptions opts) {
    auto n = std::make_unique<TaskNode>();
    opts.agent = "quillbeam-desktop/0123456789";
    n->keypair = p2p::Keypair::generate();
    auto built = core::build_swarm_with_agent(strand, *n->keypair, opts);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    auto ch = make_network_channels(strand);
    n->handle.emplace(strand, ch.commands, ch.downloads, ch.seeks, clock);
    auto store = core::SqliteStore::open(n->dir / "db");
    EXPECT_TRUE(store);
    n->shared = build_app_state(AppStateParts{.data_dir = n->dir.path(),
                                              .local_peer_id = built->swarm->local_peer_id(),
                                              .store = store ? *store : nullptr,
                                              .network = *n->handle});
    n->app = std::make_shared<AppHandle>();
    TaskNode* sink = n.get();
    n->app->emit = [sink](std::string_view name, std::string payload) {
      sink->events.emplace_back(std::string(name), std::move(payload));
    };
    n->state = make_network_task_state(std::move(*built), ch.commands, n->shared, n->app, clock);
    auto l = n->swarm().listen_on(p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(l);
    auto a = co_await p2p::testing::next_listen_address(n->swarm());
    n->addr = a.with(p2p::Protocol::p2p, n->id().to_bytes());
    n->stop_signal.emplace(strand, 1);
    if (run_loop) begin_loop(strand, *n);
    co_return n;
  }

  static void begin_loop(asio::any_io_executor strand, TaskNode& n) {
    n.loop = std::make_unique<NetworkLoop>(*n.state);
    asio::co_spawn(strand, run_until_stopped(&n), asio::detached);
  }

  static Task<void> run_until_stopped(TaskNode* n) {
    try {
      co_await (n->loop->run() || n->stop_signal->receive());
    } catch (const std::exception&) {
    }
    n->loop_done = true;
  }

  // Polls `ok` on the strand until it holds (bounded by the test's overall limit, which
  // then names `what`).
  Task<void> until(std::function<bool()> ok, std::string what = "a condition") {
    waiting_for_ = std::move(what);
    while (!ok()) co_await Clock::real().sleep_for(20ms);
    waiting_for_.clear();
  }
  std::string waiting_for_;

  void run(std::function<Task<void>(asio::any_io_executor)> body) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    bool done = false;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          auto r = co_await (body(strand) || Clock::real().sleep_for(180s));
          EXPECT_EQ(r.index(), 0u) << "timed out waiting for " << waiting_for_;
          done = true;
          io.stop();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
  }
};

}  // namespace qb::desktop::testing

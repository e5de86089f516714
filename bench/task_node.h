// One of our network tasks as the application builds it, for the network benchmarks: a real
// swarm on 127.0.0.1 with the node's transport, its own folder and store, the state and
// handle around it, its loop on the node's strand. Header only; a node is touched from its
// own strand only. Beside it, what the network benchmarks share: waiting on a strand from
// the main thread, a timed log of a node's events and the media files they move.
#pragma once

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "bench_support.h"
#include "core/src/node/swarm_builder.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/network_loop.h"
#include "p2p/src/gossipsub/behaviour.h"
#include "p2p/tests/listen_util.h"

namespace qb::bench {

// Runs `body` on `strand` and waits for it from this thread.
template <class T>
T on(asio::any_io_executor strand, std::function<Task<T>()> body) {
  return asio::co_spawn(strand, std::move(body), asio::use_future).get();
}

// The events a node emitted, with when they came; filled from any thread.
struct EventLog {
  struct Entry {
    std::string name;
    std::string payload;
    WallClock::time_point at;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Entry> entries;

  void add(std::string_view name, std::string payload) {
    {
      std::lock_guard l(mu);
      entries.push_back({std::string(name), std::move(payload), WallClock::now()});
    }
    changed.notify_all();
  }
  // When the first event satisfying `ok` came; none when `limit` passed first.
  template <class F>
  std::optional<WallClock::time_point> wait_for(F ok, std::chrono::seconds limit) {
    std::unique_lock l(mu);
    std::optional<WallClock::time_point> at;
    changed.wait_for(l, limit, [&] {
      for (const auto& e : entries)
        if (ok(e)) {
          at = e.at;
          return true;
        }
      return false;
    });
    return at;
  }
  // The entries named `name`, in order.
  std::vector<Entry> named(std::string_view name) {
    std::lock_guard l(mu);
    std::vector<Entry> out;
    for (const auto& e : entries)
      if (e.name == name) out.push_back(e);
    return out;
  }
};

// Writes `size` pseudo-random bytes (from `seed`) as a blob of the media folder `media`
// with its MIME side file, as the media store keeps one; the CID.
inline std::string write_random_blob(const std::filesystem::path& media, std::uint64_t size,
                                     std::uint64_t seed, const std::string& mime) {
  constexpr std::size_t kBlock = 8 << 20;
  std::filesystem::create_directories(media);
  const std::filesystem::path spool = media / fmt::format("spool-{}", seed);
  std::mt19937_64 rng(seed);
  Sha256Hasher h;
  {
    std::ofstream out(spool, std::ios::binary);
    std::vector<std::uint64_t> block(kBlock / 8);
    for (std::uint64_t left = size; left > 0;) {
      for (auto& v : block) v = rng();
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
      out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
      h.update(ByteSpan(bytes, n));
      left -= n;
    }
    if (!out) die("writing a media file");
  }
  const std::string cid = h.finish_hex();
  std::filesystem::rename(spool, media / cid);
  std::ofstream(media / (cid + ".mime")) << mime;
  return cid;
}

// One program's runtime as start-up builds it: the io_context on one worker thread and a
// blocking pool of its own. Each node of a benchmark runs in one, as each node of a network
// runs in a program of its own.
struct ProgramRuntime : Runtime {
  static constexpr unsigned kBlockingThreads = 8;
  ProgramRuntime() : Runtime(1, kBlockingThreads) {}
  asio::any_io_executor new_strand() { return asio::make_strand(io()); }
};

struct TaskNode {
  TaskNode(asio::any_io_executor s, std::filesystem::path d) : strand(std::move(s)), dir(std::move(d)) {}

  asio::any_io_executor strand;
  std::filesystem::path dir;
  std::shared_ptr<desktop::AppState> shared;
  std::unique_ptr<desktop::NetworkTaskState> state;
  std::unique_ptr<desktop::NetworkLoop> loop;
  std::optional<desktop::NetworkHandle> handle;
  std::shared_ptr<desktop::AppHandle> app;
  p2p::Multiaddr addr;  // its TCP listen address with /p2p
  std::optional<Channel<bool>> stop_signal;
  bool loop_done = false;

  desktop::NetworkHandle& net() { return *handle; }
  p2p::Swarm& swarm() { return *state->swarm; }
  p2p::gossipsub::Behaviour& gossip() { return *state->behaviour.gossipsub; }
  p2p::PeerId id() { return swarm().local_peer_id(); }
};

inline Task<void> run_until_stopped(TaskNode* n) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (n->loop->run() || n->stop_signal->receive());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: a network loop failed: %s\n", program_name, e.what());
  }
  n->loop_done = true;
}

// Builds `n` as the application does, on its strand: the node's events go to `emit`, and
// `configure` may change the task's state before it listens. Only the benchmark's own dials
// connect the nodes (mDNS is stopped). Listens on 127.0.0.1 and starts the loop.
inline Task<void> start_task_node(TaskNode& n, std::function<void(std::string_view, std::string)> emit,
                                  std::function<void(TaskNode&)> configure = {}) {
  core::SwarmOptions opts;
  opts.agent = "quillbeam-desktop/0123456789";
  auto built = core::build_swarm_with_agent(n.strand, p2p::Keypair::generate(), opts);
  if (!built) die("building a swarm: " + built.error());
  auto ch = desktop::make_network_channels(n.strand);
  n.handle.emplace(n.strand, ch.commands, ch.downloads, ch.seeks, Clock::real());
  auto store = core::SqliteStore::open(n.dir / "db");
  if (!store) die("opening a store: " + store.error().text());
  const p2p::PeerId local = built->swarm->local_peer_id();
  n.shared = desktop::build_app_state(desktop::AppStateParts{
      .data_dir = n.dir, .local_peer_id = local, .store = *store, .network = *n.handle});
  n.app = std::make_shared<desktop::AppHandle>();
  n.app->emit = std::move(emit);
  n.state = desktop::make_network_task_state(std::move(*built), ch.commands, n.shared, n.app, Clock::real());
  if (n.state->behaviour.mdns) n.state->behaviour.mdns->stop();
  if (configure) configure(n);
  auto listen_addr = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  if (!listen_addr || !n.swarm().listen_on(*listen_addr)) die("listening on 127.0.0.1");
  auto a = co_await p2p::testing::next_listen_address(n.swarm());
  n.addr = a.with(p2p::Protocol::p2p, n.id().to_bytes());
  n.stop_signal.emplace(n.strand, 1);
  n.loop = std::make_unique<desktop::NetworkLoop>(*n.state);
  asio::co_spawn(n.strand, run_until_stopped(&n), asio::detached);
}

// Cancels the loop, waits until it has let go of the state, then shuts the swarm down and
// waits for its connections to end.
inline Task<void> stop_task_node(TaskNode& n) {
  n.stop_signal->try_send(true);
  while (!n.loop_done) co_await pause(std::chrono::milliseconds(5));
  n.state->behaviour.gossipsub->stop();
  n.state->behaviour.kademlia->stop();
  if (n.state->behaviour.autonat) n.state->behaviour.autonat->stop();
  n.state->swarm->shutdown();
  while (!n.state->swarm->connected_peers().empty()) co_await pause(std::chrono::milliseconds(5));
}

}  // namespace qb::bench

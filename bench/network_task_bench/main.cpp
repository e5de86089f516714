// What our network task costs on top of the pieces it is built from, measured against those
// bare pieces in the same run: two nodes on 127.0.0.1, everything on one thread.
//  - Chat intake: node A publishes chat messages of one group through its network task and
//    node B's network task takes each in and stores it; the time runs from the first publish
//    until B's store holds every row. Reference: as many messages of the same size between
//    two bare swarms that run gossipsub alone, with the node's transport (TCP, pre-shared
//    key, Noise, Yamux) and gossip settings, until B's gossipsub has handed over every one.
//    Both sides keep at most kWindow messages in flight, so no queue on the way overflows.
//    Ours and the reference alternate twice, each with fresh nodes, and each side counts its
//    better run, so that both face the machine's spread alike.
//  - Command round trip: NetworkHandle::connected_peers() awaited back to back against A's
//    running loop, beside the same command sent over a channel of the same kind and
//    answered by a trivial coroutine on the same strand. Median per round trip.
//  - Full history sync: B asks A for the whole history of one group of SYNC_MESSAGES and
//    the time runs until B's store holds every row. Reference: reading the same rows from
//    A's store a page at a time and writing them into a fresh store, with no network. The
//    sync waits 500 ms between pages by design; that pause is printed beside the result.
//  - Whole-file fetch: B streams a 256 MiB file from A over the chunked media protocol into
//    a file (the storage role's fetcher). Reference: the transport's floor, the perf
//    exchange of as many bytes between two bare swarms with the node's transport. Floor and
//    fetch alternate twice, and each side counts its better run.
// Logging runs as in the application (filter from QUILLBEAM_LOG, file in the run's temporary
// folder). The network task may send multicast, so bench/network_task_bench/run starts this
// program in a network namespace.
// Usage: network_task_bench [MESSAGES [ROUND_TRIPS [SYNC_MESSAGES]]]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/src/log.h"
#include "bench/p2p_perf/perf_protocol.h"
#include "core/src/media/blob_writes.h"
#include "core/src/node/swarm_builder.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/state/events.h"
#include "desktop/src/state/vessa_callbacks.h"
#include "desktop/src/swarm_task/network_loop.h"
#include "p2p/src/core/notify.h"
#include "p2p/src/gossipsub/behaviour.h"
#include "p2p/tests/listen_util.h"
#include "task_node.h"

namespace {

using namespace qb;
using namespace qb::desktop;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;
namespace gs = qb::p2p::gossipsub;
using bench::die;
using bench::pause;
using bench::seconds_between;
using bench::TaskNode;
using bench::WallClock;
using p2p::PeerId;

constexpr std::size_t kWarmupMessages = 200;
constexpr std::size_t kWindow = 256;
constexpr std::size_t kTextBytes = 160;
constexpr std::size_t kRoundTripWarmup = 200;
constexpr auto kStallLimit = 10s;
constexpr auto kSetupLimit = 20s;
const std::string kBenchGroup = "bench-group";
const std::string kHistoryGroup = "bench-history";
constexpr std::int64_t kSyncPage = 5000;
constexpr auto kSyncPagePause = 500ms;
constexpr std::uint64_t kFetchBytes = 256ull * 1024 * 1024;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Polls `ok` until it holds; a set-up that never gets there ends the run.
template <class F>
Task<void> until(F ok, const char* what) {
  return bench::until(std::move(ok), what, kSetupLimit);
}

// How many messages a receiver has taken in. The receiver calls add(); a waiter sets wake_at
// so that it is woken once, when the count gets there, rather than for every message. The
// wait is a plain timer wait, begun before anything else can run on the strand, so the
// wake-up cannot fall between the check and the wait.
struct Progress {
  explicit Progress(asio::any_io_executor ex) : timer(ex) {}
  std::size_t count = 0;
  std::size_t wake_at = std::numeric_limits<std::size_t>::max();
  asio::steady_timer timer;
  void add() {
    if (++count >= wake_at) timer.cancel();
  }
  // Until add() reaches wake_at or `limit` has passed.
  Task<void> wait(Duration limit) {
    timer.expires_after(limit);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

// Publishes messages [first, last) with `publish`, never more than kWindow ahead of what the
// receiver has taken, and waits until it has taken all of them. False when the receiver took
// nothing for kStallLimit (a message was lost).
template <class Publish>
Task<bool> drive(Progress* p, std::size_t first, std::size_t last, Publish publish) {
  std::size_t next = first;
  std::size_t seen = p->count;
  auto last_progress = WallClock::now();
  while (p->count < last) {
    while (next < last && next < p->count + kWindow) publish(next++);
    // Refilled once half the window is free, so the publisher wakes once per half window.
    p->wake_at = next < last ? next - kWindow / 2 : last;
    while (p->count < p->wake_at) {
      co_await p->wait(10ms);
      if (p->count != seen) {
        seen = p->count;
        last_progress = WallClock::now();
      } else if (WallClock::now() - last_progress > kStallLimit) {
        p->wake_at = std::numeric_limits<std::size_t>::max();
        co_return false;
      }
    }
  }
  p->wake_at = std::numeric_limits<std::size_t>::max();
  co_return true;
}

// ---- Our network tasks.

// Starts a node in `dir` on `strand`; every message it shows counts in `shown`.
Task<std::unique_ptr<TaskNode>> start_node(asio::any_io_executor strand, fs::path dir, Progress* shown) {
  auto n = std::make_unique<TaskNode>(strand, dir);
  co_await bench::start_task_node(*n, [shown](std::string_view name, std::string) {
    if (name == events::kNewMessage.name) shown->add();
  });
  co_return n;
}

Task<void> stop_node(TaskNode* n) { co_await bench::stop_task_node(*n); }

// A chat message of `group` that passes B's intake: its sender is the peer whose key signs
// the gossip, and it goes out on the group's topic.
Bytes chat_envelope(const std::string& group, std::size_t index, const PeerId& sender) {
  core::ChatMessage m;
  m.id = fmt::format("bench-{:08}", index);
  m.group_id = group;
  m.sender_peer_id = sender.to_bytes();
  m.sender_name = "bench sender";
  m.timestamp = 1'700'000'000 + static_cast<std::int64_t>(index);
  m.text = fmt::format("message {:08} ", index);
  m.text.resize(kTextBytes, 'x');
  const Bytes sender_bytes = sender.to_bytes();
  auto data = core::encode_gossip(core::EnvelopeType::ChatMessage, m, sender_bytes, 1'700'000'000);
  if (!data) die("encoding a chat message: " + data.error().text());
  return std::move(*data);
}

struct IntakeResult {
  double rate = 0;  // messages per second
  std::size_t taken = 0;
  bool complete = false;
};

// Waits until `store` holds `rows` messages, at most kStallLimit; the count it saw last.
Task<std::int64_t> until_rows(const core::SqliteStore* store, std::int64_t rows) {
  const auto deadline = WallClock::now() + kStallLimit;
  std::int64_t have = store->count_messages();
  while (have < rows && WallClock::now() < deadline) {
    co_await pause(1ms);
    have = store->count_messages();
  }
  co_return have;
}

struct OursResult {
  IntakeResult intake;
  std::size_t message_bytes = 0;
  std::vector<double> handle_us;
  std::vector<double> bare_us;
  gs::Config gossip_config;
};

Task<std::vector<double>> handle_round_trips(NetworkHandle* net, std::size_t n) {
  std::vector<double> us;
  us.reserve(n);
  for (std::size_t i = 0; i < kRoundTripWarmup + n; ++i) {
    const auto t0 = WallClock::now();
    std::vector<PeerId> peers = co_await net->connected_peers();
    const auto t1 = WallClock::now();
    if (peers.empty()) die("node A has no connection any more");
    if (i >= kRoundTripWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  co_return us;
}

// Answers every ConnectedPeers command with `peers` until the channel closes.
Task<void> answer_commands(NetworkCommandChannel commands, std::vector<PeerId> peers, bool* done) {
  for (;;) {
    std::optional<NetworkCommand> cmd = co_await commands.receive();
    if (!cmd) break;
    if (auto* c = std::get_if<net_cmd::ConnectedPeers>(&*cmd)) c->reply.send(peers);
  }
  *done = true;
}

// The same request as NetworkHandle::connected_peers() makes, answered without a network
// loop: a channel of the same kind and capacity, and a one-shot reply.
Task<std::vector<double>> bare_round_trips(asio::any_io_executor ex, std::vector<PeerId> peers,
                                           std::size_t n) {
  NetworkCommandChannel commands(ex, kNetworkCommandCapacity);
  bool done = false;
  asio::co_spawn(ex, answer_commands(commands, peers, &done), asio::detached);
  std::vector<double> us;
  us.reserve(n);
  for (std::size_t i = 0; i < kRoundTripWarmup + n; ++i) {
    const auto t0 = WallClock::now();
    auto pair = make_oneshot<std::vector<PeerId>>(ex);
    NetworkCommand cmd = net_cmd::ConnectedPeers{std::move(pair.sender)};
    if (!co_await commands.send(std::move(cmd))) die("the bare channel closed");
    std::optional<std::vector<PeerId>> reply = co_await pair.receiver.receive();
    const auto t1 = WallClock::now();
    if (!reply || reply->size() != peers.size()) die("the bare reply went missing");
    if (i >= kRoundTripWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  commands.close();
  while (!done) co_await pause(1ms);
  co_return us;
}

// Round trips are timed only when `round_trips` is not 0.
Task<OursResult> measure_ours(asio::any_io_executor strand, fs::path root, std::size_t messages,
                              std::size_t round_trips) {
  OursResult r;
  Progress shown_a(strand), shown_b(strand);
  const fs::path dir_a = root / "a", dir_b = root / "b";
  auto a = co_await start_node(strand, dir_a, &shown_a);
  auto b = co_await start_node(strand, dir_b, &shown_b);
  r.gossip_config = a->gossip().config();
  const std::string topic = core::group_topic(kBenchGroup);

  TextOutcome dialed = co_await a->net().dial_and_wait(b->addr);
  if (!dialed) die("A could not dial B: " + dialed.error());
  auto connected = [&] { return a->swarm().is_connected(b->id()) && b->swarm().is_connected(a->id()); };
  co_await until(connected, "the connection of A and B");

  // A joins first, so that B's join already knows A and grafts it at once.
  TextOutcome sub_a = co_await a->net().subscribe_group_and_wait(topic);
  if (!sub_a) die("A could not subscribe: " + sub_a.error());
  auto b_knows_a = [&] { return std::ranges::count(b->gossip().peers_of_topic(topic), a->id()) > 0; };
  co_await until(b_knows_a, "B to learn A's subscription");
  TextOutcome sub_b = co_await b->net().subscribe_group_and_wait(topic);
  if (!sub_b) die("B could not subscribe: " + sub_b.error());
  auto meshed = [&] {
    return std::ranges::count(a->gossip().peers_of_topic(topic), b->id()) > 0 &&
           std::ranges::count(b->gossip().mesh_peers(topic), a->id()) > 0 &&
           std::ranges::count(a->gossip().mesh_peers(topic), b->id()) > 0;
  };
  co_await until(meshed, "the mesh of A and B");

  const PeerId sender = a->id();
  std::vector<Bytes> payloads;
  payloads.reserve(kWarmupMessages + messages);
  for (std::size_t i = 0; i < kWarmupMessages + messages; ++i)
    payloads.push_back(chat_envelope(kBenchGroup, i, sender));
  r.message_bytes = payloads.front().size();

  // Through A's command channel, as the application publishes.
  NetworkHandle* net = &a->net();
  auto publish = [&](std::size_t i) { net->publish_to_network(topic, std::move(payloads[i])); };
  const core::SqliteStore* store = b->shared->store.get();
  const auto warm_rows = static_cast<std::int64_t>(kWarmupMessages);
  const bool warm_shown = co_await drive(&shown_b, 0, kWarmupMessages, publish);
  const std::int64_t warm_have = co_await until_rows(store, warm_rows);
  if (!warm_shown || warm_have < warm_rows) die("B did not store the warm-up messages");

  const auto t0 = WallClock::now();
  const bool all_shown = co_await drive(&shown_b, kWarmupMessages, kWarmupMessages + messages, publish);
  const auto want_rows = static_cast<std::int64_t>(kWarmupMessages + messages);
  std::int64_t rows = store->count_messages();
  if (all_shown) rows = co_await until_rows(store, want_rows);
  const auto t1 = WallClock::now();
  r.intake.taken = static_cast<std::size_t>(std::max<std::int64_t>(rows - warm_rows, 0));
  r.intake.complete = rows == want_rows;
  r.intake.rate = static_cast<double>(r.intake.taken) / seconds_between(t0, t1);

  if (round_trips > 0) {
    r.handle_us = co_await handle_round_trips(net, round_trips);
    std::vector<PeerId> peers = a->swarm().connected_peers();
    r.bare_us = co_await bare_round_trips(strand, peers, round_trips);
  }

  co_await stop_node(a.get());
  co_await stop_node(b.get());
  co_return r;
}

// ---- The reference: bare swarms that run gossipsub alone.

struct BareNode {
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<gs::Behaviour> gossip;
  p2p::Multiaddr addr;
  PeerId id() const { return swarm->local_peer_id(); }
};

// A swarm with the node's transport and connection settings and gossipsub as its only
// behaviour.
Task<std::unique_ptr<BareNode>> start_bare(asio::any_io_executor strand, gs::Config config) {
  auto n = std::make_unique<BareNode>();
  p2p::SwarmConfig sc;
  sc.idle_connection_timeout = 600s;
  sc.dial_concurrency = 3;
  sc.upgrade_timeout = 10s;
  sc.stream_negotiation_timeout = 10s;
  sc.max_negotiating_inbound_streams = 128;
  sc.upgrade.psk = p2p::PreSharedKey(core::NetworkSettings::built_in().psk);
  sc.upgrade.yamux = core::node_yamux_config(1024);
  n->swarm =
      p2p::Swarm::create(strand, p2p::Keypair::generate(), core::build_tcp_transport(strand), std::move(sc));
  n->gossip = std::make_shared<gs::Behaviour>(strand, std::move(config));
  n->swarm->add_behaviour(n->gossip);
  auto listen_addr = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  if (!listen_addr || !n->swarm->listen_on(*listen_addr)) die("listening on 127.0.0.1");
  n->addr = co_await p2p::testing::next_listen_address(*n->swarm);
  co_return n;
}

struct BareReceiver {
  explicit BareReceiver(asio::any_io_executor ex) : progress(ex), stop(ex) {}
  Progress progress;
  p2p::Notify stop;
  bool stopping = false;
  bool done = false;
};

// Counts every message B's gossipsub hands over, until told to stop.
Task<void> receive_gossip(std::shared_ptr<gs::Behaviour> gossip, BareReceiver* r) {
  while (!r->stopping) {
    // The operator flattens the event variant: the stop is its monostate.
    auto any = co_await (gossip->next_event() || r->stop.wait());
    if (std::holds_alternative<std::monostate>(any)) break;
    if (std::holds_alternative<gs::event::Message>(any)) r->progress.add();
  }
  r->done = true;
}

Task<IntakeResult> measure_bare(asio::any_io_executor strand, gs::Config config, std::size_t message_bytes,
                                std::size_t messages) {
  auto a = co_await start_bare(strand, config);
  auto b = co_await start_bare(strand, config);
  BareReceiver receiver(strand);
  asio::co_spawn(strand, receive_gossip(b->gossip, &receiver), asio::detached);
  const std::string topic = core::group_topic(kBenchGroup);

  if (!a->swarm->dial(p2p::DialOpts{b->id(), {b->addr}})) die("bare A could not dial bare B");
  auto connected = [&] { return a->swarm->is_connected(b->id()) && b->swarm->is_connected(a->id()); };
  co_await until(connected, "the connection of the bare swarms");
  if (!a->gossip->subscribe(topic)) die("bare A could not subscribe");
  auto b_knows_a = [&] { return std::ranges::count(b->gossip->peers_of_topic(topic), a->id()) > 0; };
  co_await until(b_knows_a, "bare B to learn A's subscription");
  if (!b->gossip->subscribe(topic)) die("bare B could not subscribe");
  auto meshed = [&] {
    return std::ranges::count(a->gossip->peers_of_topic(topic), b->id()) > 0 &&
           std::ranges::count(b->gossip->mesh_peers(topic), a->id()) > 0 &&
           std::ranges::count(a->gossip->mesh_peers(topic), b->id()) > 0;
  };
  co_await until(meshed, "the mesh of the bare swarms");

  // Distinct data of the chat messages' size: the message id is the data's hash.
  std::vector<Bytes> payloads;
  payloads.reserve(kWarmupMessages + messages);
  for (std::size_t i = 0; i < kWarmupMessages + messages; ++i) {
    Bytes data(message_bytes, 0x78);
    for (std::size_t k = 0; k < 8 && k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(i >> (8 * k));
    payloads.push_back(std::move(data));
  }
  gs::Behaviour* publisher = a->gossip.get();
  auto publish = [&](std::size_t i) { (void)publisher->publish(topic, payloads[i]); };
  if (!co_await drive(&receiver.progress, 0, kWarmupMessages, publish))
    die("bare B did not receive the warm-up messages");

  IntakeResult r;
  const auto t0 = WallClock::now();
  r.complete = co_await drive(&receiver.progress, kWarmupMessages, kWarmupMessages + messages, publish);
  const auto t1 = WallClock::now();
  r.taken = receiver.progress.count - kWarmupMessages;
  r.rate = static_cast<double>(r.taken) / seconds_between(t0, t1);

  receiver.stopping = true;
  receiver.stop.notify_all();
  while (!receiver.done) co_await pause(1ms);
  a->gossip->stop();
  b->gossip->stop();
  a->swarm->shutdown();
  b->swarm->shutdown();
  while (!a->swarm->connected_peers().empty() || !b->swarm->connected_peers().empty()) co_await pause(5ms);
  co_return r;
}

// ---- Full history sync, against reading and writing the same rows locally.

// Two messages a second, so that every page of 5,000 ends on a second's boundary and the
// reference's paging by timestamp reads each row once, as the served pages do.
core::ChatMessage history_message(std::size_t index, const PeerId& sender) {
  core::ChatMessage m;
  m.id = fmt::format("h-{:08}", index);
  m.group_id = kHistoryGroup;
  m.sender_peer_id = sender.to_bytes();
  m.sender_name = "bench sender";
  m.timestamp = 1'600'000'000 + static_cast<std::int64_t>(index / 2);
  m.text = fmt::format("history {:08} ", index);
  m.text.resize(kTextBytes, 'x');
  return m;
}

core::Group history_group() {
  core::Group g;
  g.id = kHistoryGroup;
  g.name = "Historia";
  g.created_at = 1'600'000'000;
  return g;
}

struct SyncResult {
  double ours = 0;  // messages per second
  double reference = 0;
  std::size_t pages = 0;
  bool complete = false;
};

// Both nodes connected with neither starting a delta sync of its own.
Task<void> link_nodes(TaskNode* b, TaskNode* a) {
  b->state->last_auto_sync.insert_or_assign(a->id(), WallClock::now() + std::chrono::hours(1));
  a->state->last_auto_sync.insert_or_assign(b->id(), WallClock::now() + std::chrono::hours(1));
  TextOutcome dialed = co_await b->net().dial_and_wait(a->addr);
  if (!dialed) die("B could not dial A: " + dialed.error());
  const PeerId aid = a->id(), bid = b->id();
  auto both = [&] {
    return b->state->peer_connections.contains(aid) && a->state->peer_connections.contains(bid);
  };
  co_await until(both, "the connection of A and B");
}

Task<SyncResult> measure_sync(asio::any_io_executor strand, fs::path root, std::size_t messages) {
  SyncResult r;
  Progress unused_a(strand), unused_b(strand);
  auto a = co_await start_node(strand, root / "sync-a", &unused_a);
  auto b = co_await start_node(strand, root / "sync-b", &unused_b);
  const core::SqliteStore& sa = *a->shared->store;
  const core::SqliteStore& sb = *b->shared->store;
  if (!sa.upsert_group(history_group()) || !sb.upsert_group(history_group())) die("storing the group");
  const PeerId sender = a->id();
  for (std::size_t i = 0; i < messages; ++i)
    if (!sa.upsert_network_message(history_message(i, sender))) die("filling A's store");
  co_await link_nodes(b.get(), a.get());

  const auto want = static_cast<std::int64_t>(messages);
  const auto t0 = WallClock::now();
  std::vector<std::string> groups{kHistoryGroup};
  co_await b->net().request_full_sync(a->id(), groups);
  auto last_progress = WallClock::now();
  std::int64_t have = 0;
  for (;;) {
    const std::int64_t now_have = sb.count_group_messages(kHistoryGroup).value_or(0);
    if (now_have != have) last_progress = WallClock::now();
    have = now_have;
    if (have >= want && b->state->pending_sync_requests.empty()) break;
    if (WallClock::now() - last_progress > kStallLimit) break;
    co_await pause(2ms);
  }
  const auto t1 = WallClock::now();
  r.complete = have == want;
  r.ours = static_cast<double>(have) / seconds_between(t0, t1);
  r.pages = (messages + kSyncPage - 1) / kSyncPage;
  co_await stop_node(a.get());
  co_await stop_node(b.get());

  // The reference: A's rows read page by page and written into a fresh store.
  auto source = core::SqliteStore::open(root / "sync-a" / "db");
  auto target = core::SqliteStore::open(root / "sync-ref" / "db");
  if (!source || !target) die("opening the reference stores");
  if (!(*target)->upsert_group(history_group())) die("storing the reference group");
  const auto r0 = WallClock::now();
  std::int64_t after = 0;
  std::size_t copied = 0;
  // Each page starts at the last one's newest second, as the product's do; a page that
  // adds nothing ends the copy.
  for (;;) {
    auto page = (*source)->get_messages_from(kHistoryGroup, after, kSyncPage);
    if (!page) die("reading A's store: " + page.error().text());
    std::size_t added = 0;
    for (const auto& m : *page) {
      auto w = (*target)->upsert_network_message(m);
      if (w && *w == core::NetworkWrite::kAdded) ++added;
    }
    if (added == 0) break;
    copied += added;
    after = page->back().timestamp;
  }
  const auto r1 = WallClock::now();
  if (copied != messages) die(fmt::format("the reference copied {} of {} rows", copied, messages));
  r.reference = static_cast<double>(copied) / seconds_between(r0, r1);
  co_return r;
}

// ---- Whole-file fetch, against the transport's floor.

struct FetchResult {
  double ours[2] = {0, 0};  // bytes per second, in the order run
  double floor[2] = {0, 0};
  bool complete = false;
  double best_ours() const { return std::max(ours[0], ours[1]); }
  double best_floor() const { return std::max(floor[0], floor[1]); }
};

// `root` is the fetch's own folder; each fetch starts fresh nodes in one of its own.
Task<double> fetch_rate(asio::any_io_executor strand, fs::path root) {
  Progress unused_a(strand), unused_b(strand);
  auto a = co_await start_node(strand, root / "a", &unused_a);
  auto b = co_await start_node(strand, root / "b", &unused_b);
  asio::thread_pool pool(2);
  a->state->blocking = &pool;
  double rate = 0;
  {
    Bytes data(kFetchBytes);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    auto cid = core::media::store_blob(a->dir, data, "video/mp4");
    if (!cid) die("storing the file at A: " + cid.error().text());
    data = Bytes();
    co_await link_nodes(b.get(), a.get());
    FetchTarget target;
    target.file = b->dir / "fetched";
    const PeerId source = a->id();
    const auto t0 = WallClock::now();
    FetchOutcome got = co_await fetch_cid_from_peer(b->net(), pool, source, *cid, target);
    const auto t1 = WallClock::now();
    if (got && got->size == kFetchBytes && got->sha256 == *cid)
      rate = static_cast<double>(kFetchBytes) / seconds_between(t0, t1);
    else
      std::fprintf(stderr, "network_task_bench: the fetch failed: %s\n",
                   got ? "short or wrong" : got.error().c_str());
    std::error_code ec;
    fs::remove(target.file, ec);
  }
  co_await stop_node(a.get());
  co_await stop_node(b.get());
  pool.join();
  std::error_code ec;
  fs::remove_all(root, ec);  // A's copy of the file
  co_return rate;
}

Task<double> floor_rate(asio::any_io_executor strand, gs::Config config) {
  auto server = co_await start_bare(strand, config);
  auto client = co_await start_bare(strand, config);
  server->swarm->add_behaviour(std::make_shared<PerfServer>());
  if (!client->swarm->dial(p2p::DialOpts{server->id(), {server->addr}}))
    die("the bare client could not dial");
  auto connected = [&] { return client->swarm->is_connected(server->id()); };
  co_await until(connected, "the connection of the bare swarms");
  auto conns = client->swarm->connections_of(server->id());
  if (conns.empty()) die("the bare client has no connection");
  // perf counts both directions; only the download moves bytes here.
  const double rate = co_await perf_exchange(*client->swarm, conns.front(), 0, kFetchBytes);
  client->gossip->stop();
  server->gossip->stop();
  client->swarm->shutdown();
  server->swarm->shutdown();
  while (!client->swarm->connected_peers().empty() || !server->swarm->connected_peers().empty())
    co_await pause(5ms);
  co_return rate;
}

struct Results {
  OursResult ours;  // the first run, which also times the round trips
  IntakeResult ours_again;
  IntakeResult bare;
  IntakeResult bare_again;
  SyncResult sync;
  FetchResult fetch;
  bool finished = false;
};

Task<void> run_all(asio::any_io_executor strand, fs::path root, std::size_t messages, std::size_t round_trips,
                   std::size_t sync_messages, Results* out, asio::io_context* io) {
  out->ours = co_await measure_ours(strand, root / "intake-1", messages, round_trips);
  gs::Config config = out->ours.gossip_config;
  out->bare = co_await measure_bare(strand, config, out->ours.message_bytes, messages);
  out->ours_again = (co_await measure_ours(strand, root / "intake-2", messages, 0)).intake;
  out->bare_again = co_await measure_bare(strand, config, out->ours.message_bytes, messages);
  out->sync = co_await measure_sync(strand, root, sync_messages);
  for (int i = 0; i < 2; ++i) {
    out->fetch.floor[i] = co_await floor_rate(strand, config);
    out->fetch.ours[i] = co_await fetch_rate(strand, root / fmt::format("fetch-{}", i + 1));
  }
  out->fetch.complete =
      out->fetch.ours[0] > 0 && out->fetch.ours[1] > 0 && out->fetch.floor[0] > 0 && out->fetch.floor[1] > 0;
  out->finished = true;
  // Tasks the nodes leave behind (timers of stopped behaviours) do not hold the run up.
  io->stop();
}

std::size_t count_arg(const char* text, const char* what) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0 || v > 10'000'000) die(fmt::format("bad {}: {}", what, text));
  return static_cast<std::size_t>(v);
}

// The better of a side's two runs; one that lost messages counts as lost.
IntakeResult better(const IntakeResult& x, const IntakeResult& y) {
  if (!x.complete || !y.complete) return x.complete ? y : x;
  return x.rate >= y.rate ? x : y;
}

void print_intake_line(const char* label, const IntakeResult& ours, const IntakeResult& bare) {
  if (ours.complete && bare.complete) {
    std::printf("%-52s %11.0f %11.0f %8.2f\n", label, ours.rate, bare.rate, ours.rate / bare.rate);
  } else {
    std::printf("%-52s %11s %11s %8s\n", label, ours.complete ? "done" : "lost",
                bare.complete ? "done" : "lost", "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t messages = argc > 1 ? count_arg(argv[1], "message count") : 10'000;
  const std::size_t round_trips = argc > 2 ? count_arg(argv[2], "round-trip count") : 5'000;
  const std::size_t sync_messages = argc > 3 ? count_arg(argv[3], "sync message count") : 100'000;
  bench::program_name = "network_task_bench";
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);

  std::string root_template = (fs::temp_directory_path() / "network_task_bench.XXXXXX").string();
  if (!::mkdtemp(root_template.data())) die("cannot make a temporary folder");
  const fs::path root = root_template;
  if (auto logging = qb::log::init_logging(root); !logging) die("logging: " + logging.error().text());

  Results results;
  {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, run_all(strand, root, messages, round_trips, sync_messages, &results, &io),
                   asio::detached);
    io.run();
  }
  std::uint64_t dropped_lines = 0;
  if (auto* logs = qb::log::installed()) {
    logs->flush();
    dropped_lines = logs->dropped();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!results.finished) die("the run ended early");

  const OursResult& ours = results.ours;
  std::printf(
      "network task vs bare pieces: 2 nodes on 127.0.0.1 (TCP, pre-shared key, Noise, Yamux), one thread\n");
  std::printf("%-52s %11s %11s %8s\n", "case", "ours", "bare", "ratio");
  const std::string intake_label =
      fmt::format("chat intake at B, {} x {} B (msg/s)", messages, ours.message_bytes);
  const IntakeResult ours_intake = better(ours.intake, results.ours_again);
  const IntakeResult bare_intake = better(results.bare, results.bare_again);
  print_intake_line(intake_label.c_str(), ours_intake, bare_intake);
  const double handle_med = median(ours.handle_us), bare_med = median(ours.bare_us);
  const std::string trip_label = fmt::format("command round trip, median of {} (us)", round_trips);
  std::printf("%-52s %11.2f %11.2f %8.2f\n", trip_label.c_str(), handle_med, bare_med, handle_med / bare_med);
  std::printf(
      "intake: ours = A's network task publishes, B's takes in and stores (rows counted in B's store); bare "
      "=\n"
      "  gossipsub alone between two bare swarms; ratio ours / bare (1 = the task costs nothing). At most "
      "%zu\n"
      "  in flight, after %zu warm-up messages. Each side's better of two alternated runs counts;\n"
      "  runs in order (msg/s): ours %.0f, bare %.0f, ours %.0f, bare %.0f.\n",
      kWindow, kWarmupMessages, ours.intake.rate, results.bare.rate, results.ours_again.rate,
      results.bare_again.rate);
  for (const IntakeResult* run :
       std::initializer_list<const IntakeResult*>{&ours.intake, &results.ours_again})
    if (!run->complete)
      std::printf("  warning: B stored %zu of %zu messages; the rest was lost\n", run->taken, messages);
  for (const IntakeResult* run :
       std::initializer_list<const IntakeResult*>{&results.bare, &results.bare_again})
    if (!run->complete)
      std::printf("  warning: bare B received %zu of %zu messages; the rest was lost\n", run->taken,
                  messages);
  std::printf(
      "round trip: ours = NetworkHandle::connected_peers() against A's running loop; bare = the same "
      "command\n"
      "  over a channel of the same kind answered by a trivial coroutine; ratio ours / bare.\n");
  const SyncResult& sync = results.sync;
  const std::string sync_label = fmt::format("full history sync at B, {} msgs (msg/s)", sync_messages);
  if (sync.complete)
    std::printf("%-52s %11.0f %11.0f %8.2f\n", sync_label.c_str(), sync.ours, sync.reference,
                sync.ours / sync.reference);
  else
    std::printf("%-52s %11s %11.0f %8s\n", sync_label.c_str(), "lost", sync.reference, "-");
  const FetchResult& fetch = results.fetch;
  if (fetch.complete)
    std::printf("%-52s %11.1f %11.1f %8.2f\n", "whole-file fetch at B, 256 MiB (MiB/s)",
                fetch.best_ours() / 1048576.0, fetch.best_floor() / 1048576.0,
                fetch.best_ours() / fetch.best_floor());
  else
    std::printf("%-52s %11s %11s %8s\n", "whole-file fetch at B, 256 MiB (MiB/s)",
                fetch.ours[0] > 0 && fetch.ours[1] > 0 ? "done" : "failed",
                fetch.floor[0] > 0 && fetch.floor[1] > 0 ? "done" : "failed", "-");
  std::printf(
      "sync: ours = B's full-history request to A until B's store holds every row, %zu pages with a\n"
      "  %lld ms pause after each but the last by design (%.1f s of the run); reference = the same rows\n"
      "  read from A's store %lld at a time and written into a fresh store, no network.\n",
      sync.pages,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kSyncPagePause).count()),
      sync.pages > 0 ? 0.5 * static_cast<double>(sync.pages - 1) : 0.0, static_cast<long long>(kSyncPage));
  std::printf(
      "fetch: ours = the storage role's fetcher streams the file from A's network task in 2 MiB chunks into "
      "a\n"
      "  file; reference = the perf exchange of as many bytes between two bare swarms with the node's "
      "transport.\n"
      "  Each side's better of two alternated runs counts; runs in order (MiB/s): floor %.1f, ours %.1f,\n"
      "  floor %.1f, ours %.1f.\n",
      fetch.floor[0] / 1048576.0, fetch.ours[0] / 1048576.0, fetch.floor[1] / 1048576.0,
      fetch.ours[1] / 1048576.0);
  std::printf("logging as in the application; %llu log lines dropped\n",
              static_cast<unsigned long long>(dropped_lines));
  return 0;
}

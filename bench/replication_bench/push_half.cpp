#include "push_half.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/src/log.h"
#include "bench/p2p_perf/perf_protocol.h"
#include "core/src/media/store_layout.h"
#include "core/src/vessa/ingest.h"
#include "desktop/src/main/vessa_tasks.h"
#include "desktop/src/nostr/received.h"
#include "desktop/src/vessa_replication/census.h"
#include "desktop/src/vessa_replication/replication.h"
#include "task_node.h"

namespace qb::bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using p2p::PeerId;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::size_t kStorageNodes = 3;
constexpr auto kSetupLimit = 30s;
constexpr auto kReplicationLimit = 900s;
constexpr const char* kPieceMime = "video/mp4";

struct Node : TaskNode {
  using TaskNode::TaskNode;
  EventLog events;
};

Task<bool> start_node(Node* n, asio::thread_pool* pool) {
  EventLog* events = &n->events;
  co_await start_task_node(
      *n, [events](std::string_view name, std::string payload) { events->add(name, std::move(payload)); },
      [pool](TaskNode& t) {
        t.state->blocking = pool;
        t.swarm().add_behaviour(std::make_shared<PerfServer>());
      });
  co_return true;
}

// The storage role on at width 0 with the real ingest, fed as the network start feeds it.
Task<bool> take_storage_role(Node* s, asio::any_io_executor runtime) {
  {
    auto c = co_await s->shared->vessa_config->lock();
    c->enabled = true;
    c->shard_bits = 0;
    c->shard_prefixes.clear();
    c->capacity_gb = 0;
  }
  auto queues = core::vessa::spawn_vessa_ingest(desktop::vessa_ingest_inputs(*s->state, runtime));
  s->state->gossip.ingest_feed_tx = queues.first;
  co_return true;
}

// A's own posts: one message of its own per piece, its file in A's media folder. `set` tells
// the posts and files of one run from those of another.
std::vector<std::string> post_pieces(Node& a, const PeerId& a_id, std::uint32_t pieces, std::uint64_t size,
                                     std::uint32_t set) {
  core::Group group;
  group.id = "respaldo";
  group.name = "Respaldo";
  if (auto put = a.shared->store->upsert_group(group); !put) die("A's group: " + put.error().text());
  std::vector<std::string> cids;
  const auto now = static_cast<std::int64_t>(Clock::real().unix_seconds());
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::string cid = write_random_blob(a.dir / "media", size, 100 * (set + 1) + i, kPieceMime);
    core::ChatMessage m;
    m.id = fmt::format("pieza-{}-{}", set, i);
    m.group_id = group.id;
    m.sender_peer_id = a_id.to_bytes();
    m.sender_name = std::string(1, 'A');  // assigning the literal trips g++ 12's false -Wrestrict
    m.timestamp = now - static_cast<std::int64_t>(pieces) + i;
    m.media_cid = cid;
    m.media_type = kPieceMime;
    m.media_filename = fmt::format("video-{}-{}.mp4", set, i);
    m.media_size = static_cast<std::int64_t>(size);
    if (auto put = a.shared->store->upsert_message(m); !put) die("A's post: " + put.error().text());
    cids.push_back(cid);
  }
  return cids;
}

// A connects to each storage node, as its supervisor keeps it connected, and takes in each
// one's storage announcement through the path a received announcement takes.
Task<bool> meet_storage_nodes(Node* a, std::vector<Node*> storage) {
  desktop::nostr::DiscoveryContext ctx(a->shared, a->app, Clock::real(), desktop::nostr::DiscoveryOptions{},
                                       a->strand);
  for (Node* s : storage) {
    const PeerId sid = s->id();
    auto dialed = co_await a->net().dial_and_wait(s->addr);
    if (!dialed) die("A could not dial a storage node: " + dialed.error());
    // Identify makes the entry; only then does an announcement complete it.
    co_await until(
        [&] {
          auto reg = a->shared->vessa_registry->try_lock();
          return reg && (*reg)->find(sid) != nullptr;
        },
        "A's registry entry of a storage node", kSetupLimit);
    desktop::nostr::ParsedAnnouncement ann;
    ann.role = "vessa";
    ann.is_storage = true;
    ann.peer_id = sid.to_base58();
    ann.multiaddrs = {s->addr.to_string()};
    ann.shard_bits = 0;
    ann.created_at = Clock::real().unix_seconds();
    if (!co_await desktop::nostr::register_storage_peer(ctx, ann, "bench"))
      die("A did not take a storage node's announcement");
  }
  auto reg = co_await a->shared->vessa_registry->lock();
  for (Node* s : storage) {
    const auto* e = reg->find(s->id());
    if (!e || !core::vessa::counts_as_storage_peer(*e)) die("a storage node is no storage peer of A");
  }
  co_return true;
}

// The storage nodes each take `bytes` from A by the perf exchange, all at once, on their
// connections to A; bytes per second over all three, 0 when an exchange failed.
double floor_rate(const std::vector<Node*>& storage, const PeerId& a_id, std::uint64_t bytes) {
  const auto t0 = WallClock::now();
  std::vector<std::future<double>> runs;
  for (Node* s : storage)
    runs.push_back(asio::co_spawn(
        s->strand,
        [s, a_id, bytes]() -> Task<double> {
          auto conns = s->swarm().connections_of(a_id);
          if (conns.empty()) die("a storage node lost its connection to A");
          co_return co_await perf_exchange(s->swarm(), conns.front(), 0, bytes);
        },
        asio::use_future));
  bool ok = true;
  for (auto& r : runs) ok = r.get() > 0 && ok;
  const double took = seconds_between(t0, WallClock::now());
  return ok ? static_cast<double>(bytes * storage.size()) / took : 0;
}

// When one set of pieces began to move and when it arrived.
struct ReplicationRun {
  WallClock::time_point started, pushed_at, stored_at, confirmed_at;
};

// When the `n`-th event named `name` in `log` that names a CID of `cids` came (1-based),
// waited for until `deadline`.
WallClock::time_point nth_event_of(EventLog& log, std::string_view name, const std::set<std::string>& cids,
                                   std::size_t n, WallClock::time_point deadline, const char* what) {
  for (;;) {
    std::size_t seen = 0;
    for (const auto& e : log.named(name)) {
      auto p = nlohmann::json::parse(e.payload, nullptr, false);
      if (!p.is_object() || !cids.contains(p.value("cid", ""))) continue;
      if (++seen == n) return e.at;
    }
    if (WallClock::now() > deadline) die(fmt::format("timed out waiting for {} ({} of {})", what, seen, n));
    std::this_thread::sleep_for(10ms);
  }
}

// Waits until every piece of `cids` holds every confirmation and every storage node has
// stored it.
ReplicationRun await_replication(Node& a, const std::vector<Node*>& storage, const std::vector<std::string>& cids,
                                 WallClock::time_point deadline) {
  ReplicationRun r;
  r.started = WallClock::now();
  const std::set<std::string> set(cids.begin(), cids.end());
  // A lost copy names the same event; the census check afterwards would end such a run.
  r.confirmed_at =
      nth_event_of(a.events, "vessa-confirmed", set, cids.size() * kStorageNodes, deadline, "A's confirmations");
  for (Node* s : storage)
    r.stored_at = std::max(r.stored_at, nth_event_of(s->events, "vessa-fragment-stored", set, cids.size(),
                                                     deadline, "a storage node's fragments"));
  // The set's first announcement, stamped just before it went out.
  r.pushed_at = WallClock::time_point::max();
  const auto announced = a.net().cells().replication.announced_cids.get();
  for (const auto& cid : cids)
    if (auto it = announced.find(cid); it != announced.end()) r.pushed_at = std::min(r.pushed_at, it->second);
  if (r.pushed_at == WallClock::time_point::max()) die("A announced none of a set's pieces");
  return r;
}

// Every piece of `cids` at three confirmations from exactly the storage nodes, each holding
// it, and `rows` confirmations in A's table.
void check_replicated(Node& a, const std::vector<Node*>& storage, const desktop::PeerSet& expected,
                      const std::vector<std::string>& cids, std::size_t rows) {
  const auto census = a.net().cells().replication.census.get();
  for (const auto& cid : cids) {
    auto it = census.find(cid);
    if (it == census.end() || it->second != expected) die("a piece lacks a storage node's confirmation");
  }
  for (Node* s : storage)
    for (const auto& cid : cids)
      if (!s->shared->store->has_fragment(cid)) die("a storage node holds no row of a piece");
  for (const auto limit = WallClock::now() + kSetupLimit;;) {
    auto listed = a.shared->store->prune_and_list_confirmations(
        static_cast<std::uint64_t>(Clock::real().unix_seconds()),
        desktop::replication::kConfirmationMaxAgeSecs);
    if (listed && listed->size() == rows) break;
    if (WallClock::now() > limit) die("A's confirmations table never held every confirmation");
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

void run_push_half(std::uint32_t pieces, std::uint64_t piece_mib) {
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
  std::string root_template = (fs::temp_directory_path() / "replication_bench.XXXXXX").string();
  if (!::mkdtemp(root_template.data())) die("cannot make a temporary folder");
  const fs::path root = root_template;
  if (auto logging = qb::log::init_logging(root); !logging) die("logging: " + logging.error().text());
  core::media::set_vessa_dir_override(std::nullopt);

  // Each node in a runtime of its own, as each is a program of its own.
  std::vector<std::unique_ptr<ProgramRuntime>> runtimes;
  for (std::size_t i = 0; i <= kStorageNodes; ++i) runtimes.push_back(std::make_unique<ProgramRuntime>());
  std::map<const Node*, ProgramRuntime*> runtime_of;
  Node a(runtimes[0]->new_strand(), root / "a");
  runtime_of[&a] = runtimes[0].get();
  std::vector<std::unique_ptr<Node>> owned;
  std::vector<Node*> storage;
  for (std::size_t i = 0; i < kStorageNodes; ++i) {
    owned.push_back(std::make_unique<Node>(runtimes[i + 1]->new_strand(), root / fmt::format("s{}", i + 1)));
    storage.push_back(owned.back().get());
    runtime_of[storage.back()] = runtimes[i + 1].get();
  }
  std::vector<Node*> all{&a};
  all.insert(all.end(), storage.begin(), storage.end());
  for (Node* n : all) {
    fs::create_directories(n->dir);
    on<bool>(n->strand, [n, pool = &runtime_of.at(n)->blocking_pool()]() { return start_node(n, pool); });
  }
  for (Node* s : storage)
    on<bool>(s->strand, [s, ex = runtime_of.at(s)->executor()]() { return take_storage_role(s, ex); });
  const PeerId a_id = on<PeerId>(a.strand, [&a]() -> Task<PeerId> { co_return a.id(); });
  std::vector<PeerId> storage_ids;
  for (Node* s : storage)
    storage_ids.push_back(on<PeerId>(s->strand, [s]() -> Task<PeerId> { co_return s->id(); }));

  const std::uint64_t piece_bytes = piece_mib * kMiB;
  const std::uint64_t per_node = piece_bytes * pieces;
  const std::vector<std::string> first_set = post_pieces(a, a_id, pieces, piece_bytes, 0);
  on<bool>(a.strand, [&]() { return meet_storage_nodes(&a, storage); });

  // Warm the connections up, then the floor.
  (void)floor_rate(storage, a_id, 64 * kMiB);
  double floors[2] = {};
  floors[0] = floor_rate(storage, a_id, per_node);

  // The replication task as the setup step starts it, on a strand of its own in A's runtime.
  desktop::replication::ReplicationInputs inputs{a.shared->network,
                                                 a.shared->store,
                                                 a.dir,
                                                 a_id,
                                                 a.shared->vessa_registry,
                                                 a.app,
                                                 a.shared->foreground_until_ms,
                                                 &runtimes[0]->blocking_pool()};
  const auto t0 = WallClock::now();
  asio::co_spawn(
      runtimes[0]->new_strand(),
      [inputs = std::move(inputs)]() mutable {
        return desktop::replication::run_vessa_replication(std::move(inputs));
      },
      asio::detached);

  // Floor and replication alternate twice: a second set of pieces is posted once the first is
  // confirmed, and each side counts its better run, so that both face the machine's spread
  // alike.
  const desktop::PeerSet expected(storage_ids.begin(), storage_ids.end());
  ReplicationRun runs[2];
  runs[0] = await_replication(a, storage, first_set, t0 + kReplicationLimit);
  check_replicated(a, storage, expected, first_set, first_set.size() * kStorageNodes);
  floors[1] = floor_rate(storage, a_id, per_node);
  const auto t1 = WallClock::now();
  const std::vector<std::string> second_set = post_pieces(a, a_id, pieces, piece_bytes, 1);
  // The task looks for new posts every few minutes; the run starts that look itself rather than
  // wait for it. Its time is not counted either way: the figure runs from the first announcement.
  on<bool>(a.strand, [&]() -> Task<bool> {
    co_await desktop::replication::collect_own_pieces(a.net(), a.shared->store, a.dir, a_id,
                                                      runtimes[0]->blocking_pool());
    co_return true;
  });
  runs[1] = await_replication(a, storage, second_set, t1 + kReplicationLimit);
  check_replicated(a, storage, expected, second_set, 2 * second_set.size() * kStorageNodes);

  const std::uint64_t dropped_lines = qb::log::installed() ? qb::log::installed()->dropped() : 0;
  std::error_code ec;
  fs::remove_all(root, ec);

  const double confirmed_bytes = static_cast<double>(per_node * kStorageNodes);
  const auto confirm_rate = [&](const ReplicationRun& r) {
    return confirmed_bytes / seconds_between(r.pushed_at, r.confirmed_at);
  };
  const auto transfer_rate = [&](const ReplicationRun& r) {
    return confirmed_bytes / seconds_between(r.pushed_at, r.stored_at);
  };
  const ReplicationRun& best = confirm_rate(runs[0]) >= confirm_rate(runs[1]) ? runs[0] : runs[1];
  const double to_confirm = seconds_between(best.pushed_at, best.confirmed_at);
  const double to_store = seconds_between(best.pushed_at, best.stored_at);
  const double ours = confirm_rate(best);
  const double transfer = transfer_rate(best);
  const double floor = std::max(floors[0], floors[1]);
  const double mib = static_cast<double>(kMiB);
  const double pass_s = std::chrono::duration<double>(desktop::replication::kPassPeriod).count();
  const std::size_t wanted = first_set.size() * kStorageNodes;
  std::printf(
      "replication vs its floor: A backs up %u pieces of %llu MiB to 3 storage nodes (width 0), 4 network\n"
      "  tasks on 127.0.0.1 (TCP, pre-shared key, Noise, Yamux), each in a runtime of its own (1 worker,\n"
      "  %u blocking threads)\n",
      pieces, static_cast<unsigned long long>(piece_mib), ProgramRuntime::kBlockingThreads);
  std::printf("%-52s %11s %11s %8s\n", "case", "ours", "reference", "ratio");
  if (floor > 0) {
    std::printf("%-52s %11.1f %11.1f %8.2f\n", "bytes confirmed per second (MiB/s)", ours / mib, floor / mib,
                ours / floor);
    std::printf("%-52s %11.1f %11.1f %8.2f\n", "  of which the transfer alone (MiB/s)", transfer / mib,
                floor / mib, transfer / floor);
  } else {
    std::printf("%-52s %11.1f %11s %8s\n", "bytes confirmed per second (MiB/s)", ours / mib, "failed", "-");
  }
  std::printf(
      "ours = %u pieces x %llu MiB x 3 confirmations (%.0f MiB) / time from A's first\n"
      "  announcement to the last of its %zu confirmations (%.2f s; the wait for them began %.2f s\n"
      "  before that announcement: the collection and the pass's queries).\n"
      "the transfer alone = the same bytes / time from that announcement to the last fragment\n"
      "  stored on a storage node (%.2f s). The %.2f s between are the wait for the next pass,\n"
      "  which runs every %.0f s, and its queries: a confirmation lands on the first pass after\n"
      "  its fragment is stored, so the figure can lose up to %.0f s (%.0f%% of this run's time).\n",
      pieces, static_cast<unsigned long long>(piece_mib), confirmed_bytes / mib, wanted, to_confirm,
      seconds_between(best.started, best.pushed_at), to_store, to_confirm - to_store, pass_s, pass_s,
      100.0 * pass_s / to_confirm);
  std::printf(
      "reference = the perf exchange the 3 storage nodes run against A at once on the same\n"
      "  connections, %llu MiB each.\n"
      "floor and replication alternate twice (a second set of pieces once the first is confirmed) and\n"
      "  each side counts its better run: floor %.1f then %.1f MiB/s, confirmed %.1f then %.1f MiB/s,\n"
      "  transfer alone %.1f then %.1f MiB/s.\n",
      static_cast<unsigned long long>(per_node / kMiB), floors[0] / mib, floors[1] / mib,
      confirm_rate(runs[0]) / mib, confirm_rate(runs[1]) / mib, transfer_rate(runs[0]) / mib,
      transfer_rate(runs[1]) / mib);
  std::printf(
      "not timed: A dialled each storage node, as its supervisor keeps them connected, and took\n"
      "  in each one's announcement as a received one is taken.\n");
  std::printf("logging as in the application; %llu log lines dropped\n",
              static_cast<unsigned long long>(dropped_lines));
  // The replication task never returns and the loops leave tasks behind that refer to the
  // nodes; the run ends here rather than unwinding them.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace qb::bench

#include "push_half.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <map>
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

// A's own posts: one message of its own per piece, its file in A's media folder.
std::vector<std::string> post_pieces(Node& a, const PeerId& a_id, std::uint32_t pieces, std::uint64_t size) {
  core::Group group;
  group.id = "respaldo";
  group.name = "Respaldo";
  if (auto put = a.shared->store->upsert_group(group); !put) die("A's group: " + put.error().text());
  std::vector<std::string> cids;
  const auto now = static_cast<std::int64_t>(Clock::real().unix_seconds());
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::string cid = write_random_blob(a.dir / "media", size, 100 + i, kPieceMime);
    core::ChatMessage m;
    m.id = fmt::format("pieza-{}", i);
    m.group_id = group.id;
    m.sender_peer_id = a_id.to_bytes();
    m.sender_name = std::string(1, 'A');  // assigning the literal trips g++ 12's false -Wrestrict
    m.timestamp = now - static_cast<std::int64_t>(pieces) + i;
    m.media_cid = cid;
    m.media_type = kPieceMime;
    m.media_filename = fmt::format("video-{}.mp4", i);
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

// The `n`-th event named `name` in `log` (1-based), waited for until `deadline`.
WallClock::time_point nth_event(EventLog& log, std::string_view name, std::size_t n,
                                WallClock::time_point deadline, const char* what) {
  for (;;) {
    auto seen = log.named(name);
    if (seen.size() >= n) return seen[n - 1].at;
    if (WallClock::now() > deadline)
      die(fmt::format("timed out waiting for {} ({} of {})", what, seen.size(), n));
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
  const std::vector<std::string> cids = post_pieces(a, a_id, pieces, piece_bytes);
  on<bool>(a.strand, [&]() { return meet_storage_nodes(&a, storage); });

  // Warm the connections up, then the floor.
  (void)floor_rate(storage, a_id, 64 * kMiB);
  const double floor_before = floor_rate(storage, a_id, per_node);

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

  const std::size_t wanted = cids.size() * kStorageNodes;
  const auto deadline = t0 + kReplicationLimit;
  // A lost copy names the same event; the census check below would end such a run.
  const auto confirmed_at = nth_event(a.events, "vessa-confirmed", wanted, deadline, "A's confirmations");
  WallClock::time_point stored_at{};
  for (Node* s : storage)
    stored_at = std::max(stored_at, nth_event(s->events, "vessa-fragment-stored", cids.size(), deadline,
                                              "a storage node's fragments"));
  // The first announcement, stamped just before it went out.
  WallClock::time_point pushed_at = WallClock::time_point::max();
  for (const auto& [cid, at] : a.net().cells().replication.announced_cids.get())
    pushed_at = std::min(pushed_at, at);
  if (pushed_at == WallClock::time_point::max()) die("A announced nothing");

  // Every piece at three confirmations from exactly the storage nodes, each holding it, and
  // the confirmations in A's table.
  const auto census = a.net().cells().replication.census.get();
  const desktop::PeerSet expected(storage_ids.begin(), storage_ids.end());
  for (const auto& cid : cids) {
    auto it = census.find(cid);
    if (it == census.end() || it->second != expected) die("a piece lacks a storage node's confirmation");
  }
  for (Node* s : storage)
    for (const auto& cid : cids)
      if (!s->shared->store->has_fragment(cid)) die("a storage node holds no row of a piece");
  for (const auto limit = WallClock::now() + kSetupLimit;;) {
    auto rows = a.shared->store->prune_and_list_confirmations(
        static_cast<std::uint64_t>(Clock::real().unix_seconds()),
        desktop::replication::kConfirmationMaxAgeSecs);
    if (rows && rows->size() == wanted) break;
    if (WallClock::now() > limit) die("A's confirmations table never held every confirmation");
    std::this_thread::sleep_for(10ms);
  }

  const double floor_after = floor_rate(storage, a_id, per_node);
  const std::uint64_t dropped_lines = qb::log::installed() ? qb::log::installed()->dropped() : 0;
  std::error_code ec;
  fs::remove_all(root, ec);

  const double confirmed_bytes = static_cast<double>(per_node * kStorageNodes);
  const double to_confirm = seconds_between(pushed_at, confirmed_at);
  const double to_store = seconds_between(pushed_at, stored_at);
  const double ours = confirmed_bytes / to_confirm;
  const double transfer = confirmed_bytes / to_store;
  const double floor = std::max(floor_before, floor_after);
  const double mib = static_cast<double>(kMiB);
  const double pass_s = std::chrono::duration<double>(desktop::replication::kPassPeriod).count();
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
      "  announcement to the last of its %zu confirmations (%.2f s; the task started %.2f s\n"
      "  before that announcement: the collection and the first pass's queries).\n"
      "the transfer alone = the same bytes / time from that announcement to the last fragment\n"
      "  stored on a storage node (%.2f s). The %.2f s between are the wait for the next pass,\n"
      "  which runs every %.0f s, and its queries: a confirmation lands on the first pass after\n"
      "  its fragment is stored, so the figure can lose up to %.0f s (%.0f%% of this run's time).\n",
      pieces, static_cast<unsigned long long>(piece_mib), confirmed_bytes / mib, wanted, to_confirm,
      seconds_between(t0, pushed_at), to_store, to_confirm - to_store, pass_s, pass_s,
      100.0 * pass_s / to_confirm);
  std::printf(
      "reference = the perf exchange the 3 storage nodes run against A at once on the same\n"
      "  connections, %llu MiB each, the better of a run before (%.1f MiB/s) and after (%.1f MiB/s).\n",
      static_cast<unsigned long long>(per_node / kMiB), floor_before / mib, floor_after / mib);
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

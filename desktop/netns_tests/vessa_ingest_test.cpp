// The storage role's ingest and shard synchronisation between real network tasks and the
// fake hubra peer: what hostile or broken announcements leave behind, and a storage node
// filling its shards from a node of another width and from the hubra peer.
#include <sys/resource.h>

#include <fstream>
#include <set>

#include "core/src/media/store_layout.h"
#include "core/src/vessa/storage.h"
#include "desktop/netns_tests/fake_hubra_peer.h"
#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/main/vessa_tasks.h"

namespace qb::desktop::vessa_ingest_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHubraPeer;
using testing::TaskNode;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) >> 3);
  return b;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The current resident set of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class VessaIngestTest : public testing::TaskTest {
 protected:
  asio::thread_pool pool{2};
  ~VessaIngestTest() override { pool.join(); }

  // The real ingest on `n`'s network task, fed as the network start feeds it.
  std::optional<Channel<core::vessa::IngestRequest>> wire_storage_role(TaskNode& n, asio::any_io_executor ex,
                                                                       std::uint8_t bits,
                                                                       std::vector<std::string> prefixes) {
    {
      auto c = n.shared->vessa_config->try_lock();
      (*c)->enabled = true;
      (*c)->shard_bits = bits;
      (*c)->shard_prefixes = std::move(prefixes);
      (*c)->capacity_gb = 0;
    }
    n.state->blocking = &pool;
    auto [feed, local] = core::vessa::spawn_vessa_ingest(vessa_ingest_inputs(*n.state, ex));
    n.state->gossip.ingest_feed_tx = feed;
    return local;
  }
  static fs::path root_of(TaskNode& n) { return core::media::vessa_storage_dir(n.dir.path()); }
  static bool holds(TaskNode& n, const std::string& cid) {
    return n.shared->store->has_fragment(cid) && fs::exists(root_of(n) / cid.substr(0, 2) / cid) &&
           fs::exists(root_of(n) / cid.substr(0, 2) / (cid + ".mime"));
  }
  static std::set<std::string> rows_of(TaskNode& n) {
    std::set<std::string> out;
    if (auto all = n.shared->store->list_all())
      for (const auto& r : *all) out.insert(r.cid);
    return out;
  }

  Task<bool> notify(FakeHubraPeer& h, PeerId to, std::string cid) {
    const std::size_t before = h.notify_answers.size();
    h.behaviour().vessa_query->send_request(
        to, core::VessaQueryRequest{core::VessaQueryRequest::Notify{cid, 10, "image/png"}});
    const std::function<bool()> answered = [&] { return h.notify_answers.size() > before; };
    co_await until(answered, "the answer to a Notify");
    co_return h.notify_answers.back().accepted;
  }
};

TEST_F(VessaIngestTest, BadAnnouncementsLeaveNoFileNoRowAndNoSecondFetch) {
  core::media::set_vessa_dir_override(std::nullopt);
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto s = co_await start(strand, Clock::real());
    s->stop_local_discovery();
    wire_storage_role(*s, strand, 0, {});
    auto h = co_await FakeHubraPeer::start(strand);
    if (!h) co_return;
    const std::string good = h->add(pattern(3 << 20, 1), "image/png");  // two chunks
    const std::string wrong = h->add(pattern(1000, 2), "image/png", FakeHubraPeer::Fault::wrong_bytes);
    const std::string oversize = h->add(pattern(1000, 3), "video/mp4", FakeHubraPeer::Fault::oversize_meta);
    const std::string marker1 = h->add(pattern(10, 4)), marker2 = h->add(pattern(10, 5));
    EXPECT_TRUE(h->swarm().dial(p2p::DialOpts{s->id(), {s->addr}}));
    // A server's Identify with the storage query makes it a storage peer of S.
    const std::function<bool()> registered = [&] {
      auto reg = s->shared->vessa_registry->try_lock();
      if (!reg) return false;
      const auto* e = (*reg)->find(h->id());
      return e && core::vessa::counts_as_storage_peer(*e);
    };
    co_await until(registered, "S registered the hubra peer from Identify");

    // A path is no CID.
    const PeerId sid = s->id();
    const std::string path = "../../db/quillbeam.db", shouted = upper(good);
    EXPECT_FALSE(co_await notify(*h, sid, path));
    EXPECT_TRUE(s->shared->store->has_fragment("x") == false);
    EXPECT_TRUE(fs::exists(s->dir / "db" / "quillbeam.db"));

    // Upper-case hex is the same content: stored once, in lower case, and attested.
    EXPECT_TRUE(co_await notify(*h, sid, shouted));
    const std::function<bool()> stored = [&] { return holds(*s, good) && h->attested.contains(good); };
    co_await until(stored, "S stored and attested the fragment");
    EXPECT_EQ(h->attested[good], std::vector<PeerId>{s->id()});
    EXPECT_FALSE(co_await notify(*h, sid, good)) << "held already";
    EXPECT_EQ(rows_of(*s), std::set<std::string>{good});
    EXPECT_EQ(s->count_events("vessa-fragment-stored"), 1u);

    // Wrong bytes: no file, no row, and no second fetch while the CID cools down.
    EXPECT_TRUE(co_await notify(*h, sid, wrong));
    const fs::path part = root_of(*s) / wrong.substr(0, 2) / (wrong + ".part");
    const std::function<bool()> checked = [&] { return h->chunks[wrong] == 1 && !fs::exists(part); };
    co_await until(checked, "S refused the wrong bytes");
    EXPECT_TRUE(co_await notify(*h, sid, wrong));  // the network task only checks the row
    EXPECT_TRUE(co_await notify(*h, sid, marker1));
    const std::function<bool()> marked = [&] { return holds(*s, marker1); };
    co_await until(marked, "the first marker behind the second announcement");
    EXPECT_EQ(h->metas[wrong], 1);
    EXPECT_FALSE(fs::exists(root_of(*s) / wrong.substr(0, 2) / wrong));
    EXPECT_FALSE(s->shared->store->has_fragment(wrong));

    // An oversize Meta: no chunk asked, nothing kept, memory flat.
    const std::uint64_t rss_before = resident_bytes();
    EXPECT_TRUE(co_await notify(*h, sid, oversize));
    EXPECT_TRUE(co_await notify(*h, sid, marker2));
    const std::function<bool()> done = [&] { return holds(*s, marker2) && h->metas[oversize] == 1; };
    co_await until(done, "the oversize Meta and the second marker");
    EXPECT_EQ(h->chunks[oversize], 0);
    EXPECT_FALSE(s->shared->store->has_fragment(oversize));
    EXPECT_FALSE(fs::exists(root_of(*s) / oversize.substr(0, 2) / (oversize + ".part")));
    EXPECT_LT(resident_bytes(), rss_before + (256ull << 20));
    EXPECT_EQ(rows_of(*s), (std::set<std::string>{good, marker1, marker2}));

    h->stop();
    co_await s->stop();
  });
}

TEST_F(VessaIngestTest, ShardSyncFillsTheShardsFromAnotherWidthAndTheHubraPeer) {
  core::media::set_vessa_dir_override(std::nullopt);
  run([this](asio::any_io_executor strand) -> Task<void> {
    // P serves shard "a" at width 4; the hubra peer lists everything it has, two per page.
    auto p = co_await start(strand, Clock::real());
    p->stop_local_discovery();
    auto h = co_await FakeHubraPeer::start(strand);
    if (!h) co_return;
    h->page_size = 2;
    std::set<std::string> want;
    std::uint8_t seed = 10;
    for (int i = 0; i < 40 || want.size() < 4; ++i) {
      Bytes b = pattern(5000 + i, seed++);
      const std::string cid = sha256_hex(b);
      if (cid[0] == 'a') {
        EXPECT_TRUE(core::vessa::write_fragment(root_of(*p), cid, b, "image/png"));
        EXPECT_TRUE(
            p->shared->store->put_fragment(cid, "image/png", static_cast<std::int64_t>(b.size()), "a", 4));
      } else {
        h->add(std::move(b));
      }
      if (cid[0] == 'a' || cid[0] == 'b') want.insert(cid);
    }
    // Five of one shard on the hubra peer, so that its listing takes three pages.
    for (int i = 0, found = 0; found < 5; ++i) {
      Bytes b = pattern(100, static_cast<std::uint8_t>(i));
      b.push_back(static_cast<std::uint8_t>(i >> 8));
      b.push_back(static_cast<std::uint8_t>(i >> 16));
      const std::string cid = sha256_hex(b);
      if (!cid.starts_with("b5") || want.contains(cid)) continue;
      h->add(std::move(b));
      want.insert(cid);
      ++found;
    }
    // S serves, at width 8, the two-digit shards of "a" and "b" that occur.
    std::vector<std::string> prefixes;
    for (const auto& c : want) {
      const std::string two = c.substr(0, 2);
      if (std::find(prefixes.begin(), prefixes.end(), two) == prefixes.end()) prefixes.push_back(two);
    }
    auto s = co_await start(strand, Clock::real());
    s->stop_local_discovery();
    auto local = wire_storage_role(*s, strand, 8, prefixes);
    co_await s->net().dial(p->addr);
    EXPECT_TRUE(h->swarm().dial(p2p::DialOpts{s->id(), {s->addr}}));
    const std::function<bool()> linked = [&] {
      auto reg = s->shared->vessa_registry->try_lock();
      return reg && (*reg)->find(h->id()) && (*reg)->find(p->id());
    };
    co_await until(linked, "S registered P and the hubra peer from Identify");
    {
      // A desktop node counts as a storage peer only once its announcement was applied.
      auto reg = co_await s->shared->vessa_registry->lock();
      EXPECT_FALSE(core::vessa::counts_as_storage_peer(*reg->find(p->id())));
      core::vessa::VessaPeer announced;
      announced.peer_id = p->id();
      announced.shard_bits = 4;
      announced.shard_prefixes = {"a"};
      announced.multiaddrs = {p->addr.to_string()};
      announced.last_seen = static_cast<std::uint64_t>(Clock::real().unix_seconds());
      reg->upsert_announcement(announced);
    }
    const auto sync = vessa_sync_inputs(s->shared, strand, &pool, Clock::real(), local);
    auto report = co_await core::vessa::vessa_sync_pass(sync);
    EXPECT_EQ(report.errors, 0u);
    EXPECT_GT(h->listings, prefixes.size()) << "the hubra peer was paged";
    const std::function<bool()> filled = [&] { return rows_of(*s) == want; };
    co_await until(filled, "S holds exactly the CIDs of its shards");
    for (const auto& cid : want) EXPECT_TRUE(holds(*s, cid)) << cid;

    // A second pass finds everything held and enqueues nothing.
    auto again = co_await core::vessa::vessa_sync_pass(sync);
    EXPECT_EQ(again.enqueued, 0u);
    h->stop();
    co_await s->stop();
    co_await p->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::vessa_ingest_test

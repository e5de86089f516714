#include "desktop/src/swarm_task/vessa_query.h"

#include <set>

#include "base/src/encoding.h"
#include "core/src/media/blob_writes.h"
#include "desktop/netns_tests/task_fixture.h"

namespace qb::desktop::vessa_query_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
using VessaQueryTest = testing::TaskTest;

// A content id starting with `prefix`, unique by `n`.
std::string cid_with(const std::string& prefix, std::size_t n) {
  std::string hex = sha256_hex(to_bytes(std::to_string(n)));
  return prefix + hex.substr(prefix.size());
}

TEST_F(VessaQueryTest, AShardListsPageByPageAcrossWidthsWithoutRepeats) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    // 3,100 fragments of shard "ab" stored in the same second under two widths, and others.
    std::set<std::string> shard;
    for (std::size_t i = 0; i < 3100; ++i) {
      const std::string cid = cid_with("ab", i);
      shard.insert(cid);
      EXPECT_TRUE(a->shared->store->put_fragment(cid, "x", 1, i % 2 ? "a" : "ab", i % 2 ? 4 : 8));
    }
    for (std::size_t i = 0; i < 50; ++i)
      EXPECT_TRUE(a->shared->store->put_fragment(cid_with("cd", i), "x", 1, "cd", 8));
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return b->swarm().is_connected(a->id()); };
    co_await until(connected, "B connected to A");

    auto listed = co_await b->net().list_vessa_shard_all(a->id(), "ab", 8, 0, 5000);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    if (!listed) co_return;
    EXPECT_EQ(listed->size(), shard.size());
    EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), shard);

    // A peer that cannot be reached gives the caller an error, not a hang.
    auto unreachable =
        co_await b->net().list_vessa_shard_all(p2p::Keypair::generate().peer_id(), "ab", 8, 0, 10);
    EXPECT_FALSE(unreachable);
    if (!unreachable) {
      EXPECT_EQ(unreachable.error(), "outbound failure");
    }
    EXPECT_TRUE(b->state->pending_shard_listings.empty());
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(VessaQueryTest, HeldFlagsAndAnnouncementsFollowWhatTheNodeKeeps) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    const std::string file = "a file of A";
    auto on_disk = core::media::store_blob(a->dir.path(), to_bytes(file), "text/plain");
    EXPECT_TRUE(on_disk);
    if (!on_disk) co_return;
    const std::string fragment = cid_with("ab", 1);
    EXPECT_TRUE(a->shared->store->put_fragment(fragment, "x", 1, "ab", 8));
    {
      auto config = co_await a->shared->vessa_config->lock();
      config->enabled = true;
      config->shard_bits = 8;
      config->shard_prefixes = {"AB"};
    }
    Channel<core::vessa::IngestRequest> feed(strand, 8);
    a->state->gossip.ingest_feed_tx = feed;
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return b->swarm().is_connected(a->id()); };
    co_await until(connected, "B connected to A");
    const PeerId peer = a->id();

    const std::vector<std::string> asked = {cid_with("00", 2), *on_disk, fragment, "../identity.key", ""};
    auto flags = co_await b->net().query_vessa_has_cids(peer, asked);
    EXPECT_EQ(flags, (std::optional<std::vector<bool>>{{false, true, true, false, false}}));
    std::vector<std::string> none;
    auto empty = co_await b->net().query_vessa_has_cids(peer, none);
    EXPECT_EQ(empty, std::optional<std::vector<bool>>{std::vector<bool>{}});

    // Announcements: only a piece of A's shards that A does not hold yet goes to its feed.
    const std::string wanted = cid_with("ab", 3);
    const std::string elsewhere = cid_with("cd", 4);
    const std::string mime = "image/png";
    EXPECT_FALSE(co_await b->net().notify_vessa(peer, elsewhere, mime, 10));
    EXPECT_FALSE(co_await b->net().notify_vessa(peer, fragment, mime, 10));
    EXPECT_FALSE(co_await b->net().notify_vessa(peer, "ab/../../x", mime, 10));
    EXPECT_TRUE(co_await b->net().notify_vessa(peer, wanted, mime, 10));
    auto item = co_await feed.receive();
    EXPECT_TRUE(item);
    if (item) {
      EXPECT_EQ(item->cid, wanted);
      EXPECT_EQ(item->mime, std::optional<std::string>(mime));
      EXPECT_EQ(item->peer_hint, std::optional<PeerId>(b->id()));
    }
    EXPECT_FALSE(feed.try_receive());
    {
      auto config = co_await a->shared->vessa_config->lock();
      config->enabled = false;
    }
    EXPECT_FALSE(co_await b->net().notify_vessa(peer, cid_with("ab", 5), mime, 10));
    co_await a->stop();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::vessa_query_test

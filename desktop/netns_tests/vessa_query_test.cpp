/*
 * Runs live nodes against each other and checks what they tell one another about stored content:
 * the ids in a shard, which ids a node holds or wants, and signed attestations of holding them.
 * Tests seed one side's store, media folder or config directly, wait for the connection, then send
 * the request through the other side's net(). Results come back as return values, or show up later
 * in the receiver's attestation book, which is why those checks poll with until(). The last test
 * puts a bare swarm in place of one node, so that it can compose the answer by hand.
 */
#include "desktop/src/swarm_task/vessa_query.h"

#include <set>

#include "base/src/encoding.h"
#include "core/src/media/blob_writes.h"
#include "core/src/vessa/attestation_sign.h"
#include "desktop/netns_tests/task_fixture.h"

namespace qb::desktop::vessa_query_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
using VessaQueryTest = testing::TaskTest;

// A content id starting with `prefix`, unique by `n`.
std::string cid_with(const std::string& prefix, std::size_t n) {
  // The prefix overwrites the first digits of the hash instead of lengthening it, so the text
  // stays 64 characters: prefix "ab" is followed by the last 62 digits. Within one prefix only `n`
  // tells ids apart.
  std::string hex = sha256_hex(to_bytes(std::to_string(n)));
  return prefix + hex.substr(prefix.size());
}

TEST_F(VessaQueryTest, AShardListsPageByPageAcrossWidthsWithoutRepeats) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    // With discovery off on both nodes, the link under test is the one dialled below.
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    // 3,100 fragments of shard "ab" stored in the same second under two widths, and others.
    std::set<std::string> shard;
    for (std::size_t i = 0; i < 3100; ++i) {
      const std::string cid = cid_with("ab", i);
      shard.insert(cid);
      // Odd `i` goes in under the 4-bit prefix "a", even `i` under the 8-bit prefix "ab", 1,550
      // each. Every id starts with "ab", so a listing of "ab" at width 8 has to find both halves.
      EXPECT_TRUE(a->shared->store->put_fragment(cid, "x", 1, i % 2 ? "a" : "ab", i % 2 ? 4 : 8));
    }
    // These ids lie outside the shard, so one of them in the listing would break the comparisons
    // below.
    for (std::size_t i = 0; i < 50; ++i)
      EXPECT_TRUE(a->shared->store->put_fragment(cid_with("cd", i), "x", 1, "cd", 8));
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return b->swarm().is_connected(a->id()); };
    co_await until(connected, "B connected to A");

    auto listed = co_await b->net().list_vessa_shard_all(a->id(), "ab", 8, 0, 5000);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    // A plain `if` with co_return ends the test here, because the ASSERT macros of GoogleTest
    // expand to `return`, which a coroutine may not contain.
    if (!listed) co_return;
    // The count is compared before the sets because a set hides repeats: an id listed on two pages
    // would give 3,101 entries here and still an equal set below.
    EXPECT_EQ(listed->size(), shard.size());
    EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), shard);

    // A peer that cannot be reached gives the caller an error, not a hang.
    auto unreachable =
        co_await b->net().list_vessa_shard_all(p2p::Keypair::generate().peer_id(), "ab", 8, 0, 10);
    // The peer id comes from a key made on the spot, so no running node answers to it.
    EXPECT_FALSE(unreachable);
    if (!unreachable) {
      EXPECT_EQ(unreachable.error(), "outbound failure");
    }
    // Both the finished listing and the failed one must have removed their pending entry.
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
    // This file is held only as media on disk, while the fragment below exists only in the store,
    // so the flags cover both ways of holding an id.
    auto on_disk = core::media::store_blob(a->dir.path(), to_bytes(file), "text/plain");
    EXPECT_TRUE(on_disk);
    if (!on_disk) co_return;
    const std::string fragment = cid_with("ab", 1);
    EXPECT_TRUE(a->shared->store->put_fragment(fragment, "x", 1, "ab", 8));
    {
      // The braces release the config lock before any traffic starts; a guard kept longer would
      // still be held while A judges the announcements.
      auto config = co_await a->shared->vessa_config->lock();
      config->enabled = true;
      config->shard_bits = 8;
      // The prefix is upper case while the ids are lower case, so the accepted announcement
      // further down also shows that the match ignores case.
      config->shard_prefixes = {"AB"};
    }
    Channel<core::vessa::IngestRequest> feed(strand, 8);
    // A gets a handle to the same channel the test keeps, which lets the test read what A passes
    // on.
    a->state->gossip.ingest_feed_tx = feed;
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return b->swarm().is_connected(a->id()); };
    co_await until(connected, "B connected to A");
    const PeerId peer = a->id();

    const std::vector<std::string> asked = {cid_with("00", 2), *on_disk, fragment, "../identity.key", ""};
    auto flags = co_await b->net().query_vessa_has_cids(peer, asked);
    // Flags follow the order of the question: an unknown id, the media file, the fragment, then
    // two texts that are not content ids and still take up a place each.
    EXPECT_EQ(flags, (std::optional<std::vector<bool>>{{false, true, true, false, false}}));
    std::vector<std::string> none;
    auto empty = co_await b->net().query_vessa_has_cids(peer, none);
    // An empty question yields an empty list, which differs from no answer. The inner vector is
    // spelled out because empty braces alone would make an empty optional.
    EXPECT_EQ(empty, std::optional<std::vector<bool>>{std::vector<bool>{}});

    // Announcements: only a piece of A's shards that A does not hold yet goes to its feed.
    const std::string wanted = cid_with("ab", 3);
    const std::string elsewhere = cid_with("cd", 4);
    const std::string mime = "image/png";
    // The three refusals each break one condition: a shard A does not keep, a fragment A already
    // holds, and a text that begins with "ab" but is no content id.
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
    // The feed is empty after one item, so none of the refused announcements reached it.
    EXPECT_FALSE(feed.try_receive());
    {
      auto config = co_await a->shared->vessa_config->lock();
      config->enabled = false;
    }
    // This id is new and in A's shard, so it would be accepted if the config were still enabled.
    EXPECT_FALSE(co_await b->net().notify_vessa(peer, cid_with("ab", 5), mime, 10));
    co_await a->stop();
    co_await b->stop();
  });
}

std::size_t attesters_of(TaskNode& n, const std::string& cid) {
  // The count is taken inside with(), so no reference to the book gets out.
  return n.shared->attestation_book->with(
      [&](const core::vessa::AttestationBook& b) { return b.count(cid); });
}

TEST_F(VessaQueryTest, AttestationsCountOnlyFromThePeerThatStandsBehindThem) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    auto on_disk = core::media::store_blob(a->dir.path(), to_bytes(std::string("held by A")), "text/plain");
    EXPECT_TRUE(on_disk);
    if (!on_disk) co_return;
    const std::string fragment = cid_with("ab", 7), missing = cid_with("cd", 8);
    EXPECT_TRUE(a->shared->store->put_fragment(fragment, "x", 1, "ab", 8));
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] {
      // Each side learns of the link on its own, so both are awaited before the exchange goes in
      // either direction.
      return b->swarm().is_connected(a->id()) && a->swarm().is_connected(b->id());
    };
    co_await until(connected, "A and B connected");

    // A answers with its own fresh attestations of what it holds; B records them.
    const std::vector<std::string> asked = {fragment, *on_disk, missing, "../identity.key"};
    co_await b->net().query_vessa_attestations(a->id(), asked);
    const std::function<bool()> recorded = [&] {
      // The query must also be gone from the pending map: only once the answer has been dealt with
      // does a count of 0 for the missing id mean anything.
      return attesters_of(*b, fragment) == 1 && attesters_of(*b, *on_disk) == 1 &&
             b->state->pending_attestation_queries.empty();
    };
    co_await until(recorded, "B recorded A's attestations");
    EXPECT_EQ(attesters_of(*b, missing), 0u);
    const auto counts = b->shared->attestation_counts->get();
    // Two entries, for the fragment and the file; the missing id and the path-like text leave
    // none, not even one with a zero.
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.at(fragment), 1u);

    // Pushes: a throwaway key's attestation is refused, the pusher's own is recorded.
    const p2p::Keypair throwaway = p2p::Keypair::generate();
    const std::string pushed = cid_with("ef", 9);
    // The push to be refused goes first, so waiting for the second one gives it time to be handled
    // before its count is read as 0.
    co_await b->net().push_attestation(a->id(), core::vessa::sign_attestation(throwaway, pushed));
    co_await b->net().push_attestation(a->id(),
                                       core::vessa::sign_attestation(b->swarm().identity(), fragment));
    const std::function<bool()> own = [&] { return attesters_of(*a, fragment) == 1; };
    co_await until(own, "A recorded B's own attestation");
    EXPECT_EQ(attesters_of(*a, pushed), 0u);
    // Too old, and not a content id: refused even when signed by the pusher.
    const auto old = core::vessa::sign_attestation(b->swarm().identity(), pushed,
                                                   core::vessa::now_unix_nanos() - 301'000'000'000ull);
    EXPECT_FALSE(record_verified_attestation(old, *a->shared, [](const PeerId&) { return true; }));
    const auto odd = core::vessa::sign_attestation(b->swarm().identity(), "not-a-cid");
    EXPECT_FALSE(record_verified_attestation(odd, *a->shared, [](const PeerId&) { return true; }));
    const auto fresh = core::vessa::sign_attestation(b->swarm().identity(), pushed);
    // The same attestation is refused or recorded depending only on the callback's verdict on the
    // peer, and the refusal does not stop it from being recorded afterwards.
    EXPECT_FALSE(record_verified_attestation(fresh, *a->shared, [](const PeerId&) { return false; }));
    EXPECT_TRUE(record_verified_attestation(fresh, *a->shared, [](const PeerId&) { return true; }));
    EXPECT_EQ(attesters_of(*a, pushed), 1u);
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(VessaQueryTest, AnAnswerCountsOnlyTheAnsweringPeersAttestationsOfTheAskedCids) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    core::SwarmOptions opts;
    opts.agent = "quillbeam-desktop/0123456789";
    const p2p::Keypair key = p2p::Keypair::generate();
    // This peer has no node behind it, so B's query waits until the test itself replies.
    auto bare = core::build_swarm_with_agent(strand, key, opts);
    EXPECT_TRUE(bare);
    if (!bare) co_return;
    EXPECT_TRUE(bare->swarm->dial(p2p::DialOpts{b->id(), {b->addr}}));
    const PeerId hid = bare->swarm->local_peer_id();
    const std::function<bool()> linked = [&] { return b->swarm().is_connected(hid); };
    co_await until(linked, "the bare peer connected");

    const std::string asked_cid = cid_with("aa", 1), other_cid = cid_with("bb", 2);
    const std::vector<std::string> asked = {asked_cid};
    co_await b->net().query_vessa_attestations(hid, asked);
    using E = p2p::request_response::Events<core::VessaQueryRequest, core::VessaQueryResponse>;
    auto ev = co_await bare->behaviour.vessa_query->next_event();
    auto* req = std::get_if<E::Request_>(&ev);
    EXPECT_TRUE(req);
    if (!req) co_return;
    core::VessaQueryResponse::AttestationResponse batch;
    // Three correctly signed entries: a stranger's for the asked id, the answering peer's for an
    // id nobody asked about, and the answering peer's for the asked id. Only the last may count.
    batch.attestations.push_back(core::vessa::sign_attestation(p2p::Keypair::generate(), asked_cid));
    batch.attestations.push_back(core::vessa::sign_attestation(key, other_cid));
    batch.attestations.push_back(core::vessa::sign_attestation(key, asked_cid));
    EXPECT_TRUE(req->channel.sender.send(core::VessaQueryResponse{std::move(batch)}));
    const std::function<bool()> done = [&] { return b->state->pending_attestation_queries.empty(); };
    co_await until(done, "B took the answer");
    EXPECT_EQ(attesters_of(*b, asked_cid), 1u);
    EXPECT_EQ(attesters_of(*b, other_cid), 0u);
    // A count of 1 would also fit the stranger's entry, so the attester is checked by name.
    const auto who = b->shared->attestation_book->with(
        [&](const core::vessa::AttestationBook& book) { return book.attesters(asked_cid); });
    EXPECT_EQ(who.size(), 1u);
    if (!who.empty()) {
      EXPECT_EQ(who.front().attester, hid);
    }
    bare->swarm->shutdown();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::vessa_query_test

/*
 * Checks the request, time limit and bookkeeping rules of `NetworkHandle` without a network task
 * behind it. The fixture owns the channels, so a test plays the other side by taking commands out,
 * answering them, dropping them or leaving them unread. Coroutines run on an `io_context` that is
 * polled by hand, and time moves only when a test advances the `ManualClock`, so limits of seconds
 * are checked to the millisecond without waiting. Bookkeeping such as media sources, member counts
 * and contact times is read through the handle's methods, or directly in `cells()` under the
 * matching mutex.
 */
#include "desktop/src/state/network_handle.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

namespace qb::desktop::network_handle_test {
namespace {

using namespace std::chrono_literals;

// Generates a new key pair on each call, so two calls give two different peers.
PeerId new_peer() { return p2p::Keypair::generate().peer_id(); }

// Turns the outcome into a bool that is true when no answer came, which lets one table drive calls
// with different result types. The handle is held by reference and must outlive the task.
Task<bool> has_cids_timed_out(NetworkHandle& h) {
  std::vector<std::string> cids{"a"};
  auto r = co_await h.query_vessa_has_cids(new_peer(), std::move(cids));
  co_return !r;
}
Task<bool> ping_timed_out(NetworkHandle& h) { co_return !(co_await h.ping_vessa_peer(new_peer())); }
Task<bool> notify_timed_out(NetworkHandle& h) {
  std::string cid = "c", mime = "m";
  co_return !(co_await h.notify_vessa(new_peer(), std::move(cid), std::move(mime), 1));
}

// A handle over channels nobody reads, on a clock the test moves.
struct HandleTest : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the channels and the handle need the
  // executor, and the handle also needs the clock, so it comes last.
  asio::io_context io;
  ManualClock clock;
  NetworkChannels ch = make_network_channels(io.get_executor());
  NetworkHandle handle{io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock};

  // Starts `task` and runs what is ready; the result lands in `out`.
  template <class T>
  void start(Task<T> task, std::optional<T>& out) {
    // `out` is captured by reference and has to outlive the task. A task that throws leaves it
    // empty, just like one that has not finished.
    asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T v) {
      if (!e) out.emplace(std::move(v));
    });
    // A poll that runs out of work leaves the context stopped, and a later poll would then return
    // at once without running anything.
    io.restart();
    io.poll();
  }
  void advance(Duration d) {
    clock.advance(d);
    io.restart();
    io.poll();
  }
};

TEST_F(HandleTest, TimeLimitsRunOnTheHandlesClock) {
  struct Case {
    const char* what;
    Duration limit;
    std::function<Task<bool>(NetworkHandle&)> call;  // true when the outcome is the limit's
  };
  std::vector<Case> cases = {
      {"has-cids", 5s, has_cids_timed_out}, {"ping", 5s, ping_timed_out}, {"notify", 6s, notify_timed_out}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<bool> out;
    start(c.call(handle), out);
    // One millisecond short of the limit nothing may have finished; the next step lands exactly on
    // it. Together they pin the limit from both sides.
    advance(c.limit - 1ms);
    EXPECT_FALSE(out) << "finished before its limit";
    advance(1ms);
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out);
  }
}

TEST_F(HandleTest, RequestMediaFromAllGivesUpAfterTenSecondsOnAFullChannel) {
  // Fills the channel to its last slot, so the request below has to wait for room and never gets
  // its command in.
  for (std::size_t i = 0; i < kNetworkCommandCapacity; ++i)
    ASSERT_TRUE(ch.commands.try_send(net_cmd::KademliaBootstrap{}));
  std::optional<bool> done;
  start(
      [&]() -> Task<bool> {
        // The lambda object is gone once the `start` statement ends, while its coroutine is still
        // suspended here. Code after this `co_await` must therefore not use a capture.
        co_await handle.request_media_from_all("cid");
        co_return true;
      }(),
      done);
  advance(9s);
  EXPECT_FALSE(done);
  advance(1s);
  EXPECT_TRUE(done);
  // Publishing never waits: a full channel drops the message.
  handle.publish_to_network("t", Bytes{1});
  std::size_t queued = 0;
  while (ch.commands.try_receive()) ++queued;
  // Exactly the commands put in at the start: neither the abandoned request nor the dropped
  // message was queued later.
  EXPECT_EQ(queued, kNetworkCommandCapacity);
}

TEST_F(HandleTest, AClosedChannelOrADroppedReplyIsNetworkTaskDropped) {
  std::optional<std::expected<MediaMeta, std::string>> meta;
  start(handle.request_media_meta(new_peer(), "c"), meta);
  // The network task takes the command and drops its reply sender.
  auto cmd = ch.commands.try_receive();
  ASSERT_TRUE(cmd);
  // Destroys the command together with its reply sender; the poll that follows lets the waiting
  // request notice.
  cmd.reset();
  io.restart();
  io.poll();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->error(), "Network task dropped");

  ch.commands.close();
  std::optional<std::expected<Bytes, std::string>> chunk;
  // On a closed channel the call ends within the poll inside `start`, with no time passing. Calls
  // without an error text report the same condition as an empty set or false.
  start(handle.request_media_chunk(new_peer(), "c", 0, 10), chunk);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->error(), "Network task dropped");
  std::optional<PeerSet> providers;
  start(handle.find_media_providers("c"), providers);
  ASSERT_TRUE(providers);
  EXPECT_TRUE(providers->empty());
  std::optional<bool> notified;
  start(handle.notify_vessa(new_peer(), "c", "m", 1), notified);
  ASSERT_TRUE(notified);
  EXPECT_FALSE(*notified);
}

TEST_F(HandleTest, HasCidsNeedsOneFlagPerCid) {
  for (std::size_t flags : {4u, 5u}) {
    // The outer optional tells whether the task finished, the inner one whether the query gave a
    // usable answer. Four flags for five cids finish the task but count as no answer.
    std::optional<std::optional<std::vector<bool>>> out;
    start(handle.query_vessa_has_cids(new_peer(), {"a", "b", "c", "d", "e"}), out);
    auto cmd = ch.commands.try_receive();
    ASSERT_TRUE(cmd);
    std::get<net_cmd::QueryVessaHasCids>(*cmd).reply.send(std::vector<bool>(flags, true));
    io.restart();
    io.poll();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->has_value(), flags == 5) << flags;
  }
}

TEST_F(HandleTest, MediaSourcesLiveThreeHundredSeconds) {
  const PeerId a = new_peer(), b = new_peer();
  handle.record_media_source("A", a);
  handle.record_media_source("A", a);
  EXPECT_EQ(handle.known_media_sources("A"), std::vector<PeerId>{a});
  clock.advance(200s);
  // Renews the whole entry for "A", not just b. At 499 s the record of a is long past 300 s, yet
  // both peers are still returned; at 500 s both are gone.
  handle.record_media_source("A", b);
  clock.advance(299s);  // 299 s after the second record
  EXPECT_EQ(handle.known_media_sources("A").size(), 2u);
  clock.advance(1s);
  EXPECT_TRUE(handle.known_media_sources("A").empty());

  handle.record_media_source("X", PeerSet{a});
  clock.advance(301s);
  EXPECT_TRUE(handle.known_media_sources("X").empty());
  {
    std::lock_guard l(handle.cells().sources_mu);
    EXPECT_TRUE(handle.cells().media_sources.contains("X"));  // stale, not yet removed
  }
  // Reading hides a stale entry but leaves it in the map; recording another source is what removes
  // it.
  handle.record_media_source("Y", b);
  std::lock_guard l(handle.cells().sources_mu);
  EXPECT_FALSE(handle.cells().media_sources.contains("X"));
}

// A count answers for 300 s from the moment its query was sent, unless a member announced
// itself after that moment: then also a count still under way is stale.
TEST_F(HandleTest, MemberCountsGoStaleWithAgeOrANewMember) {
  EXPECT_FALSE(handle.member_count_fresh("g"));
  handle.stamp_member_count("g", clock.now());
  clock.advance(299s);
  EXPECT_TRUE(handle.member_count_fresh("g"));
  clock.advance(1s);
  EXPECT_FALSE(handle.member_count_fresh("g"));

  // Call this moment T. The announcement at T+1 makes the answer stamped with T stale even though
  // it arrives at T+2. A query sent at T+2 is newer than the announcement and counts as fresh.
  const TimePoint asked = clock.now();
  clock.advance(1s);
  handle.expire_member_count("g");  // while the query of `asked` runs
  clock.advance(1s);
  handle.stamp_member_count("g", asked);
  EXPECT_FALSE(handle.member_count_fresh("g"));
  const TimePoint after = clock.now();
  clock.advance(1s);
  handle.stamp_member_count("g", after);
  EXPECT_TRUE(handle.member_count_fresh("g"));
  // A late answer of an older query does not take the place of a newer one.
  handle.stamp_member_count("g", asked);
  EXPECT_TRUE(handle.member_count_fresh("g"));
  handle.expire_member_count("g");
  EXPECT_FALSE(handle.member_count_fresh("g"));
  // Other groups keep their counts.
  handle.stamp_member_count("h", clock.now());
  // The count of "h" is now older than the expiry below, so it would turn stale if the expiry
  // reached beyond "g".
  clock.advance(1s);
  handle.expire_member_count("g");
  EXPECT_TRUE(handle.member_count_fresh("h"));
}

TEST_F(HandleTest, ContactTimesAndTheirBound) {
  const PeerId p = new_peer();
  EXPECT_FALSE(handle.contacted_within(p, 45s));
  handle.touch_timestamp(p);
  clock.advance(44s);
  EXPECT_TRUE(handle.contacted_within(p, 45s));
  // The window excludes its end: 44 s is within 45 s, exactly 45 s is not.
  clock.advance(1s);
  EXPECT_FALSE(handle.contacted_within(p, 45s));

  // Over 1024 entries, those older than an hour go; younger ones stay.
  for (int i = 0; i < 1024; ++i) handle.touch_timestamp(new_peer());
  clock.advance(3601s);
  const PeerId recent = new_peer();
  handle.touch_timestamp(recent);
  std::lock_guard l(handle.cells().contact_mu);
  EXPECT_EQ(handle.cells().peer_last_contact.size(), 1u);
  EXPECT_TRUE(handle.cells().peer_last_contact.contains(recent));
}

TEST_F(HandleTest, RequestedMediaKeepsTheNewest4096) {
  // cid0 to cid4096 are 4097 marks, one too many, so the oldest, cid0, is dropped.
  for (int i = 0; i < 4097; ++i) handle.mark_media_requested("cid" + std::to_string(i));
  handle.mark_media_requested("cid1");  // already present: no change of order
  EXPECT_FALSE(handle.is_media_requested("cid0"));
  EXPECT_TRUE(handle.is_media_requested("cid1"));
  EXPECT_TRUE(handle.is_media_requested("cid4096"));
}

TEST_F(HandleTest, DownloadQueueAndStorageHandOver) {
  const PeerId p = new_peer();
  handle.enqueue_media_downloads(p, {"a", "b", "c"});
  // An empty list queues nothing, so the drain below finds just the three requests, in the order
  // given.
  handle.enqueue_media_downloads(p, {});
  std::vector<std::string> got;
  while (auto r = ch.downloads.try_receive()) {
    EXPECT_EQ(r->peer, p);
    got.push_back(r->cid);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

  {
    std::lock_guard l(handle.cells().storage_mu);
    handle.cells().storage_pending_cids = {"x", "y"};
  }
  // Moves both cids from pending to requested and queues downloads from this peer. The block above
  // has to release `storage_mu` first.
  handle.hand_over_pending_to_storage_peer(p);
  std::lock_guard l(handle.cells().storage_mu);
  EXPECT_TRUE(handle.cells().storage_pending_cids.empty());
  EXPECT_EQ(handle.cells().storage_requested_cids, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(ch.downloads.try_receive()->cid, "x");
}

TEST_F(HandleTest, ClonesShareChannelsAndCells) {
  // A copy refers to the same cells and channels, so a mark or a seek made through it is visible
  // to the original's side.
  NetworkHandle clone = handle;
  clone.mark_media_requested("shared");
  EXPECT_TRUE(handle.is_media_requested("shared"));
  clone.request_seek("c", 42);
  auto s = ch.seeks.try_receive();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->byte_offset, 42u);
}

}  // namespace
}  // namespace qb::desktop::network_handle_test

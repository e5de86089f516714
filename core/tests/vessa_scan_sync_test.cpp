// The two producers of the local ingest queue: the bootstrap scan over stored messages and
// the shard synchronisation over scripted listings, with their order, counts and waits.
#include <gtest/gtest.h>

#include "core/src/vessa/bootstrap.h"
#include "core/src/vessa/sync.h"
#include "core/tests/vessa_fixture.h"

namespace qb::core::vessa::scan_sync_test {
namespace {

using namespace vessa_fixture;

// Every call generates a new key pair, so two ids from separate calls differ.
p2p::PeerId new_peer() { return p2p::Keypair::generate().peer_id(); }

struct ProducerTest : VessaTaskTest {
  // With 1000 slots the queue never fills in the tests that use it, so those passes end without a
  // reader. The test about waiting brings its own one-slot channel.
  Channel<IngestRequest> queue{io.get_executor(), 1000};

  // Takes what is already queued and never waits. The entries are removed, so a later call returns
  // only what was offered since.
  std::vector<IngestRequest> drained() {
    std::vector<IngestRequest> out;
    while (auto r = queue.try_receive()) out.push_back(std::move(*r));
    return out;
  }
};

struct BootstrapTest : ProducerTest {
  p2p::PeerId self = new_peer();
  // Tests call this after configure(), once per pass. The pool and clock go in as raw pointers, so
  // the fixture has to outlive any scan started with them.
  BootstrapInputs inputs() {
    BootstrapInputs in;
    in.executor = io.get_executor();
    in.blocking = &pool;
    in.store = store;
    in.config = config;
    in.ingest = queue;
    in.local_peer = self;
    in.clock = &clock;
    return in;
  }
  // The sender is raw bytes, not a PeerId, so that a test can store one that does not parse. An
  // empty thumb means the message refers to one CID instead of two.
  void message(std::string id, Bytes sender, std::string media_cid, std::string thumb = "") {
    ChatMessage m = fixture::msg("g", std::move(id), 10);
    m.sender_peer_id = std::move(sender);
    m.media_cid = std::move(media_cid);
    m.media_type = "image/png";
    m.thumb_cid = std::move(thumb);
    fixture::ok(store->upsert_message(m));
  }
};

TEST_F(BootstrapTest, OffersEveryReferencedCidNotYetHeld) {
  configure(false, 0, {});
  EXPECT_FALSE(run(run_bootstrap_scan_pass(inputs()))) << "role off: nothing listed";
  configure(true, 0, {});
  // With the role on and no messages the scan gives a result whose total is 0, which a caller can
  // tell apart from the absent result above.
  auto none = run(run_bootstrap_scan_pass(inputs()));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0u);

  const auto other = new_peer();
  const std::string a = cid_with_prefix("aa"), b = cid_with_prefix("bb"), t = cid_with_prefix("cc");
  message("m1", other.to_bytes(), a, t);
  message("m2", self.to_bytes(), a);  // our own: no peer to ask
  message("m3", Bytes{1, 2, 3}, b);   // sender that is no peer id
  plant(t, 5);
  auto counts = run(run_bootstrap_scan_pass(inputs()));
  ASSERT_TRUE(counts);
  // References are counted, not distinct CIDs: m1 gives a and t, m2 gives a again, m3 gives b,
  // hence 4. Only t is planted, so 1 is already held and the other 3 are queued.
  EXPECT_EQ(counts->total, 4u);
  EXPECT_EQ(counts->already, 1u);
  EXPECT_EQ(counts->enqueued, 3u);
  auto got = drained();
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, int> seen;
  for (const auto& r : got) {
    ++seen[r.cid];
    EXPECT_EQ(r.mime, std::optional<std::string>("image/png"));
    if (r.peer_hint) {
      EXPECT_EQ(*r.peer_hint, other);
    }
  }
  EXPECT_EQ(seen[a], 2) << "once per message";
  // Only m1 has a sender worth asking. The loop above checks a hint only where one exists, so this
  // count is what fails if hints vanish or appear on m2 or m3.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& r) { return r.peer_hint.has_value(); }), 1);

  // A closed queue does not turn the scan into a failure: it still returns its counts, with
  // nothing enqueued.
  queue.close();
  auto closed = run(run_bootstrap_scan_pass(inputs()));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->enqueued, 0u);
}

TEST_F(BootstrapTest, ThePeriodicScanWaitsThirtySecondsThenHalfAnHour) {
  configure(true, 0, {});
  message("m1", new_peer().to_bytes(), cid_with_prefix("aa"));
  spawn_vessa_bootstrap_scan(inputs());
  // The scan must be asleep before the clock moves; an advance made earlier would not count
  // towards its wait.
  ASSERT_TRUE(run_until([&] { return clock.sleepers() == 1; }));
  clock.advance(29s);
  // Nothing is expected to happen here, so there is no condition to wait for. The repeated polls
  // give a scan that woke too early the chance to show itself.
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_TRUE(drained().empty());
  clock.advance(1s);
  // The predicate empties the queue each time it runs, so the entry that satisfies it is gone and
  // the next wait starts from an empty queue.
  ASSERT_TRUE(run_until([&] { return drained().size() == 1; }));
  ASSERT_TRUE(run_until([&] { return clock.sleepers() == 1; }));
  // The fragment was never stored, so the second scan offers the same CID again.
  clock.advance(1800s);
  ASSERT_TRUE(run_until([&] { return drained().size() == 1; }));
}

struct SyncTest : ProducerTest {
  struct Listing {
    p2p::PeerId peer;
    std::string prefix;
    std::uint8_t bits;
  };
  // Log of the listings in the order they were made, which is how the tests see the job order and
  // that a pass asked nobody.
  std::vector<Listing> asked;
  // Keyed by peer and prefix. A pair without an entry answers with an empty list, which counts as
  // a success; an unexpected value plays a failed request.
  std::map<std::pair<p2p::PeerId, std::string>, ShardListResult> answers;
  std::vector<VessaSyncSource> sources;

  SyncInputs inputs() {
    SyncInputs in;
    in.executor = io.get_executor();
    in.blocking = &pool;
    in.store = store;
    in.config = config;
    // The lambda is no coroutine itself: it only calls a member coroutine, whose frame refers to
    // the fixture and not to the closure. The fixture must therefore outlive the pass.
    in.lister =
        std::make_shared<const std::function<Task<ShardListResult>(p2p::PeerId, std::string, std::uint8_t)>>(
            [this](p2p::PeerId p, std::string prefix, std::uint8_t bits) { return list(p, prefix, bits); });
    in.sources = std::make_shared<const std::function<Task<std::vector<VessaSyncSource>>()>>(
        [this]() { return give_sources(); });
    in.ingest = queue;
    in.clock = &clock;
    return in;
  }
  // The arguments are taken by value because a coroutine frame keeps references as references, and
  // these could dangle once the caller's strings are gone.
  Task<ShardListResult> list(p2p::PeerId p, std::string prefix, std::uint8_t bits) {
    asked.push_back({p, prefix, bits});
    auto it = answers.find({p, prefix});
    if (it == answers.end()) co_return std::vector<std::string>{};
    co_return it->second;
  }
  Task<std::vector<VessaSyncSource>> give_sources() { co_return sources; }
};

TEST_F(SyncTest, ListsPrefixMajorAndEnqueuesEachCidOnce) {
  const auto h = new_peer(), v = new_peer();
  sources = {{h, "hubra"}, {v, "vessa"}};
  const std::string x = cid_with_prefix("3a", 1), y = cid_with_prefix("3a", 2),
                    held = cid_with_prefix("7f", 3);
  // The empty string stands for a useless entry in a peer's answer: it counts as reported but is
  // neither unique nor queued.
  answers[{h, "3a"}] = std::vector<std::string>{x, ""};
  answers[{v, "3a"}] = std::vector<std::string>{x, y};
  answers[{h, "7f"}] = std::unexpected(std::string("outbound failure"));
  answers[{v, "7f"}] = std::vector<std::string>{held};
  plant(held, 1);
  configure(true, 8, {"3a", "7f"});
  auto report = run(vessa_sync_pass(inputs()));
  ASSERT_EQ(asked.size(), 4u);
  // Both sources are asked about 3a before either is asked about 7f. The failure from h on 7f does
  // not keep v from being asked.
  EXPECT_TRUE(asked[0].peer == h && asked[0].prefix == "3a");
  EXPECT_TRUE(asked[1].peer == v && asked[1].prefix == "3a");
  EXPECT_TRUE(asked[2].peer == h && asked[2].prefix == "7f");
  EXPECT_TRUE(asked[3].peer == v && asked[3].prefix == "7f" && asked[3].bits == 8);
  EXPECT_EQ(report.enqueued, 2u);
  EXPECT_EQ(report.unique, 3u);
  // Reported entries are 2 from h and 2 from v for 3a, then 1 from v for 7f, so 5. Without the
  // repeated x and the empty string 3 remain, and the held one is not queued, which leaves 2.
  EXPECT_EQ(report.total_reported, 5u);
  EXPECT_EQ(report.errors, 1u);
  // One failed listing does not shorten the wait; the normal period applies.
  EXPECT_EQ(report.next_delay, kSyncPeriod);
  auto got = drained();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cid, x);
  EXPECT_EQ(got[0].peer_hint, h) << "the earliest job's source";
  // A listing carries CIDs only, so there is no media type to pass on.
  EXPECT_FALSE(got[0].mime);
  EXPECT_EQ(got[1].cid, y);
  EXPECT_EQ(got[1].peer_hint, v);
}

TEST_F(SyncTest, WidthZeroNoSourcesNoPrefixesAndAClosedQueue) {
  const auto s1 = new_peer();
  configure(true, 0, {"ignored"});
  // Without a source the pass asks for the retry delay instead of the full period.
  EXPECT_EQ(run(vessa_sync_pass(inputs())).next_delay, kSyncRetryWithoutSources);
  sources = {{s1, "vessa"}};
  run(vessa_sync_pass(inputs()));
  ASSERT_EQ(asked.size(), 1u);
  // At width 0 the configured prefix is ignored and each source gets a single listing with the
  // empty prefix.
  EXPECT_EQ(asked[0].prefix, "");
  EXPECT_EQ(asked[0].bits, 0);

  configure(true, 8, {});
  EXPECT_EQ(run(vessa_sync_pass(inputs())).next_delay, kSyncPeriod);
  EXPECT_EQ(asked.size(), 1u) << "bits > 0 without prefixes lists nothing";

  configure(true, 4, {"a"});
  answers[{s1, "a"}] = std::vector<std::string>{cid_with_prefix("a1"), cid_with_prefix("a2")};
  queue.close();
  auto report = run(vessa_sync_pass(inputs()));
  EXPECT_EQ(report.enqueued, 0u);
  // The closed queue stops the offers, not the counting: both CIDs are still reported.
  EXPECT_EQ(report.total_reported, 2u);

  configure(false, 4, {"a"});
  EXPECT_EQ(run(vessa_sync_pass(inputs())).next_delay, kSyncPeriod);
  // The two listings are those of the width 0 pass and the closed queue pass; the disabled pass
  // adds none although a source and a prefix are present.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(SyncTest, ThePassWaitsForRoomInTheQueue) {
  Channel<IngestRequest> small(io.get_executor(), 1);
  const auto s1 = new_peer();
  sources = {{s1, "vessa"}};
  answers[{s1, ""}] =
      std::vector<std::string>{cid_with_prefix("01"), cid_with_prefix("02"), cid_with_prefix("03")};
  configure(true, 0, {});
  auto in = inputs();
  in.ingest = small;
  std::optional<SyncPassReport> report;
  // Spawned, not run to its end, because three CIDs do not fit into one slot and the test has to
  // take entries while the pass is suspended.
  asio::co_spawn(io, vessa_sync_pass(in), [&](std::exception_ptr, SyncPassReport r) { report = r; });
  std::vector<std::string> got;
  // Each evaluation takes at most one entry and so frees the slot for the next. The wait ends only
  // when the pass has reported and all three have arrived.
  ASSERT_TRUE(run_until([&] {
    if (auto r = small.try_receive()) got.push_back(r->cid);
    return report.has_value() && got.size() == 3;
  }));
  EXPECT_EQ(report->enqueued, 3u);
}

TEST(SyncSources, HubraFirstThenStoragePeersNeverOurselves) {
  const auto own = new_peer(), h = new_peer(), v = new_peer(), both = new_peer(), desk = new_peer();
  std::vector<VessaPeer> reg(4);
  reg[0].peer_id = own;
  reg[1].peer_id = both;
  reg[2].peer_id = v;
  reg[3].peer_id = desk;
  reg[3].desktop = true;  // Identify only, never announced: no storage peer
  // The unreadable entry is skipped without losing those after it, and our own id is dropped from
  // this list as well as from the registry. The peer in both lists appears once, under its first
  // label.
  const std::vector<std::string> hubra = {h.to_base58(), "not base58 0OIl", own.to_base58(),
                                          both.to_base58()};
  auto got = collect_vessa_sync_sources(hubra, reg, own);
  const std::vector<VessaSyncSource> want = {{h, "hubra"}, {both, "hubra"}, {v, "vessa"}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qb::core::vessa::scan_sync_test

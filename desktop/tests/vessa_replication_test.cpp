// The replication of own media: the rules as tables, and passes against a real store with
// the recorder scripted as the storage peers.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "core/src/vessa/registry.h"
#include "desktop/src/vessa_replication/push_rules.h"
#include "desktop/src/vessa_replication/replication.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::replication {
namespace {

using testing::peer_of;

// The window covers 1500 places from `start` and wraps at the end of the queue: from 3000 in a
// queue of 4000 it takes 3000 to 3999 and then 0 to 499.
TEST(PushRules, WindowSweepsTheQueueInStepsOf1500) {
  const std::uint64_t n = 4000;
  auto considered = [&](std::uint64_t start) {
    std::vector<std::uint64_t> in;
    for (std::uint64_t i = 0; i < n; ++i)
      if (in_window(i, n, start)) in.push_back(i);
    return in;
  };
  auto first = considered(0);
  EXPECT_EQ(first.size(), 1500u);
  EXPECT_EQ(first.front(), 0u);
  EXPECT_EQ(first.back(), 1499u);
  auto second = considered(1500 % n);
  EXPECT_EQ(second.front(), 1500u);
  EXPECT_EQ(second.back(), 2999u);
  auto third = considered(3000 % n);
  // Indices are gathered in rising order, so the wrapped part comes first: 0 to 499 fill the first
  // 500 places and 3000 follows at place 500.
  ASSERT_EQ(third.size(), 1500u);
  EXPECT_EQ(third.front(), 0u);
  EXPECT_EQ(third[499], 499u);
  EXPECT_EQ(third[500], 3000u);
  EXPECT_EQ(third.back(), 3999u);
  // A queue no longer than the window is considered whole, wherever the start lies.
  for (std::uint64_t i = 0; i < 1500; ++i) EXPECT_TRUE(in_window(i, 1500, 777));
}

// Taking the top 64 bits of the 128-bit product with 180 scales a number into 0 to 179 without a
// modulo: 2^63 * 180 / 2^64 is 90, and the largest number gives 179.
TEST(PushRules, StaggerIsTheHighWordOfTheProduct) {
  struct Case {
    std::string cid;
    std::uint64_t seed;
    std::uint64_t head;
    std::uint64_t delay;
  };
  // The number comes from the first 16 characters, in upper or lower case, so the trailing ff and
  // 00 of the first two rows change nothing. A leading plus is read as a sign, which leaves
  // fifteen digits, and just under 11.25 is cut to 11. Text that is not hexadecimal and the empty
  // string give 0. In the fourth row the seed cancels the head, so the piece that waits 90 s on
  // one node waits 0 s on another.
  const Case cases[] = {
      {"0000000000000000ff", 0, 0, 0},
      {"ffffffffffffffff00", 0, UINT64_MAX, 179},
      {"8000000000000000", 0, 0x8000000000000000ull, 90},
      {"8000000000000000", 0x8000000000000000ull, 0x8000000000000000ull, 0},
      {"FFFFFFFFFFFFFFFF", 0, UINT64_MAX, 179},
      {"+fffffffffffffff", 0, 0xfffffffffffffffull, 11},
      {"zz00000000000000", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cid_head_number(c.cid), c.head) << c.cid;
    EXPECT_EQ(stagger_delay_secs(c.cid, c.seed), c.delay) << c.cid;
  }
  // Every delay lies in [0, 180) and is fixed per node and piece.
  const std::uint64_t seed = node_seed(peer_of(9));
  for (int i = 0; i < 200; ++i) {
    const auto cid = testing::cid_of(std::to_string(i));
    EXPECT_LT(stagger_delay_secs(cid, seed), 180u);
    EXPECT_EQ(stagger_delay_secs(cid, seed), stagger_delay_secs(cid, seed));
  }
}

TEST(PushRules, NodeSeedIsTheLastEightBytesBigEndian) {
  const PeerId p = peer_of(3);
  const Bytes& b = p.to_bytes();
  std::uint64_t expect = 0;
  // Shifting before each byte is added leaves the first of the eight at the top, and eight bytes
  // fill the word exactly.
  for (std::size_t i = b.size() - 8; i < b.size(); ++i) expect = expect << 8 | b[i];
  EXPECT_EQ(node_seed(p), expect);
}

// The last argument picks the age limit, 7200 s when true and 21600 s when false, and reaching the
// limit is enough. When the first argument is true, the check is due with no age given.
TEST(PushRules, ReverificationIsDueByAgeAndKind) {
  EXPECT_TRUE(reverify_due(true, {}, true));
  EXPECT_FALSE(reverify_due(false, 100s, true));
  EXPECT_FALSE(reverify_due(false, 7199s, true));
  EXPECT_TRUE(reverify_due(false, 7200s, true));
  EXPECT_FALSE(reverify_due(false, 21599s, false));
  EXPECT_TRUE(reverify_due(false, 21600s, false));
}

// The blocks step over one limit at a time, from the last value on one side to the first on the
// other. The rows hold copies of the facts, so `f` can be changed further for the next row.
TEST(PushRules, HoldsInTheirOrder) {
  struct Case {
    const char* name;
    PushFacts facts;
    PushDecision expect;
  };
  auto base = [] {
    PushFacts f;
    f.own = true;
    return f;
  };
  std::vector<Case> cases;
  cases.push_back({"plain own", base(), PushDecision::accept});
  {
    auto f = base();
    f.since_failure = 29s;
    // In flight as well, so the row proves that a recent failure is looked at first. One second
    // later the same facts fall through to grace.
    f.in_flight = true;
    cases.push_back({"failure 29 s ago beats grace", f, PushDecision::saturated});
    f.since_failure = 30s;
    cases.push_back({"failure 30 s ago: grace", f, PushDecision::grace});
  }
  {
    auto f = base();
    // The cap of 24 applies to the sum of what was in flight before and what this pass has
    // accepted: 20 + 3 is let through, 20 + 4 is not.
    f.peer_in_flight = 20;
    f.peer_accepted_this_pass = 3;
    cases.push_back({"23 outstanding", f, PushDecision::accept});
    f.peer_accepted_this_pass = 4;
    cases.push_back({"24 outstanding", f, PushDecision::cap});
  }
  {
    auto f = base();
    f.own_accepted_this_pass = 127;
    cases.push_back({"127 own", f, PushDecision::accept});
    f.own_accepted_this_pass = 128;
    cases.push_back({"128 own", f, PushDecision::pass_limit});
  }
  {
    // Default facts are not own, so they count against a separate limit of 24, which a pause
    // lowers to 4 at most.
    PushFacts f;
    f.other_accepted_this_pass = 23;
    cases.push_back({"23 other", f, PushDecision::accept});
    f.other_accepted_this_pass = 24;
    cases.push_back({"24 other", f, PushDecision::pass_limit});
    f.other_accepted_this_pass = 4;
    f.other_limit = kOtherPushesPerPassPaused;
    cases.push_back({"4 other while paused", f, PushDecision::pass_limit});
  }
  {
    PushFacts f;
    // The wait runs from the first sight of the piece, and a piece exactly as old as its stagger
    // may go.
    f.stagger_secs = 100;
    f.since_first_seen = 99s;
    cases.push_back({"before the stagger", f, PushDecision::stagger});
    f.since_first_seen = 100s;
    cases.push_back({"at the stagger", f, PushDecision::accept});
  }
  for (const auto& c : cases) EXPECT_EQ(decide_push(c.facts), c.expect) << c.name;
}

TEST(PushRules, JobsOrderOwnFirstAndUrgentOnly) {
  const PeerId p = peer_of(1);
  // Only d and e combine a 0 in the third field with a true flag, and while such jobs exist the
  // others are left out of the result. b has the flag but not the 0, c the 0 but not the flag.
  std::vector<PushJob> jobs{{"a", p, 2, 0, "", false},
                            {"b", p, 1, 0, "", true},
                            {"c", p, 0, 0, "", false},
                            {"d", p, 0, 0, "", true},
                            {"e", p, 0, 0, "", true}};
  auto urgent = order_push_jobs(jobs);
  ASSERT_EQ(urgent.size(), 2u);
  EXPECT_EQ(urgent[0].cid, "d");
  EXPECT_EQ(urgent[1].cid, "e");
  // With d and e gone, the flagged b leads and the rest follow by rising number, c with 0 before a
  // with 2. The erase relies on `jobs` still being in its original order.
  jobs.erase(jobs.begin() + 3, jobs.end());
  auto ordered = order_push_jobs(jobs);
  std::vector<std::string> cids;
  for (const auto& j : ordered) cids.push_back(j.cid);
  EXPECT_EQ(cids, (std::vector<std::string>{"b", "c", "a"}));
}

// Coroutines run on `io` under the manual clock while blocking work goes to real threads in
// `pool`, so the helpers poll and sleep until a result shows. The scripted peers keep what they
// accept in `holds`, which a later query reads: a piece is announced in one pass and confirmed
// when a following pass asks again.
struct ReplicationTest : testing::CommandTest {
  asio::thread_pool pool{2};
  std::map<PeerId, std::set<std::string>> holds;
  std::map<PeerId, bool> accepts;  // absent: accepts
  std::vector<std::pair<PeerId, std::string>> notified;
  std::vector<std::pair<PeerId, std::size_t>> queried;
  std::vector<std::pair<PeerId, std::vector<std::string>>> attestation_queries;

  void SetUp() override {
    CommandTest::SetUp();
    respond = [this](NetworkCommand& cmd) {
      if (auto* q = std::get_if<net_cmd::QueryVessaHasCids>(&cmd)) {
        queried.emplace_back(q->peer, q->cids.size());
        std::vector<bool> flags;
        // One flag for each CID asked about, in the order of the question.
        for (const auto& c : q->cids) flags.push_back(holds[q->peer].contains(c));
        q->reply.send(std::move(flags));
      } else if (auto* n = std::get_if<net_cmd::NotifyVessa>(&cmd)) {
        notified.emplace_back(n->peer, n->cid);
        // The presence check comes first because `operator[]` would enter an absent peer as false,
        // and false means that it refuses.
        const bool ok = !accepts.contains(n->peer) || accepts[n->peer];
        // An accepting peer fetches and stores the piece before it is asked again.
        if (ok) holds[n->peer].insert(n->cid);
        n->reply.send(ok);
      } else if (auto* a = std::get_if<net_cmd::QueryVessaAttestations>(&cmd)) {
        // Recorded only; the script sends no answer.
        attestation_queries.emplace_back(a->peer, a->cids);
      }
    };
  }

  std::unique_ptr<Replicator> replicator() {
    return std::make_unique<Replicator>(ReplicationInputs{state->network, store, data_dir, self,
                                                          state->vessa_registry, host.app,
                                                          state->foreground_until_ms, &pool});
  }
  // Runs the task until it finishes; the blocking pool works in real time.
  template <class T>
  T run(Task<T> task) {
    // `T` must be default constructible: the handler gets an empty value along with an exception,
    // and a task that does not finish yields one too.
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    // Gives up after 20000 rounds of at least 1 ms, some 20 s of real time.
    for (int i = 0; i < 20000 && !out; ++i) {
      poll();
      if (!out) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(out) << "the task did not finish";
    return out.value_or(T{});
  }
  void run_void(Task<void> task) {
    // `run` waits for a value, so the task is wrapped in one that returns true. It is passed as a
    // parameter, not captured, because parameters live in the coroutine's own frame.
    run([](Task<void> t) -> Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  // `age` is how many seconds ago the peer was last seen. A second call for a known peer renews
  // that time, which tests rely on after a long jump of the clock.
  void add_storage_peer(const PeerId& peer, std::int64_t age = 0) {
    core::vessa::VessaPeer p;
    p.peer_id = peer;
    p.capacity_gb = 100;
    p.last_seen = static_cast<std::uint64_t>(clock.unix_seconds() - age);
    auto reg = state->vessa_registry->try_lock();
    (*reg)->upsert_announcement(p);
  }
  // Makes both halves of a piece: the message row with this node as sender, and the file of
  // `bytes` bytes named by its CID.
  std::string own_media(std::string id, std::size_t bytes = 100) {
    const std::string cid = testing::cid_of(id);
    auto m = core::fixture::msg("g", id, 100, static_cast<std::int64_t>(bytes));
    m.sender_peer_id = self.to_bytes();
    m.media_cid = cid;
    m.media_type = "image/png";
    EXPECT_TRUE(store->upsert_message(m));
    std::filesystem::create_directories(data_dir / "media");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(data_dir / "media" / cid) << std::string(bytes, 'x');
    return cid;
  }
  // The size includes peers no longer heard of, as the test of the vanished holder shows; an
  // unknown piece gives 0.
  std::size_t census_count(const std::string& cid) {
    return state->network.cells().replication.census.with(
        [&](const VessaCensus& c) { return c.contains(cid) ? c.at(cid).size() : 0; });
  }
  // Waits for the writer: the table rows of `cid` reach `n`.
  bool rows_reach(const std::string& cid, std::int64_t n) {
    // Tries for at least 5 s and wants exactly `n`, so it serves for rows being removed as well as
    // added.
    for (int i = 0; i < 5000; ++i) {
      if (count("vessa_confirmations WHERE cid = '" + cid + "'") == n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST_F(ReplicationTest, OwnPieceReachesThreeConfirmations) {
  const auto cid = own_media("photo");
  const PeerId p1 = peer_of(1), p2 = peer_of(2), p3 = peer_of(3);
  for (const auto& p : {p1, p2, p3}) add_storage_peer(p);
  auto r = replicator();
  run_void(r->collect());
  ASSERT_EQ(state->network.cells().replication.backup_queue.get().size(), 1u);
  run_void(r->collect());  // nothing new: nothing appended
  ASSERT_EQ(state->network.cells().replication.backup_queue.get().size(), 1u);

  EXPECT_TRUE(run(r->pass()));
  EXPECT_EQ(notified.size(), 3u);
  // An accepted announcement does not count as a copy. The piece is confirmed only when a query
  // finds it, which happens in the next pass.
  EXPECT_EQ(census_count(cid), 0u);
  EXPECT_TRUE(state->network.cells().replication.announced_cids.get().contains(cid));

  advance(5s);
  EXPECT_TRUE(run(r->pass()));
  EXPECT_EQ(census_count(cid), 3u);
  EXPECT_EQ(events_named("vessa-confirmed").size(), 3u);
  EXPECT_EQ(events_named("vessa-confirmed").front(), R"({"cid":")" + cid + R"("})");
  EXPECT_TRUE(rows_reach(cid, 3));
  // Still the three of the first pass: a peer that has confirmed is not told again.
  EXPECT_EQ(notified.size(), 3u);
  EXPECT_EQ(attestation_queries.size(), 3u);

  // At objective and verified 5 s ago: nobody is asked.
  queried.clear();
  advance(5s);
  EXPECT_TRUE(run(r->pass()));
  EXPECT_TRUE(queried.empty());
  // At 7200 s the confirming peers are asked again; one has lost it.
  clock.advance(7200s);
  // Without this they would have been last seen 7210 s ago, and none of their copies would count.
  for (const auto& p : {p1, p2, p3}) add_storage_peer(p);  // they kept announcing themselves
  holds[p2].clear();
  // The length of the log before the pass, so that only lines written from here on are counted.
  const auto mark = core::fixture::log_text().size();
  EXPECT_TRUE(run(r->pass()));
  EXPECT_EQ(census_count(cid), 2u);
  EXPECT_TRUE(rows_reach(cid, 2));
  EXPECT_EQ(count("vessa_confirmations WHERE peer_id = '" + p2.to_base58() + "'"), 0);
  // The loss raises the event too: three confirmations and one removal make four.
  EXPECT_EQ(events_named("vessa-confirmed").size(), 4u);
  if (core::fixture::log_file()) {
    EXPECT_EQ(core::fixture::log_count_since(mark, "PERDIDO en Vessa"), 1);
  }
  // Below objective again: the next pass asks and announces it to the peer that lost it.
  notified.clear();
  advance(5s);
  EXPECT_TRUE(run(r->pass()));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].first, p2);
}

TEST_F(ReplicationTest, AVanishedHolderStopsCounting) {
  const auto cid = own_media("photo");
  const PeerId p1 = peer_of(1), p2 = peer_of(2), p3 = peer_of(3), p4 = peer_of(4);
  for (const auto& p : {p1, p2, p3, p4}) add_storage_peer(p);
  for (const auto& p : {p1, p2, p3}) {
    holds[p].insert(cid);
    // The stored rows agree with `holds`, so the copies loaded from them survive the
    // re-verification in the first pass.
    ASSERT_TRUE(store->confirm_fragment(p.to_base58(), cid, clock.unix_seconds()));
  }
  auto r = replicator();
  run_void(r->collect());
  // Hydrated at objective: the holders are re-verified, nothing is announced.
  EXPECT_TRUE(run(r->pass()));
  EXPECT_EQ(census_count(cid), 3u);
  EXPECT_TRUE(notified.empty());

  // p3 is not heard of for more than 30 minutes: its copy no longer counts, though the pair
  // stays in the census, and the piece goes to the fourth peer.
  clock.advance(1801s);
  for (const auto& p : {p1, p2, p4}) add_storage_peer(p);
  // The copies of p1 and p2 still count, one short of three. p4 is the only live peer without the
  // piece, so it alone is told.
  EXPECT_TRUE(run(r->pass()));
  EXPECT_EQ(census_count(cid), 3u);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].first, p4);
}

TEST_F(ReplicationTest, HydrationLoadsLiveRowsOnly) {
  const auto cid = own_media("photo");
  const PeerId p1 = peer_of(1), p2 = peer_of(2), stranger = peer_of(7);
  for (const auto& p : {p1, p2}) add_storage_peer(p);
  const auto now = clock.unix_seconds();
  ASSERT_TRUE(store->confirm_fragment(p1.to_base58(), cid, now - 100));
  // One second more than seven days, which are 604800 s.
  ASSERT_TRUE(store->confirm_fragment(p2.to_base58(), cid, now - 604801));
  ASSERT_TRUE(store->confirm_fragment("not-a-peer", cid, now));
  ASSERT_TRUE(store->confirm_fragment(stranger.to_base58(), cid, now));
  // Of the four rows only that of p1 is loaded. The row of p2 is too old and is deleted; the
  // unreadable id and the stranger outside the given set are skipped but kept, which leaves three
  // rows.
  auto inserted = run(hydrate_vessa_census(state->network, store, PeerSet{p1, p2}, now, pool));
  EXPECT_EQ(inserted, 1u);
  EXPECT_EQ(census_count(cid), 1u);
  EXPECT_EQ(count("vessa_confirmations"), 3);  // the old row went; the others stay
}

TEST_F(ReplicationTest, AFailedAnnouncementHoldsThePeerThirtySeconds) {
  own_media("photo");
  const PeerId p1 = peer_of(1);
  add_storage_peer(p1);
  // A refusal also keeps the piece out of `holds`, so later queries still find it missing.
  accepts[p1] = false;
  auto r = replicator();
  run_void(r->collect());
  EXPECT_TRUE(run(r->pass()));
  EXPECT_EQ(notified.size(), 1u);
  // 25 s after the refusal the peer is still held; the 5 s added below make exactly 30, where the
  // hold ends.
  advance(25s);
  EXPECT_TRUE(run(r->pass()));
  EXPECT_EQ(notified.size(), 1u);
  EXPECT_EQ(r->stats().held_sat, 1u);
  advance(5s);
  EXPECT_TRUE(run(r->pass()));
  EXPECT_EQ(notified.size(), 2u);
}

TEST_F(ReplicationTest, PausedPushesArePlannedButNotSent) {
  own_media("photo");
  add_storage_peer(peer_of(1));
  // The replicator shares this value, in milliseconds; 60 s ahead puts the whole pass inside the
  // pause.
  state->foreground_until_ms->store(clock.unix_millis() + 60000);
  auto r = replicator();
  run_void(r->collect());
  EXPECT_TRUE(run(r->pass()));
  EXPECT_TRUE(notified.empty());
  // The push gets through the rules and is counted; only the sending is left out.
  EXPECT_EQ(r->stats().pushes, 1u);
}

TEST_F(ReplicationTest, NoPassWithoutPiecesOrPeers) {
  auto r = replicator();
  EXPECT_FALSE(run(r->pass()));
  own_media("photo");
  run_void(r->collect());
  // There is a piece now but no storage peer, so the pass still returns false and asks nobody.
  EXPECT_FALSE(run(r->pass()));
  EXPECT_TRUE(queried.empty());
}

TEST_F(ReplicationTest, ConfirmationWritesKeepTheirOrder) {
  ConfirmationWriter writer(store, pool);
  const PeerId p = peer_of(1);
  const std::string cid(64, 'a');
  // A hundred alternating writes go to a pool of two threads. Run out of order, a removal could
  // land last and take the row with it.
  for (int i = 0; i < 50; ++i) {
    writer.persist({ConfirmationChange{cid, p, true}}, 100 + i);
    writer.persist({ConfirmationChange{cid, p, false}}, 100 + i);
  }
  // The time 999 sets this write apart from the earlier ones, stamped 100 to 149.
  writer.persist({ConfirmationChange{cid, p, true}}, 999);
  EXPECT_TRUE(rows_reach(cid, 1));
  // A single row may also be seen midway, between an addition and its removal. The deciding check
  // therefore comes after `join`, when no write is pending.
  pool.join();
  auto rows = store->list_confirmed_cids_since(999, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
}  // namespace qb::desktop::replication

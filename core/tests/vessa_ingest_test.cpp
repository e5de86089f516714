// The fragment ingest against a real store and fragment tree, with a scripted fetcher:
// admission in order, the queues' priority, the foreground hold, the twelve fetch slots,
// the failure cool-down and what a stored fragment leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/src/vessa/ingest.h"
#include "core/tests/vessa_fixture.h"

namespace qb::core::vessa::ingest_test {
namespace {

using namespace vessa_fixture;
using fixture::kNow;

// Admission is tested directly on an IngestShared, while the other ingest tests send requests
// through the network and local senders of a spawned ingest and watch what the scripted fetcher
// and the callbacks record. Handlers on the io_context run only while a test drives it with run(),
// run_until() or poll(), so the recorded state can be read between those calls without locks. Time
// moves only through the manual clock, and held fetches end only when a token is put into the
// gate. The last test exercises the failure book alone. Each call of this helper generates a new
// key pair, so the peers it returns are distinct.
p2p::PeerId peer() { return p2p::Keypair::generate().peer_id(); }

struct IngestTest : VessaTaskTest {
  ScriptedFetcher fetcher;
  std::vector<std::pair<std::string, std::uint64_t>> stored_events;
  std::vector<std::pair<std::string, p2p::PeerId>> attestations;
  // Unix time in milliseconds until which ingest holds back for a foreground fetch; at 0 the
  // deadline is long past and nothing waits.
  std::shared_ptr<std::atomic<std::uint64_t>> foreground = std::make_shared<std::atomic<std::uint64_t>>(0);
  p2p::PeerId self = peer();
  // 2^40 bytes, far more than the contents served here, so that free space limits a fetch only
  // where a test lowers it.
  std::uint64_t free_bytes = 1ull << 40;

  IngestInputs inputs() {
    IngestInputs in;
    in.executor = io.get_executor();
    in.blocking = &pool;
    in.store = store;
    in.data_dir = data_dir();
    in.config = config;
    // The arguments are moved into the fetch coroutine, which keeps them in its own frame while it
    // waits on the gate, long after this callback has returned.
    in.ops.fetch_fragment = [this](std::string cid, std::optional<p2p::PeerId> hint, FetchTarget t) {
      return fetcher.fetch(std::move(cid), std::move(hint), std::move(t));
    };
    in.ops.on_fragment_stored = [this](const std::string& cid, std::uint64_t size) {
      stored_events.emplace_back(cid, size);
    };
    in.ops.emit_attestation = [this](const std::string& cid, const p2p::PeerId& p) {
      attestations.emplace_back(cid, p);
    };
    in.foreground_until_ms = foreground;
    in.local_peer = self;
    in.clock = &clock;
    // Reads the member at each call, so a test can change the free space while the ingest is
    // running.
    in.free_space = [this](const fs::path&) { return free_bytes; };
    return in;
  }
  IngestRequest request(std::string cid, std::optional<p2p::PeerId> hint = std::nullopt,
                        std::optional<std::string> mime = std::nullopt) {
    return IngestRequest{std::move(hint), std::move(cid), std::move(mime)};
  }
  // Files the text under its true hash, so the fetched bytes match the requested CID. The CID has
  // to be computed before the text is moved into the table.
  std::string serve(std::string text, std::string mime = "image/jpeg") {
    const std::string cid = cid_of(text);
    fetcher.table[cid] = ScriptedContent{std::move(text), std::move(mime)};
    return cid;
  }
};

TEST_F(IngestTest, AdmissionChecksInOrder) {
  // These CIDs are made up, with no content behind them; admission judges the text of a CID and
  // fetches nothing.
  const std::string in_0a = cid_with_prefix("0a"), in_ff = cid_with_prefix("ff"), out = cid_with_prefix("11");
  std::string upper = in_0a;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::uint8_t bits;
    std::vector<std::string> prefixes;
    std::string cid;
    std::optional<std::string> recorded;  // lower-case CID and prefix when admitted
    std::string prefix = "";
  };
  // A CID must be 64 hex digits, so 128 letters fail although they are hex, and 64 times "g" fails
  // although the length is right. The path case matters because a CID becomes part of a file name
  // below the fragment root. At width 8 a prefix needs two digits, so "0" does not cover 0a. An
  // upper-case CID is admitted in lower case, while the matching prefix is recorded as configured:
  // "0A" stays "0A".
  const std::vector<Case> cases = {
      {"empty", 0, {}, "", std::nullopt},
      {"129 bytes", 0, {}, std::string(129, 'a'), std::nullopt},
      {"128 bytes of no cid", 0, {}, std::string(128, 'a'), std::nullopt},
      {"not hex", 0, {}, std::string(64, 'g'), std::nullopt},
      {"path", 0, {}, "../../db/quillbeam.db", std::nullopt},
      {"width 0 takes all", 0, {}, out, out, ""},
      {"in 0a", 8, {"0a", "ff"}, in_0a, in_0a, "0a"},
      {"upper case lands lower", 8, {"0a", "ff"}, upper, in_0a, "0a"},
      {"second prefix", 8, {"0A", "ff"}, in_ff, in_ff, "ff"},
      {"prefix recorded whole", 8, {"0A", "ff"}, in_0a, in_0a, "0A"},
      {"outside", 8, {"0a", "ff"}, out, std::nullopt},
      {"short prefix", 8, {"0"}, in_0a, std::nullopt},
  };
  // One IngestShared serves all cases, since it holds the shared config that configure() changes
  // before each admission.
  IngestShared shared(inputs());
  for (const auto& c : cases) {
    configure(true, c.bits, c.prefixes);
    auto got = run(admit_ingest_request(shared, request(c.cid)));
    ASSERT_EQ(got.has_value(), c.recorded.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->request.cid, *c.recorded) << c.name;
    EXPECT_EQ(got->shard_prefix, c.prefix) << c.name;
    EXPECT_EQ(got->shard_bits, c.bits) << c.name;
    // An admitted CID stays marked as in flight. The 0a CID is admitted in several cases, and
    // without this clearing the second of them would be refused as already running.
    shared.in_flight.with([](auto& s) { s.clear(); });
  }

  // Role off; then held, running and cooling CIDs; and a hint of our own is dropped.
  configure(false, 0, {});
  EXPECT_FALSE(run(admit_ingest_request(shared, request(out))));
  configure(true, 0, {});
  // A row in the table is enough for the CID to count as held.
  plant(in_ff, 10);
  EXPECT_FALSE(run(admit_ingest_request(shared, request(in_ff))));
  ASSERT_TRUE(run(admit_ingest_request(shared, request(out))));
  EXPECT_FALSE(run(admit_ingest_request(shared, request(out)))) << "already running";
  // Recorded by hand, as if a fetch had just failed. The CID is still refused after 599 s and is
  // admitted at exactly 600 s.
  shared.recent_failures.record(in_0a, clock.now());
  EXPECT_FALSE(run(admit_ingest_request(shared, request(in_0a))));
  clock.advance(599s);
  EXPECT_FALSE(run(admit_ingest_request(shared, request(in_0a))));
  clock.advance(1s);
  // The hint equals the local peer given in inputs(). Only the hint is dropped; the request itself
  // goes through.
  auto again = run(admit_ingest_request(shared, request(in_0a, self)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->request.peer_hint);
  // The lapsed failure has left the book as well.
  EXPECT_EQ(shared.recent_failures.size(), 0u);
}

TEST_F(IngestTest, AStoredFragmentHasItsFileSideFileRowEventAndAttestation) {
  configure(true, 0, {});
  const auto hinter = peer();
  const std::string a = serve("alpha", "image/png");
  const std::string b = serve("bravo", "video/mp4");
  const std::string c = serve("charlie");
  auto [net, local] = spawn_vessa_ingest(inputs());
  run(net.send(request(a, hinter, std::string("image/webp"))));  // the request's MIME wins
  run(local.send(request(b)));                                   // no hint: no attestation
  std::string upper_c = c;
  for (auto& ch : upper_c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The fetcher's table is keyed by the lower-case CID, so this fetch succeeds only if admission
  // has lowered the letters first.
  run(net.send(request(upper_c, hinter)));
  ASSERT_TRUE(run_until([&] { return stored_events.size() == 3; }));

  EXPECT_EQ(file_text(root() / a.substr(0, 2) / a), "alpha");
  EXPECT_EQ(file_text(root() / a.substr(0, 2) / (a + ".mime")), "image/webp");
  EXPECT_EQ(file_text(root() / b.substr(0, 2) / (b + ".mime")), "video/mp4");
  EXPECT_TRUE(file_exists(c));
  // The bytes arrive in a .part file beside the final one, which must be gone once the fragment is
  // in place.
  EXPECT_FALSE(fs::exists(root() / c.substr(0, 2) / (c + ".part")));
  EXPECT_EQ(count("vessa_fragments"), 3);
  // "charlie" has 7 bytes, and the query uses the lower-case CID.
  EXPECT_EQ(count("vessa_fragments WHERE cid = '" + c + "' AND size = 7"), 1) << "recorded in lower case";
  // Requests a and c named a peer and b did not, hence two attestations for three stored
  // fragments.
  ASSERT_EQ(attestations.size(), 2u);
  for (const auto& [cid, p] : attestations) EXPECT_EQ(p, hinter);
  // The three fetches run at once, so their calls come in any order.
  const auto call_a = std::ranges::find(fetcher.calls, a, &ScriptedFetcher::Call::cid);
  ASSERT_NE(call_a, fetcher.calls.end());
  EXPECT_EQ(call_a->hint, hinter);
  // With an unlimited capacity and 2^40 bytes free, the general fetch limit is the one that
  // applies.
  EXPECT_EQ(call_a->size_cap, kMaxFetchSize);
}

TEST_F(IngestTest, WrongBytesLeaveNothingAndCoolDownForTenMinutes) {
  configure(true, 0, {});
  const std::string cid = cid_of("the real thing");
  // The entry is keyed by the hash of one text but serves another, so the fetch itself succeeds
  // and the comparison of hashes fails.
  fetcher.table[cid] = ScriptedContent{"something else"};
  const auto fetches_of_cid = [&] { return std::ranges::count(fetcher.calls, cid, &ScriptedFetcher::Call::cid); };
  // Eleven held fetches and the failing one take the twelve slots, so the request behind
  // them starts only once the failing fetch has ended and its failure is recorded.
  fetcher.gate.emplace(io.get_executor(), 64);
  for (int i = 0; i < 11; ++i) fetcher.table[serve("held " + std::to_string(i))].held = true;
  auto [net, local] = spawn_vessa_ingest(inputs());
  // The failing CID is in this table too, but it is not held, so it is left out here and sent once
  // the eleven occupy their slots.
  for (const auto& [c, content] : fetcher.table)
    if (content.held) run(net.send(request(c)));
  ASSERT_TRUE(run_until([&] { return fetcher.running == 11; }));
  run(net.send(request(cid, peer())));
  run(net.send(request(serve("behind the failure"))));
  // The only free slot had to be given back by the failing fetch for this one to be stored.
  ASSERT_TRUE(run_until([&] { return stored_events.size() == 1; }));
  EXPECT_EQ(fetches_of_cid(), 1);
  EXPECT_FALSE(fs::exists(root() / cid.substr(0, 2) / (cid + ".part")));

  // Within the cool-down the CID is not fetched again, whoever asks. The local queue keeps
  // its order and comes after the network's, so the marker is taken after every request.
  run(net.send(request(cid, peer())));
  run(local.send(request(cid)));
  clock.advance(599s);
  // 599 s after the failure, one second before the cool-down ends.
  run(net.send(request(cid)));
  run(local.send(request(serve("marker"))));
  // Once the marker is stored, the three repeated requests before it have been dealt with, so the
  // unchanged fetch count below is not just a matter of timing.
  ASSERT_TRUE(run_until([&] { return stored_events.size() == 2; }));
  EXPECT_EQ(fetches_of_cid(), 1);
  EXPECT_FALSE(file_exists(cid));
  EXPECT_EQ(count("vessa_fragments WHERE cid = '" + cid + "'"), 0);
  clock.advance(1s);
  // Now 600 s have passed and the CID is fetched once more. The table still serves the wrong
  // bytes, so it adds no stored event.
  run(net.send(request(cid)));
  ASSERT_TRUE(run_until([&] { return fetches_of_cid() == 2; }));

  for (int i = 0; i < 11; ++i) fetcher.gate->try_send('x');
  // The eleven released fetches, the one behind the failure and the marker make 13.
  ASSERT_TRUE(run_until([&] { return stored_events.size() == 13; }));
}

TEST_F(IngestTest, TheFetchIsCappedByCapacityAndFreeSpace) {
  configure(true, 0, {}, 10);
  // Raised above the capacity of 10 · 2^30 = 10,737,418,240 bytes, so that the capacity is the
  // smaller bound for the first fetch.
  free_bytes = 1ull << 50;
  const std::string a = serve("a");
  auto [net, local] = spawn_vessa_ingest(inputs());
  run(net.send(request(a)));
  ASSERT_TRUE(run_until([&] { return fetcher.calls.size() == 1; }));
  EXPECT_EQ(fetcher.calls[0].size_cap, 10ull << 30);
  // Three bytes are now the smallest bound. The next content has 20 bytes, so the fetcher refuses
  // it and nothing is stored.
  free_bytes = 3;
  const std::string big = serve("too big for the disk");
  run(net.send(request(big)));
  ASSERT_TRUE(run_until([&] { return fetcher.calls.size() == 2 && fetcher.running == 0; }));
  EXPECT_EQ(fetcher.calls[1].size_cap, 3u);
  // Only "a" was stored; the refused fetch adds no event.
  ASSERT_TRUE(run_until([&] { return stored_events.size() == 1; }));
  EXPECT_FALSE(file_exists(big));
}

TEST_F(IngestTest, NetworkRequestsGoFirstAndTwelveRunAtOnce) {
  configure(true, 0, {});
  fetcher.gate.emplace(io.get_executor(), 64);
  std::vector<std::string> held;
  // One more than there are slots, each held until it gets a token.
  for (int i = 0; i < 13; ++i) {
    held.push_back(serve("held " + std::to_string(i)));
    fetcher.table[held.back()].held = true;
  }
  auto [net, local] = spawn_vessa_ingest(inputs());
  for (const auto& cid : held) run(net.send(request(cid)));
  ASSERT_TRUE(run_until([&] { return fetcher.running == 12; }));
  // The 13th waits for a slot; what comes behind it stays queued, local after network.
  const std::string l = serve("local one"), n = serve("network one");
  run(local.send(request(l)));
  run(net.send(request(n)));
  // Polling without waiting lets a 13th fetch that wrongly started show up in the calls.
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_EQ(fetcher.calls.size(), 12u);
  // A fragment prepares its file on the blocking pool before it fetches, so the slots are
  // freed one at a time for the order of the fetches to be the order of the slots.
  fetcher.gate->try_send('x');
  ASSERT_TRUE(run_until([&] { return fetcher.calls.size() == 13; }));
  EXPECT_EQ(fetcher.calls[12].cid, held[12]);
  // This token ends one held fetch. The network request takes the slot, ends at once as it is not
  // held, and the local one follows in the same slot, so one token brings two calls.
  fetcher.gate->try_send('x');
  ASSERT_TRUE(run_until([&] { return fetcher.calls.size() == 15; }));
  EXPECT_EQ(fetcher.calls[13].cid, n);
  EXPECT_EQ(fetcher.calls[14].cid, l);
  // Two tokens are already spent on the 13 held fetches, so eleven remain to be released.
  for (int i = 0; i < 11; ++i) fetcher.gate->try_send('x');
  ASSERT_TRUE(run_until([&] { return stored_events.size() == 15; }));
  EXPECT_EQ(fetcher.most_running, 12);
}

TEST_F(IngestTest, AForegroundFetchHoldsTheNextRequest) {
  configure(true, 0, {});
  const std::string a = serve("a");
  // A hold of 60 s from now, on the manual clock that the ingest also uses.
  foreground->store(clock.unix_millis() + 60'000);
  auto [net, local] = spawn_vessa_ingest(inputs());
  run(net.send(request(a)));
  ASSERT_TRUE(run_until([&] { return clock.sleepers() == 1; }));
  // Half a second short of the deadline the request must still be waiting, with no fetch begun.
  clock.advance(59'500ms);
  ASSERT_TRUE(run_until([&] { return clock.sleepers() == 1; }));
  EXPECT_TRUE(fetcher.calls.empty());
  // This reaches the full 60,000 ms, and the request goes ahead without being sent again.
  clock.advance(500ms);
  ASSERT_TRUE(run_until([&] { return stored_events.size() == 1; }));
}

TEST_F(IngestTest, TheRoleOffDrainsTheQueues) {
  configure(false, 0, {});
  auto [net, local] = spawn_vessa_ingest(inputs());
  // run() waits for each send to complete, so a sender stuck on a full queue would hit the 20 s
  // limit and fail the test. The requests must therefore be taken out and dropped while the role
  // is off.
  for (int i = 0; i < 300; ++i) run(net.send(request(serve("x" + std::to_string(i)))));
  for (int i = 0; i < 40; ++i) run(local.send(request(serve("y" + std::to_string(i)))));
  EXPECT_TRUE(fetcher.calls.empty());
  EXPECT_EQ(count("vessa_fragments"), 0);
}

TEST(FailureBookTest, KeepsAtMostItsBoundDroppingTheOldest) {
  ManualClock clock;
  // With a bound of 3, the fourth record pushes out "a", although it is only 3 s old and would
  // otherwise still be cooling. The one-second steps give each record a different age, so it is
  // clear which is the oldest.
  FailureBook book(3);
  book.record("a", clock.now());
  clock.advance(1s);
  book.record("b", clock.now());
  clock.advance(1s);
  book.record("c", clock.now());
  clock.advance(1s);
  book.record("d", clock.now());
  EXPECT_EQ(book.size(), 3u);
  EXPECT_FALSE(book.cooling("a", clock.now()));
  EXPECT_TRUE(book.cooling("b", clock.now()));
  EXPECT_TRUE(book.cooling("d", clock.now()));
}

}  // namespace
}  // namespace qb::core::vessa::ingest_test

// Opening, prefetching and HLS fetch of media the node lacks: the open's one download and
// its shared cells, the prefetch's and HLS fetch's requests in order, the open's retry
// schedule on the manual clock and its watch of the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/media/partial.h"
#include "core/src/media/store_layout.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/commands/media/fetch_sequence.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::fetch_commands_test {
namespace {

using core::fixture::log_count_since;
using core::fixture::log_text;
using core::fixture::ok;
using testing::Answer;
using testing::json_string;
using testing::Recorded;

namespace fs = std::filesystem;

using testing::cid_of;
using testing::peer_of;

// Shared ground for these tests: the node's commands land in sent, its download jobs in
// ch.downloads and its events in host.events. Time moves only when a test advances the manual
// clock, so each wait can be checked to the millisecond.
struct FetchTest : testing::CommandTest {
  std::size_t log_mark = 0;
  long start_ms = 0;

  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(core::fixture::log_file());
    // The mark is taken after the base set-up, so logged() counts only lines written from here on
    // and not those of the set-up or of earlier tests in the same log.
    log_mark = log_text().size();
    start_ms = now_ms();
  }

  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  // Builds the arguments of all three commands. An absent author is written as an explicit null,
  // not left out, and groupId goes in only for fetch_media_on_demand; the callers for the prefetch
  // and the HLS fetch pass with_group as false.
  static std::string args(std::string_view cid, std::optional<std::string> author = std::nullopt,
                          bool with_group = true) {
    std::string out = "{\"cid\":" + json_string(cid);
    if (with_group) out += ",\"groupId\":\"g1\"";
    out += ",\"author\":" + (author ? json_string(*author) : std::string("null")) + "}";
    return out;
  }
  Answer open(std::string_view cid, std::optional<std::string> author = std::nullopt) {
    return call("fetch_media_on_demand", args(cid, std::move(author)));
  }

  // A message of another member naming the CID with the size given.
  void message_with(const std::string& cid, std::int64_t size) {
    auto m = core::fixture::msg("g1", "m-" + cid.substr(0, 8), core::fixture::kNow - 10, size);
    m.media_cid = cid;
    m.media_type = "image/jpeg";
    ok(store->upsert_message(m));
  }
  fs::path write(const fs::path& where, std::string_view content = "bytes") {
    fs::create_directories(where.parent_path());
    std::ofstream(where, std::ios::binary) << content;
    return where;
  }

  // Drains the channel: each job is returned once and a second call gives only what was queued
  // since. Tests therefore keep the result when they check more than the count, and an empty
  // result means nothing new.
  std::vector<DownloadRequest> jobs() {
    std::vector<DownloadRequest> out;
    while (auto j = ch.downloads.try_receive()) out.push_back(std::move(*j));
    return out;
  }
  // The recorded commands other than the default traffic, as "kind key".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const Recorded& r : sent) out.push_back(r.kind + " " + r.key);
    return out;
  }
  // Milliseconds from the end of SetUp to the recorded command, on the same scale as the "+100ms"
  // marks in the log when the open is the test's first step.
  long at(const Recorded& r) const { return r.at_ms - start_ms; }
};

// ---- Arguments the commands refuse to act on.

TEST_F(FetchTest, MalformedCidsTouchNothing) {
  const std::string good = cid_of("x");
  std::string upper = good;
  upper[0] = 'A';
  // One flaw per entry: a character short, a character long, an upper-case letter, a path that
  // climbs out of the folder, a dot at the end, and empty. The third, fourth and fifth keep the
  // length of a good CID, so a check of length alone would let them through.
  const std::vector<std::string> bad = {
      good.substr(0, 63), good + "0", upper, "../" + good.substr(3), good.substr(0, 63) + ".", "",
  };
  // A file stored under the upper-case name must not be found through it.
  write(data_dir / "media" / upper);
  for (const char* command : {"fetch_media_on_demand", "prefetch_media", "fetch_hls_segment"}) {
    for (const auto& cid : bad) {
      SCOPED_TRACE(std::string(command) + " " + cid);
      const bool with_group = std::string_view(command) == "fetch_media_on_demand";
      // A malformed CID is answered with success and null, unlike a missing or mistyped argument,
      // which makes the call fail. The author is a valid peer, so only the CID can be what stops
      // the command.
      const Answer a = call(command, args(cid, peer_of(1).to_base58(), with_group));
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.text, "null");
    }
  }
  poll();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(state->reprioritise_downloads->load());
  EXPECT_FALSE(state->network.is_media_requested(upper));
  // The entry line is written before the CID is checked, hence one for each bad CID. The next
  // needle has its closing bracket right after DEMAND, so it does not match these entry lines.
  EXPECT_EQ(logged("[ON-DEMAND-ENTRY] fetch_media_on_demand called"), static_cast<int>(bad.size()));
  EXPECT_EQ(logged("[ON-DEMAND]"), 0);
  EXPECT_EQ(logged("[PREFETCH]") + logged("[HLS-P2P]"), 0);
}

TEST_F(FetchTest, MissingOrMistypedArgumentsAreRefusedByTheDispatcher) {
  const std::string cid = cid_of("x");
  // groupId and author are both left out here. The two calls below give a number where text is
  // expected, first as the cid and then as the author.
  EXPECT_FALSE(call("fetch_media_on_demand", "{\"cid\":" + json_string(cid) + "}").ok);
  EXPECT_FALSE(call("prefetch_media", "{\"cid\":5}").ok);
  EXPECT_FALSE(call("fetch_hls_segment", "{\"cid\":" + json_string(cid) + ",\"author\":7}").ok);
  EXPECT_TRUE(sent.empty());
}

// ---- A file already here.

TEST_F(FetchTest, LocalFileIsAnnouncedAtOnceByOpeningOnly) {
  struct Place {
    const char* what;
    std::function<void(const std::string& cid)> put;
    // The index value the log line must show. nullptr marks the one place whose value depends on
    // the CID, so it is built in the loop as Some("Fotos_g1/<cid>").
    const char* idx;
  };
  const std::vector<Place> places = {
      {"media root", [&](const std::string& c) { write(data_dir / "media" / c); }, "None"},
      {"shared", [&](const std::string& c) { write(data_dir / "media" / "_shared" / c); }, "None"},
      {"indexed group folder",
       [&](const std::string& c) {
         // The group folder is the one place that needs an index row besides the file. The other
         // three are found with no row at all, which is why their log line says idx=None.
         write(data_dir / "media" / "Fotos_g1" / c);
         ok(store->put_media_index(c, "Fotos_g1/" + c));
       },
       nullptr},
      {"storage-role shard",
       [&](const std::string& c) { write(core::media::vessa_storage_dir(data_dir) / c.substr(0, 2) / c); },
       "None"},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.what);
    const std::string cid = cid_of(p.what);
    p.put(cid);
    // Events pile up over the four places, so each round compares with the count at its own start.
    // The opening must add exactly one, and the two quiet commands after it none.
    const std::size_t events_before = host.events.size();
    ASSERT_EQ(open(cid, peer_of(1).to_base58()).text, "null");
    ASSERT_EQ(host.events.size(), events_before + 1);
    EXPECT_EQ(host.events.back(), std::make_pair(std::string("media-ready"), json_string(cid)));
    const std::string idx = p.idx ? std::string(p.idx) : "Some(\"Fotos_g1/" + cid + "\")";
    EXPECT_EQ(logged("[ON-DEMAND-EARLY-EXIT] " + cid.substr(0, 16) + " already on disk (idx=" + idx +
                     "), emitting media-ready"),
              1);
    for (const char* quiet : {"prefetch_media", "fetch_hls_segment"})
      EXPECT_EQ(call(quiet, args(cid, peer_of(1).to_base58(), false)).text, "null");
    EXPECT_EQ(host.events.size(), events_before + 1);
  }
  poll();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(state->reprioritise_downloads->load());
  // The needle ends in a space after the bracket, so the early-exit lines do not count. Together
  // with the zero sleepers it shows that the opening returned without starting its task.
  EXPECT_EQ(logged("[ON-DEMAND] "), 0);
  EXPECT_EQ(logged("[PREFETCH]") + logged("[HLS-P2P]"), 0);
}

// ---- Opening an item the node lacks.

TEST_F(FetchTest, OpeningASmallItemQueuesItsOneDownloadAndWatchesTheDisk) {
  const std::string cid = cid_of("small");
  const PeerId holder = peer_of(2), author = peer_of(3);
  // The size of 1000 comes from this message and shows up again in the step2 log line. It is far
  // below the limit for watching the disk, so the open stays around after queuing the job.
  message_with(cid, 1000);
  state->network.record_media_source(cid, holder);

  ASSERT_EQ(open(cid, author.to_base58()).text, "null");  // before the task's first pause ends
  EXPECT_TRUE(state->reprioritise_downloads->load());
  EXPECT_FALSE(state->cancel_all_downloads->load());  // the user's other downloads stay
  // The clock has not moved since the call, so the deadline is exactly 60 000 ms from now. It is
  // set in the command itself, before the task's 100 ms pause.
  EXPECT_EQ(state->foreground_until_ms->load(), clock.unix_millis() + 60'000);
  EXPECT_TRUE(sent.empty());

  advance(100ms);
  // Nobody is asked for the whole file beside the download: the holder and the author are
  // the scheduler's candidates.
  EXPECT_TRUE(requests().empty()) << requests().front();
  const auto queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].peer, author);
  EXPECT_EQ(queued[0].cid, cid);
  EXPECT_TRUE(state->active_downloads->get().contains(cid));
  EXPECT_EQ(state->foreground_download->get(), cid);
  EXPECT_TRUE(state->network.is_media_requested(cid));
  EXPECT_TRUE(host.events.empty());
  const std::string s = cid.substr(0, 16);
  EXPECT_EQ(logged("[ON-DEMAND] Prioritizing " + s + " over other downloads"), 1);
  EXPECT_EQ(logged("[ON-DEMAND] " + s + " step1 sleep_done +100ms"), 1);
  EXPECT_EQ(logged("[ON-DEMAND] " + s + " step2 size_lookup_done +100ms (size=1000)"), 1);
  EXPECT_EQ(logged("[ON-DEMAND] " + s + " step3 mark_p2p_done +100ms"), 1);
  EXPECT_EQ(
      logged("[ON-DEMAND] " + s + " (1000 bytes) -> V2 scheduler [FOREGROUND], watching the disk +100ms"), 1);

  // The file lands during the first wait: announced when the wait ends, once.
  advance(1s);
  write(data_dir / "media" / cid);
  // The first wait runs from 100 ms to 3100 ms. The file is written at 1100 ms and goes unnoticed
  // until the wait ends, so these two seconds bring the clock to 100 + 1000 + 2000 = 3100, the
  // figure in the log line below.
  advance(2s);
  EXPECT_EQ(events_named("media-ready"), std::vector<std::string>{json_string(cid)});
  EXPECT_EQ(logged("[ON-DEMAND] " + s + " done after 3s wait +3100ms"), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(jobs().empty());
}

// Pins the limit from both sides: 10 485 760 bytes (10 × 1024 × 1024) is the largest size that is
// watched, and one byte more is queued and left alone. An unknown size is logged as 0 and counts
// as small.
TEST_F(FetchTest, SizeDecidesWhetherTheOpenWatchesTheDisk) {
  struct Case {
    std::int64_t size;  // -1: no message names the CID
    bool small;
  };
  for (const Case c : {Case{10'485'760, true}, Case{10'485'761, false}, Case{-1, true}}) {
    SCOPED_TRACE(c.size);
    const std::string cid = cid_of("size" + std::to_string(c.size));
    if (c.size >= 0) message_with(cid, c.size);
    const std::size_t events_before = host.events.size();
    open(cid);
    advance(100ms);
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].peer, self);  // no author: the node itself is the hint
    EXPECT_EQ(state->foreground_download->get(), cid);
    EXPECT_TRUE(state->active_downloads->get().contains(cid));
    EXPECT_TRUE(sent.empty()) << "the download is the one road";
    const std::uint64_t shown = c.size < 0 ? 0 : static_cast<std::uint64_t>(c.size);
    const std::string s = cid.substr(0, 16);
    EXPECT_EQ(logged(s + " step2 size_lookup_done +100ms (size=" + std::to_string(shown) + ")"), 1);
    if (c.small) {
      EXPECT_EQ(clock.sleepers(), 1u);  // watching the disk
      // Landing the file lets the watch end at its next look. Without it the task would live on
      // into the next case and upset the sleeper count there.
      write(data_dir / "media" / cid);
      advance(3s);
      EXPECT_EQ(host.events.size(), events_before + 1);
    } else {
      EXPECT_EQ(
          logged("[ON-DEMAND] Large file " + s + " (10485761 bytes) -> V2 scheduler [FOREGROUND] +100ms"), 1);
      EXPECT_EQ(clock.sleepers(), 0u);
      // Seventy seconds is longer than the whole retry schedule of a small item, so a large one
      // that was still being watched would have queued a job again or left some other trace by
      // now.
      advance(70s);
      EXPECT_EQ(host.events.size(), events_before);
      EXPECT_TRUE(jobs().empty());
    }
  }
}

TEST_F(FetchTest, TheJobsHintIsTheAuthorWhenItIsAnotherPeer) {
  const PeerId holder = peer_of(4);
  struct Case {
    const char* what;
    std::optional<std::string> author;
    bool author_is_holder;
    PeerId hint;
  };
  const std::vector<Case> cases = {
      {"null", std::nullopt, false, self},
      {"unparsable", "not-a-peer-0OIl", false, self},
      {"local peer", self.to_base58(), false, self},
      {"holder", holder.to_base58(), true, holder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cid = cid_of(c.what);
    if (c.author_is_holder) state->network.record_media_source(cid, holder);
    open(cid, c.author);
    advance(100ms);
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].peer, c.hint);
    write(data_dir / "media" / cid);
    advance(3s);  // ends the task
  }
  // Holds for the last case too, where the author is a recorded holder: the open puts the peer in
  // the job and sends it no request of its own.
  EXPECT_TRUE(sent_of("request-media").empty());
}

TEST_F(FetchTest, AFailedDownloadIsQueuedAgainOnTheScheduleForSixtySixSeconds) {
  const std::string cid = cid_of("never");
  const PeerId late_holder = peer_of(5);
  open(cid);
  // Every start fails, as the scheduler's does when nobody has the file: the CID leaves the
  // running set while the open keeps the foreground.
  std::vector<long> queued_at;
  // Time goes in slices of 100 ms so that each job is stamped when it appears. The CID must also
  // leave the running set before the next look, or the open would take the download as still
  // running and not queue it again. Durations should be multiples of 100 ms, or the last slice
  // overshoots.
  auto step = [&](Duration d) {
    for (auto left = d; left > Duration::zero(); left -= 100ms) {
      advance(100ms);
      for (const auto& j : jobs()) {
        EXPECT_EQ(j.cid, cid);
        queued_at.push_back(now_ms() - start_ms);
        state->active_downloads->with([&](TextSet& s) { s.erase(cid); });
      }
    }
  };
  // No holder when 6 s have passed: nobody is dialled, and the check comes back later.
  step(8s);
  EXPECT_TRUE(sent_of("dial-identify").empty());
  // Recorded at 8 s, between the looks at 6100 and 11 100 ms. The look at 6100 finds no holder and
  // the next one does, so the dial falls at 11 100.
  state->network.record_media_source(cid, late_holder);
  step(70s);

  // The gaps are 3, 3, 5 and 5 s, then five of 10 s: 66 s in all after the first job at 100 ms.
  // That makes ten jobs, the first and nine retries, which the log numbers as attempts 2 to 10.
  EXPECT_EQ(queued_at, (std::vector<long>{100, 3100, 6100, 11100, 16100, 26100, 36100, 46100, 56100, 66100}));
  const auto dials = sent_of("dial-identify");
  ASSERT_EQ(dials.size(), 1u);  // once in the task
  EXPECT_EQ(dials[0].key, late_holder.to_base58());
  EXPECT_EQ(at(dials[0]), 11100);
  EXPECT_TRUE(sent_of("request-from-all").empty());
  EXPECT_TRUE(sent_of("request-media").empty());
  EXPECT_TRUE(host.events.empty());
  // With the last attempt queued the task ends by itself, without a media-ready event. The clock
  // stands at 78 s here, well past the last job at 66.1 s.
  EXPECT_EQ(clock.sleepers(), 0u);
  const std::string s = cid.substr(0, 16);
  EXPECT_EQ(logged("[ON-DEMAND] " + s +
                   " reconexion forzada a 1 proveedor(es) (canal sospechoso de zombie) +11100ms"),
            1);
  for (int retry = 2; retry <= 10; ++retry)
    EXPECT_EQ(logged(s + " -> V2 scheduler again (attempt " + std::to_string(retry) + ") +"), 1);
  EXPECT_EQ(logged(s + " -> V2 scheduler again (attempt 11)"), 0);
}

TEST_F(FetchTest, WhileTheDownloadRunsItIsNotQueuedAgain) {
  const std::string cid = cid_of("running");
  open(cid);
  advance(100ms);
  ASSERT_EQ(jobs().size(), 1u);
  // The test never takes the CID out of active_downloads, which is what holds the retries back.
  // Thirty seconds cover several looks of the schedule, and the one sleeper left shows that the
  // watch goes on.
  advance(30s);
  EXPECT_TRUE(jobs().empty()) << "the scheduler still has it";
  EXPECT_EQ(clock.sleepers(), 1u);
}

TEST_F(FetchTest, ADeliveredDownloadEndsTheWatchSoADeletedFileStaysDeleted) {
  const std::string cid = cid_of("delivered");
  open(cid);
  advance(100ms);
  ASSERT_EQ(jobs().size(), 1u);
  // The download completes, as the scheduler's completion does, and the user deletes the
  // file before the watch looks again.
  state->active_downloads->with([&](TextSet& s) { s.erase(cid); });
  // This is what tells delivery from failure. In both the CID leaves the running set, but a failed
  // download leaves foreground_download on the CID and is queued again, while a delivered one
  // clears it and ends the watch.
  state->foreground_download->set(std::nullopt);
  advance(3s);
  EXPECT_TRUE(jobs().empty()) << "a delivered file is not fetched again";
  EXPECT_EQ(logged("[ON-DEMAND] " + cid.substr(0, 16) + " done: its download ended +3100ms"), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(FetchTest, AFileThatLandsBeforeTheWatchIsSeenWithoutWaiting) {
  const std::string cid = cid_of("quick");
  open(cid);
  // The command has already looked on disk and found nothing, so the early exit is past. The task
  // finds the file on its first look at 100 ms and ends there, with a log line of its own and no 3
  // s wait.
  write(data_dir / "media" / cid);  // during the task's first pause
  advance(100ms);
  EXPECT_EQ(events_named("media-ready"), std::vector<std::string>{json_string(cid)});
  EXPECT_EQ(logged("[ON-DEMAND] " + cid.substr(0, 16) + " done (found on disk) +100ms"), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(FetchTest, ASecondOpeningTakesTheForegroundOver) {
  const std::string first = cid_of("first"), second = cid_of("second");
  open(first);
  advance(100ms);
  EXPECT_EQ(state->foreground_download->get(), first);
  state->reprioritise_downloads->store(false);  // as the scheduler would after acting on it
  const std::uint64_t first_deadline = state->foreground_until_ms->load();
  advance(1s);
  open(second);
  EXPECT_TRUE(state->reprioritise_downloads->load());
  // The second open comes 100 ms + 1 s after the first, and its deadline is again 60 s from its
  // own start, hence 1100 ms later. The window is renewed, not added to.
  EXPECT_EQ(state->foreground_until_ms->load(), first_deadline + 1'100);
  advance(100ms);
  EXPECT_EQ(state->foreground_download->get(), second);
  // Taking over the foreground does not drop the first item: it stays in the running set and its
  // task keeps watching.
  EXPECT_EQ(state->active_downloads->get(), (TextSet{first, second}));
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_EQ(clock.sleepers(), 2u);  // both still watch the disk
}

TEST_F(FetchTest, PartialDataOnlyAddsALogLine) {
  const std::string cid = cid_of("partial");
  // The metadata file alone counts as partial data, even with an empty object in it. The job is
  // queued just as it would be without it.
  write(core::media::partmeta_path(data_dir, cid), "{}");
  open(cid);
  advance(100ms);
  EXPECT_EQ(
      logged("[ON-DEMAND] " + cid.substr(0, 16) + " has partial data, re-queuing to scheduler for resume"),
      1);
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(sent.empty());
}

// ---- Prefetch and HLS fetch.

TEST_F(FetchTest, PrefetchAndHlsSendTheirRequestsInTheCommand) {
  const PeerId holder = peer_of(6), other_holder = peer_of(7);
  struct Case {
    const char* command;
    bool author_is_holder;
    // Peers that must get a request-media, in order. The prefetch asks the recorded holder first
    // and then the author, and a peer that is both is asked once. A request-from-all with the CID
    // as key comes last in every case.
    std::vector<std::string> asked;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"prefetch_media", true, {holder.to_base58()}, "[PREFETCH] Requesting {} via V1 (background)"},
      {"prefetch_media",
       false,
       {other_holder.to_base58(), holder.to_base58()},
       "[PREFETCH] Requesting {} via V1 (background)"},
      // The media-source map is not read: only the author.
      {"fetch_hls_segment", true, {holder.to_base58()}, "[HLS-P2P] Requesting segment {} via V1"},
      {"fetch_hls_segment", false, {holder.to_base58()}, "[HLS-P2P] Requesting segment {} via V1"},
  };
  for (const auto& c : cases) {
    const std::string cid = cid_of(std::string(c.command) + (c.author_is_holder ? "h" : "o"));
    SCOPED_TRACE(std::string(c.command) + (c.author_is_holder ? " author holds" : " other holder"));
    state->network.record_media_source(cid, c.author_is_holder ? holder : other_holder);
    const std::size_t before = sent.size();
    // The clock is not advanced between the call and the checks, so the requests must go out
    // within the command itself, with no pause like the one the open's task has.
    const Answer a = call(c.command, args(cid, holder.to_base58(), false));
    EXPECT_EQ(a.text, "null");
    std::vector<std::string> mine;
    for (auto it = sent.begin() + static_cast<long>(before); it != sent.end(); ++it)
      mine.push_back(it->kind + " " + it->key);
    std::vector<std::string> want;
    for (const auto& p : c.asked) want.push_back("request-media " + p);
    want.push_back("request-from-all " + cid);
    EXPECT_EQ(mine, want);
    EXPECT_TRUE(state->network.is_media_requested(cid));
    std::string line = c.log;
    line.replace(line.find("{}"), 2, cid.substr(0, 16));
    EXPECT_EQ(logged(line), 1);
  }
  // No storage peer: no job, and none of the opening's cells changed.
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(logged("also queued to chunked scheduler"), 0);
  EXPECT_FALSE(state->reprioritise_downloads->load());
  EXPECT_EQ(state->foreground_until_ms->load(), 0u);
  EXPECT_EQ(state->foreground_download->get(), std::nullopt);
  EXPECT_TRUE(state->active_downloads->get().empty());
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(FetchTest, AStoragePeerThatCoversTheCidAddsOneJob) {
  core::vessa::VessaPeer storage;
  storage.peer_id = peer_of(8);
  // Stamped with the manual clock's present time, so the announcement has no age when the commands
  // look for a storage peer.
  storage.last_seen = static_cast<std::uint64_t>(clock.unix_seconds());
  // The registry sits behind an asynchronous lock, so a small coroutine fills it. State and peer
  // are passed as parameters, which the coroutine frame copies, and so nothing depends on the
  // lifetime of the lambda's captures.
  block_on([](AppState* s, core::vessa::VessaPeer p) -> Task<void> {
    auto registry = co_await s->vessa_registry->lock();
    registry->upsert_announcement(std::move(p));
  }(state.get(), storage));

  const PeerId author = peer_of(9);
  for (const char* command : {"prefetch_media", "fetch_hls_segment"}) {
    SCOPED_TRACE(command);
    const std::string cid = cid_of(command);
    for (const auto& author_text :
         {std::optional<std::string>(author.to_base58()), std::optional<std::string>()}) {
      EXPECT_EQ(call(command, args(cid, author_text, false)).text, "null");
      const auto queued = jobs();
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].cid, cid);
      // The hint follows the same rule as in the open: the author when given, otherwise the node
      // itself. It is not the storage peer, whose presence only decides that there is a job.
      EXPECT_EQ(queued[0].peer, author_text ? author : self);
    }
  }
  EXPECT_EQ(logged("[PREFETCH] " + cid_of("prefetch_media").substr(0, 16) +
                   " also queued to chunked scheduler (vessa shard known)"),
            2);
  // The total equals the prefetch's own two lines, one for each author value on the same CID. The
  // HLS fetch queues its jobs too but writes no such line.
  EXPECT_EQ(logged("also queued to chunked scheduler"), 2);
  EXPECT_EQ(state->foreground_download->get(), std::nullopt);
  // These jobs are background work: unlike the open, the two commands neither take the foreground
  // nor put the CID in the running set.
  EXPECT_TRUE(state->active_downloads->get().empty());
}

TEST(FetchLogCid, CutsAtSixteenCharacters) {
  EXPECT_EQ(fetch_log_cid("0123456789abcdef0123"), "0123456789abcdef");
  EXPECT_EQ(fetch_log_cid("short"), "short");
  // The cut counts characters, not bytes. Each ñ takes two bytes in UTF-8, so a cut at sixteen
  // bytes would keep only eight of them.
  EXPECT_EQ(fetch_log_cid("ñññññññññññññññññ"), "ññññññññññññññññ");
  EXPECT_EQ(fetch_log_cid(""), "");
}

}  // namespace
}  // namespace qb::desktop::fetch_commands_test

// The scheduler's loop end to end over the scripted network: queue order and take-up rules,
// back-off of failed starts and stalls, the whole-file fall-back, files filed by another
// road, sources that lack the file, both tick modes, seeks, cancels, cancel-all and the
// open's re-prioritisation, and a second source after a bad one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "base/src/log.h"
#include "core/src/media/partial.h"
#include "desktop/src/download_scheduler/scheduler_loop.h"
#include "desktop/tests/download_fixture.h"

namespace qb::desktop::download_scheduler::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qb::desktop::testing::cid_of;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The scheduler runs on the test's own io_context and moves on only while `run_until` polls it.
// The helpers judge it from outside, by the recorded network calls, the host events, the shared
// state and the files in the data directory.
struct LoopTest : DownloadTest {
  // Set when the scheduler's coroutine finishes, whether normally or by an exception.
  bool ended = false;

  void SetUp() override {
    DownloadTest::SetUp();
    // QB_TEST_LOG=<folder> keeps the scheduler's log there, for reading a failure.
    static const bool logging = [] {
      // Evaluated once for the process, since `logging` is static. An empty variable counts as
      // unset.
      const char* dir = std::getenv("QB_TEST_LOG");
      return dir && *dir && log::init_logging(dir).has_value();
    }();
    (void)logging;
  }

  void start_scheduler() {
    asio::co_spawn(io, run_download_scheduler(ctx, ch.downloads, ch.seeks), [this](std::exception_ptr e) {
      ended = true;
      if (e) ADD_FAILURE() << "scheduler threw";
    });
    // Runs the scheduler up to its first wait. Jobs sent before this call are already in the
    // channel then and are taken in together.
    poll();
  }
  // Without a hint the job names this device itself as the peer. The channel exists from the
  // fixture on, so a job may be sent before the scheduler starts.
  void job(const std::string& cid, PeerId hint = {}) {
    ch.downloads.try_send(DownloadJob{hint == PeerId{} ? self : hint, cid});
  }
  // A peer holding `blob`, answering after `latency`.
  void holder(const PeerId& p, const Bytes& blob, Duration latency = 10ms, std::string mime = "video/mp4",
              std::optional<std::string> as_cid = std::nullopt) {
    PeerScript s;
    s.meta = MediaMeta{mime, blob.size(), false};
    s.meta_latency = latency;
    s.chunk = serve(blob);
    s.chunk_latency = latency;
    // `as_cid` lets a peer offer bytes under a CID they do not hash to, which is how a bad copy is
    // staged.
    s.only_cid = as_cid ? *as_cid : cid_of_bytes(blob);
    // Replaces an earlier script of the same peer. Requests already under way go on with the
    // latency and the chunk function they copied at their start.
    net.peers[p] = s;
  }
  std::vector<json> searching(std::string_view phase) const {
    std::vector<json> out;
    for (const auto& p : events("media-searching")) {
      auto j = json::parse(p);
      if (j["phase"] == phase) out.push_back(j);
    }
    return out;
  }
  // Counts requests and not answers, so a chunk asked twice counts twice.
  std::size_t chunk_calls(const std::string& cid) const {
    std::size_t n = 0;
    for (const auto& c : net.of("chunk")) n += c.cid == cid;
    return n;
  }
  // The payload is the CID as JSON text, quotes included, so the comparison is made with the
  // dumped form.
  bool ready(const std::string& cid) const {
    for (const auto& p : events("media-ready"))
      if (p == json(cid).dump()) return true;
    return false;
  }
  std::size_t ready_count() const { return events("media-ready").size(); }
  fs::path stored(const std::string& cid) const { return data_dir / "media" / cid; }
  // Rounds up: one chunk plus one byte gives 2. The minus one keeps an exact multiple from
  // counting one chunk too many.
  static std::size_t media_chunks(std::uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }
};

// A file that cannot be opened hashes like empty input, so a missing result fails the comparison
// with the CID and throws nothing.
std::string file_sha(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();  // whole, not a character at a time: the files run to 80 MiB
  return sha256_hex(as_bytes(s.view()));
}

TEST_F(LoopTest, DownloadsFromEveryHolderInNormalModeAndFilesTheResult) {
  // The odd 123 bytes make the last chunk shorter than the rest.
  const Bytes blob = blob_of(12 * kMiB + 123);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1), b = peer_of(2);
  holder(a, blob);
  holder(b, blob);
  net.user_peers = {a, b};
  start_scheduler();
  job(cid);
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 120s));
  EXPECT_EQ(file_sha(stored(cid)), cid);
  EXPECT_FALSE(fs::exists(data_dir / "media" / (cid + ".part")));
  EXPECT_FALSE(fs::exists(data_dir / "media" / (cid + ".partmeta")));
  // A set, because how the chunks are shared out between the two holders is left open. What
  // matters is that both took part.
  std::set<PeerId> asked;
  for (const auto& c : net.of("chunk")) asked.insert(c.peer);
  EXPECT_EQ(asked, (std::set<PeerId>{a, b}));
  EXPECT_EQ(chunk_calls(cid), 7u) << "each chunk asked once";
  EXPECT_TRUE(state->active_downloads->get().empty());
  ASSERT_EQ(net.count("provide"), 1u);
  // Done and idle: a new job for it is dropped by the on-disk check, without an event.
  const auto before = host.events.size();
  job(cid);
  // A condition that never holds simply lets the given clock time pass. Many tests here use this
  // to show that nothing more happens.
  run_until([] { return false; }, 2s);
  EXPECT_EQ(host.events.size(), before);
  EXPECT_EQ(ready_count(), 1u);
}

TEST_F(LoopTest, LastJobReceivedIsTakenUpFirst) {
  // Two start together; the third waits for them. Jobs enter at the front of the queue, so
  // the first job received is the one left for the second batch.
  const Bytes x = blob_of(12 * kMiB, 3), y = blob_of(12 * kMiB, 4), z = blob_of(12 * kMiB, 5);
  const PeerId a = peer_of(1);
  net.user_peers = {a};
  // The peer answers "media not found" for y and z. That is enough here, since the order is read
  // from the size questions.
  holder(a, x);
  job(cid_of_bytes(x));
  job(cid_of_bytes(y));
  job(cid_of_bytes(z));
  // Started after the three jobs, so they are queued together as z, y, x. The first batch takes z
  // and y, which leaves x for the third size question.
  start_scheduler();
  ASSERT_TRUE(run_until([&] { return net.count("meta") >= 3; }, 5s));
  const auto metas = net.of("meta");
  // Compared as a set, since the two downloads of a batch run side by side and either may ask
  // first.
  EXPECT_EQ((std::set<std::string>{metas[0].cid, metas[1].cid}),
            (std::set<std::string>{cid_of_bytes(y), cid_of_bytes(z)}));
  EXPECT_EQ(metas[2].cid, cid_of_bytes(x));
}

TEST_F(LoopTest, JobsThatNameNoFileOrABlockedOneNeverStart) {
  net.user_peers = {peer_of(1)};
  const std::string blocked = cid_of("blocked bytes");
  // The shared pointer may still be empty in a fresh state, so the filter is created before its
  // set is filled.
  state->content_filter_state->write([&](std::shared_ptr<core::moderation::ContentFilterState>& f) {
    if (!f) f = std::make_shared<core::moderation::ContentFilterState>();
    f->sha256_set.replace({blocked});
  });
  // An open marks its CID as downloading before the job arrives; a dropped job unmarks it.
  state->active_downloads->with([&](TextSet& s) { s.insert(blocked); });
  start_scheduler();
  // The empty text, a path, upper-case digits, the right length with a wrong character, a valid
  // CID with a tail, and the blocked CID, which is well formed.
  for (const std::string& bad :
       std::vector<std::string>{"", "../../etc/passwd", std::string(64, 'A'), std::string(63, 'a') + ".",
                                std::string(64, 'a') + "/x", blocked})
    job(bad);
  run_until([] { return false; }, 3s);
  EXPECT_TRUE(net.calls.empty());
  EXPECT_TRUE(host.events.empty());
  // No partial file may appear either, since its name would be built from the job's text.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir / "media")) ++files;
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(state->active_downloads->get().empty());
}

TEST_F(LoopTest, FastFailuresRetryAfterZeroThreeSixtyThenOneHundredTwentySeconds) {
  const std::string cid = cid_of("nobody has it");
  start_scheduler();
  job(cid);
  // No user peers are set, so each start fails at once. The fourth failure comes about 0 + 3 + 60
  // = 63 seconds after the first, well within the limit.
  ASSERT_TRUE(run_until([&] { return searching("init_failed").size() >= 4; }, 400s, 100ms));
  const auto failed = searching("init_failed");
  std::vector<long> delays, attempts;
  for (const auto& f : failed) delays.push_back(f["next_retry_secs"]), attempts.push_back(f["attempt"]);
  EXPECT_EQ(delays, (std::vector<long>{0, 3, 60, 120}));
  EXPECT_EQ(attempts, (std::vector<long>{1, 2, 3, 4}));
  EXPECT_EQ(failed[0]["reason"], "no user peers connected");
  // Fixes the number of fields in the payload, so an added or dropped one shows here.
  EXPECT_EQ(failed[0].size(), 5u);
  EXPECT_GE(searching("retry").size(), 3u);
  // Each failed start also sends the whole-file request, so a peer may still deliver by that road.
  EXPECT_GE(net.count("from-all"), 4u);
  // A fresh request for a CID that waits for a retry starts at once and counts from 1 again.
  const auto n = searching("init_failed").size();
  job(cid);
  // The CID was due in 120 seconds. A failure within 2 seconds can therefore only come from the
  // fresh request.
  ASSERT_TRUE(run_until([&] { return searching("init_failed").size() > n; }, 2s));
  EXPECT_EQ(searching("init_failed")[n]["attempt"], 1);
  EXPECT_EQ(searching("init_failed")[n]["next_retry_secs"], 0);
}

TEST_F(LoopTest, ASlowFailureBacksOffFifteenSeconds) {
  const PeerId a = peer_of(1);
  net.user_peers = {a};
  // The size question hangs until the scheduler gives up on it. Because of that wait the failure
  // counts as slow, and the first delay is 15 seconds where a fast one has 0.
  net.peers[a] = PeerScript{};  // never answers the size question
  start_scheduler();
  job(cid_of("slow"));
  ASSERT_TRUE(run_until([&] { return !searching("init_failed").empty(); }, 60s, 100ms));
  const auto f = searching("init_failed").front();
  // Only the start of the reason is compared; the number is how many peers were asked.
  EXPECT_TRUE(f["reason"].get<std::string>().starts_with("no peer has file (tried 1): ")) << f["reason"];
  EXPECT_EQ(f["next_retry_secs"], 15);
}

TEST_F(LoopTest, ASmallFileIsFetchedInChunksAndNeverWhole) {
  start_scheduler();
  for (const std::uint64_t size : {std::uint64_t{100 * 1024}, 5 * kMiB}) {
    SCOPED_TRACE(size);
    const Bytes blob = blob_of(size, static_cast<std::uint8_t>(size % 251));
    const std::string cid = cid_of_bytes(blob);
    const PeerId a = peer_of(1);
    net.user_peers = {a};
    holder(a, blob);
    job(cid);
    ASSERT_TRUE(run_until([&] { return ready(cid); }, 30s));
    EXPECT_EQ(file_sha(stored(cid)), cid);
    // Exactly one request per chunk, so nothing was fetched twice even for the smallest file.
    EXPECT_EQ(chunk_calls(cid), media_chunks(size));
  }
  // Leaves time for a late whole-file request or a second ready event to show.
  run_until([] { return false; }, 30s, 100ms);
  EXPECT_EQ(net.count("from-all"), 0u) << "the whole-file request is no second road";
  EXPECT_TRUE(events("media-searching").empty());
  EXPECT_EQ(ready_count(), 2u);
  EXPECT_TRUE(state->active_downloads->get().empty());
}

TEST_F(LoopTest, APeerWithoutTheChunkedProtocolLeavesTheFileToTheWholeFileRequest) {
  const PeerId a = peer_of(1);  // no script: answers UnsupportedProtocol
  net.user_peers = {a};
  start_scheduler();
  job(cid_of("only v1"));
  ASSERT_TRUE(run_until([&] { return net.count("from-all") == 1; }, 10s));
  // A fast failure would be retried after 0 and again after 3 seconds, so 30 seconds are enough to
  // see that this one is not.
  run_until([] { return false; }, 30s, 100ms);
  EXPECT_EQ(net.count("from-all"), 1u) << "no retry";
  // Handing the file to the other protocol is no failure, so the interface is told nothing of a
  // search.
  EXPECT_TRUE(events("media-searching").empty());
  EXPECT_EQ(net.count("chunk"), 0u);
  EXPECT_TRUE(state->active_downloads->get().empty());
}

TEST_F(LoopTest, AFileFiledByAnotherRoadEndsItsDownload) {
  const Bytes blob = blob_of(40 * kChunkSize, 13);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1);
  // Two seconds per answer keep requests under way while the file is put in place below.
  holder(a, blob, 2s);
  net.user_peers = {a};
  // Set as an opened item would have it, to show that this ending clears the foreground slot as
  // well as the active mark.
  state->foreground_download->set(cid);
  state->active_downloads->with([&](TextSet& s) { s.insert(cid); });
  start_scheduler();
  job(cid);
  ASSERT_TRUE(run_until([&] { return chunk_calls(cid) > 0; }, 10s));
  // The whole file arrives by another road, as the whole-file protocol files it.
  {
    std::ofstream out(stored(cid), std::ios::binary);
    out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  }
  // Looked at once a second, the answer read at the next batch of chunk answers.
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 10s));
  // Taken once the file is ready. Requests sent before the scheduler noticed the file are allowed;
  // later ones are not.
  const auto asked = chunk_calls(cid);
  run_until([] { return false; }, 60s, 100ms);
  EXPECT_EQ(chunk_calls(cid), asked) << "nothing asked after the file was filed";
  EXPECT_EQ(ready_count(), 1u);
  EXPECT_FALSE(fs::exists(data_dir / "media" / (cid + ".part")));
  EXPECT_FALSE(fs::exists(data_dir / "media" / (cid + ".partmeta")));
  EXPECT_TRUE(state->active_downloads->get().empty());
  EXPECT_FALSE(state->foreground_download->get());
  EXPECT_EQ(net.count("provide"), 0u) << "the road that filed it announces it";
  EXPECT_EQ(file_sha(stored(cid)), cid);
}

TEST_F(LoopTest, AFileFiledWhileItsSizeWasAskedIsNotFetched) {
  const Bytes blob = blob_of(12 * kMiB, 14);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1);
  // The size answer takes 3 seconds and the wait below at most 2, so the file is in place before
  // the answer comes.
  holder(a, blob, 3s);
  net.user_peers = {a};
  state->active_downloads->with([&](TextSet& s) { s.insert(cid); });
  start_scheduler();
  job(cid);
  ASSERT_TRUE(run_until([&] { return net.count("meta") > 0; }, 2s));
  {
    std::ofstream out(stored(cid), std::ios::binary);
    out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  }
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 10s));
  // Longer than the largest back-off of 120 seconds, so a retry would be seen.
  run_until([] { return false; }, 200s, 100ms);
  EXPECT_EQ(net.count("chunk"), 0u);
  EXPECT_EQ(net.count("meta"), 1u) << "no retry";
  EXPECT_TRUE(events("media-searching").empty());
  // The check comes before the partial files are set up, so there is nothing left to remove.
  EXPECT_FALSE(fs::exists(data_dir / "media" / (cid + ".partmeta")));
  EXPECT_TRUE(state->active_downloads->get().empty());
  EXPECT_EQ(ready_count(), 1u);
}

TEST_F(LoopTest, APeerThatLacksTheFileIsAskedOnceInADownload) {
  const Bytes blob = blob_of(40 * kChunkSize, 15);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1), b = peer_of(2), c = peer_of(3);
  // The one real source is slow, so that the download lasts past a provider refresh.
  holder(a, blob, 40s);
  PeerScript no_file;  // b: "not found" to the size question
  no_file.meta_error = "media not found";
  no_file.meta_latency = 10ms;
  net.peers[b] = no_file;
  PeerScript no_chunks;  // c: gives the size, but has no bytes to serve
  no_chunks.meta = MediaMeta{"video/mp4", blob.size(), false};
  no_chunks.meta_latency = 10ms;
  no_chunks.chunk_latency = 1s;
  // The requests sent before c's first answer arrived are all it gets.
  std::optional<std::size_t> sent_before_answer;
  no_chunks.chunk = [&](std::uint64_t, std::uint32_t) {
    // This runs when the first request to c has waited out its latency. Calls are recorded when
    // they are sent, so n holds everything sent to c up to that moment.
    if (!sent_before_answer) {
      std::size_t n = 0;
      for (const auto& k : net.of("chunk")) n += k.peer == peer_of(3);
      sent_before_answer = n;
    }
    // The text differs from the "media not found" of b, yet it too must mark the peer as lacking
    // the file.
    return ChunkReply::fail("read error: not available");
  };
  net.peers[c] = no_chunks;
  net.user_peers = {a, b, c};
  net.connected = {a, b, c};
  net.providers = {a, b, c};  // the provider refreshes name them all again
  start_scheduler();
  job(cid);
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 400s, 100ms));
  EXPECT_EQ(file_sha(stored(cid)), cid);
  std::size_t meta_b = 0, chunk_b = 0, chunk_c = 0;
  for (const auto& k : net.calls) {
    meta_b += k.kind == "meta" && k.peer == b;
    chunk_b += k.kind == "chunk" && k.peer == b;
    chunk_c += k.kind == "chunk" && k.peer == c;
  }
  EXPECT_GE(net.count("providers"), 1u) << "the download lasted past a provider refresh";
  // b is named again by each refresh, and still its first refusal holds for the rest of the
  // download.
  EXPECT_EQ(meta_b, 1u);
  EXPECT_EQ(chunk_b, 0u);
  ASSERT_TRUE(sent_before_answer);
  EXPECT_EQ(chunk_c, *sent_before_answer);
}

TEST_F(LoopTest, ARefusalOutlivesAStallAndItsRetry) {
  const Bytes blob = blob_of(12 * kMiB, 16);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1), b = peer_of(2);
  PeerScript silent;  // a: gives the size, then never answers
  silent.meta = MediaMeta{"video/mp4", blob.size(), false};
  silent.chunk = [](std::uint64_t, std::uint32_t) { return ChunkReply::none(); };
  net.peers[a] = silent;
  PeerScript no_file;
  no_file.meta_error = "not found";
  net.peers[b] = no_file;
  net.user_peers = {a, b};
  net.connected = {a, b};
  net.providers = {a, b};
  // Size questions and chunk requests count alike, so contact of either kind with b would show.
  const auto asked_b = [&] {
    std::size_t n = 0;
    for (const auto& k : net.calls) n += (k.kind == "meta" || k.kind == "chunk") && k.peer == b;
    return n;
  };
  start_scheduler();
  job(cid);
  // Two stalls, each retried as a resume of the same download.
  ASSERT_TRUE(run_until([&] { return searching("stuck").size() >= 2; }, 600s, 100ms));
  // A resume keeps what is known about the peers. If it forgot the refusal, b would have been
  // asked again at each retry.
  EXPECT_EQ(asked_b(), 1u);
  // A fresh request is a new download: everyone is asked again.
  job(cid);
  ASSERT_TRUE(run_until([&] { return asked_b() > 1; }, 200s, 100ms));
}

TEST_F(LoopTest, AFreshRequestForACidWaitingOnItsBackOffStartsWhileAnotherRuns) {
  const Bytes x = blob_of(40 * kChunkSize, 17);
  const PeerId a = peer_of(1);
  holder(a, x, 30s);
  // `holder` gave both answers 30 seconds. The size answer must be quick, so that x is already
  // transferring while the other CID fails.
  net.peers[a].meta_latency = 10ms;
  net.user_peers = {a};
  const std::string missing = cid_of("nobody has this one");
  start_scheduler();
  job(cid_of_bytes(x));
  job(missing);
  ASSERT_TRUE(run_until([&] { return searching("init_failed").size() >= 2; }, 120s, 100ms));
  // Two fast failures have passed, so the CID now waits 3 seconds for its third attempt.
  EXPECT_EQ(searching("init_failed").back()["next_retry_secs"], 3);
  // Asked for again while it waits, it is taken up between two ticks of the other download.
  const auto n = searching("init_failed").size();
  job(missing);
  ASSERT_TRUE(run_until([&] { return searching("init_failed").size() > n; }, 40s, 100ms));
  // The waiting retry would have reported attempt 3. The 1 shows that the fresh request replaced
  // it.
  EXPECT_EQ(searching("init_failed")[n]["attempt"], 1);
  EXPECT_FALSE(ready(cid_of_bytes(x))) << "the other download was still running";
}

TEST_F(LoopTest, ForegroundWindowsSpreadOverPeersAndRefillFromThePeerThatAnswered) {
  const Bytes blob = blob_of(40 * kChunkSize, 5);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1), b = peer_of(2), c = peer_of(3);
  for (const auto& p : {a, b, c}) holder(p, blob, 50ms);
  net.user_peers = {a, b, c};
  state->foreground_download->set(cid);
  start_scheduler();
  job(cid);
  // Steps of 1 ms against a latency of 50 ms: the first 24 requests are seen before any answer can
  // cause a refill.
  ASSERT_TRUE(run_until([&] { return net.count("chunk") >= 24; }, 10s, 1ms));
  const auto chunks = net.of("chunk");
  // Three peers: a window of 24, the i-th request to peers[(i + 1) % 3].
  const auto peers_of_transfer = std::vector<PeerId>{chunks[2].peer, chunks[0].peer, chunks[1].peer};
  for (std::size_t i = 0; i < 24; ++i) {
    // The window starts at the beginning of the file and runs upward without gaps.
    EXPECT_EQ(chunks[i].offset, i * kChunkSize);
    EXPECT_EQ(chunks[i].peer, peers_of_transfer[(i + 1) % 3]);
  }
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 120s));
  EXPECT_EQ(file_sha(stored(cid)), cid);
  EXPECT_FALSE(state->foreground_download->get().has_value()) << "slot cleared on completion";
  // Refills went to the peer that had just answered with data.
  std::map<PeerId, std::size_t> per_peer;
  for (const auto& ch : net.of("chunk")) ++per_peer[ch.peer];
  for (const auto& p : {a, b, c}) EXPECT_GT(per_peer[p], 6u);
  // Progress went out at most every 500 ms: far fewer events than chunks, and the last one
  // reports the whole file.
  const auto progress = events("media-progress");
  EXPECT_LT(progress.size(), 20u);
  // The last event must get out even when it follows another closely, or the interface would stop
  // short of the end.
  EXPECT_EQ(json::parse(progress.back())["bytes_received"], blob.size());
}

TEST_F(LoopTest, ASeekMovesTheForegroundWindowAndOneBeyondTheEndGoesToTheLastChunk) {
  const Bytes blob = blob_of(48 * kChunkSize, 6);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1);
  holder(a, blob, 20ms);
  net.user_peers = {a};
  state->foreground_download->set(cid);
  start_scheduler();
  job(cid);
  ASSERT_TRUE(run_until([&] { return net.count("chunk") >= 8; }, 10s, 1ms));
  // Five bytes into chunk 40. The request is expected at the start of that chunk, since transfers
  // work on whole chunks.
  ch.seeks.try_send(SeekRequest{cid, 40 * kChunkSize + 5});
  ASSERT_TRUE(run_until(
      [&] {
        for (const auto& c : net.of("chunk"))
          if (c.offset == 40 * kChunkSize) return true;
        return false;
      },
      10s, 1ms));
  // Far beyond the 48 chunks of the file, so the position has to be brought back to the last
  // chunk.
  ch.seeks.try_send(SeekRequest{cid, 1ull << 40});
  // A seek for a CID that is not running must leave the running transfer alone.
  ch.seeks.try_send(SeekRequest{cid_of("not running"), 0});
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 120s, 5ms));
  // The chunks passed over by the seeks were fetched as well, or the hash would differ.
  EXPECT_EQ(file_sha(stored(cid)), cid);
}

TEST_F(LoopTest, ATransferWithoutProgressForNinetySecondsIsRetried) {
  const Bytes blob = blob_of(12 * kMiB, 7);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1);
  PeerScript s;
  s.meta = MediaMeta{"video/mp4", blob.size(), false};
  // The size is given but no chunk request is ever answered, so the transfer starts and then
  // stands still.
  s.chunk = [](std::uint64_t, std::uint32_t) { return ChunkReply::none(); };
  net.peers[a] = s;
  net.user_peers = {a};
  start_scheduler();
  job(cid);
  ASSERT_TRUE(run_until([&] { return !searching("stuck").empty(); }, 400s, 100ms));
  const auto stuck = searching("stuck").front();
  EXPECT_EQ(stuck["attempt"], 1);
  // A stall uses the slow table, so its first retry waits 15 seconds.
  EXPECT_EQ(stuck["next_retry_secs"], 15);
  EXPECT_EQ(stuck["bytes_received"], 0);
  EXPECT_EQ(stuck["total_size"], blob.size());
  EXPECT_EQ(stuck.size(), 6u);
  EXPECT_TRUE(fs::exists(data_dir / "media" / (cid + ".partmeta"))) << "kept for a resume";
  // The mark is gone while the CID waits for its retry, not just at its final end.
  EXPECT_TRUE(state->active_downloads->get().empty());
}

TEST_F(LoopTest, ACancelWaitsForItsTransferAndKeepsThePartialFiles) {
  const Bytes blob = blob_of(40 * kChunkSize, 8);
  const std::string cid = cid_of_bytes(blob);
  const PeerId a = peer_of(1);
  holder(a, blob, 200ms);
  net.user_peers = {a};
  // Set before the job exists, so the cancel is already waiting when the transfer starts.
  state->cancelled_downloads->with([&](TextSet& s) { s.insert(cid); });
  start_scheduler();
  job(cid);
  // Queued and cancelled: the transfer still starts, and its first tick drops it.
  ASSERT_TRUE(run_until([&] { return !state->cancelled_downloads->get().contains(cid); }, 10s));
  run_until([] { return false; }, 2s);
  EXPECT_EQ(net.count("chunk"), 0u);
  // Both files are created when the transfer starts, before any chunk is requested, so they exist
  // although nothing was fetched.
  EXPECT_TRUE(fs::exists(data_dir / "media" / (cid + ".part")));
  EXPECT_TRUE(fs::exists(data_dir / "media" / (cid + ".partmeta")));
  EXPECT_TRUE(state->active_downloads->get().empty());
  EXPECT_EQ(ready_count(), 0u);
}

TEST_F(LoopTest, CancelAllDropsEveryDownloadAndKeepsTheirPartialFiles) {
  const Bytes x = blob_of(40 * kChunkSize, 9), y = blob_of(40 * kChunkSize, 10);
  const PeerId a = peer_of(1);
  PeerScript s;
  s.meta = MediaMeta{"video/mp4", x.size(), false};
  s.chunk = serve(x);
  s.chunk_latency = 500ms;
  s.only_cid = cid_of_bytes(x);
  net.peers[a] = s;
  net.user_peers = {a};
  start_scheduler();
  job(cid_of_bytes(x));
  job(cid_of("nobody has this one"));  // fails and waits for a retry
  // Waits for both kinds at once: one download with requests under way and one waiting on its
  // back-off.
  ASSERT_TRUE(run_until([&] { return net.count("chunk") > 0 && !searching("init_failed").empty(); }, 10s));
  // y was never queued. Its mark is here to show that cancel-all also empties the set of single
  // cancels.
  state->cancelled_downloads->with([&](TextSet& c) { c.insert(cid_of_bytes(y)); });
  state->cancel_all_downloads->store(true);
  // The scheduler lowers the flag itself once it has dropped everything, so the counts are taken
  // after that.
  ASSERT_TRUE(run_until([&] { return !state->cancel_all_downloads->load(); }, 5s));
  const auto chunks = net.count("chunk");
  const auto metas = net.count("meta");
  // Longer than the largest back-off, so a retry that survived would ask for a size again.
  run_until([] { return false; }, 200s, 100ms);
  EXPECT_EQ(net.count("chunk"), chunks) << "no request after the cancel";
  EXPECT_EQ(net.count("meta"), metas) << "the waiting retry was dropped too";
  EXPECT_TRUE(state->active_downloads->get().empty());
  EXPECT_TRUE(state->cancelled_downloads->get().empty());
  EXPECT_TRUE(fs::exists(data_dir / "media" / (cid_of_bytes(x) + ".part")));
  EXPECT_TRUE(fs::exists(data_dir / "media" / (cid_of_bytes(x) + ".partmeta")));
  EXPECT_EQ(ready_count(), 0u);
  // Asked again, it resumes and completes.
  job(cid_of_bytes(x));
  const std::string cid = cid_of_bytes(x);  // once: the wait below asks at every step
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 200s));
  // The kept partial files did no harm: the resumed download still ends in the right bytes.
  EXPECT_EQ(file_sha(stored(cid)), cid);
}

TEST_F(LoopTest, OpeningAnItemReprioritisesButKeepsSingleCancels) {
  const std::string other = cid_of("cancelled but not running");
  // This CID has no transfer that could use up its cancel, so if the mark goes, the
  // re-prioritisation removed it.
  state->cancelled_downloads->with([&](TextSet& c) { c.insert(other); });
  const Bytes x = blob_of(40 * kChunkSize, 11);
  const PeerId a = peer_of(1);
  holder(a, x, 300ms);
  net.user_peers = {a};
  start_scheduler();
  job(cid_of_bytes(x));
  ASSERT_TRUE(run_until([&] { return net.count("chunk") > 0; }, 10s));
  state->reprioritise_downloads->store(true);
  ASSERT_TRUE(run_until([&] { return !state->reprioritise_downloads->load(); }, 5s));
  // This is the difference from cancel-all, which empties the set.
  EXPECT_TRUE(state->cancelled_downloads->get().contains(other));
  const std::string cid = cid_of_bytes(x);
  // The running download still completes after the flag was handled; it is not cancelled for good.
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 200s));
  EXPECT_TRUE(state->cancelled_downloads->get().contains(other));
}

TEST_F(LoopTest, NormalModeSharesSixteenRequestsPerTick) {
  const PeerId peers[] = {peer_of(1), peer_of(2), peer_of(3), peer_of(4)};
  std::vector<std::string> cids;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const Bytes b = blob_of(40 * kChunkSize, static_cast<std::uint8_t>(20 + i));
    cids.push_back(cid_of_bytes(b));
  }
  // Every peer claims all three files.
  for (const auto& p : peers) {
    PeerScript s;
    s.meta = MediaMeta{"video/mp4", 40 * kChunkSize, false};
    // Zeros do not hash to any of the three CIDs, but with 10 seconds of latency no answer arrives
    // in the time watched here.
    s.chunk = [](std::uint64_t, std::uint32_t len) { return ChunkReply::bytes(Bytes(len, 0)); };
    s.chunk_latency = 10s;
    net.peers[p] = s;
  }
  net.user_peers = {peers[0], peers[1], peers[2], peers[3]};
  start_scheduler();
  for (const auto& c : cids) job(c);
  ASSERT_TRUE(run_until([&] { return net.count("chunk") > 0; }, 10s, 1ms));
  // The first requests are still unanswered, so any request beyond the 16 in this second would
  // break the limit.
  run_until([] { return false; }, 1s, 1ms);
  std::vector<std::size_t> per;
  for (const auto& c : cids) per.push_back(chunk_calls(c));
  // Which download gets the requests is left open, hence the sorting. Two start together and the
  // third waits; one of the two takes all 16, and the other finds none left.
  std::sort(per.begin(), per.end());
  EXPECT_EQ(per, (std::vector<std::size_t>{0, 0, 16}));
}

TEST_F(LoopTest, AfterABadCopyTheNextAttemptPrefersAnotherSource) {
  const Bytes blob = blob_of(12 * kMiB, 12);
  const std::string cid = cid_of_bytes(blob);
  Bytes bad = blob;
  // One changed byte in chunk 3 leaves each chunk with its right length, so the fault shows up
  // when the whole file is verified.
  bad[3 * kChunkSize + 17] ^= 0xff;
  const PeerId liar = peer_of(1), honest = peer_of(2);
  // Offered under the CID of the good file, although these bytes hash to something else.
  holder(liar, bad, 10ms, "video/mp4", cid);
  net.user_peers = {liar};
  start_scheduler();
  job(cid);
  ASSERT_TRUE(run_until([&] { return chunk_calls(cid) >= 6; }, 30s));
  ASSERT_TRUE(run_until([&] { return !fs::exists(data_dir / "media" / (cid + ".partmeta")); }, 30s))
      << "a failed verification deletes the partial files";
  EXPECT_EQ(ready_count(), 0u);
  run_until([] { return false; }, 1s);  // idle again, so the CID may be taken up anew
  // The honest peer appears; the liar still answers the size question first.
  holder(liar, bad, 1ms, "video/mp4", cid);
  holder(honest, blob, 300ms);
  net.user_peers = {liar, honest};
  // The calls of the first attempt stay in the list; the check at the end starts behind them.
  const auto before = net.of("chunk").size();
  job(cid);
  ASSERT_TRUE(run_until([&] { return ready(cid); }, 60s));
  EXPECT_EQ(file_sha(stored(cid)), cid);
  const auto chunks = net.of("chunk");
  for (std::size_t i = before; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].peer, honest);
}

TEST_F(LoopTest, EndsWhenIdleAndTheJobChannelClosesWhileRetriesWait) {
  start_scheduler();
  job(cid_of("will fail"));
  // After the second failure the next attempt is 3 seconds away, so a retry is waiting when the
  // channel closes.
  ASSERT_TRUE(run_until([&] { return searching("init_failed").size() >= 2; }, 10s));
  ch.downloads.close();
  // A waiting retry must not keep the scheduler alive once no new job can come.
  ASSERT_TRUE(run_until([&] { return ended; }, 5s));
}

TEST(RetryDelay, FollowsTheBackOffTables) {
  struct Case {
    std::uint32_t attempt;
    bool fast;
    long secs;
  };
  // Fast and slow failures differ in the first two attempts and agree from the third on. The delay
  // then stays at 120 seconds, even for the largest attempt number, so the count cannot run past
  // the end of a table.
  for (const Case c : {Case{1, true, 0},
                       {2, true, 3},
                       {3, true, 60},
                       {4, true, 120},
                       {9, true, 120},
                       {1, false, 15},
                       {2, false, 30},
                       {3, false, 60},
                       {5, false, 120},
                       {UINT32_MAX, false, 120}})
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(retry_delay(c.attempt, c.fast)).count(),
              c.secs)
        << c.attempt << " " << c.fast;
}

}  // namespace
}  // namespace qb::desktop::download_scheduler::testing

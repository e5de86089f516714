// Chunk answers applied to a running download: what is stored, what counts against a peer,
// when a peer is dropped, the record on disk after every chunk, and how often the page
// hears of progress.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/src/media/partial.h"
#include "core/tests/store_fixture.h"
#include "desktop/src/download_scheduler/chunk_results.h"
#include "desktop/tests/download_fixture.h"

namespace qb::desktop::download_scheduler::testing {
namespace download_chunks_test {

namespace fs = std::filesystem;
using core::fixture::log_count_since;
using core::fixture::log_text;

ChunkOutcome reply(Bytes b) { return {ChunkOutcome::Kind::kData, std::move(b), {}}; }
ChunkOutcome error(std::string e) { return {ChunkOutcome::Kind::kError, {}, std::move(e)}; }
ChunkOutcome timeout() { return {ChunkOutcome::Kind::kTimeout, {}, {}}; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The end is clamped to the blob, so a slice may come out shorter than `n`: with 2 MiB chunks, a
// blob of kChunkSize + 100 bytes sliced at kChunkSize gives 100 bytes. The start is not clamped;
// `offset` must not exceed the size of `b`.
Bytes slice(const Bytes& b, std::uint64_t offset, std::uint64_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
               b.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(b.size(), offset + n)));
}

struct ChunkResultsTest : DownloadTest {
  std::size_t log_mark = 0;
  const PeerId a = peer_of(1), b = peer_of(2), c = peer_of(3);

  void SetUp() override {
    DownloadTest::SetUp();
    core::fixture::log_file();
    // The mark is taken after the base set-up, so `logged` counts just what the test itself
    // causes, not lines left in the log by earlier tests.
    log_mark = log_text().size();
  }
  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  // Builds a transfer with nothing stored yet: one zero byte in the bitmap per chunk, and a part
  // file stretched to full length. The CID is the blob's real digest, so two transfers of the same
  // blob share their part file and record paths.
  SwarmTransfer transfer_of(const Bytes& blob, std::vector<PeerId> peers) {
    SwarmTransfer t;
    t.cid = sha256_hex(blob);
    t.peers = std::move(peers);
    t.mime = "video/mp4";
    t.total_size = blob.size();
    t.bitmap.assign(core::media::chunk_count(blob.size(), kChunkSize), 0);
    t.part_path = core::media::part_file_path(data_dir, t.cid);
    t.partmeta_path = core::media::partmeta_path(data_dir, t.cid);
    t.last_progress = t.last_provider_search = clock.now();
    auto f = PartFile::open(t.part_path);
    EXPECT_TRUE(f) << (f ? "" : f.error());
    if (f) {
      // The stretched file reads as zeros, which lets a test prove that nothing was written by
      // comparing it with a run of zeros of the blob's size.
      EXPECT_TRUE((*f)->set_length(blob.size()));
      t.file = *f;
    }
    return t;
  }

  bool apply(SwarmTransfer& t, std::uint64_t index, const PeerId& peer, ChunkOutcome outcome) {
    auto r = drive(handle_chunk_result(ctx, t, index, peer, std::move(outcome)));
    // True means the chunk was newly stored. A handler that ends in an error also reads as false
    // here, so tests that expect false check the bitmap, counts or log as well.
    return r.value_or(false);
  }

  // Chunk `index` as an honest peer sends it.
  static ChunkOutcome chunk_of(const Bytes& blob, std::uint64_t index) {
    return reply(slice(blob, index * kChunkSize, kChunkSize));
  }

  Bytes part_bytes(const SwarmTransfer& t) {
    // The file is read through its path and not through `t.file`, so the comparison is made with
    // what actually reached the file system.
    const std::string text = read_text(t.part_path);
    return Bytes(text.begin(), text.end());
  }
};

TEST_F(ChunkResultsTest, FourTimeoutsThenBytesClearTheCountAndThePeerStays) {
  const Bytes blob = blob_of(kChunkSize + 100);
  SwarmTransfer t = transfer_of(blob, {a, b});
  // The limit is five failures in a row, so four leave the peer just below it.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(apply(t, 1, a, timeout()));
  EXPECT_EQ(t.failure_counts.at(a), 4u);
  EXPECT_EQ(logged("Chunk 1 TIMEOUT (60s) from " + a.to_base58()), 4);

  // The time-outs were for chunk 1 and the bytes are for chunk 0: the count belongs to the peer,
  // not to the chunk, and any stored chunk clears it.
  EXPECT_TRUE(apply(t, 0, a, chunk_of(blob, 0)));
  EXPECT_FALSE(t.failure_counts.contains(a));
  EXPECT_EQ(t.peers, (std::vector<PeerId>{a, b}));
  EXPECT_EQ(t.bitmap, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_TRUE(t.contributors.contains(a));
  EXPECT_EQ(slice(part_bytes(t), 0, kChunkSize), slice(blob, 0, kChunkSize));
  // The fields the loop keeps are left to it.
  EXPECT_EQ(t.bytes_received, 0u);
  EXPECT_EQ(t.cursor, 0u);

  // A fifth time-out now is the first of a fresh count.
  EXPECT_FALSE(apply(t, 1, a, timeout()));
  EXPECT_EQ(t.failure_counts.at(a), 1u);
}

TEST_F(ChunkResultsTest, TheFifthFailureRemovesThePeerAndTheLineSaysWhichKind) {
  const Bytes blob = blob_of(3 * kChunkSize);
  {
    SwarmTransfer t = transfer_of(blob, {a, b, c});
    // Time-outs and errors share one count. Three time-outs and one error make four, so the peer
    // is still listed; the next error is the fifth. The log line takes its word from that last
    // failure alone, hence "failures" here and "timeouts" in the second block.
    for (int i = 0; i < 3; ++i) apply(t, 0, b, timeout());
    apply(t, 0, b, error("connection reset"));
    EXPECT_EQ(t.peers.size(), 3u);
    apply(t, 0, b, error("stream closed"));
    EXPECT_EQ(t.peers, (std::vector<PeerId>{a, c}));
    // Removal erases the count along with the peer.
    EXPECT_FALSE(t.failure_counts.contains(b));
    EXPECT_EQ(logged("Removing peer " + b.to_base58() + " after 5 failures"), 1);
  }
  {
    SwarmTransfer t = transfer_of(blob, {a, b, c});
    for (int i = 0; i < 5; ++i) apply(t, 2, c, timeout());
    EXPECT_EQ(t.peers, (std::vector<PeerId>{a, b}));
    EXPECT_EQ(logged("Removing peer " + c.to_base58() + " after 5 timeouts"), 1);
  }
}

TEST_F(ChunkResultsTest, ErrorsThatSayThePeerCannotServeRemoveItAtOnce) {
  const Bytes blob = blob_of(kChunkSize);
  struct Case {
    std::string text;
    bool removed;
  };
  const Case cases[] = {
      {"UnsupportedProtocol", true},       {"protocol unsupported by remote", true},
      {"media not found", true},           {"chunk not found on disk", true},
      {"read error: not available", true}, {"Not Found", false},  // the test is case-sensitive
      {"connection reset by peer", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    SwarmTransfer t = transfer_of(blob, {a, b});
    // Starting from 2 makes the two paths distinguishable: a fatal error must leave 2 behind, an
    // ordinary one must raise it to 3, still under the limit of five.
    t.failure_counts[a] = 2;
    EXPECT_FALSE(apply(t, 0, a, error(k.text)));
    if (k.removed) {
      EXPECT_EQ(t.peers, std::vector<PeerId>{b});
      EXPECT_EQ(t.failure_counts.at(a), 2u) << "a fatal error leaves the count as it was";
      EXPECT_EQ(t.refused, std::unordered_set<PeerId>{a}) << "not asked again in this download";
    } else {
      EXPECT_EQ(t.peers, (std::vector<PeerId>{a, b}));
      EXPECT_EQ(t.failure_counts.at(a), 3u);
      EXPECT_TRUE(t.refused.empty());
    }
    EXPECT_EQ(t.bitmap, std::vector<std::uint8_t>{0});
  }
  EXPECT_EQ(logged("Chunk 0 error from " + a.to_base58() + ": media not found"), 1);
  // The "Removing peer" line belongs to the failure limit. A fatal error drops the peer without
  // it, and the ordinary cases stop at a count of three.
  EXPECT_EQ(logged("Removing peer"), 0);
}

TEST_F(ChunkResultsTest, OnlyAReplyOfExactlyTheChunksLengthIsStored) {
  const Bytes blob = blob_of(2 * kChunkSize + 1000);  // the last chunk holds 1,000 bytes
  struct Case {
    std::string name;
    std::uint64_t index;
    Bytes bytes;
    std::uint64_t wanted;
  };
  // "long" holds the right 1,000 bytes preceded by one byte of the chunk before, so it is one too
  // many and must not be trimmed to fit. "past the end" uses index 3 where the bitmap has entries
  // 0 to 2; its wanted length is 0, so its ten bytes are refused before any write or bitmap
  // access.
  const Case cases[] = {
      {"empty", 0, {}, kChunkSize},
      {"short", 0, slice(blob, 0, 1000), kChunkSize},
      {"long", 2, slice(blob, 2 * kChunkSize - 1, 1001), 1000},
      {"past the end", 3, Bytes(10, 7), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SwarmTransfer t = transfer_of(blob, {a, b});
    EXPECT_FALSE(apply(t, k.index, a, reply(k.bytes)));
    EXPECT_EQ(t.bitmap, (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_EQ(t.failure_counts.at(a), 1u);
    EXPECT_TRUE(t.contributors.empty());
    EXPECT_FALSE(fs::exists(t.partmeta_path)) << "nothing stored, no record";
    // Comparing the whole file also catches growth: a write for index 3 would have made it longer
    // than the blob.
    EXPECT_EQ(part_bytes(t), Bytes(blob.size(), 0)) << "nothing written";
    EXPECT_EQ(logged(fmt::format("Chunk {} error from {}: wrong length {} (wanted {})", k.index,
                                 a.to_base58(), k.bytes.size(), k.wanted)),
              1);
    // Every case uses the same blob and so the same part file; removing it gives the next case a
    // fresh one.
    fs::remove(t.part_path);
  }

  // Wrong lengths count like any failure: the fifth removes the peer.
  SwarmTransfer t = transfer_of(blob, {a, b});
  for (int i = 0; i < 5; ++i) apply(t, 1, b, reply({}));
  EXPECT_EQ(t.peers, std::vector<PeerId>{a});
  EXPECT_EQ(logged("Removing peer " + b.to_base58() + " after 5 failures"), 1);
}

TEST_F(ChunkResultsTest, TheRecordFollowsEveryStoredChunkUpToTheLastOfAnOddSizedFile) {
  // 5,242,881 is two chunks of 2,097,152 plus 1,048,577, so there are three chunks and the last
  // one is neither full nor a round size.
  const Bytes blob = blob_of(5'242'881);
  SwarmTransfer t = transfer_of(blob, {a});
  const std::string cid = t.cid;

  // The last chunk first: 1,048,577 bytes at 4 MiB.
  ASSERT_EQ(t.chunk_length(2), 1'048'577u);
  EXPECT_TRUE(apply(t, 2, a, reply(slice(blob, 4'194'304, 1'048'577))));
  // The bitmap is packed with chunk 0 in the highest bit: chunk 2 alone is 0010 0000, hex 20. The
  // byte count uses the chunk's real length, 1,048,577, where counting a full chunk would give
  // 2,097,152. It cannot come from `t.bytes_received`, which the handler leaves alone.
  EXPECT_EQ(read_text(t.partmeta_path),
            R"({"total_size":5242881,"mime_type":"video/mp4","bytes_received":1048577,"bitmap_hex":"20",)"
            R"("chunk_size":2097152})");
  EXPECT_EQ(logged(fmt::format("[MEDIA-PROGRESS] {} 1048577/5242881 (20%)", cid.substr(0, 16))), 1);

  EXPECT_TRUE(apply(t, 0, a, chunk_of(blob, 0)));
  // Chunks 0 and 2 give 1010 0000, hex a0; adding chunk 1 below gives 1110 0000, hex e0.
  EXPECT_EQ(core::media::read_partial_meta(data_dir, cid)->bitmap_hex, "a0");

  EXPECT_TRUE(apply(t, 1, a, chunk_of(blob, 1)));
  EXPECT_EQ(read_text(t.partmeta_path),
            R"({"total_size":5242881,"mime_type":"video/mp4","bytes_received":5242881,"bitmap_hex":"e0",)"
            R"("chunk_size":2097152})");
  EXPECT_EQ(logged(fmt::format("[MEDIA-PROGRESS] {} 5242881/5242881 (100%)", cid.substr(0, 16))), 1);
  // The chunks arrived in the order 2, 0, 1, so this holds only if each was written at its own
  // offset.
  EXPECT_EQ(part_bytes(t), blob);
  EXPECT_TRUE(t.complete());
}

TEST_F(ChunkResultsTest, ARemovedPeersLateAnswersStillCountAndASecondRemovalChangesNothing) {
  const Bytes blob = blob_of(2 * kChunkSize);
  SwarmTransfer t = transfer_of(blob, {a, b});
  EXPECT_FALSE(apply(t, 0, a, error("UnsupportedProtocol")));
  EXPECT_EQ(t.peers, std::vector<PeerId>{b});

  // Its answer of a request still in flight is stored, but it does not come back.
  EXPECT_TRUE(apply(t, 1, a, chunk_of(blob, 1)));
  EXPECT_EQ(t.bitmap, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(t.contributors.contains(a));
  EXPECT_EQ(t.peers, std::vector<PeerId>{b});

  EXPECT_FALSE(apply(t, 0, a, error("media not found")));
  // Failures are still counted for a peer that is no longer listed. The stored chunk left it
  // without a count, so these five reach the limit and log the removal line once, while the peer
  // list stays as it is.
  for (int i = 0; i < 5; ++i) apply(t, 0, a, timeout());
  EXPECT_EQ(t.peers, std::vector<PeerId>{b});
  EXPECT_EQ(logged("Removing peer " + a.to_base58() + " after 5 timeouts"), 1);
}

TEST_F(ChunkResultsTest, AStoredChunkKeepsItsBytesWhenAnotherAnswerForItArrives) {
  const Bytes blob = blob_of(2 * kChunkSize);
  SwarmTransfer t = transfer_of(blob, {a, b});
  EXPECT_TRUE(apply(t, 0, a, chunk_of(blob, 0)));
  t.failure_counts[b] = 3;
  // The answer has the right length, so it is no failure: it clears the three counted against `b`.
  // But the chunk is already marked, so its bytes are dropped, `b` is not credited as a
  // contributor, and the result is false.
  EXPECT_FALSE(apply(t, 0, b, reply(Bytes(kChunkSize, 0xEE))));
  EXPECT_EQ(slice(part_bytes(t), 0, kChunkSize), slice(blob, 0, kChunkSize));
  EXPECT_FALSE(t.contributors.contains(b));
  EXPECT_FALSE(t.failure_counts.contains(b));
}

TEST_F(ChunkResultsTest, ProgressGoesOutAtMostEveryHalfSecondAndAlwaysWhenComplete) {
  const Bytes blob = blob_of(4 * kChunkSize + 10);  // five chunks
  SwarmTransfer t = transfer_of(blob, {a});
  const auto progress = [&](std::uint64_t bytes) { return progress_payload(t.cid, bytes, blob.size()); };

  EXPECT_TRUE(apply(t, 0, a, chunk_of(blob, 0)));  // the first always goes out
  clock.advance(100ms);
  EXPECT_TRUE(apply(t, 1, a, chunk_of(blob, 1)));
  clock.advance(399ms);
  EXPECT_TRUE(apply(t, 2, a, chunk_of(blob, 2)));
  // Chunks 1 and 2 were stored 100 ms and 499 ms after the first event, both inside the half
  // second. Their events are dropped, not queued; the next event carries the running total of four
  // chunks.
  EXPECT_EQ(events("media-progress"), std::vector<std::string>{progress(kChunkSize)});

  clock.advance(1ms);  // 500 ms since the last one
  EXPECT_TRUE(apply(t, 3, a, chunk_of(blob, 3)));
  clock.advance(1ms);
  // Only 1 ms has passed since the last event, so this one goes out because the file is complete,
  // not because of the clock.
  EXPECT_TRUE(apply(t, 4, a, chunk_of(blob, 4)));  // completes: out at once
  EXPECT_EQ(
      events("media-progress"),
      (std::vector<std::string>{progress(kChunkSize), progress(4 * kChunkSize), progress(blob.size())}));
  EXPECT_EQ(progress(kChunkSize),
            R"({"cid":")" + t.cid + R"(","bytes_received":2097152,"total_size":8388618})");

  // The loop's forced event goes out whatever the time.
  emit_progress(ctx, t, true);
  EXPECT_EQ(events("media-progress").size(), 4u);
  // The record was still written after every chunk.
  EXPECT_EQ(logged("[MEDIA-PROGRESS] " + t.cid.substr(0, 16)), 5);
}

TEST_F(ChunkResultsTest, WithoutEarlierEventsTheFirstCallEmitsAndTheNextWaits) {
  const Bytes blob = blob_of(2 * kChunkSize);
  SwarmTransfer t = transfer_of(blob, {a});
  // `transfer_of` has just set `t.last_progress` to the current time, and the first call emits all
  // the same: the wait is measured from the last event sent, not from that field.
  emit_progress(ctx, t);
  emit_progress(ctx, t);
  clock.advance(499ms);
  emit_progress(ctx, t);
  EXPECT_EQ(events("media-progress"), std::vector<std::string>{progress_payload(t.cid, 0, blob.size())});
  // At 499 ms the call is still silent and at exactly 500 ms it emits, so the limit itself counts
  // as long enough.
  clock.advance(1ms);
  emit_progress(ctx, t);
  EXPECT_EQ(events("media-progress").size(), 2u);
}

}  // namespace download_chunks_test
}  // namespace qb::desktop::download_scheduler::testing

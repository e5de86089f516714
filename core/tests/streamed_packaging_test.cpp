/*
 * Checks that packaging an MP4 from disk gives exactly what packaging the same bytes in memory
 * gives. cases() builds well-formed and damaged files; the comparing tests write each one to a
 * temporary folder and run both forms on it. The in-memory result is the reference for output
 * bytes, CIDs, durations and error text, and for broken input the start of its error text is
 * pinned as well. The other tests cover what exists only with paths: missing inputs, folders and
 * outputs already taken. The streamed media bound outlives a single call, so a test that changes
 * it must put it back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/test_support.h"
#include "core/src/hls/faststart.h"
#include "core/src/hls/segmenter.h"
#include "core/src/hls/streamed.h"
#include "core/tests/mp4_fixture.h"

namespace qb::core::hls::streamed_packaging_test {
namespace {

namespace fs = std::filesystem;
using namespace qb::testing::mp4;

// Truncates, because the loops below reuse one path: a shorter case must not keep the tail of a
// longer one. The stream closes on return, so the bytes can be read back by path at once.
void write_file(const fs::path& p, ByteSpan bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, so the tests check for existence separately with
// fs::exists.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sample sizes cycle through 20 to 26 bytes, so a sample boundary taken from the wrong entry tends
// to show up in the output. With n = 90, dur = 160 and a timescale of 1000 the track lasts 14.4 s,
// close to the 15 s of the 30-sample video.
TrackDesc audio_track(std::size_t n, std::uint32_t dur, std::uint32_t timescale) {
  TrackDesc t;
  t.audio = true;
  t.track_id = 2;
  t.timescale = timescale;
  for (std::size_t i = 0; i < n; ++i) {
    t.sizes.push_back(static_cast<std::uint32_t>(20 + i % 7));
    t.durations.push_back(dur);
  }
  return t;
}

struct Case {
  std::string name;
  Bytes file;
  std::string error;  // how segment_video's error text starts; empty: the file packages
};

// Takes its arguments by value, so a caller may pass parts of an element of the same vector: the
// copies exist before push_back can move the elements.
void add(std::vector<Case>& cases, std::string name, Bytes file, std::string error = "") {
  cases.push_back({std::move(name), std::move(file), std::move(error)});
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const TrackDesc v = video(30, 500, 1000, 10);  // a sync sample every 5 s: 3 segments
  add(out, "moov after mdat", build({v}, {.moov_first = false}));
  add(out, "moov first", build({v, audio_track(90, 160, 1000)}));
  add(out, "moov after mdat with audio", build({v, audio_track(90, 160, 1000)}, {.moov_first = false}));
  // Both tracks carry 64-bit chunk offsets here, the other table form that moving the moov has to
  // adjust.
  TrackDesc v64 = v;
  v64.co64 = true;
  TrackDesc a64 = audio_track(90, 160, 1000);
  a64.co64 = true;
  add(out, "co64", build({v64, a64}, {.moov_first = false}));
  TrackDesc second = video(12, 250, 1000, 4);
  second.track_id = 9;
  // Neither video nor audio by its handler: beside usable tracks it must do no harm, and alone it
  // leads to the "no usable tracks" error below.
  TrackDesc text = video(3, 100, 1000, 1);
  text.track_id = 5;
  text.handler = "text";
  add(out, "several tracks", build({text, v, second, audio_track(90, 160, 1000)}));
  add(out, "no ftyp", build({v}, {.moov_first = false, .with_ftyp = false}));
  add(out, "no video track", build({audio_track(40, 160, 1000)}, {.moov_first = false}), "no video track");
  add(out, "no usable tracks", build({text}), "no usable tracks in MP4");
  add(out, "zero timescale", build({video(4, 500, 0, 1)}), "video track has no timescale");
  // No samples are added to this track, and it is still expected to package.
  TrackDesc empty;
  add(out, "empty tables", build({empty}));

  // Cut inside the sample data, the mdat running to the end: samples are clipped.
  Bytes cut = build({v, audio_track(90, 160, 1000)});
  // The mdat is last, so its header starts 8 bytes before the sample data. The samples add up to
  // 3435 bytes of video and 2067 of audio, 5502 in all, which puts the header 5510 bytes before
  // the end.
  const std::size_t mdat_at = cut.size() - 8 - [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 30; ++i) n += 100 + i;
    for (std::size_t i = 0; i < 90; ++i) n += 20 + i % 7;
    return n;
  }();
  // A box size of 0 means "to the end of the file". With the old size left in place, the cut would
  // be refused as an invalid box instead of reaching the clipping of samples.
  std::fill_n(cut.begin() + static_cast<std::ptrdiff_t>(mdat_at), 4, 0);
  cut.resize(cut.size() - 1500);
  add(out, "truncated sample data", cut);
  // Cut inside the moov: the top-level box claims more than the file holds.
  Bytes short_moov = build({v});
  // No size field is changed, so the last box still claims the 200 bytes that are gone.
  short_moov.resize(short_moov.size() - 200);
  add(out, "truncated top level", short_moov, "invalid box size");
  // A child of the moov claims more than the moov: the error names the file position.
  Bytes bad_child = build({v}, {.moov_first = false});
  const auto movie = read_movie(bad_child);
  // Skips the 8-byte moov header to the size field of its first child.
  const std::size_t mvhd_at = movie->moov.offset + 8;
  // Setting the top byte makes the size at least 0x7f000000, about 2 GB, far past the end of the
  // moov. The expected text reads the size back from the changed bytes.
  bad_child[mvhd_at] = 0x7f;
  add(out, "malformed moov child", bad_child,
      "invalid box size " + std::to_string(read_u32(bad_child, mvhd_at)) + " at " + std::to_string(mvhd_at));
  // Every sample claims the whole file.
  Bytes overlap = build({video(50, 500, 1000, 1)});
  // Finds the table by its type, which sits 4 bytes into the box. From the start of the box, the
  // sample count is at 16 and the 32-bit big-endian sizes begin at 20.
  for (std::size_t at = 0; at + 8 <= overlap.size(); ++at) {
    if (!std::equal(overlap.begin() + static_cast<std::ptrdiff_t>(at + 4),
                    overlap.begin() + static_cast<std::ptrdiff_t>(at + 8), "stsz"))
      continue;
    const std::uint32_t n = read_u32(overlap, at + 16);
    for (std::uint32_t i = 0; i < n; ++i) {
      // One such sample could be taken for a large one; 50 of them add up to 50 times the file,
      // which no layout without overlaps can hold.
      const auto size = static_cast<std::uint32_t>(overlap.size());
      for (int b = 0; b < 4; ++b)
        overlap[at + 20 + 4 * i + b] = static_cast<std::uint8_t>(size >> (24 - 8 * b));
    }
  }
  add(out, "overlapping samples", overlap, "sample tables describe more data than the file holds");
  // A moov with a 64-bit header.
  Bytes moov64 = build({v}, {.moov_first = false});
  {
    const auto m = *read_movie(moov64);
    Bytes rebuilt(moov64.begin(), moov64.begin() + static_cast<std::ptrdiff_t>(m.moov.offset));
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. The header grows
    // from 8 to 16 bytes, hence the 8 added to the size. The moov is behind the mdat, so the
    // growth moves no sample data.
    u32(rebuilt, 1);
    rebuilt.insert(rebuilt.end(), {'m', 'o', 'o', 'v'});
    u64(rebuilt, m.moov.size + 8);
    rebuilt.insert(rebuilt.end(), moov64.begin() + static_cast<std::ptrdiff_t>(m.moov.offset + 8),
                   moov64.end());
    moov64 = rebuilt;
  }
  add(out, "64-bit moov header", moov64, "moov with a 64-bit size is not supported");
  // A 64-bit mdat before the moov.
  Bytes mdat64 = build({v}, {.moov_first = false});
  {
    Bytes plain = build({v}, {.moov_first = true});
    const auto m = *read_movie(plain);
    const std::size_t mdat_pos = m.moov.end();
    // Counts the old 8-byte header too, so adding 8 gives the size with the 16-byte header.
    const std::uint64_t mdat_size = plain.size() - mdat_pos;
    Bytes rebuilt(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(m.moov.offset));
    Bytes mdat_box;
    u32(mdat_box, 1);
    mdat_box.insert(mdat_box.end(), {'m', 'd', 'a', 't'});
    u64(mdat_box, mdat_size + 8);
    mdat_box.insert(mdat_box.end(), plain.begin() + static_cast<std::ptrdiff_t>(mdat_pos + 8), plain.end());
    // The moov goes last; its offsets still name the data 8 bytes too early, which the
    // packagers must treat alike.
    rebuilt.insert(rebuilt.end(), mdat_box.begin(), mdat_box.end());
    rebuilt.insert(rebuilt.end(), plain.begin() + static_cast<std::ptrdiff_t>(m.moov.offset),
                   plain.begin() + static_cast<std::ptrdiff_t>(m.moov.end()));
    mdat64 = rebuilt;
  }
  add(out, "64-bit mdat", mdat64);
  Bytes two_mdat = build({v}, {.moov_first = false});
  // A whole box of 12 bytes, 8 of header and 4 of payload. What follows moves back by 12 while the
  // chunk offsets stay as they were; the test asks only that both forms read such a file alike.
  two_mdat.insert(two_mdat.begin() + 24, {0, 0, 0, 12, 'm', 'd', 'a', 't', 1, 2, 3, 4});
  add(out, "two mdat boxes", two_mdat);
  // The first four bytes, read as a big-endian box size, are 440786851, far more than the 13 bytes
  // present.
  add(out, "not MP4", Bytes{0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 0x01, 0x42, 0xf7, 0x81, 0x01},
      "invalid box size 440786851 at 0");
  add(out, "empty file", Bytes{}, "no moov box found");
  // Too short for even one 8-byte box header, so it counts as a file without boxes.
  add(out, "seven bytes", Bytes(7, 0), "no moov box found");
  // The rewritten forms package too.
  const std::size_t n = out.size();
  // The count is taken before the loop because add() grows the list; otherwise rewritten cases
  // would be rewritten in turn. Files that come back unchanged would only repeat a case, and a
  // rewritten one must fail with the same error as its source.
  for (std::size_t i = 0; i < n; ++i) {
    Bytes rewritten = faststart_mp4(out[i].file);
    if (rewritten != out[i].file) add(out, out[i].name + ", rewritten", std::move(rewritten), out[i].error);
  }
  return out;
}

class StreamedPackaging : public ::testing::Test {
 protected:
  qb::testing::TempDir tmp;
};

TEST_F(StreamedPackaging, FaststartMatchesInMemory) {
  int rewritten = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const fs::path in = tmp / "in.mp4";
    const fs::path out = tmp / "out.mp4";
    write_file(in, c.file);
    // Left over from an earlier case, the output would make the call fail, since an existing file
    // is not replaced.
    fs::remove(out);
    const Bytes expected = faststart_mp4(c.file);
    auto done = faststart_mp4_file(in, out);
    // Files that cannot be packaged are no error here: they count as having nothing to rewrite,
    // and the call reports false.
    ASSERT_TRUE(done) << done.error().text();
    if (expected == c.file) {
      EXPECT_FALSE(*done);
      EXPECT_FALSE(fs::exists(out));
    } else {
      ++rewritten;
      EXPECT_TRUE(*done);
      EXPECT_EQ(read_file(out), expected);
    }
    EXPECT_EQ(read_file(in), c.file);
  }
  // Guards against a loop that passes because nothing was rewritten at all.
  EXPECT_GE(rewritten, 5);
}

TEST_F(StreamedPackaging, SegmentingMatchesInMemory) {
  int packaged = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const fs::path in = tmp / "in.mp4";
    write_file(in, c.file);
    const auto expected = segment_video(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(expected) << expected.error().text();
    } else {
      ASSERT_FALSE(expected);
      EXPECT_TRUE(expected.error().text().starts_with(c.error)) << expected.error().text();
    }

    std::vector<Bytes> got;
    std::vector<std::string> got_cids;
    std::vector<double> got_durations;
    auto streamed = segment_video_file(
        in, [&](std::uint32_t index, Bytes bytes, double duration, const std::string& cid) {
          // Segments must arrive in order from 0, without gaps or repeats.
          EXPECT_EQ(index, got.size());
          got.push_back(std::move(bytes));
          got_cids.push_back(cid);
          got_durations.push_back(duration);
        });
    const auto init = segment_video_file_init(in);
    if (!expected) {
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().text(), expected.error().text());
      // The error must come before the first segment is handed over, so a sink never holds part of
      // a failed package.
      EXPECT_TRUE(got.empty());
      ASSERT_FALSE(init);
      EXPECT_EQ(init.error().text(), expected.error().text());
      auto one = segment_video_file_one(in, 0);
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().text(), expected.error().text());
      continue;
    }
    ++packaged;
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_EQ(streamed->init_segment, expected->init_segment);
    EXPECT_EQ(streamed->init_cid, expected->init_cid);
    EXPECT_EQ(streamed->segment_cids, expected->segment_cids);
    EXPECT_EQ(got_cids, expected->segment_cids);
    EXPECT_EQ(streamed->manifest, expected->manifest);
    ASSERT_TRUE(init);
    EXPECT_EQ(*init, expected->init_segment);
    ASSERT_EQ(got.size(), expected->segments.size());
    ASSERT_EQ(streamed->durations.size(), expected->segments.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], expected->segments[i].data) << i;
      EXPECT_EQ(compute_cid(got[i]), got_cids[i]) << i;
      EXPECT_EQ(got_durations[i], expected->segments[i].duration) << i;
      EXPECT_EQ(streamed->durations[i], expected->segments[i].duration) << i;
      auto one = segment_video_file_one(in, static_cast<std::uint32_t>(i));
      ASSERT_TRUE(one) << one.error().text();
      EXPECT_EQ(*one, expected->segments[i].data) << i;
    }
    // With 3 segments the indexes are 0 to 2, and 3 is an error, not an empty segment.
    auto past = segment_video_file_one(in, static_cast<std::uint32_t>(got.size()));
    EXPECT_FALSE(past);
  }
  // Ten of the hand-built cases expect success, so this holds even before the rewritten ones are
  // counted.
  EXPECT_GE(packaged, 10);
}

TEST_F(StreamedPackaging, SinkMaySkipSegments) {
  const fs::path in = tmp / "in.mp4";
  const Bytes file = build({video(30, 500, 1000, 10)}, {.moov_first = false});
  write_file(in, file);
  // Without a sink the segments are still hashed: the CIDs and the manifest come out in full.
  auto pkg = segment_video_file(in, nullptr);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->manifest, segment_video(file)->manifest);
  EXPECT_EQ(pkg->segment_cids.size(), 3u);
}

TEST_F(StreamedPackaging, UnreadableFilesAreErrors) {
  const fs::path missing = tmp / "missing.mp4";
  const fs::path folder = tmp / "folder";
  fs::create_directory(folder);
  for (const auto& p : {missing, folder}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(segment_video_file(p, nullptr));
    EXPECT_FALSE(segment_video_file_one(p, 0));
    EXPECT_FALSE(segment_video_file_init(p));
    auto fast = faststart_mp4_file(p, tmp / "out.mp4");
    ASSERT_FALSE(fast);
    // The text must name the path, so that the user can tell which file failed.
    EXPECT_NE(fast.error().text().find(p.string()), std::string::npos) << fast.error().text();
    EXPECT_FALSE(fs::exists(tmp / "out.mp4"));
  }
}

TEST_F(StreamedPackaging, OutputIsNeverReplaced) {
  const fs::path in = tmp / "in.mp4";
  const Bytes file = build({video(30, 500, 1000, 10)}, {.moov_first = false});
  write_file(in, file);
  const fs::path out = tmp / "out.mp4";
  write_file(out, Bytes{'k', 'e', 'e', 'p'});
  auto taken = faststart_mp4_file(in, out);
  ASSERT_FALSE(taken);
  EXPECT_EQ(read_file(out), (Bytes{'k', 'e', 'e', 'p'}));
  // Nor the input itself.
  EXPECT_FALSE(faststart_mp4_file(in, in));
  EXPECT_EQ(read_file(in), file);
  // A folder that does not exist: nothing is made.
  EXPECT_FALSE(faststart_mp4_file(in, tmp / "no" / "out.mp4"));
  EXPECT_FALSE(fs::exists(tmp / "no"));
}

TEST_F(StreamedPackaging, BoundCanBeLoweredAndRestored) {
  EXPECT_EQ(streamed_media_bound(), kStreamedMediaBound);
  // The checks are EXPECT and not ASSERT, so a failed one still lets the test reach the line that
  // restores the bound for later tests.
  set_streamed_media_bound_for_tests(1024);
  EXPECT_EQ(streamed_media_bound(), 1024u);
  set_streamed_media_bound_for_tests(kStreamedMediaBound);
  EXPECT_EQ(streamed_media_bound(), kStreamedMediaBound);
}

}  // namespace
}  // namespace qb::core::hls::streamed_packaging_test

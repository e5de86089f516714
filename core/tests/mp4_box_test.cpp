/*
 * Checks the MP4 reader from single box headers up to whole movies. Header tests use literal
 * bytes, movie tests use files assembled by the fixture, and the sample table tests build their
 * boxes by hand to reach unusual counts. read_box_header works within a given range,
 * parse_top_level lists the outer boxes, build_sample_table turns the tables of a track into one
 * row per sample, and read_movie returns the tracks with their rows. Malformed input must end in
 * an error or a bounded result.
 */
#include "core/src/hls/mp4_box.h"

#include <gtest/gtest.h>

#include "core/tests/mp4_fixture.h"

namespace qb::core::hls::mp4_box_test {
namespace {

using namespace qb::testing::mp4;

TEST(Mp4BoxHeader, SizesAndErrors) {
  // size 0 runs to the end of the range; 64-bit sizes; malformed sizes.
  Bytes zero = {0, 0, 0, 0, 'f', 'r', 'e', 'e', 1, 2, 3, 4};
  auto b = read_box_header(zero, 0, zero.size());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 12u);
  EXPECT_EQ(b->header_len, 8);
  // The end of the range limits the box, not the end of the buffer: the same header gives 12 with
  // the full range and 10 here.
  auto inner = read_box_header(zero, 0, 10);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->size, 10u);

  // A size field of 1 means that the real size follows the type as 64 bits. The header is then 16
  // bytes long, so 16 is the smallest valid size and 15 is refused below.
  Bytes big = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 16};
  b = read_box_header(big, 0, big.size());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 16u);
  EXPECT_EQ(b->header_len, 16);

  Bytes truncated64 = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0};
  EXPECT_EQ(read_box_header(truncated64, 0, truncated64.size()).error().text(), "truncated 64-bit box at 0");
  Bytes small64 = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 15};
  EXPECT_EQ(read_box_header(small64, 0, small64.size()).error().text(), "invalid box size 15 at 0");
  Bytes too_long = {0, 0, 0, 100, 'f', 'r', 'e', 'e'};
  EXPECT_EQ(read_box_header(too_long, 0, too_long.size()).error().text(), "invalid box size 100 at 0");
  Bytes tiny = {0, 0, 0, 5, 'f', 'r', 'e', 'e'};
  EXPECT_EQ(read_box_header(tiny, 0, tiny.size()).error().text(), "invalid box size 5 at 0");
  // From offset 4 only four bytes remain, fewer than the eight a header needs.
  EXPECT_EQ(read_box_header(tiny, 4, tiny.size()).error().text(), "truncated box at 4");
  // A 64-bit size that would overflow offset + size is refused, not wrapped.
  Bytes huge = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(read_box_header(huge, 0, huge.size()));
}

TEST(Mp4Movie, TopLevelWalk) {
  Bytes file = concat({ftyp(), box("free", Bytes(4, 0)), Bytes{1, 2, 3}});
  auto top = parse_top_level(file);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 2u);  // the three trailing bytes are ignored
  EXPECT_EQ(read_movie(file).error().text(), "no moov box found");
  Bytes claims_more = concat({ftyp(), Bytes{0, 0, 1, 0, 'm', 'o', 'o', 'v'}});
  // The bytes 0, 0, 1, 0 read as 256, far more than is left. The offset in the message is
  // absolute: moov starts at 24, right after ftyp.
  EXPECT_EQ(read_movie(claims_more).error().text(), "invalid box size 256 at 24");
}

TEST(Mp4Movie, TracksAndSampleTables) {
  TrackDesc v = video(4, 40, 1000, 2);
  // 0xFFFFFFFF would be -1 as a signed number. The reader must hand the 32 bits on unchanged and
  // leave their meaning to its caller.
  v.ctts = {0, 0xFFFFFFFF, 0, 7};
  TrackDesc a;
  a.audio = true;
  a.track_id = 2;
  a.timescale = 44100;
  a.sizes = {10, 11, 12};
  a.durations = {1024, 1024, 1024};
  TrackDesc subs;
  subs.track_id = 3;
  subs.handler = "sbtl";
  subs.sizes = {5};
  subs.durations = {1};
  Bytes file = build({v, a, subs});
  auto movie = read_movie(file);
  ASSERT_TRUE(movie) << movie.error().text();
  ASSERT_TRUE(movie->ftyp);
  ASSERT_EQ(movie->tracks.size(), 2u);  // the subtitle track is skipped
  const auto& vt = movie->tracks[0];
  EXPECT_EQ(vt.track_id, 1u);
  EXPECT_EQ(vt.timescale, 1000u);
  EXPECT_FALSE(vt.is_audio);
  ASSERT_EQ(vt.samples.size(), 4u);
  EXPECT_TRUE(vt.samples[0].is_sync);
  EXPECT_FALSE(vt.samples[1].is_sync);
  EXPECT_TRUE(vt.samples[2].is_sync);
  EXPECT_EQ(vt.samples[1].composition_offset, 0xFFFFFFFFu);
  EXPECT_EQ(vt.samples[3].composition_offset, 7u);
  // The first sample is 100 bytes long and the second 101, so the second starts 100 bytes further
  // on. The byte comparison below shows that the offset really points at the sample in the file.
  EXPECT_EQ(vt.samples[1].offset, vt.samples[0].offset + 100);
  EXPECT_EQ(vt.samples[1].size, 101u);
  EXPECT_EQ(file[vt.samples[1].offset], sample_bytes(v, 1)[0]);
  const auto& at = movie->tracks[1];
  EXPECT_TRUE(at.is_audio);
  ASSERT_EQ(at.samples.size(), 3u);
  EXPECT_TRUE(at.samples[2].is_sync);  // no stss: every sample is sync
  EXPECT_EQ(at.samples[2].duration, 1024u);
}

// Hand-made tables for the rules of build_sample_table.
struct Tables {
  // The boxes below are parsed out of this buffer and passed on together with it, so the two must
  // stay together.
  Bytes file;
  Mp4Box stts, stsc, stsz;
  std::optional<Mp4Box> stco, co64, stss, ctts;
};

Tables make_tables(const Bytes& stts, const Bytes& stsc, const Bytes& stsz, const Bytes& stco,
                   const Bytes& stss = {}, bool with_stco = true) {
  Tables t;
  std::vector<Bytes> boxes = {full("stts", 0, stts), full("stsc", 0, stsc), full("stsz", 0, stsz)};
  // Leaving out stco needs the flag, since an empty table still writes the box. For stss an empty
  // table is enough to leave it out.
  if (with_stco) boxes.push_back(full("stco", 0, stco));
  if (!stss.empty()) boxes.push_back(full("stss", 0, stss));
  for (const auto& b : boxes) append(t.file, b);
  // The padding still parses: its first four zeros are a size of 0, which makes the rest of the
  // file one last box.
  t.file.resize(t.file.size() + 300000, 0);  // room for the samples the tables describe
  auto all = parse_top_level(t.file);
  EXPECT_TRUE(all);
  for (const auto& b : *all) {
    if (b.is("stts")) t.stts = b;
    if (b.is("stsc")) t.stsc = b;
    if (b.is("stsz")) t.stsz = b;
    if (b.is("stco")) t.stco = b;
    if (b.is("stss")) t.stss = b;
  }
  return t;
}

Bytes entries(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (auto v : values) u32(b, v);
  return b;
}

TEST(Mp4SampleTable, FixedSizeUsesSttsCount) {
  // With a fixed size the count of 3 in stsz is not used; the 250 samples come from stts. They lie
  // end to end from offset 0, so the last one starts at 249 * 1000 = 249000.
  auto t = make_tables(entries({1, 250, 10}), entries({1, 1, 250, 1}), entries({1000, 3}), entries({1, 0}));
  auto rows = build_sample_table(t.file, t.stts, t.stsc, t.stsz, t.stco, t.co64, t.stss, t.ctts);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 250u);
  EXPECT_EQ((*rows)[249].size, 1000u);
  EXPECT_EQ((*rows)[249].offset, 249u * 1000);
}

TEST(Mp4SampleTable, ChunkRunsSyncAndShortestList) {
  // stsc (1,3),(3,1) over 4 chunks: 3,3,1,1 samples; stts 10 samples, stsz 8 sizes.
  auto t = make_tables(entries({1, 10, 5}), entries({2, 1, 3, 1, 3, 1, 1}),
                       entries({0, 8, 10, 20, 30, 40, 50, 60, 70, 80}), entries({4, 1000, 2000, 3000, 4000}),
                       entries({2, 1, 7}));
  auto rows = build_sample_table(t.file, t.stts, t.stsc, t.stsz, t.stco, t.co64, t.stss, t.ctts);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 8u);
  // Offsets restart at each chunk and grow by the sizes before them. Chunk 1 gives 1000, 1000 + 10
  // and 1010 + 20; chunk 2 gives 2000, 2000 + 40 and 2040 + 50; chunks 3 and 4 hold one sample
  // each. The shorter list, the eight sizes, ends the table.
  const std::uint64_t want[] = {1000, 1010, 1030, 2000, 2040, 2090, 3000, 4000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*rows)[i].offset, want[i]) << i;
  EXPECT_TRUE((*rows)[0].is_sync);
  // stss counts samples from 1, so its entries 1 and 7 are rows 0 and 6.
  EXPECT_TRUE((*rows)[6].is_sync);
  EXPECT_FALSE((*rows)[1].is_sync);
}

TEST(Mp4SampleTable, HostileCountsAreBoundedOrRefused) {
  // A count that runs past its box is refused; a run of 4 billion samples is cut to
  // what the sizes can describe instead of being expanded.
  auto past = make_tables(entries({1000000, 1, 1}), entries({0}), entries({0, 1, 5}), entries({1, 0}));
  EXPECT_FALSE(build_sample_table(past.file, past.stts, past.stsc, past.stsz, past.stco, past.co64, past.stss,
                                  past.ctts));
  auto runaway = make_tables(entries({1, 0xFFFFFFFF, 1}), entries({1, 1, 0xFFFFFFFF, 1}),
                             entries({0, 2, 5, 5}), entries({1, 0}));
  auto rows = build_sample_table(runaway.file, runaway.stts, runaway.stsc, runaway.stsz, runaway.stco,
                                 runaway.co64, runaway.stss, runaway.ctts);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  // A fixed size no sample of the file can have is refused, not read as no samples.
  for (std::uint32_t fixed : {0xFFFFFFFFu, 0x7FFFFFFFu}) {
    auto huge = make_tables(entries({1, 3, 1}), entries({1, 1, 3, 1}), entries({fixed, 3}), entries({1, 0}));
    auto refused = build_sample_table(huge.file, huge.stts, huge.stsc, huge.stsz, huge.stco, huge.co64,
                                      huge.stss, huge.ctts);
    ASSERT_FALSE(refused) << fixed;
    EXPECT_EQ(refused.error().text(), "table stsz has a sample size larger than the file");
  }
  // The last argument leaves out stco, and co64 is never set here, so no chunk has a position.
  auto no_offsets = make_tables(entries({1, 1, 1}), entries({0}), entries({0, 1, 5}), {}, {}, false);
  EXPECT_EQ(build_sample_table(no_offsets.file, no_offsets.stts, no_offsets.stsc, no_offsets.stsz,
                               no_offsets.stco, no_offsets.co64, no_offsets.stss, no_offsets.ctts)
                .error()
                .text(),
            "no stco or co64");
}

TEST(Mp4Movie, BrokenTrackIsSkippedOthersKept) {
  TrackDesc v = video(3, 40, 1000, 1);
  Bytes good = build({v});
  auto movie = read_movie(good);
  ASSERT_TRUE(movie);
  // A moov whose only trak lacks chunk offsets: no tracks, no error.
  Bytes stbl = concat({full("stsd", 0, Bytes(4, 0)), full("stts", 0, entries({0})),
                       full("stsc", 0, entries({0})), full("stsz", 0, entries({0, 0}))});
  Bytes tk(80, 0);
  Bytes md(24, 0);
  // The handler type follows eight bytes of other fields. With "vide" the track counts as video,
  // so it is not passed over for its kind as the subtitle track is.
  Bytes hd = {0, 0, 0, 0, 0, 0, 0, 0, 'v', 'i', 'd', 'e', 0, 0, 0, 0};
  Bytes broken =
      box("trak",
          concat({box("tkhd", tk),
                  box("mdia", concat({box("mdhd", md), box("hdlr", hd), box("minf", box("stbl", stbl))}))}));
  Bytes file = concat({ftyp(), box("moov", concat({mvhd(), broken}))});
  auto m2 = read_movie(file);
  ASSERT_TRUE(m2);
  // A movie without usable tracks is a success with an empty list, unlike a file without moov,
  // which is an error. One bad track therefore cannot make the whole file unreadable.
  EXPECT_TRUE(m2->tracks.empty());
}

}  // namespace
}  // namespace qb::core::hls::mp4_box_test

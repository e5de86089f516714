#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing/test_support.h"
#include "core/src/hls/segmenter.h"
#include "core/tests/mp4_fixture.h"

namespace qb::core::hls::hls_segmenter_test {
namespace {

using namespace qb::testing::mp4;

// The first box of `type` among the boxes between `from` and `to`.
std::optional<Mp4Box> find(ByteSpan d, const char (&type)[5], std::uint64_t from, std::uint64_t to) {
  Mp4Box parent{from - 8, to - from + 8, 8, fourcc("root")};
  auto kids = parse_children(d, parent);
  if (!kids) return std::nullopt;
  for (const auto& k : *kids)
    if (k.is(type)) return k;
  return std::nullopt;
}
std::optional<Mp4Box> child(ByteSpan d, const Mp4Box& b, const char (&type)[5]) {
  return find(d, type, b.payload_offset(), b.end());
}

struct TrunView {
  std::uint32_t version_flags, count, data_offset;
};
std::vector<std::pair<std::uint32_t, TrunView>> trafs(const Bytes& seg) {
  std::vector<std::pair<std::uint32_t, TrunView>> out;
  const auto top = *parse_top_level(seg);
  for (const auto& b : top) {
    if (!b.is("moof")) continue;
    const auto kids = *parse_children(seg, b);
    for (const auto& t : kids) {
      if (!t.is("traf")) continue;
      auto tfhd = child(seg, t, "tfhd");
      auto trun = child(seg, t, "trun");
      out.push_back({read_u32(seg, tfhd->offset + 12),
                     {read_u32(seg, trun->offset + 8), read_u32(seg, trun->offset + 12),
                      read_u32(seg, trun->offset + 16)}});
    }
  }
  return out;
}

TEST(HlsSegmenter, CutsAtSyncSamplesAfterFourSeconds) {
  struct Case {
    std::size_t sync_every;  // in samples of 0.5 s
    std::size_t samples;
    std::vector<double> durations;
    std::uint32_t target;
  };
  const Case cases[] = {
      {4, 20, {4.0, 4.0, 2.0}, 4},  // sync every 2 s: 4 s segments
      {6, 24, {6.0, 6.0}, 6},       // sync every 3 s: first cut at 6 s
      {1000, 10, {5.0}, 5},         // only the first sample is sync
      {1, 19, {4.0, 4.0, 1.5}, 4},  // 4.0, 4.0, 1.5 -> target 4
  };
  for (const auto& c : cases) {
    Bytes file = build({video(c.samples, 500, 1000, c.sync_every)});
    auto pkg = segment_video(file);
    ASSERT_TRUE(pkg) << pkg.error().text();
    ASSERT_EQ(pkg->segments.size(), c.durations.size());
    for (std::size_t i = 0; i < c.durations.size(); ++i) {
      EXPECT_DOUBLE_EQ(pkg->segments[i].duration, c.durations[i]);
      EXPECT_EQ(pkg->segments[i].index, i);
    }
    EXPECT_NE(pkg->manifest.find(fmt::format("#EXT-X-TARGETDURATION:{}\n", c.target)), std::string::npos);
  }
}

TEST(HlsSegmenter, PlaylistText) {
  std::vector<HlsSegment> segs(2);
  segs[0].duration = 4.004;
  segs[1].duration = 1.5;
  EXPECT_EQ(write_vod_playlist("aa", segs, {"s0", "s1"}, 5),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"init_aa.mp4\"\n#EXTINF:4.004000,\nseg_s0.m4s\n"
            "#EXTINF:1.500000,\nseg_s1.m4s\n#EXT-X-ENDLIST\n");
  EXPECT_NE(write_vod_playlist("aa", {}, {}, 0).find("TARGETDURATION:1\n"), std::string::npos);
}

TEST(HlsSegmenter, AudioSplitAndDataOffsets) {
  TrackDesc v = video(16, 500, 1000, 8);  // two segments of 4 s
  TrackDesc a;
  a.audio = true;
  a.track_id = 2;
  a.timescale = 44100;
  for (int i = 0; i < 400; ++i) {  // ~9.3 s: runs past the video
    a.sizes.push_back(7);
    a.durations.push_back(1024);
  }
  Bytes file = build({v, a});
  auto pkg = segment_video(file);
  ASSERT_TRUE(pkg) << pkg.error().text();
  ASSERT_EQ(pkg->segments.size(), 2u);

  for (int k = 0; k < 2; ++k) {
    const Bytes& seg = pkg->segments[k].data;
    auto t = trafs(seg);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].first, 1u);
    EXPECT_EQ(t[0].second.version_flags, 0x00000701u);
    EXPECT_EQ(t[1].second.version_flags, 0x00000301u);
    // Frames 0..172 in the first segment, 173..344 in the second; the rest is left out.
    EXPECT_EQ(t[1].second.count, k == 0 ? 173u : 172u);
    auto top = *parse_top_level(seg);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_TRUE(top[1].is("mdat"));
    const std::uint64_t moof_size = top[0].size;
    EXPECT_EQ(t[0].second.data_offset, moof_size + 8);
    std::uint64_t video_bytes = 0;
    for (int j = 8 * k; j < 8 * k + 8; ++j) video_bytes += v.sizes[j];
    EXPECT_EQ(t[1].second.data_offset, moof_size + 8 + video_bytes);
    // The video bytes are copied in order from the source file.
    EXPECT_EQ(seg[moof_size + 8], sample_bytes(v, 8 * k)[0]);
    EXPECT_EQ(seg[t[1].second.data_offset], sample_bytes(a, k == 0 ? 0 : 173)[0]);
    // mfhd sequence number and tfdt base decode times.
    auto moof = top[0];
    auto mfhd = child(seg, moof, "mfhd");
    EXPECT_EQ(read_u32(seg, mfhd->offset + 12), static_cast<std::uint32_t>(k + 1));
    auto kids = *parse_children(seg, moof);
    auto vtfdt = child(seg, kids[1], "tfdt");
    auto atfdt = child(seg, kids[2], "tfdt");
    EXPECT_EQ(read_u64(seg, vtfdt->offset + 12), k == 0 ? 0u : 4000u);
    EXPECT_EQ(read_u64(seg, atfdt->offset + 12), k == 0 ? 0u : 177152u);
  }

  // Init segment: ftyp kept byte for byte, mvex of 72 bytes with two trex, mvhd duration 0,
  // sample table counts zeroed.
  const Bytes& init = pkg->init_segment;
  const Bytes src_ftyp = ftyp();
  EXPECT_TRUE(std::equal(src_ftyp.begin(), src_ftyp.end(), init.begin()));
  auto top = *parse_top_level(init);
  ASSERT_EQ(top.size(), 2u);
  auto mvex = child(init, top[1], "mvex");
  ASSERT_TRUE(mvex);
  EXPECT_EQ(mvex->size, 72u);
  auto mv = child(init, top[1], "mvhd");
  EXPECT_EQ(read_u32(init, mv->offset + 24), 0u);
  auto movie = read_movie(init);
  ASSERT_TRUE(movie);
  ASSERT_EQ(movie->tracks.size(), 2u);
  EXPECT_TRUE(movie->tracks[0].samples.empty());
  EXPECT_EQ(pkg->init_cid, compute_cid(init));
  EXPECT_EQ(pkg->segment_cids[1], compute_cid(pkg->segments[1].data));
}

TEST(HlsSegmenter, CompositionOffsetsChooseTrunVersionPerSegment) {
  TrackDesc v = video(24, 500, 1000, 8);  // three segments
  v.ctts.assign(24, 0);
  v.ctts[2] = 500;
  v.ctts[20] = 1000;
  auto pkg = segment_video(build({v}));
  ASSERT_TRUE(pkg);
  ASSERT_EQ(pkg->segments.size(), 3u);
  EXPECT_EQ(trafs(pkg->segments[0].data)[0].second.version_flags, 0x01000F01u);
  EXPECT_EQ(trafs(pkg->segments[1].data)[0].second.version_flags, 0x00000701u);
  EXPECT_EQ(trafs(pkg->segments[2].data)[0].second.version_flags, 0x01000F01u);
  // Without audio the moof holds mfhd and one traf.
  auto top = *parse_top_level(pkg->segments[1].data);
  EXPECT_EQ(parse_children(pkg->segments[1].data, top[0])->size(), 2u);
}

TEST(HlsSegmenter, EdgeFiles) {
  TrackDesc a;
  a.audio = true;
  a.sizes = {5};
  a.durations = {1};
  EXPECT_EQ(segment_video(build({a})).error().text(), "no video track");
  TrackDesc subs = a;
  subs.handler = "sbtl";
  EXPECT_EQ(segment_video(build({subs})).error().text(), "no usable tracks in MP4");
  EXPECT_EQ(segment_video(Bytes{1, 2, 3}).error().text(), "no moov box found");

  // No ftyp: the 28-byte default is written.
  auto pkg = segment_video(build({video(4, 500, 1000, 1)}, {.moov_first = true, .with_ftyp = false}));
  ASSERT_TRUE(pkg);
  ASSERT_GE(pkg->init_segment.size(), 28u);
  EXPECT_EQ(read_u32(pkg->init_segment, 0), 28u);
  EXPECT_EQ(std::string(pkg->init_segment.begin() + 8, pkg->init_segment.begin() + 12), "isom");

  // Empty sample tables (already fragmented): one empty segment.
  TrackDesc empty;
  auto e = segment_video(build({empty}));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->segments.size(), 1u);
  EXPECT_EQ(e->segments[0].duration, 0.0);
  auto top = *parse_top_level(e->segments[0].data);
  EXPECT_EQ(top[1].size, 8u);
  EXPECT_NE(e->manifest.find("TARGETDURATION:1\n"), std::string::npos);

  // A fixed sample size larger than the file is an impossible table: the track is refused,
  // not packaged as one empty segment.
  Bytes fixed = build({video(4, 500, 1000, 1)});
  const std::string_view all(reinterpret_cast<const char*>(fixed.data()), fixed.size());
  const auto stsz = all.find("stsz");
  ASSERT_NE(stsz, std::string_view::npos);
  std::fill_n(fixed.begin() + static_cast<std::ptrdiff_t>(stsz + 8), 4, 0xFF);
  EXPECT_EQ(segment_video(fixed).error().text(), "no usable tracks in MP4");

  // A timescale of 0 cannot be cut into timed segments.
  TrackDesc z = video(4, 500, 0, 1);
  EXPECT_FALSE(segment_video(build({z})));

  // Two video tracks: only the first is segmented, both get a trex.
  TrackDesc second = video(4, 500, 1000, 1);
  second.track_id = 9;
  auto two = segment_video(build({video(4, 500, 1000, 1), second}));
  ASSERT_TRUE(two);
  EXPECT_EQ(trafs(two->segments[0].data).size(), 1u);
  auto itop = *parse_top_level(two->init_segment);
  EXPECT_EQ(child(two->init_segment, itop[1], "mvex")->size, 72u);

  // Deterministic output.
  auto again = segment_video(build({video(4, 500, 1000, 1), second}));
  EXPECT_EQ(again->manifest, two->manifest);
}

TEST(HlsSegmenter, SampleBytesPastTheEndAreCutNotRead) {
  Bytes file = build({video(4, 500, 1000, 1)});
  // Cut the file inside the sample data and let the mdat run to the end (size 0).
  const std::size_t mdat_at = file.size() - (100 + 101 + 102 + 103) - 8;
  std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(mdat_at), 4, 0);
  file.erase(file.end() - 150, file.end());
  auto pkg = segment_video(file);
  ASSERT_TRUE(pkg);
  std::uint64_t mdat = 0;
  for (const auto& s : pkg->segments) {
    const auto top = *parse_top_level(s.data);
    mdat += top[1].size - 8;
  }
  EXPECT_EQ(mdat, 100u + 101 + 102 + 103 - 150);
}

TEST(HlsSegmenter, OverlappingSamplesCannotBlowUpThePackage) {
  // Every sample of the track claims the whole file again: refused instead of copied
  // thousands of times.
  TrackDesc v = video(2000, 500, 1000, 1);
  Bytes file = build({v});
  const auto movie = read_movie(file);
  ASSERT_TRUE(movie);
  // Point every chunk offset at 0 and every size at the file's length.
  Bytes patched = file;
  auto moov = movie->moov;
  for (std::uint64_t at = moov.offset; at + 8 < moov.end(); ++at) {
    if (std::equal(patched.begin() + at + 4, patched.begin() + at + 8, "stco")) {
      const std::uint32_t n = read_u32(patched, at + 12);
      for (std::uint32_t i = 0; i < n; ++i) std::fill_n(patched.begin() + at + 16 + 4 * i, 4, 0);
    }
    if (std::equal(patched.begin() + at + 4, patched.begin() + at + 8, "stsz")) {
      const std::uint32_t n = read_u32(patched, at + 16);
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto size = static_cast<std::uint32_t>(patched.size());
        for (int b = 0; b < 4; ++b)
          patched[at + 20 + 4 * i + b] = static_cast<std::uint8_t>(size >> (24 - 8 * b));
      }
    }
  }
  auto pkg = segment_video(patched);
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().text(), "sample tables describe more data than the file holds");
}

// A real H.264/AAC file from ffmpeg, packaged and read back by ffprobe.
TEST(HlsSegmenter, FfprobeAcceptsThePackage) {
  if (std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0) {
    GTEST_SKIP() << "ffmpeg not installed";
  }
  qb::testing::TempDir dir;
  const auto src = dir / "src.mp4";
  const std::string gen = fmt::format(
      "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i "
      "sine=frequency=440:sample_rate=8000 "
      "-t 9 -c:v libx264 -g 20 -pix_fmt yuv420p -c:a aac -b:a 16k '{}'",
      src.string());
  ASSERT_EQ(std::system(gen.c_str()), 0);
  std::ifstream in(src, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  auto pkg = segment_video(bytes);
  ASSERT_TRUE(pkg) << pkg.error().text();
  ASSERT_GE(pkg->segments.size(), 2u);
  auto write = [&](const std::string& name, const Bytes& b) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  write("init_" + pkg->init_cid + ".mp4", pkg->init_segment);
  for (std::size_t i = 0; i < pkg->segments.size(); ++i)
    write("seg_" + pkg->segment_cids[i] + ".m4s", pkg->segments[i].data);
  std::ofstream(dir / "playlist.m3u8") << pkg->manifest;
  const auto out = dir / "probe.txt";
  const std::string probe = fmt::format(
      "ffprobe -v error -allowed_extensions ALL -count_packets -show_entries "
      "stream=codec_type,nb_read_packets "
      "-of csv=p=0 '{}' > '{}'",
      (dir / "playlist.m3u8").string(), out.string());
  ASSERT_EQ(std::system(probe.c_str()), 0);
  std::ifstream res(out);
  std::string text((std::istreambuf_iterator<char>(res)), {});
  EXPECT_NE(text.find("video,90"), std::string::npos) << text;
  EXPECT_NE(text.find("audio,"), std::string::npos) << text;
}

}  // namespace
}  // namespace qb::core::hls::hls_segmenter_test

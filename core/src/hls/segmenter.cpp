/*
 * Turns an MP4 file into a fragmented init segment, media segments and a VOD playlist.
 * plan_segments picks the tracks, builds the init segment and cuts the samples into ranges,
 * recording for each cut its decode times, byte counts and moof size. make_segment then builds one
 * cut from the plan and a ByteSource; it needs no other segment, so cuts can be built in any
 * order. segment_video runs both over a file in memory, hashes the results and names them in the
 * playlist.
 */
#include "core/src/hls/segmenter.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

namespace qb::core::hls {

namespace {

void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u64(Bytes& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
void put_type(Bytes& out, const char (&type)[5]) { out.insert(out.end(), type, type + 4); }
void set_u32(std::span<std::uint8_t> d, std::uint64_t at, std::uint32_t v) {
  d[at] = static_cast<std::uint8_t>(v >> 24);
  d[at + 1] = static_cast<std::uint8_t>(v >> 16);
  d[at + 2] = static_cast<std::uint8_t>(v >> 8);
  d[at + 3] = static_cast<std::uint8_t>(v);
}

// Walks boxes with 32-bit sizes from `start` to `end`, calling `fn(offset, size)`; a size
// below 8 or a box past `end` ends the walk at this level.
template <class F>
void walk32(std::span<const std::uint8_t> d, std::uint64_t start, std::uint64_t end, F&& fn) {
  std::uint64_t at = start;
  // The first test keeps the unsigned subtraction from wrapping.
  while (at <= end && end - at >= 8) {
    const std::uint64_t size = read_u32(d, at);
    if (size < 8 || size > end - at) return;
    fn(at, size);
    at += size;
  }
}

// ISO BMFF sample flags: the first value says the sample depends on no other, the second that it
// depends on others and is not a sync sample.
constexpr std::uint32_t kSyncFlags = 0x02000000;
constexpr std::uint32_t kNonSyncFlags = 0x01010000;

// 28 bytes are the 8-byte header, major brand, minor version and three compatible brands of 4
// bytes each.
Bytes default_ftyp() {
  Bytes out;
  put_u32(out, 28);
  put_type(out, "ftyp");
  put_type(out, "isom");
  put_u32(out, 0);
  put_type(out, "isom");
  put_type(out, "iso6");
  put_type(out, "mp41");
  return out;
}

// Per-track defaults for fragments. Sample duration, size and flags stay zero here because
// write_traf writes duration and size for each sample, and flags too for video.
Bytes trex(std::uint32_t track_id) {
  Bytes out;
  put_u32(out, 32);
  put_type(out, "trex");
  put_u32(out, 0);
  put_u32(out, track_id);
  put_u32(out, 1);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 0);
  return out;
}

// Copies the moov, empties its sample tables and appends an mvex box as its last child, which
// announces that the samples come in fragments. `moov_bytes` must be exactly the box described by
// `movie.moov`, header included, because the new size is computed from that box and not from the
// span.
Result<Bytes> build_init_segment(ByteSpan ftyp, ByteSpan moov_bytes, const Mp4Movie& movie) {
  Bytes out;
  if (movie.ftyp) {
    out.assign(ftyp.begin(), ftyp.end());
  } else {
    out = default_ftyp();
  }
  // The size update writes the 32-bit field only, so a 64-bit moov header cannot be kept.
  if (movie.moov.header_len != 8) return fail("moov with a 64-bit size is not supported");
  // An mvex header plus one 32-byte trex per track: two tracks add 8 + 64 = 72 bytes.
  const std::uint64_t mvex_size = 8 + 32 * static_cast<std::uint64_t>(movie.tracks.size());
  const std::uint64_t new_size = movie.moov.size + mvex_size;
  if (new_size > std::numeric_limits<std::uint32_t>::max()) return fail("moov too large for fragmenting");

  Bytes moov(moov_bytes.begin(), moov_bytes.end());
  clear_sample_tables(moov, 8, moov.size());
  bool mvhd_done = false;
  walk32(moov, 8, moov.size(), [&](std::uint64_t at, std::uint64_t size) {
    if (mvhd_done || !type_is(moov, at, "mvhd")) return;
    mvhd_done = true;
    const bool v1 = moov[at + 8] == 1;
    // Zeroes the duration in the movie header, since the moov itself no longer describes any
    // samples. Version 1 has 64-bit times, which puts an 8-byte duration at offset 32; version 0
    // has 4 bytes at offset 24.
    if (v1 && size >= 40) {
      std::fill_n(moov.begin() + static_cast<std::ptrdiff_t>(at + 32), 8, 0);
    } else if (!v1 && size >= 28) {
      std::fill_n(moov.begin() + static_cast<std::ptrdiff_t>(at + 24), 4, 0);
    }
  });
  put_u32(moov, static_cast<std::uint32_t>(mvex_size));
  put_type(moov, "mvex");
  for (const auto& t : movie.tracks) {
    Bytes x = trex(t.track_id);
    moov.insert(moov.end(), x.begin(), x.end());
  }
  set_u32(moov, 0, static_cast<std::uint32_t>(new_size));
  out.insert(out.end(), moov.begin(), moov.end());
  return out;
}

// How many bytes of a sample the file actually holds (a file cut short holds fewer).
std::uint64_t clipped_size(std::uint64_t file_size, const Mp4Sample& s) {
  // In a file of 100 bytes, a sample at 90 with size 20 counts 10 bytes, and one at 100 counts
  // none.
  if (s.offset >= file_size) return 0;
  return std::min<std::uint64_t>(s.size, file_size - s.offset);
}

}  // namespace

std::string compute_cid(ByteSpan data) { return sha256_hex(data); }

Bytes write_box(const char (&type)[5], ByteSpan payload) {
  Bytes out;
  out.reserve(payload.size() + 8);
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 8));
  put_type(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Writes tfhd, tfdt and trun for one track. The length depends on the sample count, `is_video` and
// whether a composition offset is non-zero, so plan_segments can measure a traf that make_segment
// later rebuilds with equal length from the same arguments.
Bytes write_traf(std::uint32_t track_id, std::span<const Mp4Sample> samples, std::uint64_t base_decode_time,
                 bool is_video) {
  Bytes body;
  put_u32(body, 16);
  put_type(body, "tfhd");
  put_u32(body, 0x020000);  // default-base-is-moof
  put_u32(body, track_id);

  put_u32(body, 20);
  put_type(body, "tfdt");
  put_u32(body, 0x01000000);  // version 1
  put_u64(body, base_decode_time);

  const bool with_composition =
      is_video && std::any_of(samples.begin(), samples.end(),
                              [](const Mp4Sample& s) { return s.composition_offset != 0; });
  // The flags must match the fields written per sample below: 0x1 data offset, 0x100 duration,
  // 0x200 size, 0x400 sample flags, 0x800 composition offset. The top byte 01 selects version 1,
  // whose composition offsets are signed. Three video samples with offsets give 20 + 3 * 16 = 68
  // bytes.
  const std::uint32_t per_sample = !is_video ? 8 : (with_composition ? 16 : 12);
  const std::uint32_t version_flags = !is_video ? 0x00000301 : (with_composition ? 0x01000F01 : 0x00000701);
  put_u32(body, static_cast<std::uint32_t>(20 + per_sample * samples.size()));
  put_type(body, "trun");
  put_u32(body, version_flags);
  put_u32(body, static_cast<std::uint32_t>(samples.size()));
  // Placeholder for the data offset, which is known once the whole moof has been sized;
  // patch_trun_data_offsets fills it in.
  put_u32(body, 0);
  for (const auto& s : samples) {
    put_u32(body, s.duration);
    put_u32(body, s.size);
    if (is_video) {
      put_u32(body, s.is_sync ? kSyncFlags : kNonSyncFlags);
      if (with_composition) put_u32(body, s.composition_offset);
    }
  }
  return write_box("traf", body);
}

// Sets the data offset in the first trun that belongs to `track_id`. The tfhd must precede the
// trun inside its traf, as write_traf lays them out, because the track id read there decides
// whether the trun is taken. `done` turns the rest of the nested walks into no-ops.
void patch_trun_data_offsets(std::span<std::uint8_t> segment, std::uint32_t track_id,
                             std::uint32_t data_offset) {
  bool done = false;
  walk32(segment, 0, segment.size(), [&](std::uint64_t moof, std::uint64_t moof_size) {
    if (done || !type_is(segment, moof, "moof") || moof_size < 16) return;
    walk32(segment, moof + 8, moof + moof_size, [&](std::uint64_t traf, std::uint64_t traf_size) {
      if (done || !type_is(segment, traf, "traf")) return;
      bool ours = false;
      walk32(segment, traf + 8, traf + traf_size, [&](std::uint64_t at, std::uint64_t size) {
        if (done) return;
        // The track id follows 8 header bytes and 4 bytes of version and flags.
        if (type_is(segment, at, "tfhd") && size >= 16 && read_u32(segment, at + 12) == track_id) ours = true;
        if (ours && type_is(segment, at, "trun")) {
          if (size >= 20) set_u32(segment, at + 16, data_offset);
          done = true;
        }
      });
    });
  });
}

// Sets the entry counts to zero but leaves the rows in place as unused bytes. No box changes its
// length, so the sizes of the enclosing boxes stay right without being rewritten.
void clear_sample_tables(std::span<std::uint8_t> moov, std::uint64_t start, std::uint64_t end) {
  walk32(moov, start, end, [&](std::uint64_t at, std::uint64_t size) {
    auto is = [&](const char(&t)[5]) { return type_is(moov, at, t); };
    // These tables keep their count at offset 12, right after version and flags. In stsz a common
    // sample size comes first, which moves the count to 16.
    if (is("stts") || is("stsc") || is("stss") || is("ctts") || is("stco") || is("co64")) {
      if (size >= 16) set_u32(moov, at + 12, 0);
    } else if (is("stsz")) {
      if (size >= 20) set_u32(moov, at + 16, 0);
    } else if (is("edts") || is("mdia") || is("minf") || is("mvex") || is("stbl") || is("trak") ||
               is("udta")) {
      clear_sample_tables(moov, at + 8, at + size);
    } else if (is("meta")) {
      // meta carries 4 bytes of version and flags before its children, so they start at 12 and not
      // at 8.
      if (size >= 12) clear_sample_tables(moov, at + 12, at + size);
    }
  });
}

std::string vod_playlist(const std::string& init_cid, std::span<const double> durations,
                         const std::vector<std::string>& segment_cids, std::uint32_t target_duration) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
  // Durations that round up to zero still yield a target of 1.
  out += fmt::format("#EXT-X-TARGETDURATION:{}\n", std::max<std::uint32_t>(target_duration, 1));
  out += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  out += fmt::format("#EXT-X-MAP:URI=\"init_{}.mp4\"\n", init_cid);
  for (std::size_t i = 0; i < durations.size() && i < segment_cids.size(); ++i) {
    out += fmt::format("#EXTINF:{:.6f},\nseg_{}.m4s\n", durations[i], segment_cids[i]);
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

std::string write_vod_playlist(const std::string& init_cid, const std::vector<HlsSegment>& segments,
                               const std::vector<std::string>& segment_cids, std::uint32_t target_duration) {
  std::vector<double> durations;
  durations.reserve(segments.size());
  for (const auto& s : segments) durations.push_back(s.duration);
  return vod_playlist(init_cid, durations, segment_cids, target_duration);
}

std::uint32_t playlist_target_duration(std::span<const double> durations) {
  double longest = 0.0;
  for (const double d : durations) {
    // A NaN is skipped so that it cannot spoil the comparison. An empty list leaves 0; a longest
    // duration of 6.006 gives 7.
    if (!std::isnan(d)) longest = std::max(longest, d);
  }
  const double rounded = std::ceil(longest);
  // Converting a double beyond the 32-bit range would be undefined, so it is capped first.
  return rounded >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                 : static_cast<std::uint32_t>(rounded);
}

Result<SegmentPlan> plan_segments(Mp4Movie movie, ByteSpan ftyp, ByteSpan moov, std::uint64_t file_size) {
  SegmentPlan plan;
  plan.file_size = file_size;
  if (movie.tracks.empty()) return fail("no usable tracks in MP4");
  std::optional<std::size_t> video;
  for (std::size_t i = 0; i < movie.tracks.size(); ++i) {
    const auto& t = movie.tracks[i];
    if (!t.is_audio && !video) video = i;
    if (t.is_audio && !plan.audio) plan.audio = i;
  }
  if (!video) return fail("no video track");
  plan.video = *video;
  // Without a timescale no time can be computed; such a file cannot be cut.
  if (movie.tracks[plan.video].timescale == 0) return fail("video track has no timescale");
  // Audio that cannot be timed is dropped and the plan goes on with video alone, whereas the same
  // lack in the video track is an error.
  if (plan.audio && (movie.tracks[*plan.audio].samples.empty() || movie.tracks[*plan.audio].timescale == 0))
    plan.audio.reset();

  auto init = build_init_segment(ftyp, moov, movie);
  if (!init) return std::unexpected(init.error());
  plan.init_segment = std::move(*init);
  plan.movie = std::move(movie);
  // These pointers must refer to the tracks inside the plan, as `movie` has just been moved from.
  const Mp4Track* vtrack = &plan.movie.tracks[plan.video];
  const Mp4Track* audio = plan.audio ? &plan.movie.tracks[*plan.audio] : nullptr;

  const auto& vs = vtrack->samples;
  // Four seconds in ticks of the video track: 360000 at a timescale of 90000.
  const double threshold_f = static_cast<double>(vtrack->timescale) * 4.0;
  const std::uint64_t threshold = threshold_f >= 18446744073709551615.0
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(threshold_f);
  std::vector<std::size_t> bounds{0};
  std::uint64_t acc = 0;
  // A segment ends at the first sync sample once four seconds have gathered, so it may run longer
  // but later segments start on a sync sample. With ten one-second samples and a sync sample every
  // third, index 3 comes too early, 6 cuts and 9 is again too early, which gives the bounds 0, 6,
  // 10.
  for (std::size_t j = 0; j < vs.size(); ++j) {
    if (j > 0 && vs[j].is_sync && acc >= threshold) {
      bounds.push_back(j);
      acc = 0;
    }
    acc += vs[j].duration;
  }
  bounds.push_back(vs.size());

  const double tv = vtrack->timescale;
  std::uint64_t v0 = 0;
  std::uint64_t copied = 0;
  std::size_t audio_next = 0;  // first audio sample not yet placed
  std::uint64_t audio_t = 0;   // decode time of audio_next
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    SegmentCut cut;
    cut.video_from = bounds[k];
    cut.video_to = bounds[k + 1];
    // Times are summed in whole ticks and divided just for comparison, so rounding does not build
    // up over segments.
    std::uint64_t d = 0;
    for (std::size_t j = cut.video_from; j < cut.video_to; ++j) d += vs[j].duration;
    const double start = static_cast<double>(v0) / tv;
    const double end = static_cast<double>(v0 + d) / tv;

    if (audio) {
      const auto& as = audio->samples;
      const double ta = audio->timescale;
      while (audio_next < as.size() && static_cast<double>(audio_t) / ta < start) {
        audio_t += as[audio_next].duration;
        ++audio_next;
      }
      std::size_t a1 = audio_next;
      cut.audio_from = audio_next;
      cut.audio_decode_time = audio_t;
      // An audio sample goes to the segment in which its decoding starts, even if it ends later.
      // With 48000 Hz audio, 1024 ticks per sample and a first segment ending at 6 s, samples 0 to
      // 281 are taken and the next segment's audio starts at tick 288768, slightly after its
      // video. Audio that starts at or after the end of the last segment is left out.
      while (a1 < as.size() && static_cast<double>(audio_t) / ta < end) {
        audio_t += as[a1].duration;
        ++a1;
      }
      cut.audio_to = a1;
      audio_next = a1;
    }

    for (std::size_t j = cut.video_from; j < cut.video_to; ++j)
      cut.video_bytes += clipped_size(file_size, vs[j]);
    if (audio) {
      for (std::size_t j = cut.audio_from; j < cut.audio_to; ++j)
        cut.audio_bytes += clipped_size(file_size, audio->samples[j]);
    }

    // This moof is built to learn its size and then discarded; make_segment writes it again. The
    // two layouts must be changed together, or the planned size and the data offsets no longer
    // fit.
    Bytes moof_body;
    put_u32(moof_body, 16);
    put_type(moof_body, "mfhd");
    put_u32(moof_body, 0);
    put_u32(moof_body, static_cast<std::uint32_t>(k + 1));
    const auto vt = write_traf(
        vtrack->track_id, std::span(vs).subspan(cut.video_from, cut.video_to - cut.video_from), v0, true);
    moof_body.insert(moof_body.end(), vt.begin(), vt.end());
    if (cut.has_audio()) {
      const auto at = write_traf(
          audio->track_id, std::span(audio->samples).subspan(cut.audio_from, cut.audio_to - cut.audio_from),
          cut.audio_decode_time, false);
      moof_body.insert(moof_body.end(), at.begin(), at.end());
    }
    const std::uint64_t moof_size = moof_body.size() + 8;
    const std::uint64_t payload_size = cut.video_bytes + cut.audio_bytes;
    // Samples of a real file do not overlap, so all of them together fit in the file;
    // tables that claim more would make the package many times the file's size.
    copied += payload_size;
    if (copied > file_size) return fail("sample tables describe more data than the file holds");
    // moof, mdat header and payload together must fit in 32 bits, which also makes the narrowing
    // casts of sizes and data offsets in make_segment lossless.
    const std::uint64_t total = moof_size + payload_size + 8;
    if (total > std::numeric_limits<std::uint32_t>::max()) return fail("segment too large for a 32-bit box");
    cut.moof_size = moof_size;
    cut.video_decode_time = v0;
    cut.duration = static_cast<double>(d) / tv;
    plan.cuts.push_back(cut);
    v0 += d;
  }
  return plan;
}

Result<Bytes> make_segment(const SegmentPlan& plan, std::size_t k, const ByteSource& src) {
  if (k >= plan.cuts.size())
    return fail(fmt::format("segment {} past the last segment ({} segments)", k, plan.cuts.size()));
  const SegmentCut& cut = plan.cuts[k];
  const Mp4Track& video = plan.movie.tracks[plan.video];
  // Taken from the cut and not from the plan: a segment without audio samples gets no audio traf
  // even if the file has an audio track.
  const Mp4Track* audio = cut.has_audio() ? &plan.movie.tracks[*plan.audio] : nullptr;
  const std::uint64_t payload_size = cut.video_bytes + cut.audio_bytes;

  Bytes seg;
  seg.reserve(cut.moof_size + 8 + payload_size);
  // The size is written ahead of the content and relies on the plan's measurement; the sequence
  // number below counts from 1, as it did there.
  put_u32(seg, static_cast<std::uint32_t>(cut.moof_size));
  put_type(seg, "moof");
  put_u32(seg, 16);
  put_type(seg, "mfhd");
  put_u32(seg, 0);
  put_u32(seg, static_cast<std::uint32_t>(k + 1));
  const auto vt = write_traf(video.track_id,
                             std::span(video.samples).subspan(cut.video_from, cut.video_to - cut.video_from),
                             cut.video_decode_time, true);
  seg.insert(seg.end(), vt.begin(), vt.end());
  if (audio) {
    const auto at = write_traf(
        audio->track_id, std::span(audio->samples).subspan(cut.audio_from, cut.audio_to - cut.audio_from),
        cut.audio_decode_time, false);
    seg.insert(seg.end(), at.begin(), at.end());
  }
  put_u32(seg, static_cast<std::uint32_t>(payload_size + 8));
  put_type(seg, "mdat");

  // The sample bytes go straight into the segment; neighbouring samples are read as one
  // run, so a file whose chunks lie in order costs one read per chunk run.
  std::size_t pos = seg.size();
  seg.resize(pos + payload_size);
  std::uint64_t run_at = 0, run_len = 0;
  // Reads the pending run to `pos` and moves `pos` behind it. Without a pending run it does
  // nothing, so it can be called at each boundary.
  auto flush = [&]() -> Result<void> {
    if (run_len == 0) return {};
    auto r = src.read(run_at, std::span(seg).subspan(pos, run_len));
    pos += run_len;
    run_len = 0;
    return r;
  };
  // Extends the run while a sample starts exactly where the run ends. Samples at 100 (50 bytes),
  // 150 (30 bytes) and 500 (20 bytes) cause two reads, of 80 and 20 bytes. A sample wholly past
  // the end of the file adds nothing.
  auto add = [&](const Mp4Sample& s) -> Result<void> {
    const std::uint64_t n = clipped_size(plan.file_size, s);
    if (n == 0) return {};
    if (run_len > 0 && run_at + run_len == s.offset) {
      run_len += n;
      return {};
    }
    if (auto r = flush(); !r) return r;
    run_at = s.offset;
    run_len = n;
    return {};
  };
  for (std::size_t j = cut.video_from; j < cut.video_to; ++j)
    if (auto r = add(video.samples[j]); !r) return std::unexpected(r.error());
  // Audio bytes start where the video bytes actually end, so the runs never join across.
  if (auto r = flush(); !r) return std::unexpected(r.error());
  if (audio) {
    for (std::size_t j = cut.audio_from; j < cut.audio_to; ++j)
      if (auto r = add(audio->samples[j]); !r) return std::unexpected(r.error());
    if (auto r = flush(); !r) return std::unexpected(r.error());
  }
  // Offsets count from the start of the moof, as the tfhd flag says, and skip the 8-byte mdat
  // header. With a moof of 300 bytes and 1000 video bytes, video starts at 308 and audio at 1308.
  patch_trun_data_offsets(seg, video.track_id, static_cast<std::uint32_t>(cut.moof_size + 8));
  // Audio bytes start where the video bytes actually end (the same as the last video
  // sample's position plus its size, unless the file was cut short).
  if (audio) {
    patch_trun_data_offsets(seg, audio->track_id,
                            static_cast<std::uint32_t>(cut.moof_size + 8 + cut.video_bytes));
  }
  return seg;
}

Result<HlsPackage> segment_video(ByteSpan data) {
  auto movie = read_movie(data);
  if (!movie) return std::unexpected(movie.error());
  const ByteSpan ftyp = movie->ftyp ? data.subspan(movie->ftyp->offset, movie->ftyp->size) : ByteSpan{};
  // Both spans point into `data`, so they stay valid when the movie is moved into the plan.
  const ByteSpan moov = data.subspan(movie->moov.offset, movie->moov.size);
  auto plan = plan_segments(std::move(*movie), ftyp, moov, data.size());
  if (!plan) return std::unexpected(plan.error());

  HlsPackage pkg;
  const MemorySource src(data);
  for (std::size_t k = 0; k < plan->cuts.size(); ++k) {
    auto bytes = make_segment(*plan, k, src);
    if (!bytes) return std::unexpected(bytes.error());
    HlsSegment seg;
    seg.data = std::move(*bytes);
    seg.duration = plan->cuts[k].duration;
    seg.index = static_cast<std::uint32_t>(k);
    pkg.segments.push_back(std::move(seg));
  }
  pkg.init_segment = std::move(plan->init_segment);

  // Hashing is most of the work after the copies; the segments are hashed on a few
  // threads, each writing only its own slots.
  pkg.init_cid = compute_cid(pkg.init_segment);
  // Sized before any thread starts, so the threads assign to existing elements and the vector does
  // not reallocate under them.
  pkg.segment_cids.resize(pkg.segments.size());
  const std::size_t n = pkg.segments.size();
  // hardware_concurrency may return 0, hence the lower bound of 1. The calling thread counts as a
  // worker, so the pool gets one thread fewer: three segments on 16 cores use two extra threads.
  const std::size_t workers =
      std::min<std::size_t>(n, std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  {
    // Declared before the pool, so that it outlives the threads the pool joins.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    for (std::size_t w = 1; w < workers; ++w) {
      pool.emplace_back([&] {
        // fetch_add hands out each index once, so no two threads hash the same segment, and a slow
        // one does not hold up the others.
        for (std::size_t i; (i = next.fetch_add(1)) < n;)
          pkg.segment_cids[i] = compute_cid(pkg.segments[i].data);
      });
    }
    // The caller hashes too. Leaving the block joins the pool, so all ids are complete before the
    // playlist below reads them.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) pkg.segment_cids[i] = compute_cid(pkg.segments[i].data);
  }
  std::vector<double> durations;
  for (const auto& seg : pkg.segments) durations.push_back(seg.duration);
  pkg.manifest = vod_playlist(pkg.init_cid, durations, pkg.segment_cids, playlist_target_duration(durations));
  return pkg;
}

}  // namespace qb::core::hls

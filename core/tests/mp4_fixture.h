// Builds small MP4 files for the tests: one trak per TrackDesc with real sample tables,
// the sample bytes in one mdat, moov before or after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/encoding.h"

namespace qb::testing::mp4 {

// Most significant byte first, as MP4 stores its integers: 0x00000102 is appended as 00 00 01 02.
inline void u32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void u64(Bytes& b, std::uint64_t v) {
  u32(b, static_cast<std::uint32_t>(v >> 32));
  u32(b, static_cast<std::uint32_t>(v));
}
inline void append(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
// The size field counts its own 8 header bytes, so a 4-byte payload is written with size 12.
// `type` has to be four characters, since nothing here pads or cuts it.
inline Bytes box(const std::string& type, const Bytes& payload) {
  Bytes b;
  u32(b, static_cast<std::uint32_t>(payload.size() + 8));
  b.insert(b.end(), type.begin(), type.end());
  append(b, payload);
  return b;
}
// The version byte and the 24 flag bits share the one leading word, so passing 0 means version 0
// with no flags.
inline Bytes full(const std::string& type, std::uint32_t version_flags, const Bytes& payload) {
  Bytes p;
  u32(p, version_flags);
  append(p, payload);
  return box(type, p);
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) append(b, p);
  return b;
}

// Keep `sizes` and `durations` equally long: trak() writes each table with its own count and does
// not compare them.
struct TrackDesc {
  bool audio = false;
  std::uint32_t track_id = 1;
  std::uint32_t timescale = 1000;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> durations;
  std::vector<std::uint32_t> sync;  // 1-based sample numbers; empty: no stss
  std::vector<std::uint32_t> ctts;  // one value per sample; empty: no ctts
  bool co64 = false;
  std::string handler;  // overrides "vide"/"soun"
};

// Fills the sample with one byte that depends on track and index, so a wrong offset shows up as
// wrong content. Track 1 starts at 37, 38, 39 and track 2 at 74; the value wraps at 256.
inline Bytes sample_bytes(const TrackDesc& t, std::size_t i) {
  return Bytes(t.sizes[i], static_cast<std::uint8_t>(t.track_id * 37 + i));
}

inline Bytes ftyp() {
  Bytes p;
  p.insert(p.end(), {'m', 'p', '4', '2'});
  u32(p, 0);
  p.insert(p.end(), {'i', 's', 'o', 'm', 'm', 'p', '4', '2'});
  return box("ftyp", p);
}

// `offsets[i]` is the file position of sample i (every sample is its own chunk).
inline Bytes trak(const TrackDesc& t, const std::vector<std::uint64_t>& offsets) {
  Bytes tk;
  u32(tk, 0);           // creation
  u32(tk, 0);           // modification
  u32(tk, t.track_id);  // track id at payload offset 12
  tk.resize(80 - 4, 0);
  // Version 0 layout: two times, timescale, duration, then language. The duration stays 0, so the
  // track's length can only be had by adding up stts.
  Bytes md;
  u32(md, 0);
  u32(md, 0);
  u32(md, t.timescale);
  u32(md, 0);
  u32(md, 0);
  Bytes hd;
  u32(hd, 0);
  std::string h = t.handler.empty() ? (t.audio ? "soun" : "vide") : t.handler;
  hd.insert(hd.end(), h.begin(), h.end());
  // Twelve reserved bytes and one terminator, which makes the handler name empty.
  hd.resize(hd.size() + 13, 0);

  // Equal durations are not merged into runs: {40, 40} becomes two entries of count 1, not one of
  // count 2.
  Bytes stts;
  u32(stts, static_cast<std::uint32_t>(t.durations.size()));
  for (auto d : t.durations) {
    u32(stts, 1);
    u32(stts, d);
  }
  // A single entry: from chunk 1 on, one sample per chunk, using sample description 1.
  Bytes stsc;
  u32(stsc, 1);
  u32(stsc, 1);
  u32(stsc, 1);
  u32(stsc, 1);
  // The leading 0 says there is no common size, so a size for each sample follows.
  Bytes stsz;
  u32(stsz, 0);
  u32(stsz, static_cast<std::uint32_t>(t.sizes.size()));
  for (auto s : t.sizes) u32(stsz, s);
  Bytes co;
  u32(co, static_cast<std::uint32_t>(offsets.size()));
  // The 32-bit form drops the high half, so offsets past 4 GiB need `co64`.
  for (auto o : offsets) t.co64 ? u64(co, o) : u32(co, static_cast<std::uint32_t>(o));
  Bytes stbl = concat({full("stsd", 0, Bytes{0, 0, 0, 0}), full("stts", 0, stts), full("stsc", 0, stsc),
                       full("stsz", 0, stsz), full(t.co64 ? "co64" : "stco", 0, co)});
  // Leaving stss out has a meaning of its own: readers then take every sample as a sync sample.
  if (!t.sync.empty()) {
    Bytes ss;
    u32(ss, static_cast<std::uint32_t>(t.sync.size()));
    for (auto s : t.sync) u32(ss, s);
    append(stbl, full("stss", 0, ss));
  }
  if (!t.ctts.empty()) {
    Bytes ct;
    u32(ct, static_cast<std::uint32_t>(t.ctts.size()));
    for (auto c : t.ctts) {
      u32(ct, 1);
      u32(ct, c);
    }
    append(stbl, full("ctts", 0, ct));
  }
  Bytes minf = box("minf", box("stbl", stbl));
  Bytes mdia = box("mdia", concat({full("mdhd", 0, md), full("hdlr", 0, hd), minf}));
  return box("trak", concat({full("tkhd", 0, tk), mdia}));
}

// The duration is fixed and does not follow the tracks: 12345 at timescale 1000 is 12.345 seconds.
inline Bytes mvhd() {
  Bytes p;
  u32(p, 0);
  u32(p, 0);
  u32(p, 1000);
  u32(p, 12345);  // duration at box offset 24
  p.resize(96, 0);
  return full("mvhd", 0, p);
}

struct Layout {
  bool moov_first = true;
  bool with_ftyp = true;
};

// With moov in front, the chunk offsets depend on the size of the moov that holds them. Each
// offset has a fixed width, so a trial moov built for position 0 already has the final size. The 8
// added is the mdat header: with ftyp (24 bytes) and mdat before moov, the first sample lies at
// 32.
inline Bytes build(const std::vector<TrackDesc>& tracks, Layout layout = {}) {
  Bytes data;
  for (const auto& t : tracks)
    for (std::size_t i = 0; i < t.sizes.size(); ++i) append(data, sample_bytes(t, i));
  // Walks tracks and samples in the same order as the loop that filled `data`; the offsets are
  // right only while both orders agree.
  auto moov_for = [&](std::uint64_t data_start) {
    Bytes body = mvhd();
    std::uint64_t pos = data_start;
    for (const auto& t : tracks) {
      std::vector<std::uint64_t> offs;
      for (auto s : t.sizes) {
        offs.push_back(pos);
        pos += s;
      }
      append(body, trak(t, offs));
    }
    return box("moov", body);
  };
  const Bytes head = layout.with_ftyp ? ftyp() : Bytes{};
  const std::uint64_t moov_size = moov_for(0).size();
  if (layout.moov_first) {
    return concat({head, moov_for(head.size() + moov_size + 8), box("mdat", data)});
  }
  return concat({head, box("mdat", data), moov_for(head.size() + 8)});
}

// A video track of `n` samples of `dur` units at `timescale`, a sync sample every
// `sync_every` samples, sizes 100 + i.
inline TrackDesc video(std::size_t n, std::uint32_t dur, std::uint32_t timescale, std::size_t sync_every) {
  TrackDesc t;
  t.track_id = 1;
  t.timescale = timescale;
  for (std::size_t i = 0; i < n; ++i) {
    t.sizes.push_back(static_cast<std::uint32_t>(100 + i));
    t.durations.push_back(dur);
    if (i % sync_every == 0) t.sync.push_back(static_cast<std::uint32_t>(i + 1));
  }
  return t;
}

}  // namespace qb::testing::mp4

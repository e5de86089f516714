/*
 * Reads MP4 box structure and turns the sample tables of a movie into one flat row per sample.
 * Headers are decoded by a single bounds-checking function that the walks share, and tracks are
 * found by descending from the moov through nested child lists. A movie can come from a whole file
 * in memory or from a ByteSource, where just the box headers, the first ftyp and the first moov
 * are read; both ways meet in the same assembly step. Box positions may count from the file or
 * from the moov, so a box must be paired with the bytes its offset refers to.
 */
#include "core/src/hls/mp4_box.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <span>

namespace qb::core::hls {

// `head` holds the bytes that start at position `n`, and must have 16 of them or all that remain
// before `end` if fewer. On success the box lies wholly before `end` and is at least as long as
// its header, which is what lets the walks step to its end without overrunning or standing still.
Result<Mp4Box> decode_box_header(ByteSpan head, std::uint64_t n, std::uint64_t end) {
  // `n > end` is tested first because `end - n` is unsigned and would wrap.
  if (n > end || end - n < 8 || head.size() < std::min<std::uint64_t>(16, end - n))
    return fail(fmt::format("truncated box at {}", n));
  Mp4Box box;
  box.offset = n;
  const std::uint32_t size32 = read_u32(head, 0);
  std::copy_n(head.begin() + 4, 4, box.box_type.begin());
  // A size of 0 means the box runs to `end`, and 1 means that the real size is in the 8 bytes
  // after the type. Sizes from 2 to 7 fall into the last branch and are refused by the check
  // against the header length.
  if (size32 == 0) {
    box.size = end - n;
    box.header_len = 8;
  } else if (size32 == 1) {
    if (end - n < 16) return fail(fmt::format("truncated 64-bit box at {}", n));
    box.size = read_u64(head, 8);
    box.header_len = 16;
  } else {
    box.size = size32;
    box.header_len = 8;
  }
  if (box.size < box.header_len || box.size > end - n) {
    return fail(fmt::format("invalid box size {} at {}", box.size, n));
  }
  return box;
}

Result<Mp4Box> read_box_header(ByteSpan data, std::uint64_t n, std::uint64_t end) {
  // Clamping to the data keeps the subspan in range; it also means that a box of size 0 ends where
  // the data ends.
  end = std::min<std::uint64_t>(end, data.size());
  if (n > end || end - n < 8) return fail(fmt::format("truncated box at {}", n));
  return decode_box_header(data.subspan(n, std::min<std::uint64_t>(16, end - n)), n, end);
}

namespace {

// The boxes from `from` to `end`, file positions, of a window that holds the file's bytes
// from `base` on.
Result<std::vector<Mp4Box>> walk_window(ByteSpan window, std::uint64_t base, std::uint64_t from,
                                        std::uint64_t end) {
  // `from` must not be below `base`, since `at - base` indexes the window. A window shorter than
  // the range lowers `end`, so a box reaching past the bytes at hand is an error. A tail under 8
  // bytes is ignored.
  end = std::min<std::uint64_t>(end, base + window.size());
  std::vector<Mp4Box> out;
  std::uint64_t at = from;
  while (at <= end && end - at >= 8) {
    auto box = decode_box_header(window.subspan(at - base, std::min<std::uint64_t>(16, end - at)), at, end);
    if (!box) return std::unexpected(box.error());
    out.push_back(*box);
    at = box->end();
  }
  return out;
}

Result<std::vector<Mp4Box>> walk(ByteSpan data, std::uint64_t from, std::uint64_t end) {
  return walk_window(data, 0, from, end);
}

// The pointer refers into `boxes` and is valid as long as that vector is alive and unchanged. With
// duplicates the first box wins.
const Mp4Box* first_of(const std::vector<Mp4Box>& boxes, const char (&type)[5]) {
  for (const auto& b : boxes) {
    if (b.is(type)) return &b;
  }
  return nullptr;
}

std::optional<Mp4Box> optional_of(const std::vector<Mp4Box>& boxes, const char (&type)[5]) {
  if (const auto* b = first_of(boxes, type)) return *b;
  return std::nullopt;
}

// Entry count of a full-box table whose entries of `entry_size` bytes start at payload
// offset `entries_at`; an error when the entries would run past the box.
Result<std::uint64_t> table_entries(ByteSpan data, const Mp4Box& box, std::uint64_t count_at,
                                    std::uint64_t entries_at, std::uint64_t entry_size) {
  const std::uint64_t payload = box.payload_size();
  if (payload < entries_at)
    return fail(fmt::format("table {} too short", std::string_view(box.box_type.data(), 4)));
  // Reading the count is covered by the check above because callers place it in the 4 bytes just
  // before `entries_at`.
  const std::uint64_t count = read_u32(data, box.payload_offset() + count_at);
  // Dividing avoids overflow from a large count: an stsz payload of 20 bytes with entries at 12
  // has room for (20 - 12) / 4 = 2 entries.
  if (count > (payload - entries_at) / entry_size) {
    return fail(fmt::format("table {} runs past its box", std::string_view(box.box_type.data(), 4)));
  }
  return count;
}

// The offset of `trak` must count from the start of `data`, while `file_size` is the size of the
// whole file that the chunk offsets refer to. The first missing or short required box ends the
// read with an error; the caller then leaves this track out and goes on with the others.
Result<Mp4Track> read_track(ByteSpan data, const Mp4Box& trak, std::uint64_t file_size) {
  auto children = parse_children(data, trak);
  if (!children) return std::unexpected(children.error());
  const Mp4Box* tkhd = first_of(*children, "tkhd");
  if (!tkhd) return fail("no tkhd");
  Mp4Track track;
  {
    const auto p = tkhd->payload_offset();
    const auto len = tkhd->payload_size();
    if (len < 1) return fail("short tkhd");
    const bool v1 = data[p] == 1;
    if (len < (v1 ? 92u : 80u)) return fail("short tkhd");
    // Version 1 has two 8-byte times after the 4 bytes of version and flags, which puts the id at
    // 20; with 4-byte times it is at 12.
    track.track_id = read_u32(data, p + (v1 ? 20 : 12));
  }
  const Mp4Box* mdia = first_of(*children, "mdia");
  if (!mdia) return fail("no mdia");
  auto mdia_children = parse_children(data, *mdia);
  if (!mdia_children) return std::unexpected(mdia_children.error());
  const Mp4Box* mdhd = first_of(*mdia_children, "mdhd");
  if (!mdhd) return fail("no mdhd");
  {
    const auto p = mdhd->payload_offset();
    const auto len = mdhd->payload_size();
    if (len < 1) return fail("short mdhd");
    const bool v1 = data[p] == 1;
    if (len < (v1 ? 24u : 16u)) return fail("short mdhd");
    // The same two times come before the timescale, so it is at 20 or 12 too, and the length check
    // above covers its 4 bytes.
    track.timescale = read_u32(data, p + (v1 ? 20 : 12));
  }
  const Mp4Box* hdlr = first_of(*mdia_children, "hdlr");
  if (!hdlr) return fail("no hdlr");
  if (hdlr->payload_size() < 12) return fail("short hdlr");
  // The handler type follows version, flags and one more 4-byte field. Anything but sound or video
  // is refused.
  const auto handler = data.subspan(hdlr->payload_offset() + 8, 4);
  if (std::equal(handler.begin(), handler.end(), "soun")) {
    track.is_audio = true;
  } else if (std::equal(handler.begin(), handler.end(), "vide")) {
    track.is_audio = false;
  } else {
    return fail("unsupported handler");
  }
  const Mp4Box* minf = first_of(*mdia_children, "minf");
  if (!minf) return fail("no minf");
  auto minf_children = parse_children(data, *minf);
  if (!minf_children) return std::unexpected(minf_children.error());
  const Mp4Box* stbl = first_of(*minf_children, "stbl");
  if (!stbl) return fail("no stbl");
  auto tables = parse_children(data, *stbl);
  if (!tables) return std::unexpected(tables.error());
  // The stsd must be present, but its content is not looked at here.
  if (!first_of(*tables, "stsd")) return fail("no stsd");
  const Mp4Box* stts = first_of(*tables, "stts");
  if (!stts) return fail("no stts");
  const Mp4Box* stsc = first_of(*tables, "stsc");
  if (!stsc) return fail("no stsc");
  const Mp4Box* stsz = first_of(*tables, "stsz");
  if (!stsz) return fail("no stsz");
  auto samples = build_sample_table(data, file_size, *stts, *stsc, *stsz, optional_of(*tables, "stco"),
                                    optional_of(*tables, "co64"), optional_of(*tables, "stss"),
                                    optional_of(*tables, "ctts"));
  if (!samples) return std::unexpected(samples.error());
  track.samples = std::move(*samples);
  return track;
}

}  // namespace

Result<std::vector<Mp4Box>> parse_children(ByteSpan data, const Mp4Box& parent) {
  return walk(data, parent.payload_offset(), parent.end());
}

Result<std::vector<Mp4Box>> parse_top_level(ByteSpan data) { return walk(data, 0, data.size()); }

Result<std::vector<Mp4Sample>> build_sample_table(ByteSpan data, const Mp4Box& stts, const Mp4Box& stsc,
                                                  const Mp4Box& stsz, const std::optional<Mp4Box>& stco,
                                                  const std::optional<Mp4Box>& co64,
                                                  const std::optional<Mp4Box>& stss,
                                                  const std::optional<Mp4Box>& ctts) {
  // For callers whose `data` is the whole file, so that its length can serve as the file size.
  return build_sample_table(data, data.size(), stts, stsc, stsz, stco, co64, stss, ctts);
}

Result<std::vector<Mp4Sample>> build_sample_table(ByteSpan data, std::uint64_t file_size, const Mp4Box& stts,
                                                  const Mp4Box& stsc, const Mp4Box& stsz,
                                                  const std::optional<Mp4Box>& stco,
                                                  const std::optional<Mp4Box>& co64,
                                                  const std::optional<Mp4Box>& stss,
                                                  const std::optional<Mp4Box>& ctts) {
  // Sizes first: they bound how many rows the table can have, and so how far the
  // run-length tables (stts, ctts) may be expanded.
  if (stsz.payload_size() < 8) return fail("table stsz too short");
  // A non-zero value is the size of all samples and no size list is read; zero means that one size
  // per sample follows the count.
  const std::uint32_t fixed_size = read_u32(data, stsz.payload_offset() + 4);
  std::uint64_t row_cap = 0;
  std::uint64_t explicit_sizes = 0;
  if (fixed_size != 0) {
    // Not even one such sample fits in the file (0xFFFFFFFF in any file under 4 GiB).
    if (fixed_size > file_size) return fail("table stsz has a sample size larger than the file");
    // Without this cap a tiny stts could ask for billions of rows. A file of 1,000,000 bytes with
    // samples of 1,000 bytes can hold at most 1,000.
    row_cap = file_size / fixed_size;
  } else {
    auto n = table_entries(data, stsz, 8, 12, 4);
    if (!n) return std::unexpected(n.error());
    explicit_sizes = *n;
    row_cap = explicit_sizes;
  }

  auto stts_n = table_entries(data, stts, 4, 8, 8);
  if (!stts_n) return std::unexpected(stts_n.error());
  std::vector<std::uint32_t> durations;
  // Each entry is a count and a duration: (3, 1000), (2, 500) expands to 1000, 1000, 1000, 500,
  // 500. Expansion stops at the cap, even in the middle of an entry.
  for (std::uint64_t i = 0; i < *stts_n && durations.size() < row_cap; ++i) {
    const auto at = stts.payload_offset() + 8 + 8 * i;
    const std::uint64_t count = read_u32(data, at);
    const std::uint32_t delta = read_u32(data, at + 4);
    const auto take = std::min<std::uint64_t>(count, row_cap - durations.size());
    durations.insert(durations.end(), take, delta);
  }

  std::vector<std::uint32_t> sizes;
  if (fixed_size != 0) {
    // With a fixed size the number of samples comes from the stts, not from the count in the stsz.
    sizes.assign(durations.size(), fixed_size);
  } else {
    sizes.reserve(explicit_sizes);
    for (std::uint64_t i = 0; i < explicit_sizes; ++i)
      sizes.push_back(read_u32(data, stsz.payload_offset() + 12 + 4 * i));
  }

  std::vector<std::uint64_t> chunk_offsets;
  // When both tables are present the stco is used and the co64 is not read.
  if (stco) {
    auto n = table_entries(data, *stco, 4, 8, 4);
    if (!n) return std::unexpected(n.error());
    chunk_offsets.reserve(*n);
    for (std::uint64_t i = 0; i < *n; ++i)
      chunk_offsets.push_back(read_u32(data, stco->payload_offset() + 8 + 4 * i));
  } else if (co64) {
    auto n = table_entries(data, *co64, 4, 8, 8);
    if (!n) return std::unexpected(n.error());
    chunk_offsets.reserve(*n);
    for (std::uint64_t i = 0; i < *n; ++i)
      chunk_offsets.push_back(read_u64(data, co64->payload_offset() + 8 + 8 * i));
  } else {
    return fail("no stco or co64");
  }

  auto stsc_n = table_entries(data, stsc, 4, 8, 12);
  if (!stsc_n) return std::unexpected(stsc_n.error());
  // `index` remembers the place in the list, which the sort below would otherwise lose and which
  // decides between runs that both apply.
  struct Run {
    std::uint32_t first_chunk;
    std::uint32_t per_chunk;
    std::size_t index;
  };
  std::vector<Run> runs;
  runs.reserve(*stsc_n);
  for (std::uint64_t i = 0; i < *stsc_n; ++i) {
    const auto at = stsc.payload_offset() + 8 + 12 * i;
    runs.push_back({read_u32(data, at), read_u32(data, at + 4), static_cast<std::size_t>(i)});
  }
  // The run of chunk k is the last entry, in list order, whose first_chunk <= k + 1.
  // Sorting by first_chunk lets the chunk walk find it in one pass even when the list is
  // out of order.
  std::vector<Run> by_first = runs;
  std::stable_sort(by_first.begin(), by_first.end(),
                   [](const Run& a, const Run& b) { return a.first_chunk < b.first_chunk; });

  // A sample needs both a size and a duration, so surplus entries of the longer list are dropped.
  const std::size_t usable = std::min(sizes.size(), durations.size());
  std::vector<std::uint64_t> offsets;
  offsets.reserve(std::min<std::size_t>(usable, sizes.size()));
  std::size_t next_run = 0;
  std::optional<std::size_t> current;  // index into `runs`
  for (std::uint64_t k = 0; k < chunk_offsets.size() && offsets.size() < usable; ++k) {
    // Chunks are numbered from 1 in the table, hence `k + 1`. With runs (1, 3) and (3, 2), chunks
    // 1 and 2 hold three samples each and those from chunk 3 on hold two. Keeping the highest
    // index applies the list-order rule: for the list (5, a), (1, b), chunk 5 still uses b.
    while (next_run < by_first.size() && by_first[next_run].first_chunk <= k + 1) {
      if (!current || by_first[next_run].index > *current) current = by_first[next_run].index;
      ++next_run;
    }
    // Chunks before the first run count as holding one sample. A run with 0 per chunk adds no
    // samples.
    const std::uint64_t in_chunk = current ? runs[*current].per_chunk : 1;
    std::uint64_t pos = chunk_offsets[k];
    for (std::uint64_t s = 0; s < in_chunk && offsets.size() < usable; ++s) {
      offsets.push_back(pos);
      // Samples lie back to back in a chunk: offset 100 with sizes 10, 20 and 30 gives 100, 110
      // and 130. The index is that of the sample just pushed, so the push has to come first.
      pos += sizes[offsets.size() - 1];
    }
  }

  // Offsets can be the shortest list when the chunks run out early; the samples without a position
  // are then dropped.
  const std::size_t rows = std::min({offsets.size(), sizes.size(), durations.size()});
  // Without an stss every sample is a sync sample. With one, even an empty one, just the listed
  // samples are.
  std::vector<bool> sync(rows, !stss.has_value());
  if (stss) {
    auto n = table_entries(data, *stss, 4, 8, 4);
    if (!n) return std::unexpected(n.error());
    for (std::uint64_t i = 0; i < *n; ++i) {
      const std::uint64_t number = read_u32(data, stss->payload_offset() + 8 + 4 * i);
      // Sample numbers start at 1, so 3 marks row 2. Zero and numbers past the last row are
      // ignored.
      if (number >= 1 && number <= rows) sync[number - 1] = true;
    }
  }

  // Rows that the ctts does not reach, or all of them when it is absent, keep a composition offset
  // of 0.
  std::vector<std::uint32_t> composition(rows, 0);
  if (ctts) {
    auto n = table_entries(data, *ctts, 4, 8, 8);
    if (!n) return std::unexpected(n.error());
    std::size_t filled = 0;
    for (std::uint64_t i = 0; i < *n && filled < rows; ++i) {
      const auto at = ctts->payload_offset() + 8 + 8 * i;
      const std::uint64_t count = read_u32(data, at);
      const std::uint32_t value = read_u32(data, at + 4);
      const auto take = std::min<std::uint64_t>(count, rows - filled);
      std::fill_n(composition.begin() + static_cast<std::ptrdiff_t>(filled), take, value);
      filled += static_cast<std::size_t>(take);
    }
  }

  std::vector<Mp4Sample> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    out[i] = {offsets[i], sizes[i], durations[i], composition[i], sync[i]};
  }
  return out;
}

// `moov_bytes` must start at the header of the first moov in `top_level`, whose offsets are file
// positions. A broken child list directly inside the moov fails the whole movie, and a movie may
// come back with no tracks at all.
Result<Mp4Movie> read_movie_parts(std::vector<Mp4Box> top_level, ByteSpan moov_bytes,
                                  std::uint64_t file_size) {
  Mp4Movie movie;
  movie.top_level = std::move(top_level);
  movie.ftyp = optional_of(movie.top_level, "ftyp");
  const Mp4Box* moov = first_of(movie.top_level, "moov");
  if (!moov) return fail("no moov box found");
  movie.moov = *moov;
  // Box errors inside the moov name file positions; the tracks are read from the moov's
  // own bytes, where their faults only make them skipped.
  auto children = walk_window(moov_bytes, moov->offset, moov->payload_offset(), moov->end());
  if (!children) return std::unexpected(children.error());
  for (auto child : *children) {
    if (!child.is("trak")) continue;
    // From a file position to one within `moov_bytes`: a trak at 1040 in a moov at 1000 becomes
    // 40. The loop variable is a copy, so the child list itself is not changed.
    child.offset -= moov->offset;
    if (auto track = read_track(moov_bytes, child, file_size)) movie.tracks.push_back(std::move(*track));
  }
  return movie;
}

Result<Mp4Movie> read_movie(ByteSpan data) {
  auto top = parse_top_level(data);
  if (!top) return std::unexpected(top.error());
  const Mp4Box* moov = first_of(*top, "moov");
  // The span views `data`, not the box list, so it survives the move of `top` below. It has to be
  // taken before that move because `moov` points into the list. Without a moov it is empty, and
  // the next call reports the error.
  const ByteSpan moov_bytes = moov ? data.subspan(moov->offset, moov->size) : ByteSpan{};
  return read_movie_parts(std::move(*top), moov_bytes, data.size());
}

// Reads at most 16 bytes per box and skips the payloads. `fn` may already have seen boxes when a
// later one fails, so its results count only after success. A source under 8 bytes succeeds
// without a call.
Result<void> scan_top_level(const ByteSource& src, const std::function<void(const Mp4Box&)>& fn) {
  const std::uint64_t end = src.size();
  std::array<std::uint8_t, 16> head{};
  std::uint64_t at = 0;
  while (end - at >= 8) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(16, end - at));
    if (auto r = src.read(at, std::span(head).first(n)); !r) return r;
    auto box = decode_box_header(std::span(head).first(n), at, end);
    if (!box) return std::unexpected(box.error());
    fn(*box);
    at = box->end();
  }
  return {};
}

Result<SourcedMovie> read_movie(const ByteSource& src) {
  SourcedMovie out;
  std::vector<Mp4Box> top;
  std::optional<Mp4Box> moov;
  std::optional<Mp4Box> ftyp;
  auto scanned = scan_top_level(src, [&](const Mp4Box& b) {
    if (b.is("moov") && !moov) moov = b;
    if (b.is("ftyp") && !ftyp) ftyp = b;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!moov) return fail("no moov box found");
  // Only the first ftyp and the first moov are kept; the rest of the top level is not
  // needed to package the file.
  out.moov_bytes.resize(static_cast<std::size_t>(moov->size));
  if (auto r = src.read(moov->offset, out.moov_bytes); !r) return std::unexpected(r.error());
  if (ftyp) {
    out.ftyp_bytes.resize(static_cast<std::size_t>(ftyp->size));
    if (auto r = src.read(ftyp->offset, out.ftyp_bytes); !r) return std::unexpected(r.error());
    top.push_back(*ftyp);
  }
  top.push_back(*moov);
  // The size passed is that of the source, not of `moov_bytes`: it limits the row count for
  // fixed-size samples, and the much smaller moov would cut their tables short.
  auto movie = read_movie_parts(std::move(top), out.moov_bytes, src.size());
  if (!movie) return std::unexpected(movie.error());
  out.movie = std::move(*movie);
  return out;
}

}  // namespace qb::core::hls

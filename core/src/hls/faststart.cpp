/*
 * Moves an MP4's moov box in front of its mdat by planning first and copying second. The planning
 * step walks the top-level box headers through a ByteSource, loads the moov into a buffer of its
 * own and patches the chunk offsets there, so a layout that is rejected halfway has not touched
 * the input. The in-memory form then applies the plan to its buffer with two copies. Box sizes are
 * checked against the enclosing range before a walk steps over them.
 */
#include "core/src/hls/faststart.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "base/src/log.h"
#include "core/src/hls/mp4_box.h"

namespace qb::core::hls {

namespace {

constexpr const char* kLog = "quillbeam::media::faststart";

// Big-endian, as MP4 stores its integers: for 0x01020304 the first byte written is 0x01. The
// caller makes sure that four bytes exist at `at`.
void write_u32(std::span<std::uint8_t> d, std::uint64_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void write_u64(std::span<std::uint8_t> d, std::uint64_t at, std::uint64_t v) {
  write_u32(d, at, static_cast<std::uint32_t>(v >> 32));
  write_u32(d, at + 4, static_cast<std::uint32_t>(v));
}

// Positions count from the start of the span being walked, not from the start of the file. `size`
// includes the `header` bytes.
struct BoxSpan {
  std::uint64_t offset, size, header;
};

// One header for the faststart walks: size 0 runs to `end`, size 1 takes the 64-bit
// size. None for anything malformed.
std::optional<BoxSpan> header_at(std::span<const std::uint8_t> d, std::uint64_t at, std::uint64_t end) {
  // The caller guarantees at least 8 bytes between `at` and `end`; the 16 bytes of the long form
  // are checked below.
  const std::uint64_t size32 = read_u32(d, at);
  BoxSpan b{at, size32, 8};
  if (size32 == 0) {
    b.size = end - at;
  } else if (size32 == 1) {
    if (end - at < 16) return std::nullopt;
    b.size = read_u64(d, at + 8);
    b.header = 16;
  }
  // Comparing with `end - at` rather than adding to `at` keeps a huge 64-bit size from wrapping.
  // The lower bounds also mean that a walk moves forward by at least 8 bytes per box, so it ends.
  if (b.size < 8 || b.size < b.header || b.size > end - at) return std::nullopt;
  return b;
}

}  // namespace

bool relocate_moov_offsets(std::span<std::uint8_t> moov, std::uint64_t start, std::uint64_t end,
                           std::uint64_t shift) {
  std::uint64_t at = start;
  // Fewer than 8 bytes left cannot hold a header, so such a tail is ignored rather than treated as
  // an error.
  while (at <= end && end - at >= 8) {
    auto box = header_at(moov, at, end);
    if (!box) return false;
    const std::uint64_t payload = box->offset + box->header;
    const std::uint64_t payload_len = box->size - box->header;
    const bool stco = type_is(moov, at, "stco");
    if (stco || type_is(moov, at, "co64")) {
      // The payload is 4 bytes of version and flags, a 4-byte count, then the entries.
      if (payload_len < 8) return false;
      const std::uint64_t count = read_u32(moov, payload + 4);
      const std::uint64_t width = stco ? 4 : 8;
      // Dividing the room instead of multiplying the count avoids overflow: an stco payload of 20
      // bytes has room for (20 - 8) / 4 = 3 entries, so a count of 4 is refused.
      if (count > (payload_len - 8) / width) return false;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t e = payload + 8 + width * i;
        if (stco) {
          // The sum is formed in 64 bits so that the overflow shows: 0xFFFFFF00 + 0x200 no longer
          // fits an stco entry, and the table is not widened to co64.
          const std::uint64_t v = std::uint64_t{read_u32(moov, e)} + shift;
          if (v > std::numeric_limits<std::uint32_t>::max()) return false;
          write_u32(moov, e, static_cast<std::uint32_t>(v));
        } else {
          const std::uint64_t v = read_u64(moov, e);
          if (v > std::numeric_limits<std::uint64_t>::max() - shift) return false;
          write_u64(moov, e, v + shift);
        }
      }
    } else if (type_is(moov, at, "trak") || type_is(moov, at, "mdia") || type_is(moov, at, "minf") ||
               type_is(moov, at, "stbl") || type_is(moov, at, "edts") || type_is(moov, at, "udta")) {
      if (!relocate_moov_offsets(moov, payload, box->offset + box->size, shift)) return false;
    } else if (type_is(moov, at, "meta")) {
      // The children of a meta box are looked for after 4 bytes of version and flags, unlike in
      // the plain containers above.
      if (payload_len >= 4 && !relocate_moov_offsets(moov, payload + 4, box->offset + box->size, shift))
        return false;
    }
    at = box->offset + box->size;
  }
  return true;
}

Result<std::optional<FaststartPlan>> plan_faststart(const ByteSource& src) {
  const std::uint64_t end = src.size();
  if (end < 8) return std::nullopt;
  std::optional<Mp4Box> moov;
  std::optional<Mp4Box> mdat;
  int mdat_count = 0;
  int moov_count = 0;
  std::array<std::uint8_t, 16> head{};
  std::uint64_t at = 0;
  // `at` cannot pass `end`, because decode_box_header refuses a box that runs beyond it; the
  // unsigned subtraction relies on that.
  while (end - at >= 8) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(16, end - at));
    if (auto r = src.read(at, std::span(head).first(n)); !r) return std::unexpected(r.error());
    // A malformed header means there is no plan, while a failed read above is handed on as an
    // error.
    auto box = decode_box_header(std::span(head).first(n), at, end);
    if (!box) return std::nullopt;
    if (box->is("moov")) {
      moov = *box;
      ++moov_count;
    } else if (box->is("mdat")) {
      mdat = *box;
      ++mdat_count;
    }
    at = box->end();
  }
  if (!moov || !mdat || moov->offset < mdat->offset) return std::nullopt;
  // With several data or movie boxes the single shift would be wrong for some chunks.
  if (mdat_count != 1 || moov_count != 1) return std::nullopt;

  FaststartPlan plan{mdat->offset, moov->offset, moov->size, {}};
  plan.moved.resize(static_cast<std::size_t>(moov->size));
  if (auto r = src.read(moov->offset, plan.moved); !r) return std::unexpected(r.error());
  // `moved` begins with the moov's own header, so the walk starts behind it. The shift is the
  // moov's size: with mdat at 32 and a 200-byte moov at 1032, the mdat lands at 232 and a chunk
  // offset of 40 becomes 240.
  if (!relocate_moov_offsets(plan.moved, moov->header_len, plan.moved.size(), moov->size))
    return std::nullopt;
  return plan;
}

void log_faststart_unchanged(std::uint64_t size) {
  log::info(kLog, "[FASTSTART] No rearrangement needed ({} bytes) \u2014 moov already first or not MP4",
            size);
}

void log_faststart_moved(std::uint64_t in_size, std::uint64_t out_size) {
  log::info(kLog, "[FASTSTART] Moov moved before mdat ({} bytes, output {} bytes)", in_size, out_size);
}

Bytes faststart_mp4(Bytes input) {
  // Reads from memory cannot fail, so an error never comes back here.
  auto plan = plan_faststart(MemorySource(input)).value_or(std::nullopt);
  if (!plan) {
    log_faststart_unchanged(input.size());
    return input;
  }
  // The rewrite keeps the file's length and its tail, so it happens in place: the span
  // from the mdat to the moov moves up by the moov's size and the moov goes in front.
  const auto it = [&](std::uint64_t pos) { return input.begin() + static_cast<std::ptrdiff_t>(pos); };
  // Source and target overlap and the target lies higher, so the copy has to run from the back. It
  // overwrites the old moov, whose patched copy is already held in `moved`.
  std::copy_backward(it(plan->mdat_offset), it(plan->moov_offset), it(plan->moov_offset + plan->moov_size));
  std::copy(plan->moved.begin(), plan->moved.end(), it(plan->mdat_offset));
  log_faststart_moved(input.size(), input.size());
  return input;
}

}  // namespace qb::core::hls

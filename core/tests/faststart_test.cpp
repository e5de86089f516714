/*
 * Checks that faststart_mp4 moves a moov box lying behind the media data to just after ftyp, and
 * adds the moov's size to the chunk offsets because the data slides back by that much. Two tests
 * read the patched stco and co64 entries at hand-computed positions. Another feeds inputs that
 * must come back untouched in the same buffer, and the last parses a built movie before and after
 * the move to compare its sample bytes.
 */
#include "core/src/hls/faststart.h"

#include <gtest/gtest.h>

#include "core/src/hls/mp4_box.h"
#include "core/tests/mp4_fixture.h"

namespace qb::core::hls::faststart_test {
namespace {

using namespace qb::testing::mp4;

// Builds a moov with a single one-entry stco, 60 bytes unpadded. A pad_to above 68 fills it to
// exactly that size with a free box; for 500, the payload is 500 - 52 - 16 = 432 bytes, where 16
// covers the moov and free headers. Smaller values are ignored.
Bytes stco_moov(std::uint32_t offset, std::size_t pad_to = 0) {
  Bytes co;
  u32(co, 1);
  u32(co, offset);
  Bytes body = box("trak", box("mdia", box("minf", box("stbl", full("stco", 0, co)))));
  if (pad_to > body.size() + 8 + 8) body = concat({body, box("free", Bytes(pad_to - body.size() - 16, 0))});
  return box("moov", body);
}

TEST(Faststart, MovesMoovAndShiftsOffsets) {
  Bytes ft = box("ftyp", Bytes(16, 1));     // 24 bytes
  Bytes mdat = box("mdat", Bytes(992, 7));  // 1000 bytes
  Bytes moov = stco_moov(32, 500);          // 500 bytes
  ASSERT_EQ(moov.size(), 500u);
  Bytes input = concat({ft, mdat, moov});
  Bytes out = faststart_mp4(input);
  ASSERT_EQ(out.size(), 1524u);
  auto top = *parse_top_level(out);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_TRUE(top[0].is("ftyp"));
  EXPECT_TRUE(top[1].is("moov"));
  EXPECT_TRUE(top[2].is("mdat"));
  // stco entry: the first byte of the mdat payload, now 500 bytes later.
  const std::uint64_t entry = 24 + 8 + 8 + 8 + 8 + 8 + 8 + 8;
  // The position skips ftyp, six nested box headers, and the 8 bytes of version, flags and entry
  // count; the value is 32 + 500.
  EXPECT_EQ(read_u32(out, entry), 532u);
  EXPECT_EQ(out[top[2].payload_offset()], 7);
}

TEST(Faststart, Co64AndTrailingBoxes) {
  Bytes co;
  u32(co, 1);
  u64(co, 1000000);
  Bytes moov = box("moov", box("trak", box("mdia", box("minf", box("stbl", full("co64", 0, co))))));
  // A 32-bit size of 1 means the real size, here 20, follows the type as 64 bits, so this header
  // takes 16 bytes.
  Bytes mdat64 = concat({Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'}, Bytes{0, 0, 0, 0, 0, 0, 0, 20}, Bytes(4, 3)});
  Bytes free = box("free", Bytes(4, 9));
  Bytes input = concat({box("ftyp", Bytes(8, 0)), mdat64, moov, free, Bytes{1, 2, 3}});
  Bytes out = faststart_mp4(input);
  ASSERT_NE(out, input);
  ASSERT_EQ(out.size(), input.size());
  const std::size_t entry = 16 + 8 * 6 + 8;
  EXPECT_EQ(read_u64(out, entry), 1000000u + moov.size());
  // free stays after mdat, the three trailing bytes stay at the end.
  EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(out.end() - 15, out.end() - 3), free);
}

TEST(Faststart, UnchangedInputs) {
  Bytes ft = box("ftyp", Bytes(16, 1));
  Bytes moov = stco_moov(32);
  Bytes mdat = box("mdat", Bytes(100, 7));
  Bytes broken_stco;
  u32(broken_stco, 1000);  // claims 1000 entries
  u32(broken_stco, 1);
  Bytes bad_moov =
      box("moov", box("trak", box("mdia", box("minf", box("stbl", full("stco", 0, broken_stco))))));
  Bytes webm = {0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 0x01, 0x42, 0xf7, 0x81, 0x01};
  // Adding the 60-byte moov would pass 0xFFFFFFFF, which an stco entry cannot hold.
  Bytes overflow_moov = stco_moov(0xFFFFFFF0u);
  const std::vector<Bytes> cases = {
      concat({ft, moov, mdat}),                            // already first
      Bytes(7, 0),                                         // too short
      webm,                                                // not MP4
      concat({ft, mdat, bad_moov}),                        // stco larger than its box
      concat({ft, mdat, box("mdat", Bytes(4, 0)), moov}),  // two data boxes
      concat({ft, mdat, overflow_moov}),                   // 32-bit offset overflow
      concat({ft, mdat}),                                  // no moov
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Bytes copy = cases[i];
    // Taken before the move, so an equal pointer afterwards rules out a rebuilt copy with the same
    // content.
    const auto* before = copy.data();
    Bytes out = faststart_mp4(std::move(copy));
    EXPECT_EQ(out, cases[i]) << i;
    EXPECT_EQ(out.data(), before) << "the same buffer comes back, case " << i;
  }
}

TEST(Faststart, RealTrackStaysReadable) {
  Bytes input = build({video(5, 500, 1000, 1)}, {.moov_first = false});
  auto before = read_movie(input);
  ASSERT_TRUE(before);
  Bytes out = faststart_mp4(input);
  auto after = read_movie(out);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->tracks[0].samples.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& a = before->tracks[0].samples[i];
    const auto& b = after->tracks[0].samples[i];
    // Each side is read at its own table's offset, so an offset left unshifted would compare the
    // wrong bytes.
    EXPECT_TRUE(
        std::equal(input.begin() + a.offset, input.begin() + a.offset + a.size, out.begin() + b.offset));
  }
  EXPECT_EQ(faststart_mp4(input), out);  // deterministic
}

}  // namespace
}  // namespace qb::core::hls::faststart_test

/*
 * Checks the record kept beside a partly downloaded media file, and what is worked out from it.
 * The tests go from chunk arithmetic and the hex bitmap, through the JSON form of the record, to
 * the files on disk. The JSON tests fix which texts are accepted, the values they give and the
 * exact wording and position of errors. The file tests join these parts: a record is written with
 * an encoded bitmap, and byte ranges are then answered from it. An unreadable record must count as
 * no data at all.
 */
#include "core/src/media/partial.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/test_support.h"

namespace qb::core::media::partial_test {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// The count rounds up, so one byte past 2 MiB needs a second chunk, and a chunk size of 0 gives no
// chunks instead of a division by zero. The last chunk counts only the bytes it really has: 5 MiB
// splits into 2, 2 and 1, so holding just the third is 1 MiB.
TEST(ChunkMath, CountsAndBytes) {
  EXPECT_EQ(chunk_count(0, 2 * MiB), 0u);
  EXPECT_EQ(chunk_count(5, 0), 0u);
  EXPECT_EQ(chunk_count(2 * MiB, 2 * MiB), 1u);
  EXPECT_EQ(chunk_count(2 * MiB + 1, 2 * MiB), 2u);
  EXPECT_EQ(bytes_in_present_chunks({true, true, true}, 5 * MiB, 2 * MiB), 5 * MiB);
  EXPECT_EQ(bytes_in_present_chunks({false, false, true}, 5 * MiB, 2 * MiB), 1 * MiB);
  EXPECT_EQ(bytes_in_present_chunks({}, 5 * MiB, 2 * MiB), 0u);
}

// Chunk 0 is the highest bit of the first byte, and the last byte is filled up with zero bits.
// Nine chunks with only the last present therefore give 00 80.
TEST(ChunkBitmap, EncodeDecode) {
  std::vector<bool> nine(9, false);
  nine[8] = true;
  EXPECT_EQ(encode_chunk_bitmap(nine), "0080");
  EXPECT_EQ(encode_chunk_bitmap({}), "");
  std::vector<bool> ten(10, false);
  // Chunks 0 and 1 are the top two bits of the first byte, c0; chunk 9 is the second bit of the
  // next byte, 40.
  ten[0] = ten[1] = ten[9] = true;
  EXPECT_EQ(encode_chunk_bitmap(ten), "c040");
  EXPECT_EQ(decode_chunk_bitmap("C040", 10), ten);
  // An odd number of digits or a character that is not hex voids the whole bitmap: every chunk
  // then counts as missing, and the result still has the length asked for.
  EXPECT_EQ(decode_chunk_bitmap("c04", 10), std::vector<bool>(10, false));
  EXPECT_EQ(decode_chunk_bitmap("zz", 10), std::vector<bool>(10, false));
  // A bitmap that is too short is used as far as it goes: 8 chunks from "ff", the other 12
  // missing.
  auto twenty = decode_chunk_bitmap("ff", 20);
  EXPECT_EQ(std::count(twenty.begin(), twenty.end(), true), 8);
  EXPECT_TRUE(twenty[7]);
  EXPECT_FALSE(twenty[8]);
}

// The text is compared exactly: fixed member order, no spaces, and null for an optional that is
// not set.
TEST(PartialMetaJson, WrittenForm) {
  PartialMeta m{10485760, "video/mp4", 4194304, "c0", 2097152};
  EXPECT_EQ(
      m.serialize(),
      R"({"total_size":10485760,"mime_type":"video/mp4","bytes_received":4194304,"bitmap_hex":"c0","chunk_size":2097152})");
  PartialMeta bare{100, "a\"b", 0, std::nullopt, std::nullopt};
  EXPECT_EQ(
      bare.serialize(),
      R"({"total_size":100,"mime_type":"a\"b","bytes_received":0,"bitmap_hex":null,"chunk_size":null})");
  auto back = PartialMeta::deserialize(m.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bitmap_hex, "c0");
  EXPECT_EQ(back->chunk_size, 2097152u);
  // Text goes out with the usual escapes, and what was written reads back the same.
  PartialMeta odd{18446744073709551615u, "a\\b\n\x01\xC3\xA9/", 0, "", 1};
  EXPECT_EQ(odd.serialize(),
            "{\"total_size\":18446744073709551615,\"mime_type\":\"a\\\\b\\n\\u0001\xC3\xA9/\","
            "\"bytes_received\":0,\"bitmap_hex\":\"\",\"chunk_size\":1}");
  auto odd_back = PartialMeta::deserialize(odd.serialize());
  ASSERT_TRUE(odd_back) << odd_back.error().text();
  EXPECT_EQ(odd_back->total_size, odd.total_size);
  EXPECT_EQ(odd_back->mime_type, odd.mime_type);
  EXPECT_EQ(odd_back->bitmap_hex, "");
  EXPECT_EQ(odd_back->chunk_size, 1u);
  auto bare_back = PartialMeta::deserialize(bare.serialize());
  ASSERT_TRUE(bare_back);
  EXPECT_EQ(bare_back->mime_type, "a\"b");
  EXPECT_FALSE(bare_back->bitmap_hex);
  EXPECT_FALSE(bare_back->chunk_size);
}

TEST(PartialMetaJson, Reading) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A record may be an object or an array of its members in order. The first two members are
  // required; the others may be left out. null stands for an unset bitmap or chunk size, but not
  // for a byte count. Unknown keys and whitespace at the end are accepted, while
  // 18446744073709551616 is one more than 64 bits can hold.
  const Case cases[] = {
      {R"({"total_size":100,"mime_type":"image/png"})", true},
      {R"([100,"image/png"])", true},
      {R"({"total_size":100,"mime_type":"image/png","extra":{"deep":[1,2,{"x":null}]}})", true},
      {"{\"total_size\":100,\"mime_type\":\"image/png\"}\n", true},
      {R"({"total_size":100,"mime_type":"image/png","chunk_size":null,"bitmap_hex":null})", true},
      {R"([100])", false},
      {R"([100,"image/png",0,null,null,7])", false},
      {R"({"total_size":1.0,"mime_type":"image/png"})", false},
      {R"({"total_size":-1,"mime_type":"image/png"})", false},
      {R"({"total_size":18446744073709551616,"mime_type":"image/png"})", false},
      {R"({"total_size":100,"mime_type":"image/png","bytes_received":null})", false},
      {R"({"total_size":100,"total_size":100,"mime_type":"image/png"})", false},
      {R"({"total_size":100})", false},
      {R"({"total_size":100,"mime_type":"image/png","extra":[1,})", false},
      {"{\"total_size\":100,\"mime_type\":\"image/png\"}x", false},
      {"\xEF\xBB\xBF{\"total_size\":100,\"mime_type\":\"image/png\"}", false},
      {R"("text")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PartialMeta::deserialize(c.text).has_value(), c.ok) << c.text;
  // Members that were left out take their defaults: 0 bytes received, and neither bitmap nor chunk
  // size.
  auto m = PartialMeta::deserialize(R"({"total_size":100,"mime_type":"image/png"})");
  EXPECT_EQ(m->bytes_received, 0u);
  EXPECT_FALSE(m->bitmap_hex);
  EXPECT_FALSE(m->chunk_size);
  // Columns count from 1. The missing member is noticed at the closing brace, the 18th character.
  EXPECT_EQ(PartialMeta::deserialize(R"({"total_size":100})").error().text(),
            "missing field `mime_type` at line 1 column 18");
  EXPECT_EQ(PartialMeta::deserialize(R"([100])").error().text(),
            "invalid length 1, expected struct PartialMeta with 5 elements at line 1 column 5");
  // An unknown key's value is skipped, not read, so it may nest deeper than a read value.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_TRUE(PartialMeta::deserialize(R"({"total_size":1,"mime_type":"a","x":)" + deep + "}"));
  // The same brackets under a known key must be refused, since that value is really read.
  EXPECT_FALSE(PartialMeta::deserialize(R"({"total_size":1,"mime_type":"a","chunk_size":)" + deep + "}"));
}

// Where the test above asks only whether a text is taken, this one checks each member it gives.
// The array rows grow from two members to five, and the last row gives the keys in reverse order
// to show that an object's order does not matter.
TEST(PartialMetaJson, Values) {
  struct Case {
    const char* text;
    PartialMeta want;
  };
  const Case cases[] = {
      {R"({"total_size":100,"mime_type":"image/png"})", {100, "image/png", 0, std::nullopt, std::nullopt}},
      {R"([100,"image/png"])", {100, "image/png", 0, std::nullopt, std::nullopt}},
      {R"([100,"image/png",7])", {100, "image/png", 7, std::nullopt, std::nullopt}},
      {R"([100,"image/png",7,null,null])", {100, "image/png", 7, std::nullopt, std::nullopt}},
      {R"([18446744073709551615,"a",5,"ff",1])", {18446744073709551615u, "a", 5, "ff", 1}},
      {R"({"chunk_size":1024,"bitmap_hex":"","bytes_received":3,"mime_type":"v","total_size":9})",
       {9, "v", 3, "", 1024}},
  };
  for (const auto& c : cases) {
    auto m = PartialMeta::deserialize(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(m->total_size, c.want.total_size) << c.text;
    EXPECT_EQ(m->mime_type, c.want.mime_type) << c.text;
    EXPECT_EQ(m->bytes_received, c.want.bytes_received) << c.text;
    EXPECT_EQ(m->bitmap_hex, c.want.bitmap_hex) << c.text;
    EXPECT_EQ(m->chunk_size, c.want.chunk_size) << c.text;
  }
}

// Errors are compared word for word, position included. For a bad value the column is that of its
// last character: in {"total_size":1.0 the number fills columns 15 to 17, so 17 is reported. A
// repeated key is reported at the end of the key, before its value is read, and an array that is
// too long only at its closing bracket, once the full length is known.
TEST(PartialMetaJson, RefusalReasons) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"([100,"image/png",0,null,null,7])",
       "invalid length 6, expected struct PartialMeta with 5 elements at line 1 column 31"},
      {R"({"total_size":1.0,"mime_type":"image/png"})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
      {R"({"total_size":1e3,"mime_type":"image/png"})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 17"},
      {R"({"total_size":-1,"mime_type":"image/png"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"total_size":18446744073709551616,"mime_type":"image/png"})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 34"},
      {R"({"total_size":null,"mime_type":"image/png"})",
       "invalid type: null, expected u64 at line 1 column 18"},
      {R"({"total_size":100,"mime_type":"image/png","bytes_received":null})",
       "invalid type: null, expected u64 at line 1 column 63"},
      {R"([100,"image/png",null])", "invalid type: null, expected u64 at line 1 column 21"},
      {R"({"total_size":100,"total_size":100,"mime_type":"image/png"})",
       "duplicate field `total_size` at line 1 column 30"},
      {R"({"total_size":100,"mime_type":"image/png","bitmap_hex":12})",
       "invalid type: integer `12`, expected a string at line 1 column 57"},
      // Chunks are counted by dividing by the chunk size: zero would divide by zero.
      {R"({"total_size":100,"mime_type":"image/png","chunk_size":0})",
       "invalid value: integer `0`, expected a chunk size of at least 1 byte at line 1 column 56"},
      {R"([100,"image/png",0,null,0])",
       "invalid value: integer `0`, expected a chunk size of at least 1 byte at line 1 column 25"},
      {R"({"mime_type":"image/png"})", "missing field `total_size` at line 1 column 25"},
      {R"({"total_size":100,"mime_type":"image/png"}x)", "trailing characters at line 1 column 43"},
      {"\xEF\xBB\xBF{\"total_size\":100,\"mime_type\":\"image/png\"}",
       "expected a value, found a byte-order mark at line 1 column 1"},
      {R"("text")", R"(invalid type: string "text", expected struct PartialMeta at line 1 column 6)"},
  };
  for (const auto& c : cases) {
    auto m = PartialMeta::deserialize(c.text);
    // A text that is accepted by mistake becomes "ok", so the failure shows it beside the expected
    // message, and error() is not called on a good result.
    EXPECT_EQ(m ? std::string("ok") : m.error().text(), c.want) << c.text;
  }
}

// Without a bitmap the byte count decides. With the count at 0, one set bit is enough and an
// all-zero bitmap is not.
TEST(PartialMetaJson, HoldsData) {
  EXPECT_TRUE((PartialMeta{100, "a", 5, std::nullopt, std::nullopt}).holds_data());
  EXPECT_FALSE((PartialMeta{100, "a", 0, std::nullopt, std::nullopt}).holds_data());
  EXPECT_FALSE((PartialMeta{5 * MiB, "a", 0, "00", std::nullopt}).holds_data());
  // 20 is 0010 0000 in binary, so the third bit from the top is set.
  EXPECT_TRUE((PartialMeta{5 * MiB, "a", 0, "20", std::nullopt}).holds_data());  // third chunk of 2 MiB
}

TEST(PartialFiles, PathsRecordAndRanges) {
  qb::testing::TempDir dir;
  const std::string cid(64, 'a');
  EXPECT_EQ(part_file_path(dir.path(), cid), dir / "media" / (cid + ".part"));
  EXPECT_EQ(partmeta_path(dir.path(), cid), dir / "media" / (cid + ".partmeta"));
  // Nothing has been written yet, not even the media directory, and that must read as not
  // available.
  EXPECT_FALSE(part_range_available(dir.path(), cid, 0, 10).available);
  fs::create_directories(dir / "media");
  // Chunks 0, 1 and 3 of five present.
  PartialMeta m{10 * MiB, "video/mp4", 6 * MiB, encode_chunk_bitmap({true, true, false, true, false}),
                2 * MiB};
  ASSERT_TRUE(write_partial_meta(dir.path(), cid, m));
  // The temporary file used for writing must not stay behind.
  EXPECT_FALSE(fs::exists(dir / "media" / (cid + ".partmeta.json.tmp")));
  // The answer ends where the unbroken run of chunks ends. From byte 100 the run covers chunks 0
  // and 1, so it stops at 4 MiB - 1 although chunk 3 is there too. Ends are inclusive.
  auto r = part_range_available(dir.path(), cid, 100, 10 * MiB - 1);
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.available_end, 4 * MiB - 1);
  // A request that ends inside the run keeps its own end.
  EXPECT_EQ(part_range_available(dir.path(), cid, 0, 1000).available_end, 1000u);
  // Starts in the missing chunk 2, so nothing is offered, not even a later part.
  EXPECT_FALSE(part_range_available(dir.path(), cid, 4 * MiB, 5 * MiB).available);
  // Starts in chunk 3, which covers 6 to 8 MiB, and stops there because chunk 4 is missing.
  EXPECT_EQ(part_range_available(dir.path(), cid, 6 * MiB, 10 * MiB - 1).available_end, 8 * MiB - 1);
  // The older form: bytes counted from 0.
  PartialMeta old{1000, "a", 300, std::nullopt, std::nullopt};
  EXPECT_EQ(part_range_available(old, 0, 999).available_end, 299u);
  EXPECT_FALSE(part_range_available(old, 300, 999).available);
  // A torn or foreign record counts as nothing.
  std::ofstream(partmeta_path(dir.path(), cid)) << "{\"total_size\":";
  EXPECT_FALSE(part_range_available(dir.path(), cid, 0, 10).available);
  // So does one whose chunk size would divide by zero.
  std::ofstream(partmeta_path(dir.path(), cid))
      << R"({"total_size":100,"mime_type":"a","bitmap_hex":"ff","chunk_size":0})";
  EXPECT_FALSE(read_partial_meta(dir.path(), cid));
  EXPECT_FALSE(part_range_available(dir.path(), cid, 0, 10).available);
}

// Two downloads get the same three files, and the first also has a finished file without an
// ending. Only the first download's three may go, which rules out removal by a loose match on the
// name or the ending.
TEST(PartialFiles, RemovingADownloadTakesItsThreeFilesAndNothingElse) {
  qb::testing::TempDir dir;
  const std::string cid(64, 'b'), other(64, 'c');
  fs::create_directories(dir / "media");
  const auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  const fs::path media = dir / "media";
  for (const std::string& c : {cid, other})
    for (std::string_view ending : {".part", ".partmeta", ".partmeta.json.tmp"})
      touch(media / (c + std::string(ending)));
  touch(media / cid);
  EXPECT_TRUE(remove_partial_download(dir.path(), cid));
  for (std::string_view ending : {".part", ".partmeta", ".partmeta.json.tmp"}) {
    EXPECT_FALSE(fs::exists(media / (cid + std::string(ending)))) << ending;
    EXPECT_TRUE(fs::exists(media / (other + std::string(ending)))) << ending;
  }
  EXPECT_TRUE(fs::exists(media / cid)) << "the stored file stays";
  // The return value tells whether anything was removed, so a second call gives false.
  EXPECT_FALSE(remove_partial_download(dir.path(), cid)) << "nothing left to remove";
  // Seen from the media directory, "../x" plus ".part" names this very file. It must exist for the
  // check to mean something: the call has to return false and leave it in place.
  touch(dir / "x.part");
  EXPECT_FALSE(remove_partial_download(dir.path(), "../x"));
  EXPECT_TRUE(fs::exists(dir / "x.part"));
}

}  // namespace
}  // namespace qb::core::media::partial_test

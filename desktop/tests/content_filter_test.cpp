// The content filter on media: the check of a blob by its SHA-256 and its perceptual hash
// with the record of each refusal, the scan of the media folders by file name, and the
// load of the in-memory sets with its failure remembered, against a real store.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tests/store_fixture.h"
#include "desktop/src/content_filter/media_check.h"

namespace qb::desktop::content_filter_test {
namespace {

namespace fs = std::filesystem;
using core::fixture::log_count_since;
using core::fixture::log_text;
namespace cf = content_filter;

// The 32 x 32 grey pattern (7x + 13y + 3xy) mod 256, whose perceptual hash is known.
constexpr const char* kPatternPhash = "8300008f4fefef9f";

// Encodes 8-bit grey pixels as a PNG in memory through libpng's simplified API. pixels must hold
// at least width * height bytes, row after row, since the stride of 0 tells libpng that the rows
// are packed without padding.
Bytes grey_png(int width, int height, const std::vector<std::uint8_t>& pixels) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes no image and only stores a sufficient size in size, which the
  // buffer below is then given.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // The second call sets size to the bytes really written. Cutting to it matters because spare
  // bytes at the end would change the SHA-256 of the blob.
  out.resize(size);
  return out;
}

// Builds the picture behind kPatternPhash. The modulo keeps each value in a byte: x = y = 1 gives
// 7 + 13 + 3 = 23, and x = y = 31 gives 3503 mod 256 = 175.
Bytes pattern_png() {
  std::vector<std::uint8_t> px(32 * 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      px[static_cast<std::size_t>(y * 32 + x)] = (7 * x + 13 * y + 3 * x * y) % 256;
  return grey_png(32, 32, px);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Raises only the hex letters a to f, so digits stay as they are and a digest keeps its length.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Two separate lists are in play: check() consults the in-memory sets of filter, which the tests
// fill directly, while block() writes rows of the blocked_hashes table, which the folder scan and
// the load read. Filling one does not fill the other until load_blocklist_into_memory runs.
struct ContentFilterTest : core::fixture::StoreTest {
  std::shared_ptr<core::moderation::ContentFilterState> filter = core::moderation::new_content_filter_state();
  fs::path data_dir = tmp / "data";
  std::size_t log_mark = 0;

  void SetUp() override {
    StoreTest::SetUp();
    // Taken after the base set-up, so that logged() counts only lines written by the test body and
    // not those of earlier tests or of opening the store.
    log_mark = log_text().size();
  }
  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  // Every blocked_events row as "cid|hash_matched|hash_type|category|source_context".
  std::vector<std::string> events() {
    auto c = raw();
    // In SQL a NULL in one of the columns would make the whole joined text NULL, so a row equals
    // an expected text only when the five columns are filled.
    auto rows = c.query(
        "SELECT cid || '|' || hash_matched || '|' || hash_type || '|' || category || '|' || source_context "
        "FROM blocked_events ORDER BY id",
        [](const core::Row& r) { return r.text(0); });
    EXPECT_TRUE(rows);
    // A failed query is reported above and then read as no rows, so that the empty result is not
    // dereferenced.
    return rows ? *rows : std::vector<std::string>{};
  }
  // The values are pasted into the SQL text, so hash and type must not contain a single quote. The
  // category stored here differs from the "blocked" that the expected events carry: the record
  // does not copy it from the list.
  void block(const std::string& hash, const std::string& type = "sha256") {
    exec("INSERT OR REPLACE INTO blocked_hashes(hash, hash_type, category) VALUES('" + hash + "', '" + type +
         "', 'csam')");
  }
  std::expected<void, std::string> check(const Bytes& data, std::string_view context = "share_files") {
    return cf::check_media_blocked(data, *filter, *store, context);
  }
  // The content is one fixed letter, whose digest is none of the names used, so a flagged file can
  // only have been matched by its name.
  void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
};

// ---- check_media_blocked

TEST_F(ContentFilterTest, ListedSha256IsRefusedAndRecordedEvenForNonImages) {
  const Bytes blob = bytes_of("not an image at all");
  const std::string sha = sha256_hex(blob);
  filter->sha256_set.replace({sha});
  auto r = check(blob, "p2p_v1_inbound");
  // The assertion has to stop the test here, because reading error() of an expected that holds a
  // value is undefined.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Contenido bloqueado por filtro de seguridad");
  // The digest stands twice: once as the identity of the blob and once as the list entry that
  // matched it.
  EXPECT_EQ(events(), std::vector<std::string>{sha + "|" + sha + "|sha256|blocked|p2p_v1_inbound"});
  EXPECT_EQ(logged("[CONTENT-FILTER] Blocked by SHA256: " + sha.substr(0, 16) + " context=p2p_v1_inbound"),
            1);

  // The empty blob is refused only when its own digest is listed.
  const Bytes empty;
  EXPECT_TRUE(check(empty));
  filter->sha256_set.replace({sha256_hex(empty)});
  EXPECT_FALSE(check(empty));
}

TEST_F(ContentFilterTest, ListedPerceptualHashIsRefusedWithItsOwnMatch) {
  // Needs the perceptual hash itself; it answers none until its body is in the build.
  const Bytes png = pattern_png();
  const std::string sha = sha256_hex(png);
  // Only the perceptual set is filled, so the SHA-256 lookup cannot be what refuses the picture.
  // The event then holds two different hashes, the digest as cid and the perceptual hash as the
  // match.
  filter->phash_set.replace({kPatternPhash});
  auto r = check(png, "hubra_fetch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cf::kBlockedContentText);
  EXPECT_EQ(events(), std::vector<std::string>{sha + "|" + kPatternPhash + "|phash|blocked|hubra_fetch"});
  EXPECT_EQ(logged("[CONTENT-FILTER] Blocked by pHash: " + sha.substr(0, 16) + " matched=" + kPatternPhash +
                   " context=hubra_fetch"),
            1);
}

TEST_F(ContentFilterTest, UnlistedAndNearMissesPass) {
  const Bytes png = pattern_png();
  // Half a PNG still begins with the PNG signature but cannot be decoded in full. It stands for
  // damaged media, which has to pass the check instead of being refused for being unreadable.
  const Bytes truncated(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  // Listed forms that can never equal a computed text: upper case, one bit away.
  filter->sha256_set.replace({upper(sha256_hex(png)), upper(sha256_hex(truncated))});
  // The last digit goes from f (1111) to e (1110), a distance of one bit. The picture still
  // passes, so perceptual hashes are compared for equality and not by closeness.
  filter->phash_set.replace({"8300008f4fefef9e", upper(kPatternPhash)});
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"text", bytes_of("hola, esto es texto\n")},
      {"mp4 header", Bytes{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0}},
      {"truncated png", truncated},
      {"pattern png", png},
  };
  for (const auto& c : cases) EXPECT_TRUE(check(c.data)) << c.name;
  EXPECT_TRUE(events().empty());
}

// A failed write to the event table must not turn a refusal into a pass: the caller gets the same
// error text as when the record succeeds.
TEST_F(ContentFilterTest, RefusalStandsWhenItCannotBeRecorded) {
  const Bytes blob = bytes_of("listed");
  filter->sha256_set.replace({sha256_hex(blob)});
  // Renaming the table makes the insert fail while the rest of the store keeps working, and leaves
  // the rows countable under the new name.
  exec("ALTER TABLE blocked_events RENAME TO blocked_events_away");
  auto r = check(blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cf::kBlockedContentText);
  EXPECT_EQ(count("blocked_events_away"), 0);
}

// ---- scan_existing_media

TEST_F(ContentFilterTest, ScanFlagsListedNamesOneLevelDeepAndKeepsFiles) {
  const std::string root_cid(64, 'a'), group_cid(64, 'b'), deep_cid(64, 'c'), free_cid(64, 'd');
  const std::string upper_cid = upper(std::string(64, 'e'));
  // free_cid is left out on purpose, as the well-formed name that is not listed.
  for (const auto& h : {root_cid, group_cid, deep_cid, upper_cid}) block(h);
  const fs::path media = data_dir / "media";
  // Three of the eight are flagged: root_cid, group_cid and upper_cid. The ".mime" and ".part"
  // names fail because the whole file name is compared, and deep_cid lies two folders below media.
  // The lower-case twin sits in its own folder, which also keeps the two names apart on a file
  // system that ignores case.
  const std::vector<fs::path> files = {
      media / root_cid,
      media / (root_cid + ".mime"),
      media / (root_cid + ".part"),
      media / "g1" / group_cid,
      media / "g1" / "sub" / deep_cid,
      media / free_cid,
      media / upper_cid,
      // The lower-case name of an upper-case entry is not listed.
      media / "g2" / std::string(64, 'e'),
  };
  for (const auto& f : files) touch(f);

  EXPECT_EQ(cf::scan_existing_media(*store, data_dir), 3u);
  // Folder order is the file system's: the rows are compared as a set.
  auto rows = events();
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> want;
  for (const auto& h : {root_cid, group_cid, upper_cid})
    want.push_back(h + "|" + h + "|sha256|blocked|scan_existing");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows, want);
  EXPECT_EQ(logged("[CONTENT-FILTER] Flagged blocked media (not pinning): "), 3);
  // A count of one shows that the ".mime" and ".part" neighbours, which share these 16 characters,
  // were not logged as well.
  EXPECT_EQ(logged("[CONTENT-FILTER] Flagged blocked media (not pinning): " + root_cid.substr(0, 16)), 1);
  EXPECT_EQ(
      logged("[CONTENT-FILTER] Scan complete: 3 blocked files flagged (kept on disk, not served to peers)"),
      1);
  // Flagging must leave the disk untouched, for flagged files as much as for the others.
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
}

// A configured custom folder becomes the root whose direct subfolders are visited. The default
// media folder is still read, but at its top level only, so in_default_group is listed and present
// yet not flagged: three of four.
TEST_F(ContentFilterTest, ScanWithCustomRootVisitsBothFoldersButOnlyTheRootsSubfolders) {
  const fs::path custom = tmp / "elsewhere";
  ASSERT_TRUE(store->set_config("media:custom_path", custom.string()));
  const std::string in_default(64, '1'), in_default_group(64, '2'), in_custom(64, '3'),
      in_custom_group(64, '4');
  for (const auto& h : {in_default, in_default_group, in_custom, in_custom_group}) block(h);
  touch(data_dir / "media" / in_default);
  touch(data_dir / "media" / "g1" / in_default_group);
  touch(custom / in_custom);
  touch(custom / "g1" / in_custom_group);

  EXPECT_EQ(cf::scan_existing_media(*store, data_dir), 3u);
  auto rows = events();
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> want;
  for (const auto& h : {in_default, in_custom, in_custom_group})
    want.push_back(h + "|" + h + "|sha256|blocked|scan_existing");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows, want);
}

// Neither a missing folder nor a folder without listed names is an error. Both give 0, and even
// the closing summary line is left out.
TEST_F(ContentFilterTest, ScanThatFlagsNothingOrHasNoMediaFolderLogsNothing) {
  block(std::string(64, 'a'));
  EXPECT_EQ(cf::scan_existing_media(*store, data_dir), 0u);  // no media folder at all
  touch(data_dir / "media" / std::string(64, 'f'));
  touch(data_dir / "media" / "notes.txt");
  EXPECT_EQ(cf::scan_existing_media(*store, data_dir), 0u);
  EXPECT_EQ(logged("[CONTENT-FILTER]"), 0);
  EXPECT_TRUE(events().empty());
}

// ---- load_blocklist_into_memory

TEST_F(ContentFilterTest, FailedLoadKeepsTheSetsAndIsRememberedUntilALoadSucceeds) {
  const std::string sha(64, 'a');
  // Written before the rename, so the row moves away with the table and is there again for the
  // second load.
  block(sha);
  // "kept" is a marker that is not in the table: it survives as long as the set is left alone and
  // disappears once a load replaces the content.
  filter->sha256_set.replace({"kept"});
  exec("ALTER TABLE blocked_hashes RENAME TO blocked_hashes_away");
  auto failed = core::moderation::load_blocklist_into_memory(*filter, *store);
  EXPECT_FALSE(failed);
  // The failure is reported twice, as the returned error and as a flag in the shared state, where
  // code that did not make the call can see it.
  EXPECT_TRUE(filter->load_failed.load());
  EXPECT_TRUE(filter->sha256_set.contains("kept"));

  exec("ALTER TABLE blocked_hashes_away RENAME TO blocked_hashes");
  EXPECT_TRUE(core::moderation::load_blocklist_into_memory(*filter, *store));
  EXPECT_FALSE(filter->load_failed.load());
  EXPECT_TRUE(cf::string_set_contains(filter->sha256_set, sha));
  EXPECT_FALSE(cf::string_set_contains(filter->sha256_set, "kept"));
}

// An entry counts only if a computed hash could equal it: type "sha256" with 64 lower-case hex
// digits or "phash" with 16. The cases miss by one property at a time, such as 63 or 65 digits, a
// "g" in the last place, or the type in capitals.
TEST(ContentFilterEntries, OnlyMatchableFormsCount) {
  const std::string sha(64, 'a');
  struct Case {
    std::string type;
    std::string hash;
    bool matchable;
  };
  const Case cases[] = {
      {"sha256", sha, true},
      {"sha256", upper(sha), false},
      {"sha256", sha.substr(1), false},
      {"sha256", sha + "a", false},
      {"sha256", std::string(63, 'a') + "g", false},
      {"phash", kPatternPhash, true},
      {"phash", upper(kPatternPhash), false},
      {"phash", sha, false},
      {"SHA256", sha, false},
      {"md5", std::string(32, 'a'), false},
      {"sha256", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::moderation::is_matchable_entry(c.type, c.hash), c.matchable) << c.type << " " << c.hash;
}

}  // namespace
}  // namespace qb::desktop::content_filter_test

/*
 * Checks how stored messages, albums and shared files become the records a desktop gallery shows
 * and sends: named group counts, file views, album entries with thumbnails, and HLS segments
 * paired with their cids. The store-backed tests fill a real store through one fixture, put files
 * under its data folder, call the function under test and compare fields or JSON. Thumbnail tests
 * depend on disk state: a first call writes into thumbs_hq and a later call reads from it.
 * Dropping the groups table part way through a test shows what a failed read yields.
 */
#include "desktop/src/state/media_records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/tests/store_fixture.h"
#include "desktop/src/thumbnails/raster.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::media_records_test {
namespace {

namespace fs = std::filesystem;

// A content id is the SHA-256 of the bytes in hex, so equal texts give equal ids and a different
// text gives a separate item.
std::string cid_of(std::string_view text) { return sha256_hex(as_bytes(text)); }

// Creates missing parent folders and replaces a file already there. The stream is a temporary, so
// it is flushed and closed when the statement ends and the next call can read the whole file.
void put(const fs::path& p, ByteSpan bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Fills a three-channel raster with a wrapping pattern: byte 37 is 259, stored as 3. The width is
// widened to size_t before multiplying so the product is not cut to 32 bits. A failed encode marks
// the test failed and yields empty bytes.
Bytes jpeg_image(std::uint32_t w, std::uint32_t h) {
  thumbnails::Raster r{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < r.pixels.size(); ++i) r.pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto jpeg = thumbnails::encode_jpeg(r, 90);
  EXPECT_TRUE(jpeg);
  return jpeg.value_or(Bytes{});
}

// The media root sits beside the store's own folder, under their common parent. The two key pairs
// are fresh for each test and tell own messages from those of another peer.
struct MediaRecordsTest : core::fixture::StoreTest {
  fs::path data() const { return dir().parent_path(); }
  fs::path root() const { return data() / "media"; }
  p2p::Keypair own = p2p::Keypair::generate();
  p2p::Keypair other = p2p::Keypair::generate();

  // A group message carrying media that the gallery lists (its file is indexed).
  void media_message(const std::string& group, const std::string& cid, const p2p::Keypair& sender,
                     std::int64_t ts) {
    // The last argument, 10, comes back as the size in the gallery view.
    core::ChatMessage m = core::fixture::msg(group, "m-" + cid, ts, 10);
    m.sender_peer_id = sender.peer_id().to_bytes();
    m.media_cid = cid;
    m.media_type = "image/png";
    m.media_filename = "f.png";
    // A failed ASSERT here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(store->upsert_message(m));
    ASSERT_TRUE(store->put_media_index(cid, cid));
  }
};

TEST_F(MediaRecordsTest, GroupCountsAreNamedAndKeepTheirOrder) {
  ASSERT_TRUE(store->upsert_group(core::fixture::group("g1", "Playa")));
  // "g1" comes twice to show that entries are not merged or sorted, and "deleted" has no stored
  // group, so its name stays empty.
  const std::vector<core::GroupCount> counts = {{"g1", 5}, {"deleted", 3}, {"g1", 1}};
  const auto out = media_group_counts(*store, counts);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].group_id, "g1");
  EXPECT_EQ(out[0].group_name, "Playa");
  EXPECT_EQ(out[0].count, 5);
  EXPECT_EQ(out[1].group_id, "deleted");
  EXPECT_EQ(out[1].group_name, "");
  EXPECT_EQ(out[1].count, 3);
  EXPECT_EQ(out[2].count, 1);

  // A store that cannot read its groups still lists every count, unnamed.
  exec("DROP TABLE groups");
  for (const auto& c : media_group_counts(*store, counts)) EXPECT_EQ(c.group_name, "");
}

TEST_F(MediaRecordsTest, SharedFileViewsTellOwnMediaGroupsAndAlbums) {
  const std::string mine = cid_of("mine"), theirs = cid_of("theirs"), shared = cid_of("shared"),
                    loose = cid_of("loose");
  media_message("g1", mine, own, 30);
  media_message("g2", theirs, other, 20);
  ASSERT_TRUE(store->upsert_album("alb", "Verano"));
  ASSERT_TRUE(store->upsert_shared_file(shared, "s.png", "image/png", 77, "alb"));
  // An empty album id means the file is in no album.
  ASSERT_TRUE(store->upsert_shared_file(loose, "l.png", "image/png", 5, ""));
  auto items = store->list_gallery_media(100, 0, "");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);

  // The views are built from the gallery items and the local peer's id bytes alone, without the
  // store.
  const auto views = shared_file_views(*items, own.peer_id().to_bytes());
  ASSERT_EQ(views.size(), items->size());
  std::map<std::string, SharedFileView> by_cid;
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].cid, (*items)[i].cid);  // input order kept
    by_cid[views[i].cid] = views[i];
  }
  EXPECT_TRUE(by_cid[mine].is_own);
  EXPECT_EQ(by_cid[mine].group_id, "g1");
  EXPECT_EQ(by_cid[mine].album_id, "");
  EXPECT_EQ(by_cid[mine].filename, "f.png");
  EXPECT_EQ(by_cid[mine].mime_type, "image/png");
  EXPECT_EQ(by_cid[mine].size, 10u);
  EXPECT_EQ(by_cid[mine].added_at, 30);
  EXPECT_FALSE(by_cid[theirs].is_own);
  EXPECT_EQ(by_cid[theirs].group_id, "g2");
  // A shared file has no sending message, so it counts as own and carries no group.
  EXPECT_TRUE(by_cid[shared].is_own);
  EXPECT_EQ(by_cid[shared].album_id, "alb");
  EXPECT_EQ(by_cid[shared].group_id, "");
  EXPECT_EQ(by_cid[shared].size, 77u);
  EXPECT_TRUE(by_cid[loose].is_own);
  EXPECT_EQ(by_cid[loose].album_id, "");
  EXPECT_EQ(by_cid[loose].group_id, "");
}

TEST_F(MediaRecordsTest, AlbumEntriesCarryACachedHighQualityThumbnail) {
  const Bytes photo = jpeg_image(1200, 600);
  const std::string photo_cid = sha256_hex(photo), video_cid = cid_of("video bytes");
  // Neither file gets an index entry; they are found by their cid as the file name directly under
  // the media root.
  put(root() / photo_cid, photo);
  put(root() / video_cid, to_bytes("video bytes"));
  const std::vector<core::SharedFile> files = {
      {photo_cid, "foto.jpg", "image/jpeg", static_cast<std::int64_t>(photo.size()), 0, "alb"},
      {video_cid, "clip.mp4", "video/mp4", 11, 0, "alb"},
      {cid_of("missing"), "gone.png", "image/png", 3, 0, "alb"},
  };

  auto entries = album_share_entries(*store, data(), root(), files);
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(entries[0].thumb);
  auto decoded = thumbnails::decode_image(*entries[0].thumb);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 500u);  // fitted into 500 x 500
  EXPECT_EQ(decoded->height, 250u);
  EXPECT_FALSE(entries[1].thumb);  // video bytes are no image
  EXPECT_FALSE(entries[2].thumb);
  const fs::path cached = data() / "thumbs_hq" / photo_cid;
  EXPECT_TRUE(fs::is_regular_file(cached));
  // A failed thumbnail leaves nothing behind in the cache folder.
  EXPECT_FALSE(fs::exists(data() / "thumbs_hq" / video_cid));

  // The document's form: keys in order, "thumb" only where there is one.
  std::string json;
  JsonWriter(json).value(entries[1]);
  EXPECT_EQ(json,
            "{\"cid\":\"" + video_cid + "\",\"filename\":\"clip.mp4\",\"mime\":\"video/mp4\",\"size\":11}");
  json.clear();
  JsonWriter(json).value(entries[0]);
  EXPECT_EQ(json,
            "{\"cid\":\"" + photo_cid + "\",\"filename\":\"foto.jpg\",\"mime\":\"image/jpeg\",\"size\":" +
                std::to_string(photo.size()) + ",\"thumb\":\"" + base64_encode(*entries[0].thumb) + "\"}");

  // The second share reads the cached file, whatever it holds.
  put(cached, to_bytes("cached"));
  entries = album_share_entries(*store, data(), root(), files);
  // These bytes are no image, so equality proves the cached file is passed on without being
  // decoded or made again.
  EXPECT_EQ(entries[0].thumb, to_bytes("cached"));
}

TEST_F(MediaRecordsTest, AThumbnailThatCannotBeCachedIsStillSent) {
  const Bytes photo = jpeg_image(40, 80);
  const std::string cid = sha256_hex(photo);
  // The file name is not the cid, so the index entry is what leads to it.
  ASSERT_TRUE(store->put_media_index(cid, "Fotos_g/foto.jpg"));
  put(root() / "Fotos_g" / "foto.jpg", photo);
  // A plain file in place of the folder makes every write into thumbs_hq fail. The second round
  // shows that the thumbnail is then made afresh.
  put(data() / "thumbs_hq", to_bytes("a file where the folder should be"));
  for (int i = 0; i < 2; ++i) {
    auto thumb = album_thumbnail(*store, data(), root(), cid);
    ASSERT_TRUE(thumb);
    EXPECT_TRUE(thumbnails::decode_image(*thumb));
  }
  EXPECT_TRUE(fs::is_regular_file(data() / "thumbs_hq"));
  // A text that is not a content id is never joined to a path.
  put(data() / "thumbs_hq2" / "x", to_bytes("x"));
  // Joined to thumbs_hq or to the media root, this text would reach the file just written, so an
  // empty result shows the id was refused.
  EXPECT_FALSE(album_thumbnail(*store, data(), root(), "../thumbs_hq2/x"));
}

TEST(PairHlsSegments, EachSegmentGoesWithItsCidInOrder) {
  // Each segment holds one byte equal to its index, so a swapped pair would show.
  std::vector<core::hls::HlsSegment> segments(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    segments[i].data = Bytes{static_cast<std::uint8_t>(i)};
    segments[i].index = i;
  }
  const std::vector<std::string> cids = {"c0", "c1", "c2"};
  EXPECT_EQ(pair_hls_segments(segments, cids),
            (std::vector<HlsSegmentBlob>{{"c0", Bytes{0}}, {"c1", Bytes{1}}, {"c2", Bytes{2}}}));
  // Pairing stops at the shorter list: three segments with one cid give one blob, and no segments
  // give none.
  const std::vector<std::string> short_list = {"c0"};
  EXPECT_EQ(pair_hls_segments(segments, short_list), (std::vector<HlsSegmentBlob>{{"c0", Bytes{0}}}));
  EXPECT_TRUE(pair_hls_segments({}, cids).empty());
}

TEST_F(MediaRecordsTest, GroupNamesOfEveryStoredGroup) {
  ASSERT_TRUE(store->upsert_group(core::fixture::group("g1", "Playa")));
  ASSERT_TRUE(store->upsert_group(core::fixture::group("g2", "Monte")));
  EXPECT_EQ(group_name_map(*store), (std::map<std::string, std::string>{{"g1", "Playa"}, {"g2", "Monte"}}));
  // With the table gone the read fails, and the result is an empty map instead of an error.
  exec("DROP TABLE groups");
  EXPECT_TRUE(group_name_map(*store).empty());
}

}  // namespace
}  // namespace qb::desktop::media_records_test

/*
 * Drives the media server with HTTP requests for thumbnails, HLS playlists and segments, and
 * stored media. Most tests put files in the data folder, fill the fixture's path or manifest maps,
 * send a request, and then compare the response with the expected bytes, the cache and the list of
 * peer requests. The HLS tests cut a generated video with the packager first and expect the server
 * to reproduce those same bytes. Video tests need ffmpeg and ffprobe and are skipped without them.
 * The last test runs the server on a real SQLite store instead of the fixture's maps.
 */
#include <fmt/format.h>

#include "base/src/encoding.h"
#include "core/src/hls/segmenter.h"
#include "core/src/hls/streamed.h"
#include "desktop/src/thumbnails/raster.h"
#include "desktop/tests/media_server_fixture.h"

namespace qb::desktop::media_server::media_routes_test {
namespace {

using testing::MediaServerTest;
namespace fs = std::filesystem;

// Reads in binary so bytes compare exactly. A file that cannot be opened gives an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Makes a 64 x 48 test clip at 10 frames a second with a key frame at least every 20 frames, which
// is every 2 seconds, so there are places to cut segments. The file is removed after reading, and
// the caller decides where the bytes are stored. The path stands in single quotes for the shell,
// so it must not contain one.
std::string make_video(const fs::path& dir, int seconds) {
  const auto out = dir / "src.mp4";
  const std::string cmd = fmt::format(
      "ffmpeg -y -v error -f lavfi -i testsrc=size=64x48:rate=10 -t {} -c:v libx264 -g 20 -pix_fmt yuv420p "
      "'{}'",
      seconds, out.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto bytes = read_all(out);
  fs::remove(out);
  return bytes;
}

// Both tools are required; the shell returns 0 only when the two lookups succeed.
bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0;
}

// Byte values wrap at 256: byte 20 is 260, stored as 4.
thumbnails::Raster pattern(std::uint32_t w, std::uint32_t h) {
  thumbnails::Raster r{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < r.pixels.size(); ++i) r.pixels[i] = static_cast<std::uint8_t>(i * 13);
  return r;
}

std::pair<std::uint32_t, std::uint32_t> jpeg_size(const std::string& body) {
  std::uint32_t w = 0, h = 0;
  EXPECT_TRUE(thumbnails::decode_image(as_bytes(body), 0, 0, &w, &h));
  return {w, h};
}

TEST_F(MediaServerTest, ThumbnailsMadeOnceThenServedFromFile) {
  const Bytes jpeg = *thumbnails::encode_jpeg(pattern(1200, 900), 90);
  const std::string cid = sha256_hex(jpeg);
  // The item lies in a group folder, so the path entry below tells the server where to look.
  put(data() / "media" / "Fotos_g1" / cid, to_string(jpeg));
  put(data() / "media" / "Fotos_g1" / (cid + ".mime"), "image/jpeg");
  media_paths[cid] = "Fotos_g1/" + cid;
  // The query is not part of the id: the thumbnail is stored under the bare cid.
  auto first = get("/thumb_hq/" + cid + "?v=2");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(first.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first.header("Access-Control-Allow-Origin"), kOrigin);
  // 1200 x 900 fitted into 500 x 500 is scaled by 500/1200, giving 500 x 375. The small route fits
  // into 200 and gives 200 x 150.
  EXPECT_EQ(jpeg_size(first.body), (std::pair<std::uint32_t, std::uint32_t>{500, 375}));
  EXPECT_EQ(read_all(data() / "thumbs_hq" / cid), first.body);
  // The two sizes have separate folders, and asking for one does not make the other.
  EXPECT_FALSE(fs::exists(data() / "thumbs" / cid));
  // The stored file is served as it is, whatever it holds.
  put(data() / "thumbs_hq" / cid, "not really a jpeg");
  auto second = get("/thumb_hq/" + cid);
  EXPECT_EQ(second.body, "not really a jpeg");
  EXPECT_EQ(second.header("Content-Type"), "image/jpeg");
  auto small = get("/thumb/" + cid);
  EXPECT_EQ(jpeg_size(small.body), (std::pair<std::uint32_t, std::uint32_t>{200, 150}));
}

TEST_F(MediaServerTest, NoThumbnailMeansNotFoundNeverTheItemItself) {
  const std::string pdf = "%PDF-1.4 a document";
  const std::string cid = sha256_hex(as_bytes(pdf));
  put(data() / "media" / cid, pdf);
  put(data() / "media" / (cid + ".mime"), "application/pdf");
  EXPECT_EQ(get("/thumb/" + cid).status, 404);
  EXPECT_FALSE(fs::exists(data() / "thumbs" / cid));
  // Starts with the JPEG signature but has no image after it, so the type looks right and decoding
  // fails. The space after the last escape matters: without it the "b" would be read as another
  // hex digit.
  const std::string broken = "\xFF\xD8\xFF broken";
  const std::string bcid = sha256_hex(as_bytes(broken));
  put(data() / "media" / bcid, broken);
  put(data() / "media" / (bcid + ".mime"), "image/jpeg");
  EXPECT_EQ(get("/thumb/" + bcid).status, 404);
  // A well-formed id with no item is 404, while a text that is no id at all is 400.
  EXPECT_EQ(get("/thumb/" + std::string(64, 'd')).status, 404);
  EXPECT_EQ(get("/thumb/xyz").status, 400);
}

TEST_F(MediaServerTest, VideoThumbnail) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string video = make_video(dir.path(), 1);
  const std::string cid = sha256_hex(as_bytes(video));
  put(data() / "media" / cid, video);
  put(data() / "media" / (cid + ".mime"), "video/mp4");
  auto r = get("/thumb/" + cid);
  EXPECT_EQ(r.status, 200);
  // The 64 x 48 frame keeps its 4:3 shape and is enlarged to 200 x 150.
  EXPECT_EQ(jpeg_size(r.body), (std::pair<std::uint32_t, std::uint32_t>{200, 150}));
  EXPECT_TRUE(fs::exists(data() / "thumbs" / cid));
  // Making the thumbnail must leave no _vthumb_ working file among the media.
  for (const auto& e : fs::directory_iterator(data() / "media"))
    EXPECT_FALSE(e.path().filename().string().starts_with("_vthumb_"));
}

// Stores one video with its type and manifest, and keeps the package made from it as the expected
// result. The cache starts without these segments, since the packager is called directly and not
// through the server.
struct HlsRoutes : MediaServerTest {
  std::string video, vcid;
  core::hls::HlsPackage pkg;
  void SetUp() override {
    MediaServerTest::SetUp();
    // Skipping in SetUp also keeps the test body from running; TearDown still runs.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    // Nine seconds at 10 frames a second are 90 frames, enough for the three segments the tests
    // index.
    video = make_video(dir.path(), 9);
    vcid = sha256_hex(as_bytes(video));
    put(data() / "media" / vcid, video);
    put(data() / "media" / (vcid + ".mime"), "video/mp4");
    auto p = core::hls::segment_video(as_bytes(video));
    ASSERT_TRUE(p);
    pkg = std::move(*p);
    ASSERT_GE(pkg.segments.size(), 3u);
    manifests[vcid] = pkg.manifest;
  }
};

TEST_F(HlsRoutes, PlaylistAndPathRules) {
  auto r = get("/hls/" + vcid + "/playlist.m3u8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, pkg.manifest);
  const std::string other(64, '1');
  // A manifest that points to another host is not handed out, although one is known for this id.
  manifests[other] = "#EXTM3U\n#EXTINF:4,\nhttp://evil.example/seg.m4s\n";
  EXPECT_EQ(get("/hls/" + other + "/playlist.m3u8").status, 404);
  EXPECT_EQ(get("/hls/" + std::string(64, '2') + "/playlist.m3u8").status, 404);
  // In turn: no file part, an extra path part, a malformed video id, an empty init id, dots inside
  // a segment id, and an unknown file name.
  for (const std::string& path :
       {std::string("/hls/ab12"), "/hls/" + vcid + "/x/playlist.m3u8", std::string("/hls/zz/playlist.m3u8"),
        "/hls/" + vcid + "/init_.mp4", "/hls/" + vcid + "/seg_../../x.m4s", "/hls/" + vcid + "/other.txt"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

TEST_F(HlsRoutes, SegmentsRegeneratedThenCachedAndReadableByFfprobe) {
  const std::string wanted = pkg.segment_cids[1];
  auto r = get("/hls/" + vcid + "/seg_" + wanted + ".m4s");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.body, to_string(pkg.segments[1].data));
  // Asking for one segment cuts the whole video, so the init file and the other segments are
  // cached as well.
  cache->with([&](core::hls::HlsSegmentCache& c) {
    EXPECT_TRUE(c.contains(pkg.init_cid));
    for (const auto& s : pkg.segment_cids) EXPECT_TRUE(c.contains(s));
  });
  fs::remove(data() / "media" / vcid);  // from now on only the cache can answer
  auto init = get("/hls/" + vcid + "/init_" + pkg.init_cid + ".mp4");
  EXPECT_EQ(init.body, to_string(pkg.init_segment));
  const auto out = dir / "probe.txt";
  const std::string probe = fmt::format(
      "ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 "
      "'http://127.0.0.1:{}/hls/{}/playlist.m3u8' > '{}'",
      port, vcid, out.string());
  ASSERT_EQ(std::system(probe.c_str()), 0);
  // One packet per frame makes 9 x 10 = 90, so ffprobe must have fetched the playlist, the init
  // file and each segment through the server.
  EXPECT_NE(read_all(out).find("video,90"), std::string::npos) << read_all(out);
  EXPECT_TRUE(hls_requests.empty());
}

TEST_F(HlsRoutes, SegmentFromPeersOrNotFound) {
  // No video is stored under this id, so the segment cannot be made locally and has to be
  // requested.
  const std::string absent_video(64, '3');
  const std::string seg = pkg.segment_cids[0];
  // Plays the peer: the requested segment appears in the media folder under its own cid, where the
  // route then finds it. Other ids get nothing, which the last check relies on.
  on_hls_request = [&](const std::string& cid) {
    if (cid == seg) put(data() / "media" / seg, to_string(pkg.segments[0].data));
  };
  auto r = get("/hls/" + absent_video + "/seg_" + seg + ".m4s");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, to_string(pkg.segments[0].data));
  ASSERT_EQ(hls_requests.size(), 1u);
  EXPECT_EQ(hls_requests[0], seg);
  // A stored file whose bytes do not match its name is not served as that segment.
  const std::string fake(64, '4');
  put(data() / "media" / fake, "garbage");
  EXPECT_EQ(get("/hls/" + absent_video + "/seg_" + fake + ".m4s").status, 404);
}

// Above the streaming bound the stored video is never loaded whole: with the playlist
// known, the one file asked for is made alone; without it the segments are made one at a
// time. Either way the bytes are those of the in-memory packager.
struct StreamedHlsRoutes : HlsRoutes {
  void SetUp() override {
    // The base runs first, so the package is made before the bound drops to 1024 bytes, which puts
    // the stored video above it.
    HlsRoutes::SetUp();
    core::hls::set_streamed_media_bound_for_tests(1024);
  }
  void TearDown() override {
    // The bound outlives the test object, so it is put back for tests that run later in the same
    // process.
    core::hls::set_streamed_media_bound_for_tests(core::hls::kStreamedMediaBound);
    HlsRoutes::TearDown();
  }
};

TEST_F(StreamedHlsRoutes, OneSegmentMadeAloneFromThePlaylistPosition) {
  // The manifest stored by SetUp gives the position of the third segment. The cache checks below
  // show that neither the first segment nor the init file was made along with it.
  const std::string wanted = pkg.segment_cids[2];
  auto r = get("/hls/" + vcid + "/seg_" + wanted + ".m4s");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, to_string(pkg.segments[2].data));
  cache->with([&](core::hls::HlsSegmentCache& c) {
    EXPECT_TRUE(c.contains(wanted));
    EXPECT_FALSE(c.contains(pkg.segment_cids[0]));
    EXPECT_FALSE(c.contains(pkg.init_cid));
  });
  auto init = get("/hls/" + vcid + "/init_" + pkg.init_cid + ".mp4");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.body, to_string(pkg.init_segment));
  EXPECT_TRUE(hls_requests.empty());
}

TEST_F(StreamedHlsRoutes, WithoutPlaylistEverySegmentIsMadeAndCached) {
  // Without a manifest the position of a segment is unknown, so the segments are made one after
  // another until the names can be compared.
  manifests.erase(vcid);
  const std::string wanted = pkg.segment_cids[1];
  auto r = get("/hls/" + vcid + "/seg_" + wanted + ".m4s");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, to_string(pkg.segments[1].data));
  cache->with([&](core::hls::HlsSegmentCache& c) {
    EXPECT_TRUE(c.contains(pkg.init_cid));
    for (const auto& s : pkg.segment_cids) EXPECT_TRUE(c.contains(s));
  });
  // A name the video does not make is not found here and is asked of the peers.
  const std::string other(64, '5');
  // With no callback nothing arrives from peers, but the request is still recorded.
  on_hls_request = nullptr;
  EXPECT_EQ(get("/hls/" + vcid + "/seg_" + other + ".m4s").status, 404);
  ASSERT_EQ(hls_requests.size(), 1u);
  EXPECT_EQ(hls_requests[0], other);
}

}  // namespace
}  // namespace qb::desktop::media_server::media_routes_test

#include "core/src/storage/sqlite_store.h"

namespace qb::desktop::media_server::media_routes_test {
namespace {

// Path lookup, media root and manifest lookup come from the database here. The server is declared
// after the folder and the store, so it is destroyed before them.
TEST(MediaServerWithStore, IndexHintAndCustomRootFromTheStore) {
  qb::testing::TempDir dir;
  auto store = core::SqliteStore::open(dir / "db");
  ASSERT_TRUE(store);
  // Lies outside the default media folder, so the file is found only if the configured root is
  // used.
  const fs::path custom = dir / "elsewhere";
  ASSERT_TRUE((*store)->set_config("media:custom_path", custom.string()));
  const std::string body = "named file in a group folder";
  const std::string cid = sha256_hex(as_bytes(body));
  fs::create_directories(custom / "Fotos_g1");
  std::ofstream(custom / "Fotos_g1" / "photo.jpg", std::ios::binary) << body;
  fs::create_directories(custom / "_fragments");
  // The type is kept under the cid in _fragments, not beside photo.jpg, whose name does not
  // contain the cid.
  std::ofstream(custom / "_fragments" / (cid + ".mime")) << "image/jpeg";
  ASSERT_TRUE((*store)->put_media_index(cid, "Fotos_g1/photo.jpg"));

  auto listener = bind_media_listener();
  ASSERT_TRUE(listener);
  // Read before the listener is moved into the server.
  const auto port = listener->port();
  MediaServerContext ctx;
  ctx.store = media_server_store(*store);
  ctx.data_dir = dir.path();
  auto server = MediaServer::start(std::move(*listener), std::move(ctx), ServerThreads{1, 2});
  ASSERT_TRUE(server);
  int fd = testing::connect_to(port);
  // The empty line ends the request, and the Host header names the port the listener was given.
  // The second request opens a new connection.
  testing::send_text(fd, fmt::format("GET /media/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", cid, port));
  auto r = testing::read_response(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  fd = testing::connect_to(port);
  testing::send_text(
      fd, fmt::format("GET /hls/{}/playlist.m3u8 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", cid, port));
  EXPECT_EQ(testing::read_response(fd).status, 404);  // no message carries a manifest
}

}  // namespace
}  // namespace qb::desktop::media_server::media_routes_test

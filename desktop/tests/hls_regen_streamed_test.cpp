// The network task's regeneration of one HLS blob for a stored video above the streaming
// bound: the blob's place comes from the message, so only that file is made.
#include <gtest/gtest.h>

#include <fstream>

#include "core/src/hls/segmenter.h"
#include "core/src/hls/streamed.h"
#include "core/tests/mp4_fixture.h"
#include "core/tests/store_fixture.h"
#include "desktop/src/swarm_task/hls_regen.h"

namespace qb::desktop::hls_regen_streamed_test {
namespace {

namespace fs = std::filesystem;
namespace hls = core::hls;

// Stores one video, its message row and a reference package made in memory, against which the
// tests compare what is regenerated.
struct StreamedRegen : core::fixture::StoreTest {
  fs::path data() const { return dir().parent_path(); }
  fs::path root() const { return data() / "media"; }
  // With the moov last, cutting the end of the file damages the index. This member must stay
  // declared before video_cid, whose initializer hashes it.
  Bytes video = ::qb::testing::mp4::build({::qb::testing::mp4::video(90, 1000, 10000, 10)}, {.moov_first = false});
  std::string video_cid = sha256_hex(video);
  hls::HlsPackage expected;

  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(root());
    std::ofstream(root() / video_cid, std::ios::binary)
        .write(reinterpret_cast<const char*>(video.data()), static_cast<std::streamsize>(video.size()));
    auto pkg = hls::segment_video(video);
    ASSERT_TRUE(pkg);
    expected = std::move(*pkg);
    // Several segments are needed to tell one regenerated segment from a whole package; the tests
    // also index segment 1.
    ASSERT_EQ(expected.segments.size(), 3u);
    ASSERT_TRUE(store->upsert_group(core::fixture::group("g", "Videos")));
    core::ChatMessage m = core::fixture::msg("g", "v1", 10);
    m.media_cid = video_cid;
    m.media_type = "video/mp4";
    // The row must carry the same manifest and cids as the reference, since a request names only a
    // cid and the message tells where that blob belongs.
    m.hls_manifest = expected.manifest;
    m.hls_init_cid = expected.init_cid;
    m.hls_segment_cids = expected.segment_cids;
    ASSERT_TRUE(store->upsert_message(m));
    // One byte under the video's size puts it just above the bound, so the streamed way is taken.
    hls::set_streamed_media_bound_for_tests(video.size() - 1);
  }
  // The bound outlives the fixture, so it is put back for later tests; gtest calls this even when
  // an assertion in SetUp failed.
  void TearDown() override { hls::set_streamed_media_bound_for_tests(hls::kStreamedMediaBound); }
};

TEST_F(StreamedRegen, OnlyTheAskedSegmentAndTheInitAreMade) {
  for (std::size_t i = 0; i < expected.segments.size(); ++i) {
    SCOPED_TRACE(i);
    auto pkg = regenerate_hls_for_message(*store, data(), root(), expected.segment_cids[i]);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(pkg->init_segment, expected.init_segment);
    EXPECT_EQ(pkg->init_cid, expected.init_cid);
    ASSERT_EQ(pkg->segments.size(), 1u);
    ASSERT_EQ(pkg->segment_cids.size(), 1u);
    EXPECT_EQ(pkg->segments[0].data, expected.segments[i].data);
    EXPECT_EQ(pkg->segment_cids[0], expected.segment_cids[i]);
    // The cache takes it as it takes a whole package: the asked file comes back.
    hls::HlsSegmentCache cache(64 << 20);
    // The package is moved into the cache, so every check on pkg has to come before this.
    auto hit = cache.insert_package(std::move(*pkg), expected.segment_cids[i]);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, expected.segments[i].data);
    EXPECT_TRUE(cache.contains(expected.init_cid));
  }
  auto init = regenerate_hls_for_message(*store, data(), root(), expected.init_cid);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->init_segment, expected.init_segment);
  // Asking for the init blob makes no segment at all.
  EXPECT_TRUE(init->segments.empty());
}

TEST_F(StreamedRegen, AtTheBoundTheWholePackageIsMadeInMemory) {
  // The bound is inclusive: a video of exactly that size is still handled whole, so all three
  // segment cids come back although only the second was asked for.
  hls::set_streamed_media_bound_for_tests(video.size());
  auto pkg = regenerate_hls_for_message(*store, data(), root(), expected.segment_cids[1]);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->segment_cids, expected.segment_cids);
  EXPECT_EQ(pkg->manifest, expected.manifest);
}

TEST_F(StreamedRegen, AnUnusableVideoGivesNothing) {
  Bytes broken = video;
  broken.resize(video.size() - 300);  // the moov is cut
  std::ofstream(root() / video_cid, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(broken.data()), static_cast<std::streamsize>(broken.size()));
  // The cut file is 300 bytes shorter than the video, which puts it below the bound of size - 1
  // from SetUp. Lowering the bound to 16 keeps the broken file on the streamed way.
  hls::set_streamed_media_bound_for_tests(16);
  EXPECT_FALSE(regenerate_hls_for_message(*store, data(), root(), expected.segment_cids[0]));
  EXPECT_FALSE(regenerate_hls_for_message(*store, data(), root(), expected.init_cid));
}

}  // namespace
}  // namespace qb::desktop::hls_regen_streamed_test

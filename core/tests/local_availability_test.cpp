#include "core/src/media/local_availability.h"

#include <fstream>

#include "core/tests/store_fixture.h"

namespace qb::core::local_availability_test {
namespace {

using namespace fixture;
using namespace media;

std::string cid_of(std::string_view text) { return sha256_hex(as_bytes(text)); }

struct LocalAvailability : StoreTest {
  fs::path data() const { return dir().parent_path(); }
  fs::path root() const { return tmp / "custom"; }
  void put(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "x";
  }
  void put_cid(std::string_view cid) { put(root() / std::string(cid)); }
};

TEST_F(LocalAvailability, VideoStartsFromTheInitAndTheFirstThreeSegments) {
  const std::string file = cid_of("file"), init = cid_of("init");
  const std::string s1 = cid_of("s1"), s2 = cid_of("s2"), s3 = cid_of("s3"), s4 = cid_of("s4");
  put_cid(init);
  for (const auto& s : {s1, s3, s4}) put_cid(s);
  const std::string s2_absent = s2;
  const std::string missing_init = cid_of("missing init");

  struct Case {
    const char* name;
    std::string media_cid, media_type, init_cid;
    std::vector<std::string> segments;
    LocalMedia want;
  };
  const Case cases[] = {
      {"no media", "", "video/mp4", init, {s1}, {false, false}},
      {"first three present", file, "video/mp4", init, {s1, s3, s4}, {false, true}},
      {"second absent, later present", file, "video/mp4", init, {s1, s2_absent, s3, s4}, {false, false}},
      {"fourth absent is never checked", file, "video/mp4", init, {s1, s3, s4, s2_absent}, {false, true}},
      {"empty entries skipped", file, "video/mp4", init, {"", s1, "", s3, s4, s2_absent}, {false, true}},
      {"single segment", file, "video/webm", init, {s3}, {false, true}},
      {"only empty entries", file, "video/mp4", init, {"", ""}, {false, false}},
      {"no segments", file, "video/mp4", init, {}, {false, false}},
      {"no init", file, "video/mp4", "", {s1}, {false, false}},
      {"init absent", file, "video/mp4", missing_init, {s1}, {false, false}},
      {"not a video", file, "image/png", init, {s1}, {false, false}},
      {"type without slash", file, "video", init, {s1}, {false, false}},
      {"upper-case type", file, "VIDEO/mp4", init, {s1}, {false, false}},
      {"segment not a cid", file, "video/mp4", init, {"../" + s1}, {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        is_media_complete_locally(*store, data(), root(), c.media_cid, c.media_type, c.init_cid, c.segments),
        c.want)
        << c.name;
  }

  put_cid(file);
  EXPECT_EQ(is_media_complete_locally(*store, data(), root(), file, "image/png", "", {}),
            (LocalMedia{true, true}));
  EXPECT_EQ(is_media_complete_locally(*store, data(), root(), file, "video/mp4", "", {}),
            (LocalMedia{true, true}));
}

TEST_F(LocalAvailability, PresenceUsesTheIndexHintAndTheKnownFolders) {
  const std::string named = cid_of("named"), legacy = cid_of("legacy"), shared = cid_of("shared");
  ok(store->put_media_index(named, "Fotos_g1/playa.png"));
  put(root() / "Fotos_g1" / "playa.png");
  put(data() / "media" / legacy);
  put(data() / "media" / "_shared" / shared);
  for (const auto& c : {named, legacy, shared}) {
    EXPECT_TRUE(media_present_locally(*store, data(), root(), c)) << c;
  }
  // A hint that leaves the root is not followed.
  const std::string escaped = cid_of("escaped");
  put(tmp / "outside.png");
  ok(store->put_media_index(escaped, "../outside.png"));
  EXPECT_FALSE(media_present_locally(*store, data(), root(), escaped));
  EXPECT_FALSE(media_present_locally(*store, data(), root(), cid_of("nowhere")));

  // The whole-message form reads the same fields.
  ChatMessage m = msg("g", "m", 1);
  m.media_cid = cid_of("absent video");
  m.media_type = "video/mp4";
  m.hls_init_cid = named;
  m.hls_segment_cids = {legacy, shared};
  EXPECT_EQ(is_media_complete_locally(*store, data(), root(), m), (LocalMedia{false, true}));
  m.media_cid = named;
  EXPECT_EQ(is_media_complete_locally(*store, data(), root(), m), (LocalMedia{true, true}));
}

}  // namespace
}  // namespace qb::core::local_availability_test

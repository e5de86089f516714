/*
 * Checks what local files alone say about a message's media: whether the media file itself is on
 * disk, and whether a video could at least start from its init and first segments. The tests plant
 * files under a data directory and a custom root, add index rows through the store, and compare
 * the flag pair that comes back. Some ask item by item with the store at hand; others fetch the
 * index paths of many CIDs in one request and must get the same answers.
 */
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
  // The file holds just "x", whatever digest it is named by, so the tests that find it show that
  // presence goes by path and name, without hashing the content.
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
  // s2 is left out and stands for the absent segment. The file behind `file` is not written yet
  // either, so the first flag stays false through the whole table.
  for (const auto& s : {s1, s3, s4}) put_cid(s);
  const std::string s2_absent = s2;
  const std::string missing_init = cid_of("missing init");

  struct Case {
    const char* name;
    std::string media_cid, media_type, init_cid;
    std::vector<std::string> segments;
    LocalMedia want;
  };
  // Three segments are enough, counted after empty entries are dropped: {"", s1, "", s3, s4, s2}
  // asks for s1, s3 and s4 and never reaches the absent s2. A shorter list passes when what it
  // names is present, but a list with no usable entry fails, as does a missing init or a type that
  // does not begin with lower-case "video/".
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

  // With the whole file in place both flags are true, even without init or segments and for a type
  // that is not video.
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
  // The target exists at root()/../outside.png, so a false answer can come only from refusing the
  // path, not from a missing file.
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

// A page's answers come from one index lookup and one probe: they must be the answers
// of the message-by-message form, wherever each file lies.
TEST_F(LocalAvailability, APagesBatchedLookupsAnswerAsOneByOne) {
  const std::string hinted = cid_of("hinted"), in_root = cid_of("in root"), shared = cid_of("shared"),
                    shard = cid_of("shard"), base = cid_of("base"), escaped = cid_of("escaped");
  ok(store->put_media_index(hinted, "Fotos_g1/playa.png"));
  put(root() / "Fotos_g1" / "playa.png");
  put_cid(in_root);
  put(data() / "media" / "_shared" / shared);
  put(vessa_storage_dir(data()) / shard.substr(0, 2) / shard);
  put(data() / "media" / base);
  put(tmp / "outside.png");
  ok(store->put_media_index(escaped, "../outside.png"));

  std::vector<ChatMessage> page;
  int n = 0;
  auto add = [&](std::string media, std::string type, std::string init, std::vector<std::string> segments) {
    const int i = n++;
    ChatMessage m = msg("g", "m" + std::to_string(i), i);
    m.media_cid = std::move(media);
    m.media_type = std::move(type);
    m.hls_init_cid = std::move(init);
    m.hls_segment_cids = std::move(segments);
    page.push_back(std::move(m));
  };
  for (const auto& c : {hinted, in_root, shared, shard, base, escaped, cid_of("nowhere"), std::string("../x")})
    add(c, "image/jpeg", "", {});
  add("", "", "", {});
  add(cid_of("video"), "video/mp4", hinted, {shared, shard, base, cid_of("fourth, never asked")});
  add(cid_of("video"), "video/mp4", in_root, {shard, cid_of("missing segment")});
  add(cid_of("video"), "video/mp4", cid_of("missing init"), {shard});

  // The views point into the strings held by `page`, so `page` must not change while `cids` is in
  // use.
  std::vector<std::string_view> cids;
  for (const auto& m : page) add_presence_cids(m, cids);
  const MediaHints hints = ok(store->get_media_paths(cids));
  // Rows exist for `hinted` and `escaped`. The first is asked for twice, as an image and as an
  // init, but gives one entry; the second is returned although its path is refused later.
  EXPECT_EQ(hints.size(), 2u);
  MediaPresenceProbe probe(data(), root());
  for (const auto& m : page) {
    EXPECT_EQ(is_media_complete_locally(hints, probe, m), is_media_complete_locally(*store, data(), root(), m))
        << m.id << " " << m.media_cid;
  }
  // Equal answers could both be wrong, so two are pinned: the hinted image is complete, and the
  // first video can start though its media file and fourth segment are absent.
  EXPECT_EQ(is_media_complete_locally(hints, probe, page[0]), (LocalMedia{true, true}));
  EXPECT_EQ(is_media_complete_locally(hints, probe, page[9]), (LocalMedia{false, true}));
}

TEST_F(LocalAvailability, IndexPathsAreLookedUpInBatchesOfAnySize) {
  std::vector<std::string> all;
  // Even numbers get a row, so 700 CIDs asked for yield 350 answers, and the rest are simply
  // missing from the map.
  for (int i = 0; i < 700; ++i) {
    all.push_back(cid_of("c" + std::to_string(i)));
    if (i % 2 == 0) ok(store->put_media_index(all.back(), "f/" + std::to_string(i)));
  }
  const std::vector<std::string_view> asked(all.begin(), all.end());
  const auto found = ok(store->get_media_paths(asked));
  ASSERT_EQ(found.size(), 350u);
  for (int i = 0; i < 700; i += 2) EXPECT_EQ(found.at(all[i]), "f/" + std::to_string(i));
  EXPECT_TRUE(ok(store->get_media_paths({})).empty());
}

}  // namespace
}  // namespace qb::core::local_availability_test

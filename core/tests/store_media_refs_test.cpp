#include "core/tests/store_fixture.h"

namespace qb::core::store_media_refs_test {
namespace {

using namespace fixture;

using StoreMediaRefs = StoreTest;

TEST_F(StoreMediaRefs, EveryColumnThatNamesMediaCounts) {
  struct Case {
    const char* name;
    void (*plant)(ChatMessage&);
  };
  const Case cases[] = {
      {"media", [](ChatMessage& m) { m.media_cid = "c"; }},
      {"thumbnail", [](ChatMessage& m) { m.thumb_cid = "c"; }},
      {"hls init", [](ChatMessage& m) { m.hls_init_cid = "c"; }},
      {"first segment",
       [](ChatMessage& m) {
         m.hls_segment_cids = {"c", "s2"};
       }},
      {"last segment",
       [](ChatMessage& m) {
         m.hls_segment_cids = {"s1", "s2", "c"};
       }},
  };
  for (const auto& c : cases) {
    ok(store->purge_group("g"));
    auto m = msg("g", "m", 1);
    c.plant(m);
    ok(store->upsert_message(m));
    EXPECT_TRUE(ok(store->is_media_referenced("c"))) << c.name;
    EXPECT_FALSE(ok(store->is_media_referenced("s")));
  }
}

TEST_F(StoreMediaRefs, SegmentEntriesCompareWholeAndTrimmed) {
  auto m = msg("g", "m", 1);
  m.hls_segment_cids = {"abcd", "xabc"};
  ok(store->upsert_message(m));
  // Substrings of other entries are not references.
  EXPECT_FALSE(ok(store->is_media_referenced("abc")));
  EXPECT_FALSE(ok(store->is_media_referenced("d,xa")));
  EXPECT_TRUE(ok(store->is_media_referenced("xabc")));
  // Lists written by older versions may carry blanks around the commas.
  exec("UPDATE messages SET hls_segment_cids = ' s1 , s2,,s3 '");
  for (const char* s : {"s1", "s2", "s3"}) EXPECT_TRUE(ok(store->is_media_referenced(s))) << s;
  EXPECT_FALSE(ok(store->is_media_referenced(" s1")));
  // A value that is not text but holds the CID's bytes is kept on the safe side.
  exec("UPDATE messages SET hls_segment_cids = CAST('q1,q2' AS BLOB)");
  EXPECT_TRUE(ok(store->is_media_referenced("q2")));
}

TEST_F(StoreMediaRefs, SharedFilesAndAlbumsCountAndOtherGroupsToo) {
  ok(store->upsert_shared_file("shared", "a.png", "image/png", 1, ""));
  EXPECT_TRUE(ok(store->is_media_referenced("shared")));

  // Group media put into an album stays referenced once its message is gone.
  auto m = msg("g1", "m", 1);
  m.media_cid = "album";
  ok(store->upsert_message(m));
  ok(store->upsert_album("a1", "Viaje"));
  ok(store->add_media_to_album("album", "a1"));
  ok(store->purge_group("g1"));
  EXPECT_TRUE(ok(store->is_media_referenced("album")));

  auto m2 = msg("g2", "m", 1);
  m2.media_cid = "both";
  ok(store->upsert_message(m2));
  m2.group_id = "g3";
  ok(store->upsert_message(m2));
  ok(store->purge_group("g2"));
  EXPECT_TRUE(ok(store->is_media_referenced("both")));
  ok(store->purge_group("g3"));
  EXPECT_FALSE(ok(store->is_media_referenced("both")));

  // The index alone does not keep media alive.
  ok(store->put_media_index("indexed", "indexed"));
  EXPECT_FALSE(ok(store->is_media_referenced("indexed")));
}

TEST_F(StoreMediaRefs, EmptyCidIsRefused) {
  ok(store->upsert_message(msg("g", "text only", 1)));
  auto r = store->is_media_referenced("");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("empty"), std::string::npos);
}

}  // namespace
}  // namespace qb::core::store_media_refs_test

#include "core/tests/store_fixture.h"

namespace qb::core::store_media_size_test {
namespace {

using namespace fixture;

using RecordedMediaSize = StoreTest;

ChatMessage carrying(std::string id, std::string cid, std::int64_t size) {
  auto m = msg("g", std::move(id), 1, size);
  m.media_cid = std::move(cid);
  m.media_type = "video/mp4";
  m.media_filename = "v.mp4";
  return m;
}

TEST_F(RecordedMediaSize, OnlyASizeAboveZeroCounts) {
  EXPECT_EQ(store->recorded_media_size("none"), std::nullopt);

  ok(store->upsert_message(carrying("m0", "zero", 0)));
  EXPECT_EQ(store->recorded_media_size("zero"), std::nullopt);

  // A message without a size does not hide one that records it.
  ok(store->upsert_message(carrying("m1", "sized", 0)));
  ok(store->upsert_message(carrying("m2", "sized", 20'971'520)));
  EXPECT_EQ(store->recorded_media_size("sized"), 20'971'520u);

  // Sizes of other CIDs, and a negative size planted behind the store's back, are not it.
  exec("UPDATE messages SET media_size = -5 WHERE id = 'm0'");
  EXPECT_EQ(store->recorded_media_size("zero"), std::nullopt);
  EXPECT_EQ(store->recorded_media_size("size"), std::nullopt);
}

TEST_F(RecordedMediaSize, AnUnreadableRowCountsAsNone) {
  ok(store->upsert_message(carrying("m1", "odd", 7)));
  exec("UPDATE messages SET media_size = 'many' WHERE id = 'm1'");
  EXPECT_EQ(store->recorded_media_size("odd"), std::nullopt);
}

}  // namespace
}  // namespace qb::core::store_media_size_test

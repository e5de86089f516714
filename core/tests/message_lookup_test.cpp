/*
 * Checks that a message read back by group and id equals the one written, and that a lookup
 * without a match gives an empty optional, not an error.
 */
#include "core/tests/store_fixture.h"

namespace qb::core::message_lookup_test {
namespace {

using namespace fixture;

using MessageLookup = StoreTest;

TEST_F(MessageLookup, OneMessageIsFoundByGroupAndIdWithEveryColumn) {
  // The optional columns are filled with distinct values, so one that is dropped or swapped breaks
  // the equality below.
  auto full = msg("g1", "m1", 42, 77);
  full.reply_to_id = "r";
  full.media_cid = std::string(64, 'a');
  full.media_type = "video/mp4";
  full.media_filename = "v.mp4";
  full.media_width = 640;
  full.media_height = 360;
  full.thumb_cid = std::string(64, 'b');
  full.thumb_data = {1, 2, 3};
  full.hls_manifest = "#EXTM3U\n";
  full.hls_init_cid = std::string(64, 'c');
  full.hls_segment_cids = {std::string(64, 'd'), std::string(64, 'e')};
  full.reshare_of_msg_id = "orig";
  ok(store->upsert_message(full));
  // The same id in another group is another message.
  auto twin = msg("g2", "m1", 43);
  ok(store->upsert_message(twin));

  EXPECT_EQ(ok(store->get_message("g1", "m1")), full);
  EXPECT_EQ(ok(store->get_message("g2", "m1")), twin);
  // The last pair swaps group and id, which catches a lookup that mixes up its arguments.
  for (const auto& [group, id] : {std::pair{"g1", "m2"}, {"g3", "m1"}, {"", ""}, {"m1", "g1"}}) {
    SCOPED_TRACE(std::string(group) + "/" + id);
    EXPECT_EQ(ok(store->get_message(group, id)), std::nullopt);
  }
}

}  // namespace
}  // namespace qb::core::message_lookup_test

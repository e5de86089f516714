/*
 * Exercises the store's media queries: the index from CID to local path, the folder rename over
 * that index, single lookups, CID inventories and totals by sender. Most tests store messages
 * through the public API, some then plant values by raw SQL that the typed API would not write,
 * and the queries are compared with exact results. Where the order of rows is not part of the
 * promise the result is sorted first; where it is, the lists are compared as returned.
 */
#include <algorithm>

#include "core/tests/store_fixture.h"

namespace qb::core::store_media_test {
namespace {

using namespace fixture;

using StoreMedia = StoreTest;

// Timestamp 1, type image/png, name f.png and sender {5} are fixed here, and the expected values
// further down repeat them, so a changed default breaks those comparisons.
ChatMessage media(std::string group, std::string id, std::string cid, std::int64_t size, Bytes sender = {5}) {
  auto m = msg(std::move(group), std::move(id), 1, size);
  m.media_cid = std::move(cid);
  m.media_type = "image/png";
  m.media_filename = "f.png";
  m.sender_peer_id = std::move(sender);
  return m;
}

// Takes its argument by value, so the caller's vector keeps its order.
template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(StoreMedia, IndexKeepsTheLatestPath) {
  EXPECT_EQ(ok(store->get_media_path("c")), std::nullopt);
  ok(store->put_media_index("c", "a/c"));
  ok(store->put_media_index("c", "b/c"));
  EXPECT_EQ(ok(store->get_media_path("c")), "b/c");
  ok(store->delete_media_index("c"));
  // Deleting an entry that is already gone must succeed as well.
  ok(store->delete_media_index("c"));
  EXPECT_EQ(ok(store->get_media_path("c")), std::nullopt);
}

TEST_F(StoreMedia, RewriteChangesOnlyTheLeadingFolderExactly) {
  // Each path but 1 and 4 is a near miss for folder "a": a longer name with the same start, the
  // name deeper down, another case, a wildcard character, a multi-byte letter.
  const std::pair<const char*, const char*> paths[] = {
      {"1", "a/x"}, {"2", "ab/y"}, {"3", "c/a/z"}, {"4", "a/a/z"}, {"5", "A/x"}, {"6", "a%/w"}, {"7", "ñ/v"},
  };
  for (auto [cid, path] : paths) ok(store->put_media_index(cid, path));
  // Counts rows 1 and 4. Row 4, "a/a/z", becomes "b/a/z": the second "a" stays.
  EXPECT_EQ(ok(store->rewrite_media_paths("a", "b")), 2u);
  const std::pair<const char*, const char*> want[] = {
      {"1", "b/x"}, {"2", "ab/y"}, {"3", "c/a/z"}, {"4", "b/a/z"}, {"5", "A/x"}, {"6", "a%/w"}, {"7", "ñ/v"},
  };
  for (auto [cid, path] : want) EXPECT_EQ(ok(store->get_media_path(cid)), path) << cid;
  // Wildcards in the old name are plain text; multi-byte names work.
  EXPECT_EQ(ok(store->rewrite_media_paths("_", "q")), 0u);
  // Read as a LIKE pattern "a%" would also take "ab/y"; the count of 1 shows that just row 6
  // matched.
  EXPECT_EQ(ok(store->rewrite_media_paths("a%", "pct")), 1u);
  EXPECT_EQ(ok(store->get_media_path("6")), "pct/w");
  // "ñ" is one character but two bytes in UTF-8, so cutting the old name off by the wrong unit
  // would damage the rest of the path.
  EXPECT_EQ(ok(store->rewrite_media_paths("ñ", "ñandú")), 1u);
  EXPECT_EQ(ok(store->get_media_path("7")), "ñandú/v");
  EXPECT_FALSE(store->rewrite_media_paths("", "b"));
}

TEST_F(StoreMedia, OneMediaLookups) {
  auto m = media("g", "m1", "cid", 10);
  m.hls_manifest = "#EXTM3U";
  ok(store->upsert_message(m));
  EXPECT_EQ(store->get_media_info("cid"), (MediaInfo{"f.png", "image/png", 10}));
  EXPECT_EQ(store->get_media_origin("cid"), (MediaOrigin{"f.png", "g", "image/png"}));
  EXPECT_EQ(store->get_media_info("none"), std::nullopt);
  EXPECT_EQ(ok(store->get_hls_manifest("cid")), "#EXTM3U");
  EXPECT_EQ(ok(store->get_hls_manifest("none")), std::nullopt);
  // SQLite keeps text it cannot convert even in an integer column. The lookup then gives no value
  // instead of an error.
  exec("UPDATE messages SET media_size = 'big'");
  EXPECT_EQ(store->get_media_info("cid"), std::nullopt);
}

TEST_F(StoreMedia, GroupsOfMediaPreferDirectoryThenGroupThenId) {
  ok(store->upsert_message(media("g1", "m", "cid", 1)));
  ok(store->upsert_message(media("g2", "m", "cid", 1)));
  ok(store->upsert_message(media("g3", "m", "cid", 1)));
  ok(store->upsert_message(media("g3", "m2", "cid", 1)));
  ok(store->upsert_directory_entry(group("g1", "Dir name")));
  ok(store->upsert_group(group("g1", "Group name")));
  ok(store->upsert_group(group("g2", "")));
  // g1 has both names and the directory wins; g2 keeps its empty group name; g3 has neither, so
  // its id stands in, and its two messages give one entry.
  EXPECT_EQ(sorted(ok(store->list_groups_of_media("cid"))),
            (std::vector<GroupName>{{"g1", "Dir name"}, {"g2", ""}, {"g3", "g3"}}));
}

TEST_F(StoreMedia, CidInventories) {
  auto a = media("g", "a", "m1", 1);
  a.thumb_cid = "t1";
  a.hls_init_cid = "i1";
  // Entries are trimmed and blank ones dropped, which leaves s1 and s2 in the inventories below.
  a.hls_segment_cids = {" s1", " ", "s2", ""};
  ok(store->upsert_message(a));
  auto b = media("h", "b", "m1", 1);
  // Without a type the CID is listed as application/octet-stream, which is how the checks below
  // tell this row from the first.
  b.media_type = "";
  ok(store->upsert_message(b));
  ok(store->upsert_message(msg("g", "plain", 1)));
  ok(store->upsert_shared_file("sf", "x", "image/png", 1, ""));

  // Both messages carry m1, yet it appears once; thumbnails and HLS parts are not in this list.
  EXPECT_EQ(sorted(ok(store->list_referenced_media_cids())), (std::vector<std::string>{"m1", "sf"}));
  auto set = ok(store->list_media_and_thumb_cids());
  EXPECT_EQ(sorted(std::vector<std::string>(set.begin(), set.end())), (std::vector<std::string>{"m1", "t1"}));
  EXPECT_EQ(ok(store->list_media_cids_with_group()).size(), 1u);
  EXPECT_EQ(ok(store->list_hls_cids()), (std::vector<std::string>{"i1", "s1", "s2"}));
  EXPECT_EQ(ok(store->list_group_media_cids("g")), std::vector<std::string>{"m1"});

  auto stored = ok(store->list_stored_message_cids());
  std::sort(stored.begin(), stored.end(), [](auto& x, auto& y) { return x.mime_type < y.mime_type; });
  // Five from the first message (m1, t1, i1, s1, s2) and one from the second.
  EXPECT_EQ(stored.size(), 6u);
  // Per message the order is media, thumbnail, init, segments.
  auto only_a = ok(store->list_stored_message_cids());
  std::erase_if(only_a, [](const StoredCid& s) { return s.mime_type == "application/octet-stream"; });
  EXPECT_EQ(only_a, (std::vector<StoredCid>{{"m1", "image/png", {5}},
                                            {"t1", "image/jpeg", {5}},
                                            {"i1", "video/mp4", {5}},
                                            {"s1", "video/mp4", {5}},
                                            {"s2", "video/mp4", {5}}}));
  EXPECT_EQ(std::count(stored.begin(), stored.end(), StoredCid{"m1", "application/octet-stream", {5}}), 1);

  // A row with an unreadable column is skipped, not fatal.
  exec("UPDATE messages SET thumb_cid = x'00' WHERE id = 'b'");
  // The second message loses its only entry, so six become five.
  EXPECT_EQ(ok(store->list_stored_message_cids()).size(), 5u);
}

TEST_F(StoreMedia, SenderListsTakeTheLargestSize) {
  auto small = media("g", "1", "c", 10, {7});
  small.media_type = "image/small";
  auto big = media("h", "2", "c", 20, {7});
  big.media_type = "image/big";
  big.media_filename = "z.png";
  ok(store->upsert_message(small));
  ok(store->upsert_message(big));
  ok(store->upsert_message(media("g", "3", "other", 5, {8})));
  // The sizes are 10 and 20 for one CID: a single entry remains, and its type comes from the row
  // with 20.
  EXPECT_EQ(ok(store->list_sender_media(Bytes{7})), (std::vector<SenderMedia>{{"c", "image/big", 20}}));
  auto details = ok(store->list_sender_media_details(Bytes{7}));
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].size, 20);
  EXPECT_EQ(details[0].filename, "z.png");
  // Name and group come from that same larger row, not from the first one stored.
  EXPECT_EQ(details[0].group_id, "h");
}

TEST_F(StoreMedia, ForeignCachedMediaCountsOtherSendersHeldLocally) {
  const Bytes me = {1};
  ok(store->upsert_message(media("g", "1", "shared", 100, {2})));
  ok(store->upsert_message(media("g", "2", "shared", 150, {3})));
  ok(store->upsert_message(media("g", "3", "shared", 999, me)));
  ok(store->upsert_message(media("g", "4", "mine", 50, me)));
  ok(store->upsert_message(media("g", "5", "empty", 0, {2})));
  ok(store->upsert_message(media("g", "6", "absent", 70, {2})));
  // Nothing is indexed yet, so no media counts as held.
  EXPECT_EQ(store->sum_foreign_cached_media(me), 0);
  for (auto cid : {"shared", "mine", "empty"}) ok(store->put_media_index(cid, cid));
  // Only "shared" adds to the sum, once and at its largest foreign size, 150 over 100. The 999 is
  // on a message of our own, "mine" has no other sender, "empty" has size 0 and "absent" has no
  // index entry.
  EXPECT_EQ(store->sum_foreign_cached_media(me), 150);
}

}  // namespace
}  // namespace qb::core::store_media_test

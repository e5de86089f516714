/*
 * Tests the store's shared files, albums and gallery queries against a store and a clock from the
 * fixture. A file is known by its cid and can enter the gallery through messages, through a shared
 * file entry or through both, so many checks are about merging those sources without duplicates.
 * Times are compared as offsets from kNow, which is why tests advance the clock between writes
 * whose order matters.
 */
#include <algorithm>

#include "core/tests/store_fixture.h"

namespace qb::core::store_albums_test {
namespace {

using namespace fixture;

using StoreAlbums = StoreTest;

// Builds a message with an attachment. The 10 passed to msg comes back as the file size when a
// shared file is made from the message, and the sender bytes 0A FF come back from the gallery as
// "0aff".
ChatMessage media(std::string group, std::string id, std::string cid, std::string type, std::int64_t ts) {
  auto m = msg(std::move(group), std::move(id), ts, 10);
  m.media_cid = std::move(cid);
  m.media_type = std::move(type);
  m.media_filename = "file";
  m.sender_peer_id = {0x0A, 0xFF};
  return m;
}

TEST_F(StoreAlbums, SharedFileKeepsItsAlbumAndFirstTime) {
  ok(store->upsert_shared_file("c", "a.png", "image/png", 5, ""));
  clock.advance(std::chrono::seconds(10));
  // Ten seconds later the same cid takes the new name, type and size, but its time stays at kNow.
  ok(store->upsert_shared_file("c", "b.png", "image/jpeg", 6, ""));
  EXPECT_EQ(ok(store->list_album_files("")),
            (std::vector<SharedFile>{{"c", "b.png", "image/jpeg", 6, kNow, ""}}));
  ok(store->upsert_shared_file("c", "b.png", "image/jpeg", 6, "X"));
  EXPECT_EQ(ok(store->list_album_files("X")).size(), 1u);
  // An empty album in an upsert means no change, not removal: the file takes its new name and
  // stays in X.
  ok(store->upsert_shared_file("c", "c.png", "image/jpeg", 6, ""));
  EXPECT_EQ(ok(store->list_album_files("X"))[0].filename, "c.png");
}

TEST_F(StoreAlbums, SetFileAlbumCreatesSharedFilesFromMessagesAndLogs) {
  // Marks the current end of the log, so the counts below see only lines written by this test.
  const auto mark = log_text().size();
  ok(store->upsert_message(media("g", "m", "msgcid", "video/mp4", 1)));
  ok(store->upsert_shared_file("shared", "s", "image/png", 1, ""));

  // The album id is not checked against the existing albums; the file is simply filed under it.
  ok(store->set_file_album("shared", "no-such-album"));
  EXPECT_EQ(ok(store->list_album_files("no-such-album")).size(), 1u);

  ok(store->set_file_album("msgcid", "X"));
  // With neither a shared file nor a message for this cid, the new entry uses the cid as its name,
  // with an empty type and size 0.
  ok(store->add_media_to_album("unknown-cid-0123456789", "X"));
  auto files = ok(store->list_album_files("X"));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<SharedFile>{
                       {"msgcid", "file", "video/mp4", 10, kNow, "X"},
                       {"unknown-cid-0123456789", "unknown-cid-0123456789", "", 0, kNow, "X"}}));

  // Clearing the album of a cid that is not shared must not create an entry for it.
  ok(store->set_file_album("not-shared", ""));
  EXPECT_EQ(count("shared_files WHERE cid = 'not-shared'"), 0);

  // The state checks above have already run by now; only the log checks are skipped.
  if (!log_file()) GTEST_SKIP() << "logging installed elsewhere";
  EXPECT_EQ(
      log_count_since(mark, "[DB] set_file_album: created shared_files entry for message media cid=msgcid"),
      1);
  EXPECT_EQ(log_count_since(mark, "[DB] set_file_album: cid=shared album=no-such-album rows_changed=1"), 1);
  EXPECT_EQ(log_count_since(mark, "[DB] set_file_album: cid=msgcid album=X rows_changed=0"), 1);
  // The log shows just the first 16 characters of a cid.
  EXPECT_EQ(log_count_since(mark, "cid=unknown-cid-0123 album=X rows_changed=0"), 1);
  EXPECT_EQ(log_count_since(mark, "[DB] set_file_album: cid=not-shared album=(none) rows_changed=0"), 1);
  // Two entries were created, for msgcid and the unknown cid. "shared" already had a row, and
  // "not-shared" got none.
  EXPECT_EQ(log_count_since(mark, "created shared_files entry"), 2);
}

TEST_F(StoreAlbums, AlbumsListNewestFirstAndDeleteFreesTheirFiles) {
  ok(store->upsert_album("a", "Viaje"));
  clock.advance(std::chrono::seconds(5));
  ok(store->upsert_album("b", "Casa"));
  EXPECT_EQ(ok(store->list_albums()),
            (std::vector<SharedAlbum>{{"b", "Casa", kNow + 5}, {"a", "Viaje", kNow}}));
  clock.advance(std::chrono::seconds(5));
  // Upserting an existing album renews its time, so "a" moves from kNow to kNow + 10 and to the
  // top. Renaming "b" keeps its kNow + 5, and renaming an unknown id succeeds without adding an
  // album.
  ok(store->upsert_album("a", "Viaje 2"));
  ok(store->rename_album("b", "Hogar"));
  ok(store->rename_album("zzz", "nada"));
  EXPECT_EQ(ok(store->list_albums()),
            (std::vector<SharedAlbum>{{"a", "Viaje 2", kNow + 10}, {"b", "Hogar", kNow + 5}}));

  ok(store->upsert_shared_file("c", "x", "image/png", 1, "a"));
  ok(store->delete_album("a"));
  EXPECT_EQ(ok(store->list_albums()).size(), 1u);
  // The file outlives its album and is listed again among those without one.
  EXPECT_EQ(ok(store->list_album_files(""))[0].cid, "c");

  ok(store->put_media_index("c", "_shared/c"));
  ok(store->delete_shared_file("c"));
  EXPECT_TRUE(ok(store->list_album_files("")).empty());
  // Deleting the shared file also drops its media index entry, so the cid no longer resolves to a
  // path.
  EXPECT_EQ(ok(store->get_media_path("c")), std::nullopt);
}

TEST_F(StoreAlbums, GalleryListsLocalMediaOfGalleryTypesOnce) {
  ok(store->upsert_message(media("g", "1", "img", "image/png", 30)));
  ok(store->upsert_message(media("g", "2", "img", "image/png", 31)));
  ok(store->upsert_message(media("g", "3", "img", "image/png", 32)));
  // The upper-case type checks that media types are matched without regard to case.
  ok(store->upsert_message(media("g", "4", "vid", "VIDEO/MP4", 20)));
  ok(store->upsert_message(media("g", "5", "aud", "audio/ogg", 10)));
  ok(store->upsert_message(media("g", "6", "pdf", "application/pdf", 40)));
  ok(store->upsert_message(media("g", "7", "notype", "", 40)));
  ok(store->upsert_message(media("g", "8", "notlocal", "image/png", 40)));
  ok(store->upsert_message(media("h", "1", "img", "image/png", 5)));
  ok(store->upsert_message(media("h", "2", "both", "image/png", 6)));
  // "notlocal" is left out on purpose: a message attachment without an index entry must not appear
  // in the gallery.
  for (auto cid : {"img", "vid", "aud", "pdf", "notype", "both"}) ok(store->put_media_index(cid, cid));
  ok(store->upsert_shared_file("both", "shared.png", "image/png", 99, "alb"));
  ok(store->upsert_shared_file("remote", "r.png", "image/png", 1, ""));  // not in the index: still listed
  ok(store->upsert_shared_file("doc", "d.pdf", "application/pdf", 1, ""));

  // A limit of -1 returns all rows. Group g gives img, vid and aud, newest first: the three img
  // messages merge into one item, while pdf, notype and notlocal are filtered out.
  auto page = ok(store->list_gallery_media(-1, 0, "g"));
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].cid, "img");
  EXPECT_EQ(page[0].sender_peer_id, "0aff");
  EXPECT_EQ(page[2].cid, "aud");
  EXPECT_EQ(ok(store->count_gallery_media("g")), 3);
  EXPECT_EQ(ok(store->list_gallery_media(1, 1, "g"))[0].cid, "vid");

  auto all = ok(store->list_gallery_media(-1, 0, ""));
  EXPECT_EQ(static_cast<std::int64_t>(all.size()), ok(store->count_gallery_media("")));
  std::vector<std::string> cids;
  for (const auto& item : all) cids.push_back(item.cid);
  std::sort(cids.begin(), cids.end());
  EXPECT_EQ(cids, (std::vector<std::string>{"aud", "both", "img", "remote", "vid"}));
  auto both = *std::find_if(all.begin(), all.end(), [](auto& i) { return i.cid == "both"; });
  // When a cid has both a message and a shared file, the shared file wins: its name, size 99 and
  // album are used, and the sender is empty.
  EXPECT_EQ(both, (GalleryItem{"both", "shared.png", "image/png", 99, kNow, "alb", ""}));

  // Each group counts its own distinct files, so img counts in both g and h, and "remote", which
  // no message carries, counts in neither.
  EXPECT_EQ(ok(store->count_gallery_media_by_group()), (std::vector<GroupCount>{{"g", 3}, {"h", 2}}));
}

}  // namespace
}  // namespace qb::core::store_albums_test

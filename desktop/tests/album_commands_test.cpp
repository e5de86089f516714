/*
 * Calls the album commands by name with JSON arguments and checks what each leaves behind: its
 * answer, the shared-file rows, the files on disk, what was provided or published to the network,
 * and its log lines. AlbumsTest adds the helpers for this to the common fixture, and
 * AlbumDocumentTest builds on it with one album whose two JSON forms are spelled out in full. The
 * AlbumDocumentReading tests need no store and give texts straight to the parser. Times are exact
 * because tests move the fixture's clock themselves, and listing order depends on those steps, so
 * rows must be added in the order shown.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "core/src/wire/gossip.h"
#include "desktop/src/commands/albums/album_document.h"
#include "desktop/tests/album_fixture.h"

namespace qb::desktop::album_commands_test {
namespace {

namespace fs = std::filesystem;
using album_fixture::AlbumCommandTest;
using album_fixture::files_below;
using album_fixture::is_jpeg;
using album_fixture::png_image_bytes;
using album_fixture::present;
using album_fixture::read_bytes;
using album_fixture::write_bytes;
using core::fixture::kNow;
using core::fixture::log_count_since;
using core::fixture::log_text;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::Answer;

// Ids are random, so tests can check only their form: lowercase hex, with the version digit 4
// opening the third group and a variant digit of 8, 9, a or b opening the fourth.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// As long as a SHA-256 in hex, so it has the shape of a real content id. The same letter gives the
// same id, which lets a message and a row refer to one file.
std::string cid_of(char c) { return std::string(64, c); }

core::ChatMessage media_message(std::string id, std::string group, std::string cid, std::string name,
                                std::int64_t ts, Bytes thumb = {}) {
  core::ChatMessage m;
  m.id = std::move(id);
  m.group_id = std::move(group);
  m.sender_peer_id = to_bytes("sender");
  m.sender_name = "someone";
  m.timestamp = ts;
  m.media_cid = std::move(cid);
  m.media_type = "image/png";
  m.media_filename = std::move(name);
  // The size is taken from the timestamp, so each message gets a recognisable one: kNow + 7 gives
  // 7 bytes. A time before kNow would wrap to a huge unsigned number.
  m.media_size = static_cast<std::uint64_t>(ts - kNow);
  m.thumb_data = std::move(thumb);
  return m;
}

struct AlbumsTest : AlbumCommandTest {
  std::size_t log_mark = 0;
  void SetUp() override {
    AlbumCommandTest::SetUp();
    // Marked after the base set-up, so that logged() counts only lines written by the test itself
    // and not those of the set-up.
    log_mark = log_text().size();
  }
  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  // Unwraps an answer that is a JSON string. A failed command is reported with its error text and
  // gives an empty string, because that error is plain text and parsing it as JSON would throw.
  std::string text_of(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text).get<std::string>() : std::string();
  }
  std::vector<core::SharedFile> album_files(const std::string& album) {
    return store->list_album_files(album).value();
  }
  // An image held locally as a shared file.
  std::string local_image(const Bytes& png, const std::string& album, const std::string& name) {
    // The id is the hash of the bytes, and the file name, the media index and the row must all use
    // it: the index leads from the id to the file, and the row puts it in the album.
    const std::string cid = sha256_hex(png);
    write_bytes(shared_dir() / cid, png);
    EXPECT_TRUE(store->put_media_index(cid, "_shared/" + cid));
    EXPECT_TRUE(
        store->upsert_shared_file(cid, name, "image/png", static_cast<std::int64_t>(png.size()), album));
    return cid;
  }
};

// ---- Albums.

TEST_F(AlbumsTest, CreatedAlbumsAreListedNewestFirstWhateverTheirNames) {
  const Answer a = call("create_shared_album", R"({"name":"Trip"})");
  ASSERT_TRUE(a.ok) << a.text;
  const auto view = ordered_json::parse(a.text);
  ASSERT_TRUE(std::regex_match(view["id"].get<std::string>(), kUuidV4));
  // The random id is copied from the answer, so the comparison settles the rest. ordered_json
  // compares fields in sequence, so their order is checked as well as their values.
  EXPECT_EQ(view, (ordered_json{{"id", view["id"]}, {"name", "Trip"}, {"created_at", kNow}}));
  // Five seconds between creations give the times kNow, kNow + 5 and kNow + 10, so newest first
  // has just one right order, even with two albums of the same name.
  clock.advance(5s);
  const auto same = json::parse(call("create_shared_album", R"({"name":"Trip"})").text);
  clock.advance(5s);
  const auto empty = json::parse(call("create_shared_album", R"({"name":""})").text);
  EXPECT_NE(same["id"], view["id"]);
  const auto list = ordered_json::parse(call("get_shared_albums").text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], empty["id"]);
  EXPECT_EQ(list[0]["name"], "");
  EXPECT_EQ(list[0]["created_at"], kNow + 10);
  EXPECT_EQ(list[2], view);
  // An empty name was accepted above; a name that is not text is refused.
  EXPECT_FALSE(call("create_shared_album", R"({"name":3})").ok);
}

TEST_F(AlbumsTest, RenameAndDeleteKeepTheFiles) {
  ASSERT_TRUE(store->upsert_album("alb", "Old"));
  ASSERT_TRUE(store->upsert_shared_file(cid_of('a'), "a.png", "image/png", 1, "alb"));
  EXPECT_EQ(call("rename_shared_album", R"({"albumId":"alb","name":"New"})").text, "null");
  EXPECT_EQ(store->list_albums().value()[0].name, "New");
  // An unknown album is answered just like a known one, with null and no error; the same holds for
  // the delete below.
  EXPECT_EQ(call("rename_shared_album", R"({"albumId":"none","name":"X"})").text, "null");
  EXPECT_EQ(call("delete_shared_album", R"({"albumId":"none"})").text, "null");
  EXPECT_EQ(call("delete_shared_album", R"({"albumId":"alb"})").text, "null");
  EXPECT_TRUE(store->list_albums().value().empty());
  // The file outlives its album: the row is unchanged except that its last field, the album, is
  // now empty.
  EXPECT_EQ(shared_rows(),
            std::vector<std::string>{fmt::format("{}|a.png|image/png|1|{}|", cid_of('a'), kNow)});
  EXPECT_EQ(logged("[CMD] rename_shared_album: alb"), 1);
  EXPECT_EQ(logged("[CMD] delete_shared_album: alb"), 1);
}

TEST_F(AlbumsTest, SetFileAlbumMovesFilesAndTakesInMessageMedia) {
  ASSERT_TRUE(store->upsert_shared_file(cid_of('a'), "a.png", "image/png", 1, "x"));
  ASSERT_TRUE(store->upsert_message(media_message("m1", "g", cid_of('b'), "b.png", kNow + 7)));
  struct Case {
    std::string cid;
    std::string album;
    std::optional<std::string> row;  // none: no row afterwards
  };
  // Rows read cid|name|type|size|time added|album, and the cases run in order on one store. File a
  // leaves album x and then joins y. File c is unknown and gets no album, so no row is made. File
  // b is known only from its message, which supplies name, type and size 7, while the time is that
  // of the command. File d is unknown everywhere, but naming an album still makes a row, with the
  // cid as its name, no type and size 0.
  const Case cases[] = {
      {cid_of('a'), "", fmt::format("{}|a.png|image/png|1|{}|", cid_of('a'), kNow)},
      {cid_of('a'), "y", fmt::format("{}|a.png|image/png|1|{}|y", cid_of('a'), kNow)},
      {cid_of('c'), "", std::nullopt},
      {cid_of('b'), "no-such-album", fmt::format("{}|b.png|image/png|7|{}|no-such-album", cid_of('b'), kNow)},
      {cid_of('d'), "z", fmt::format("{0}|{0}||0|{1}|z", cid_of('d'), kNow)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("set_file_album", json{{"cid", c.cid}, {"albumId", c.album}}.dump()).text, "null");
    auto rows = shared_rows();
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.starts_with(c.cid); });
    // Both outcomes need checking: a lookup that finds nothing is right for c, and must stop the
    // test before the iterator is dereferenced for the others.
    if (c.row) {
      ASSERT_NE(it, rows.end()) << c.cid;
      EXPECT_EQ(*it, *c.row);
    } else {
      EXPECT_EQ(it, rows.end()) << c.cid;
    }
  }
  // The log cuts the cid to its first 16 characters and writes an empty album as (none).
  EXPECT_EQ(logged("[CMD] set_file_album: aaaaaaaaaaaaaaaa -> (none)"), 1);
  EXPECT_EQ(logged("[CMD] set_file_album: dddddddddddddddd -> z"), 1);
}

TEST_F(AlbumsTest, AlbumFromGroupRegistersEveryMediaMessageAndOnlyMissingThumbnails) {
  const std::string x = cid_of('a');
  const std::string y = cid_of('b');
  // This row differs from the messages in name, size and album. The expected rows show that all
  // three are replaced: was.png with 99 bytes in "other" becomes old.png with 1 byte in the new
  // album.
  ASSERT_TRUE(store->upsert_shared_file(x, "was.png", "image/png", 99, "other"));
  ASSERT_TRUE(
      store->upsert_message(media_message("m1", "group-123456789", x, "old.png", kNow + 1, to_bytes("T1"))));
  ASSERT_TRUE(
      store->upsert_message(media_message("m2", "group-123456789", x, "mid.png", kNow + 2, to_bytes("T2"))));
  ASSERT_TRUE(
      store->upsert_message(media_message("m3", "group-123456789", x, "new.png", kNow + 3, to_bytes("T3"))));
  // A cid that is a path still gets its row, but its thumbnail must not become a file.
  ASSERT_TRUE(store->upsert_message(
      media_message("m4", "group-123456789", "../up", "u.png", kNow + 4, to_bytes("U"))));
  // Without a file name the row falls back to the cid, as the expected row for y shows.
  ASSERT_TRUE(store->upsert_message(media_message("m5", "group-123456789", y, "", kNow + 5, to_bytes("T5"))));
  // A message without media must add neither a row nor to the count in the log.
  core::ChatMessage text;
  text.id = "m6", text.group_id = "group-123456789", text.timestamp = kNow + 6, text.text = "hello";
  ASSERT_TRUE(store->upsert_message(text));
  // y has a cached thumbnail already, so T5 from its message must not replace it.
  write_bytes(thumbs_hq() / y, to_bytes("keep"));

  const std::string id =
      text_of(call("create_album_from_group", R"({"groupId":"group-123456789","albumName":"G"})"));
  ASSERT_TRUE(std::regex_match(id, kUuidV4));
  // Newest first: the oldest message's name stays; the newest message's thumbnail is the one written.
  std::vector<std::string> want = {
      fmt::format("../up|u.png|image/png|4|{}|{}", kNow, id),
      fmt::format("{}|old.png|image/png|1|{}|{}", x, kNow, id),
      fmt::format("{0}|{0}|image/png|5|{1}|{2}", y, kNow, id),
  };
  EXPECT_EQ(shared_rows(), want);
  EXPECT_EQ(to_string(read_bytes(thumbs_hq() / x)), "T3");
  EXPECT_EQ(to_string(read_bytes(thumbs_hq() / y)), "keep");
  EXPECT_EQ(files_below(thumbs_hq()), (std::vector<std::string>{x, y}));
  // Seen from the thumbnail folder, "../up" would be this path, one level above.
  EXPECT_FALSE(present(data_dir / "up"));
  // Five counts the media messages, not the rows: three of them share x, so only three rows exist.
  // The group id is cut to eight characters, group-123456789 to group-12.
  EXPECT_EQ(logged("[CMD] create_album_from_group: album 'G' with 5 files + thumbs from group group-12"), 1);

  // The same name gives that album back and adds nothing; another case is another album.
  ASSERT_TRUE(store->upsert_message(media_message("m7", "group-123456789", cid_of('c'), "c.png", kNow + 7)));
  EXPECT_EQ(text_of(call("create_album_from_group", R"({"groupId":"group-123456789","albumName":"G"})")), id);
  EXPECT_EQ(shared_rows().size(), 3u);
  // A group with no messages still yields an album, which stays empty.
  const std::string lower =
      text_of(call("create_album_from_group", R"({"groupId":"nothing","albumName":"g"})"));
  EXPECT_NE(lower, id);
  EXPECT_TRUE(album_files(lower).empty());
  EXPECT_EQ(logged("with 0 files + thumbs from group nothing"), 1);
  EXPECT_EQ(store->list_albums().value().size(), 2u);
}

TEST_F(AlbumsTest, AlbumFromCidsPutsEachCidIntoTheNewAlbum) {
  ASSERT_TRUE(store->upsert_shared_file(cid_of('a'), "a.png", "image/png", 1, "elsewhere"));
  ASSERT_TRUE(store->upsert_message(media_message("m1", "g", cid_of('b'), "b.png", kNow + 2)));
  // One cid for each source: a has a row, which keeps its name and size and changes album; b has
  // only a message, from which its row is made; the empty one is skipped, so two rows result.
  const std::string id =
      text_of(call("create_album_from_cids",
                   json{{"albumName", "Picked"}, {"cids", {cid_of('a'), cid_of('b'), ""}}}.dump()));
  ASSERT_TRUE(std::regex_match(id, kUuidV4));
  const auto albums = store->list_albums().value();
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0].id, id);
  EXPECT_EQ(albums[0].name, "Picked");
  EXPECT_EQ(shared_rows(),
            (std::vector<std::string>{fmt::format("{}|a.png|image/png|1|{}|{}", cid_of('a'), kNow, id),
                                      fmt::format("{}|b.png|image/png|2|{}|{}", cid_of('b'), kNow, id)}));
  EXPECT_FALSE(call("create_album_from_cids", R"({"albumName":"x","cids":"notalist"})").ok);
}

// ---- The album document.

// An album of a file with a cached thumbnail and one whose CID is a path, as the manifest
// and the message lay them out.
struct AlbumDocumentTest : AlbumsTest {
  // Must stay declared ahead of the two texts below: members are initialised in declaration order,
  // and both texts are built from it.
  const std::string good = cid_of('a');
  // The stored form: indented by two spaces, keys in alphabetical order, thumbnails included. AQID
  // is base64 for the bytes 1, 2, 3 that SetUp caches. Every character counts, because the share
  // id is the hash of this text.
  const std::string kManifest =
      "{\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"cid\": \"../evil\",\n"
      "      \"filename\": \"e\",\n"
      "      \"mime\": \"image/png\",\n"
      "      \"size\": -3\n"
      "    },\n"
      "    {\n"
      "      \"cid\": \"" +
      good +
      "\",\n"
      "      \"filename\": \"say \\\"hi\\\"\\n.png\",\n"
      "      \"mime\": \"image/png\",\n"
      "      \"size\": 5,\n"
      "      \"thumb\": \"AQID\"\n"
      "    }\n"
      "  ],\n"
      "  \"name\": \"Trip ñ\"\n"
      "}";
  // The form sent in a chat message: the same entries in the same order, but on one line and
  // without thumbnails.
  const std::string kMessage =
      "{\"files\":[{\"cid\":\"../evil\",\"filename\":\"e\",\"mime\":\"image/png\",\"size\":-3},"
      "{\"cid\":\"" +
      good +
      "\",\"filename\":\"say \\\"hi\\\"\\n.png\",\"mime\":\"image/png\","
      "\"size\":5}],\"name\":\"Trip ñ\"}";
  void SetUp() override {
    AlbumsTest::SetUp();
    ASSERT_TRUE(store->upsert_album("alb", "Trip ñ"));
    ASSERT_TRUE(store->upsert_shared_file(good, "say \"hi\"\n.png", "image/png", 5, "alb"));
    // The later time puts "../evil" first, as files are listed newest first; both texts above rely
    // on that order.
    clock.advance(1s);
    ASSERT_TRUE(store->upsert_shared_file("../evil", "e", "image/png", -3, "alb"));
    // These bytes are no image, so finding them in the manifest shows that a cached thumbnail is
    // used as it is and not made anew.
    write_bytes(thumbs_hq() / good, Bytes{1, 2, 3});
  }
};

TEST_F(AlbumDocumentTest, BothFormsAreLaidOutExactly) {
  const auto files = album_files("alb");
  EXPECT_EQ(albums::build_album_manifest("Trip ñ", files, data_dir, data_dir / "media", *store), kManifest);
  EXPECT_EQ(albums::build_album_message_text("Trip ñ", files), kMessage);
  // Nothing was read or made for the path-like CID.
  EXPECT_EQ(files_below(thumbs_hq()), std::vector<std::string>{good});
  // Reading either form gives the same name and entries, apart from the thumbnails.
  auto from_manifest = albums::parse_album_document(kManifest);
  auto from_message = albums::parse_album_document(kMessage);
  ASSERT_TRUE(from_manifest && from_message);
  EXPECT_EQ(from_manifest->name, "Trip ñ");
  EXPECT_EQ(from_manifest->entries[1].thumb, (Bytes{1, 2, 3}));
  // The thumbnail is the one difference between the two forms. It was checked on the line above
  // and is removed here so that the entries can be compared whole.
  from_manifest->entries[1].thumb.reset();
  EXPECT_EQ(from_manifest->entries, from_message->entries);
  EXPECT_EQ(from_message->entries[0].size, -3);
}

TEST_F(AlbumDocumentTest, SharingStoresTheManifestUnderItsCidAndAnnouncesEverything) {
  const std::string id = text_of(call("share_album", R"({"albumId":"alb"})"));
  // The share id is the SHA-256 of the manifest's exact bytes, so a change of layout alone would
  // give every album a new id.
  EXPECT_EQ(id, sha256_hex(as_bytes(kManifest)));
  EXPECT_EQ(to_string(read_bytes(shared_dir() / id)), kManifest);
  EXPECT_EQ(to_string(read_bytes(shared_dir() / (id + ".mime"))), "application/json");
  EXPECT_EQ(index_path(id), "_shared/" + id);
  const auto rows = shared_rows();
  // The manifest becomes a shared file itself, named after the album, but its album field is
  // empty. Otherwise it would be listed as one of the album's files and change the next manifest.
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      fmt::format("{}|Trip ñ.json|application/json|{}|{}|", id, kManifest.size(), kNow + 1)),
            rows.end());
  std::vector<std::string> provided;
  for (const auto& s : sent_of("provide")) provided.push_back(s.key);
  // The manifest is announced first, then the files in album order. The path-like cid is announced
  // too, while the log line counts only the two files.
  EXPECT_EQ(provided, (std::vector<std::string>{id, "../evil", good}));
  EXPECT_EQ(
      logged(fmt::format("[CMD] share_album: alb -> manifest {} (2 files announced)", id.substr(0, 16))), 1);

  // Unchanged, the same share id; renamed, another, and the old manifest stays.
  EXPECT_EQ(text_of(call("share_album", R"({"albumId":"alb"})")), id);
  // The name is part of the document, so renaming changes the hash although the files are the
  // same.
  ASSERT_TRUE(store->rename_album("alb", "Other"));
  const std::string renamed = text_of(call("share_album", R"({"albumId":"alb"})"));
  EXPECT_NE(renamed, id);
  EXPECT_TRUE(present(shared_dir() / id));
}

TEST_F(AlbumDocumentTest, AManifestMakesAndCachesThumbnailsOfLocalImages) {
  const Bytes png = png_image_bytes(900, 600, 4);
  // One more second makes the new image the newest file, hence entry 0 in the manifest.
  clock.advance(1s);
  const std::string local = local_image(png, "alb", "big.png");
  const std::string id = text_of(call("share_album", R"({"albumId":"alb"})"));
  const Bytes cached = read_bytes(thumbs_hq() / local);
  // The source is a PNG and nothing was cached for it, so a JPEG here must have been made while
  // sharing. The manifest has to carry those same bytes.
  ASSERT_TRUE(is_jpeg(cached));
  const auto doc = json::parse(read_bytes(shared_dir() / id));
  EXPECT_EQ(doc["files"][0]["cid"], local);
  EXPECT_EQ(doc["files"][0]["thumb"], base64_encode(cached));
}

TEST_F(AlbumsTest, AlbumsWithoutFilesAreNotSharedAndAlbumsWithoutRowsAreNamedAlbum) {
  ASSERT_TRUE(store->upsert_album("empty", "E"));
  // A file in no album has an empty album field, the same value as the empty id tried below. That
  // id must still count as an empty album and not gather up all loose files.
  ASSERT_TRUE(store->upsert_shared_file(cid_of('1'), "loose.png", "image/png", 1, ""));
  for (const char* id : {"empty", "unknown", ""}) {
    EXPECT_EQ(call("share_album", json{{"albumId", id}}.dump()).text, "Album vacío") << id;
    EXPECT_EQ(call("send_album_to_group", json{{"albumId", id}, {"groupId", "g"}}.dump()).text, "Album vacío")
        << id;
  }
  // The refusal comes before any effect: not even the shared folder is made, and nothing is
  // announced, published or stored.
  EXPECT_FALSE(present(shared_dir()));
  EXPECT_TRUE(sent_of("provide").empty());
  EXPECT_TRUE(sent_of("publish").empty());
  EXPECT_EQ(count("messages"), 0);

  // Files can name an album that has no row of its own. Such an album can still be shared, under
  // the name "Album".
  ASSERT_TRUE(store->upsert_shared_file(cid_of('2'), "orphan.png", "image/png", 1, "no-row"));
  const std::string id = text_of(call("share_album", R"({"albumId":"no-row"})"));
  EXPECT_EQ(json::parse(read_bytes(shared_dir() / id))["name"], "Album");
}

// ---- Sending.

TEST_F(AlbumsTest, SendingPostsTheCompactDocumentWithACover) {
  ASSERT_TRUE(store->upsert_album("alb", "Fotos"));
  ASSERT_TRUE(store->upsert_shared_file(cid_of('v'), "v.mp4", "video/mp4", 100, "alb"));
  clock.advance(1s);
  const std::string local = local_image(png_image_bytes(300, 200, 1), "alb", "here.png");
  clock.advance(1s);
  ASSERT_TRUE(store->upsert_shared_file(cid_of('f'), "far.png", "image/png", 7, "alb"));  // not held here
  // Newest first this is far.png, here.png, v.mp4, so files[1] below is the local image, whose
  // encoded size is not fixed in the test.
  const auto files = album_files("alb");

  const Answer a = call("send_album_to_group", R"({"albumId":"alb","groupId":"group-0123456789abcdef"})");
  ASSERT_TRUE(a.ok) << a.text;
  const auto pubs = sent_of("publish");
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].key, "qlbm3/group/group-0123456789abcdef");
  // The published bytes are wrapped twice: an envelope of type 0 whose payload is the encoded chat
  // message.
  auto envelope = core::decode_record<core::GossipEnvelope>(pubs[0].data);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->envelope_type, 0);
  auto m = core::decode_record<core::ChatMessage>(envelope->payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, albums::build_album_message_text("Fotos", files));
  EXPECT_EQ(m->media_type, "application/x-quillbeam-album");
  EXPECT_EQ(m->media_filename, "Fotos");
  EXPECT_EQ(m->media_cid, "");
  // For an album message the width field carries the number of files, here 3, and the height is 0.
  // The size is the sum over all files.
  EXPECT_EQ(m->media_width, 3u);
  EXPECT_EQ(m->media_height, 0u);
  EXPECT_EQ(m->media_size, 100 + 7 + files[1].size);
  EXPECT_EQ(m->sender_peer_id, self.to_bytes());
  // far.png is the newest image but is not held here, and v.mp4 is a video, so only here.png can
  // supply the cover.
  ASSERT_TRUE(is_jpeg(m->thumb_data));
  EXPECT_EQ(count("messages WHERE id = '" + m->id + "'"), 1);

  const auto view = json::parse(a.text);
  EXPECT_EQ(view["id"], m->id);
  EXPECT_EQ(view["text"], m->text);
  EXPECT_EQ(view["sender_peer_id"], self.to_base58());
  EXPECT_EQ(view["thumb_data_b64"], base64_encode(m->thumb_data));
  EXPECT_EQ(view["thumb_cid"], "");
  // All four flags are true for an album message, although its media cid is empty and one of its
  // files is not on this node.
  for (const char* flag : {"is_own", "media_available", "media_on_disk", "media_start_ready"})
    EXPECT_EQ(view[flag], true) << flag;
  std::vector<std::string> provided;
  for (const auto& s : sent_of("provide")) provided.push_back(s.key);
  EXPECT_EQ(provided, (std::vector<std::string>{cid_of('f'), local, cid_of('v')}));
  // The line break at the end of the text searched for proves that the group id stops after 16
  // characters; without it the full id would match too.
  EXPECT_EQ(
      logged(fmt::format("[CMD] send_album_to_group: Fotos (3 files, {} bytes) to group group-0123456789\n",
                         m->media_size)),
      1);
}

TEST_F(AlbumsTest, AnAlbumOfVideosHasNoCover) {
  ASSERT_TRUE(store->upsert_album("alb", "Clips"));
  ASSERT_TRUE(store->upsert_shared_file(cid_of('v'), "v.mp4", "video/mp4", 100, "alb"));
  const Answer a = call("send_album_to_group", R"({"albumId":"alb","groupId":"g"})");
  ASSERT_TRUE(a.ok) << a.text;
  // Without a cover the field is left out, not sent empty.
  EXPECT_FALSE(json::parse(a.text).contains("thumb_data_b64"));
  drop_network();
  // With the network gone the message is still stored and returned.
  EXPECT_TRUE(call("send_album_to_group", R"({"albumId":"alb","groupId":"g"})").ok);
  // One message from each send, so the second was stored without a network.
  EXPECT_EQ(count("messages"), 2);
}

// ---- Reading and importing documents.

TEST(AlbumDocumentReading, EveryFaultHasADefaultOrItsError) {
  struct Case {
    std::string text;
    std::string result;  // "error:<text or prefix>", or "name|cid,filename,mime,size,thumb;..."
  };
  // Over the limit by four characters but made only of base64 letters, so that length is the
  // reason for rejecting it.
  const std::string huge = std::string(albums::kMaxThumbText + 4, 'A');
  // Only text that is not JSON, or has no files array, fails the whole document; 1e999 counts as
  // the former because it overflows a double. Other faults cost one field or one entry. A name
  // that is not text gets the default, but an empty one stays empty. Entries without a non-empty
  // text cid are dropped. Sizes must be integers within 64 signed bits: 9223372036854775807 is
  // kept, one more gives 0. Thumbnails need strict base64: AQ== gives 1 byte, AQI without its
  // padding gives none. Of repeated keys the last one wins.
  const Case cases[] = {
      {R"({"name":"A","files":[]})", "A|"},
      {R"({"name":5,"files":[]})", "Album importado|"},
      {R"({"name":"","files":[]})", "|"},
      {R"({"name":null,"files":[{"cid":"c"}]})", "Album importado|c,,application/octet-stream,0,-;"},
      {R"([1,2])", "error:No files array"},
      {R"({"name":"A"})", "error:No files array"},
      {R"({"name":"A","files":{"cid":"c"}})", "error:No files array"},
      {R"({"name":"A","files":"x"})", "error:No files array"},
      {R"("text")", "error:No files array"},
      {R"({"name":"unterminated)", "error:JSON inválido: "},
      {R"({"files":[]} trailing)", "error:JSON inválido: "},
      {"{\"files\":[],\"name\":\"\xff\"}", "error:JSON inválido: "},
      {R"({"files":[1e999]})", "error:JSON inválido: "},
      {R"({"files":[1,"c",null,{"cid":5},{"cid":""},{"filename":"no cid"},{"cid":"k","filename":7,"mime":[]}]})",
       "Album importado|k,,application/octet-stream,0,-;"},
      {R"({"files":[{"cid":"a","size":1.5},{"cid":"b","size":"12"},{"cid":"c","size":9223372036854775808},)"
       R"({"cid":"d","size":-9223372036854775808},{"cid":"e","size":9223372036854775807}]})",
       "Album importado|a,,application/octet-stream,0,-;b,,application/octet-stream,0,-;"
       "c,,application/octet-stream,0,-;d,,application/octet-stream,-9223372036854775808,-;"
       "e,,application/octet-stream,9223372036854775807,-;"},
      {R"({"files":[{"cid":"a","thumb":"AQID"},{"cid":"b","thumb":"AQI"},{"cid":"c","thumb":"AQ=="},)"
       R"({"cid":"d","thumb":"A QI D"},{"cid":"e","thumb":5},{"cid":"f","thumb":")" +
           huge + R"("}]})",
       "Album importado|a,,application/octet-stream,0,3;b,,application/octet-stream,0,-;"
       "c,,application/octet-stream,0,1;d,,application/octet-stream,0,-;e,,application/octet-stream,0,-;"
       "f,,application/octet-stream,0,-;"},
      {R"({"name":"first","name":"second","files":[{"cid":"x","cid":"y","mime":"a/b"}]})",
       "second|y,,a/b,0,-;"},
  };
  for (const auto& c : cases) {
    const auto doc = albums::parse_album_document(c.text);
    if (c.result.starts_with("error:")) {
      const std::string want = c.result.substr(6);
      ASSERT_FALSE(doc) << c.text.substr(0, 80);
      // An expected text ending in a colon and a space is only a prefix: what follows is the JSON
      // library's own wording, so the test asks only that something follows.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(doc.error().starts_with(want)) << doc.error();
        EXPECT_GT(doc.error().size(), want.size()) << "the parser's description follows";
      } else {
        EXPECT_EQ(doc.error(), want);
      }
      continue;
    }
    ASSERT_TRUE(doc) << doc.error();
    // Flattens the document into the notation of the table, so that one comparison covers every
    // field. A dash marks an absent thumbnail, which a size of 0 would confuse with an empty one.
    std::string got = doc->name + "|";
    for (const auto& e : doc->entries)
      got += fmt::format("{},{},{},{},{};", e.cid, e.filename, e.mime, e.size,
                         e.thumb ? std::to_string(e.thumb->size()) : "-");
    EXPECT_EQ(got, c.result) << c.text.substr(0, 80);
  }
}

TEST(AlbumDocumentReading, TheParserNamesTheFaultAndItsPlace) {
  // The string opens on the second line and never closes. The expected text fixes the line but
  // leaves the column open.
  const auto doc = albums::parse_album_document("{\n  \"files\": [\"open");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().starts_with("JSON inválido: parse error at line 2, column ")) << doc.error();
}

TEST(AlbumDocumentReading, DeepNestingIsAnErrorOrIgnoredNotACrash) {
  // Code that recursed once per level could run out of stack at 100000 levels. The text is valid
  // JSON, so the error is about the missing files array, not the syntax.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto top = albums::parse_album_document(deep);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "No files array");
  // Here the nesting is one element of the files array. It is not an object with a cid, so it is
  // skipped and the document has no entries.
  const std::string in_files = R"({"files":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  const auto doc = albums::parse_album_document(in_files);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->entries.empty());
}

TEST_F(AlbumsTest, ImportingAMessageTextRecordsTheFilesAndWritesNoThumbnail) {
  const std::vector<core::SharedFile> files = {{cid_of('a'), "a.png", "image/png", 3, 0, ""},
                                               {cid_of('b'), "b.mp4", "video/mp4", 4, 0, ""}};
  // Built by the function whose output the sending test finds in the message, so this checks that
  // a sent album can be imported.
  const std::string text = albums::build_album_message_text("Viaje", files);
  const std::string id = text_of(call("import_album", json{{"albumJson", text}}.dump()));
  ASSERT_TRUE(std::regex_match(id, kUuidV4));
  EXPECT_EQ(store->list_albums().value()[0].name, "Viaje");
  // The time 0 and the empty album given above do not travel in the text; the rows take the time
  // of the import and the new album's id.
  EXPECT_EQ(shared_rows(),
            (std::vector<std::string>{fmt::format("{}|a.png|image/png|3|{}|{}", cid_of('a'), kNow, id),
                                      fmt::format("{}|b.mp4|video/mp4|4|{}|{}", cid_of('b'), kNow, id)}));
  EXPECT_TRUE(files_below(thumbs_hq()).empty());
  EXPECT_EQ(logged("[CMD] import_album: 'Viaje' with 2 files (thumbnails only)"), 1);

  // Imported again: a second album, which the rows move to.
  const std::string again = text_of(call("import_album", json{{"albumJson", text}}.dump()));
  EXPECT_NE(again, id);
  EXPECT_EQ(store->list_albums().value().size(), 2u);
  EXPECT_EQ(album_files(again).size(), 2u);
  // A cid has one row and a row names one album, so the second import leaves the first album in
  // place but empty.
  EXPECT_TRUE(album_files(id).empty());
}

TEST_F(AlbumsTest, AHostileManifestCannotOverwriteWhatTheNodeHolds) {
  const Bytes png = png_image_bytes(640, 480, 2);
  const std::string a = cid_of('a'), b = cid_of('b'), c = cid_of('c'), e = cid_of('e'), f = cid_of('f');
  // What the node holds already: a named shared file and a thumbnail of c.
  ASSERT_TRUE(store->upsert_shared_file(a, "mine.png", "image/png", 7, ""));
  write_bytes(thumbs_hq() / c, to_bytes("my own thumbnail"));
  // Each entry tries one thing: a cid with a row of its own, bytes that are no image, a cid with a
  // cached thumbnail, two paths, a thumbnail over the length limit, one that is not base64, and a
  // cid in capitals. Only a should gain a thumbnail.
  const json doc = {
      {"name", "Hostile"},
      {"files",
       {
           {{"cid", a},
            {"filename", "theirs.exe"},
            {"mime", "application/x-evil"},
            {"size", 1},
            {"thumb", base64_encode(png)}},
           {{"cid", b}, {"filename", "b"}, {"thumb", base64_encode(to_bytes("not an image at all"))}},
           {{"cid", c}, {"filename", "c"}, {"thumb", base64_encode(png)}},
           {{"cid", "..\\..\\evil"}, {"filename", "d"}, {"thumb", base64_encode(png)}},
           {{"cid", "../../../escape"}, {"filename", "d2"}, {"thumb", base64_encode(png)}},
           {{"cid", e}, {"filename", "e"}, {"thumb", std::string(albums::kMaxThumbText + 4, 'A')}},
           {{"cid", f}, {"filename", "f"}, {"thumb", "!!!!"}},
           {{"cid", std::string(64, 'A')}, {"filename", "upper"}, {"thumb", base64_encode(png)}},
       }},
  };
  const std::string id = text_of(call("import_album", json{{"albumJson", doc.dump()}}.dump()));
  // a keeps its own name, type and size and only joins the album.
  const auto rows = shared_rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), fmt::format("{}|mine.png|image/png|7|{}|{}", a, kNow, id)),
            rows.end());
  // All eight entries get a row, the two paths included; the limits apply to what is written to
  // disk.
  EXPECT_EQ(rows.size(), 8u);
  // Thumbnails: our own re-encoding for a, nothing for the rest; c keeps its own.
  const Bytes made = read_bytes(thumbs_hq() / a);
  EXPECT_TRUE(is_jpeg(made));
  // The image sent was a PNG. What is stored is a new JPEG, so the sender's own bytes never reach
  // the cache.
  EXPECT_NE(made, png);
  EXPECT_EQ(to_string(read_bytes(thumbs_hq() / c)), "my own thumbnail");
  EXPECT_EQ(files_below(thumbs_hq()), (std::vector<std::string>{a, c}));
  // Nothing was written anywhere else: the data folder holds the store, the two thumbnails.
  for (const auto& p : files_below(data_dir))
    EXPECT_TRUE(p.starts_with("db/") || p.starts_with("thumbs_hq/")) << p;
  // The walk above sees only the data folder, so a path that climbs out of it has to be looked for
  // outside.
  EXPECT_FALSE(present(tmp.path().parent_path() / "escape"));
  EXPECT_EQ(logged("[CMD] import_album: 'Hostile' with 8 files (thumbnails only)"), 1);
}

TEST_F(AlbumsTest, ABrokenDocumentCreatesNothing) {
  // Text that does not parse and JSON without a files array are both answered with their error.
  // The album list stays empty, so the document is read before an album is created.
  EXPECT_TRUE(
      call("import_album", R"({"albumJson":"{\"files\": [tru"})").text.starts_with("JSON inválido: "));
  EXPECT_EQ(call("import_album", R"({"albumJson":"{\"name\":\"x\"}"})").text, "No files array");
  EXPECT_TRUE(store->list_albums().value().empty());
  // Elements without a text cid: the album is made, with nothing in it.
  const std::string id =
      text_of(call("import_album", R"({"albumJson":"{\"name\":\"N\",\"files\":[{\"cid\":1},{}]}"})"));
  EXPECT_TRUE(album_files(id).empty());
  EXPECT_EQ(logged("[CMD] import_album: 'N' with 0 files (thumbnails only)"), 1);
}

}  // namespace
}  // namespace qb::desktop::album_commands_test

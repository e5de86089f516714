/*
 * Drives the commands that share, list and delete files, and checks every place a shared file
 * leaves a trace: the blob and its .mime file, the media index, the database row, thumbnails, the
 * announcement to the network and the log. A file chosen in the host is named by a token; its
 * bytes pass the filter, an MP4 may then be rearranged, and the SHA-256 of the stored bytes
 * becomes its cid. One fixture lowers the size bound so that small files take the road through
 * disk, and another plants a mix of shared files and message media for listing and removal.
 * Failure tests also look at what must not have been left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/src/hls/faststart.h"
#include "core/src/hls/streamed.h"
#include "core/tests/mp4_fixture.h"
#include "desktop/src/commands/albums/album_internal.h"
#include "desktop/tests/album_fixture.h"

namespace qb::desktop::shared_files_commands_test {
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

// These texts are compared whole, because the first three begin alike and only the ending tells
// which check refused the file.
const std::string kNotChosen = "Error leyendo archivo: archivo no elegido en esta sesión";
const std::string kNotRegular = "Error leyendo archivo: no es un archivo normal";
const std::string kDataDirFile = "Error leyendo archivo: los archivos de la carpeta de datos no se comparten";
const std::string kBlocked = "Contenido bloqueado por filtro de seguridad";

// The index (moov) comes after the media data, so sharing this clip has to rewrite it, and its
// digest changes on the way.
Bytes late_moov_mp4() {
  return ::qb::testing::mp4::build({::qb::testing::mp4::video(30, 100, 1000, 10)}, {.moov_first = false});
}
// The same track with the index already in front, for which nothing needs rearranging.
Bytes early_moov_mp4() {
  return ::qb::testing::mp4::build({::qb::testing::mp4::video(30, 100, 1000, 10)}, {.moov_first = true});
}

// The sender is given as raw bytes and may be empty, which the listing tests use for a message
// stored without one. The media is only named by its cid; no blob or index entry is made here.
core::ChatMessage media_message(std::string id, std::string group, std::string cid, std::string type,
                                std::string name, std::uint64_t size, std::int64_t ts, Bytes sender) {
  core::ChatMessage m;
  m.id = std::move(id);
  m.group_id = std::move(group);
  m.sender_peer_id = std::move(sender);
  m.sender_name = "someone";
  m.timestamp = ts;
  m.media_cid = std::move(cid);
  m.media_type = std::move(type);
  m.media_filename = std::move(name);
  m.media_size = size;
  return m;
}

// log_mark is taken after the base SetUp, so logged() counts only what a test's own commands
// write, not lines from earlier tests or from the setup.
struct SharedFilesTest : AlbumCommandTest {
  std::size_t log_mark = 0;
  void SetUp() override {
    AlbumCommandTest::SetUp();
    log_mark = log_text().size();
  }
  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }
};

TEST(SharedFileMime, ExtensionTable) {
  // Only what follows the last dot counts, in either case: "archive.png.zip" is judged by zip, and
  // "photo.jpg." has an empty extension. Types outside the table, m4v among them, become
  // application/octet-stream, which also keeps them from being treated as video.
  const std::pair<const char*, const char*> cases[] = {
      {"PHOTO.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"x.png", "image/png"},
      {"x.GIF", "image/gif"},
      {"x.bmp", "image/bmp"},
      {"x.webp", "image/webp"},
      {"clip.mp4", "video/mp4"},
      {"clip.MOV", "video/quicktime"},
      {"clip.avi", "video/x-msvideo"},
      {"clip.webm", "video/webm"},
      {"clip.mkv", "video/x-matroska"},
      {"clip.m4v", "application/octet-stream"},
      {"notes.txt", "application/octet-stream"},
      {"jpg", "image/jpeg"},  // no dot: the whole name is the extension
      {"photo.jpg.", "application/octet-stream"},
      {"archive.png.zip", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(albums::mime_for_extension(name), mime) << name;
}

TEST_F(SharedFilesTest, AnImageIsStoredIndexedThumbnailedRecordedAndAnnounced) {
  const Bytes png = png_image_bytes(640, 320);
  const std::string cid = sha256_hex(png);
  const Answer a = share({chosen("Holiday.PNG", png)});
  ASSERT_TRUE(a.ok) << a.text;
  const auto out = ordered_json::parse(a.text);
  ASSERT_EQ(out.size(), 1u);
  const ordered_json want = {{"cid", cid},
                             {"filename", "Holiday.PNG"},
                             {"mime_type", "image/png"},
                             {"size", png.size()},
                             {"added_at", kNow},
                             {"album_id", ""},
                             {"is_own", true},
                             {"group_id", ""}};
  EXPECT_EQ(out[0], want);
  EXPECT_EQ(read_bytes(shared_dir() / cid), png);
  EXPECT_EQ(to_string(read_bytes(shared_dir() / (cid + ".mime"))), "image/png");
  // The index holds a path relative to the media folder, not an absolute one. Deletion relies on
  // this to find the file again.
  EXPECT_EQ(index_path(cid), "_shared/" + cid);
  // The last field of a row is the album, empty here, which is why the text ends in a bar.
  EXPECT_EQ(shared_rows(),
            std::vector<std::string>{fmt::format("{}|Holiday.PNG|image/png|{}|{}|", cid, png.size(), kNow)});
  // Both thumbnails are JPEG although the source is a PNG, and both are filed under the cid of the
  // original.
  EXPECT_TRUE(is_jpeg(read_bytes(thumbs() / cid)));
  EXPECT_TRUE(is_jpeg(read_bytes(thumbs_hq() / cid)));
  ASSERT_EQ(sent_of("provide").size(), 1u);
  EXPECT_EQ(sent_of("provide")[0].key, cid);
  EXPECT_EQ(logged("[CMD] share_files: shared 1 files"), 1);
}

TEST_F(SharedFilesTest, EmptyListEmptyFilesAndFilesWithoutThumbnails) {
  Answer a = share({});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.text, "[]");
  EXPECT_EQ(logged("[CMD] share_files: shared 0 files"), 1);

  const Bytes text = to_bytes("plain notes");
  const Bytes clip = to_bytes("not really a video");
  a = share({chosen("empty.png", Bytes{}), chosen("notes.txt", text), chosen("clip.m4v", clip)});
  ASSERT_TRUE(a.ok) << a.text;
  const auto out = json::parse(a.text);
  // The empty file is passed over without an error, so three tokens give two records and the
  // results do not line up with the request by position. share_file_data, by contrast, refuses
  // empty content.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["filename"], "notes.txt");
  EXPECT_EQ(out[0]["mime_type"], "application/octet-stream");
  EXPECT_EQ(out[1]["mime_type"], "application/octet-stream");
  // A non-video type is stored as it came, with no thumbnail.
  EXPECT_EQ(read_bytes(shared_dir() / sha256_hex(clip)), clip);
  EXPECT_FALSE(present(thumbs() / sha256_hex(text)));
  EXPECT_FALSE(present(thumbs_hq() / sha256_hex(clip)));
  EXPECT_EQ(shared_rows().size(), 2u);
  EXPECT_EQ(logged("[CMD] share_files: shared 2 files"), 1);
}

TEST_F(SharedFilesTest, RepeatedContentKeepsOneBlobAndOneRowWithItsAlbumAndTime) {
  const Bytes png = png_image_bytes(8, 8);
  const std::string cid = sha256_hex(png);
  const std::string token = chosen("a.png", png);
  Answer a = share({token, token});
  ASSERT_TRUE(a.ok) << a.text;
  auto out = json::parse(a.text);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["cid"], cid);
  EXPECT_EQ(out[1]["cid"], cid);
  // Sharing the same content twice gives two records in the answer but a single blob with its
  // .mime file, since the name on disk is the digest.
  EXPECT_EQ(files_below(shared_dir()), (std::vector<std::string>{cid, cid + ".mime"}));

  // The album is set on the existing row behind the command's back, so the next share can show
  // whether it is overwritten.
  ASSERT_TRUE(store->add_media_to_album(cid, "album-1"));
  clock.advance(100s);
  a = share({chosen("renamed.png", png)});
  ASSERT_TRUE(a.ok) << a.text;
  out = json::parse(a.text);
  EXPECT_EQ(out[0]["added_at"], kNow + 100);  // the record shows the current time
  EXPECT_EQ(out[0]["album_id"], "");
  // The row takes the new file name but keeps its first time, kNow, and its album. The answer
  // above shows kNow + 100 and no album, so the two differ on purpose for repeated content.
  EXPECT_EQ(shared_rows(), std::vector<std::string>{
                               fmt::format("{}|renamed.png|image/png|{}|{}|album-1", cid, png.size(), kNow)});
}

TEST_F(SharedFilesTest, AFailingPathEndsTheCommandAndKeepsTheFilesBeforeIt) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i)
    tokens.push_back(chosen(fmt::format("f{}.txt", i), to_bytes(fmt::format("file {}", i))));
  // The token has the right shape but was never handed out. It stands third of five, so the files
  // before it and after it can be told apart.
  tokens[2] = "qbfile:00000000000000000000000000000000/f2.txt";
  const Answer a = share(tokens);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.text, kNotChosen);
  // There is no rollback: f0 and f1 stay stored and announced, while f3 and f4 are never reached,
  // though their tokens are good.
  EXPECT_EQ(shared_rows().size(), 2u);
  EXPECT_EQ(sent_of("provide").size(), 2u);
}

TEST_F(SharedFilesTest, RefusedFilesStoreNothing) {
  write_bytes(data_dir / "identity.key", to_bytes("secret key"));
  write_bytes(outside / "real.txt", to_bytes("ordinary"));
  // The link lies outside the data folder but leads into it, so the place of the real file has to
  // decide, not the path that was chosen.
  fs::create_symlink(data_dir / "identity.key", outside / "link.txt");
  fs::create_directories(outside / "folder.png");
  // Opening a pipe for reading normally waits for a writer, and here none ever comes. The command
  // must find out that it is no regular file without getting stuck, and the .png ending must not
  // mislead it.
  ASSERT_EQ(::mkfifo((outside / "pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string token;
    std::string error;
  };
  // The first three never came from the host: a plain path, even to an ordinary file, is not a
  // token. The others are registered through choose_file, so they pass that check and reach the
  // ones on location and file kind.
  const Case cases[] = {
      {(outside / "real.txt").string(), kNotChosen},
      {"qbfile:0123456789abcdef0123456789abcdef/real.txt", kNotChosen},
      {"", kNotChosen},
      {host.choose_file(data_dir / "identity.key"), kDataDirFile},
      {host.choose_file(outside / "link.txt"), kDataDirFile},
      {host.choose_file(outside / "folder.png"), kNotRegular},
      {host.choose_file(outside / "pipe.png"), kNotRegular},
  };
  for (const auto& c : cases) {
    const Answer a = share({c.token});
    EXPECT_FALSE(a.ok) << c.token;
    EXPECT_EQ(a.text, c.error) << c.token;
  }
  EXPECT_TRUE(shared_rows().empty());
  EXPECT_TRUE(files_below(data_dir / "media").empty());
  EXPECT_TRUE(sent_of("provide").empty());
}

TEST_F(SharedFilesTest, BlockedContentIsRefusedAndRecordedUnderItsContext) {
  const Bytes png = png_image_bytes(16, 16, 3);
  block_digests({sha256_hex(png)});
  Answer a = share({chosen("bad.png", png)});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, kBlocked);
  a = call(
      "share_file_data",
      fmt::format(R"({{"fileData":"{}","fileName":"bad.png","mimeType":"image/png"}})", base64_encode(png)));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, kBlocked);
  EXPECT_TRUE(shared_rows().empty());
  EXPECT_TRUE(files_below(data_dir / "media").empty());
  // Not even the thumbnail folder exists, so the filter has to run before any thumbnail is made.
  EXPECT_FALSE(present(thumbs()));
  // Each road records its refusal under its own command name, so the same content sent by both
  // gives one event for each context.
  EXPECT_EQ(count("blocked_events WHERE source_context = 'share_files'"), 1);
  EXPECT_EQ(count("blocked_events WHERE source_context = 'share_file_data'"), 1);
}

TEST_F(SharedFilesTest, VideosAreRearrangedAfterTheFilterJudgedWhatCameIn) {
  const Bytes late = late_moov_mp4();
  const Bytes fast = core::hls::faststart_mp4(late);
  // If rearranging changed nothing, both digests would be equal and the two halves of this test
  // could not be told apart.
  ASSERT_NE(fast, late);
  // The filter sees the bytes as taken in: a listing of the rearranged form does not stop them.
  block_digests({sha256_hex(fast)});
  Answer a = share({chosen("clip.mp4", late)});
  ASSERT_TRUE(a.ok) << a.text;
  auto out = json::parse(a.text);
  // The cid and the size describe the rearranged bytes. Someone who hashes the original file gets
  // a different digest.
  EXPECT_EQ(out[0]["cid"], sha256_hex(fast));
  EXPECT_EQ(out[0]["size"], fast.size());
  EXPECT_EQ(read_bytes(shared_dir() / sha256_hex(fast)), fast);

  // Now the digest of the incoming bytes is listed, and the same clip that was accepted a moment
  // ago is refused.
  block_digests({sha256_hex(late)});
  a = share({chosen("again.mp4", late)});
  EXPECT_EQ(a.text, kBlocked);

  // A video with its index in front is kept byte for byte.
  const Bytes early = early_moov_mp4();
  a = share({chosen("front.mp4", early)});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_bytes(shared_dir() / sha256_hex(early)), early);
}

TEST_F(SharedFilesTest, ShareFileDataTakesTheNameAndTypeAsGiven) {
  const Bytes late = late_moov_mp4();
  struct Case {
    std::string data;
    std::string name;
    std::string mime;
    std::optional<std::string> error;  // exact, or a prefix when it ends in ": "
  };
  // An empty text decodes to no bytes and gets an error of its own. "QUJD" is "ABC" and is
  // accepted even with an empty name. "QUJ" lacks its padding and "QQ=A" has padding before the
  // end, so both fail in the decoder.
  const Case cases[] = {
      {base64_encode(late), "Clip.MP4", "Video/MP4", std::nullopt},
      {"", "empty.bin", "application/octet-stream", "Archivo vacío"},
      {"not base64!", "x.bin", "application/octet-stream", "Error decodificando base64: "},
      {"QUJD", "", "text/plain", std::nullopt},
      {"QUJ", "x.bin", "text/plain", "Error decodificando base64: "},
      {"QQ=A", "x.bin", "text/plain", "Error decodificando base64: "},
  };
  for (const auto& c : cases) {
    // Every value goes through json().dump(), which adds the quotes and escapes, so any name or
    // type makes a valid argument text.
    const Answer a =
        call("share_file_data", fmt::format(R"({{"fileData":{},"fileName":{},"mimeType":{}}})",
                                            json(c.data).dump(), json(c.name).dump(), json(c.mime).dump()));
    if (c.error) {
      EXPECT_FALSE(a.ok) << c.data;
      if (c.error->ends_with(": ")) {
        EXPECT_TRUE(a.text.starts_with(*c.error)) << a.text;
        EXPECT_GT(a.text.size(), c.error->size()) << "the decoder's reason follows";
      } else {
        EXPECT_EQ(a.text, *c.error);
      }
      continue;
    }
    ASSERT_TRUE(a.ok) << a.text;
    const auto out = json::parse(a.text);
    EXPECT_EQ(out["filename"], c.name);
    EXPECT_EQ(out["mime_type"], c.mime);
  }
  // "Video/MP4" is not a video type to the exact-case test: stored unchanged, no thumbnail.
  EXPECT_EQ(read_bytes(shared_dir() / sha256_hex(late)), late);
  EXPECT_FALSE(present(thumbs() / sha256_hex(late)));
  EXPECT_EQ(to_string(read_bytes(shared_dir() / (sha256_hex(late) + ".mime"))), "Video/MP4");
  EXPECT_EQ(logged("[CMD] share_file_data: shared Clip.MP4"), 1);
  // Of the six cases only the clip and "ABC" are stored; a refused one leaves no row.
  EXPECT_EQ(shared_rows().size(), 2u);
}

TEST_F(SharedFilesTest, AStoreThatCannotTakeTheBlobOrTheRowFailsWithItsText) {
  // A regular file takes the name of the folder, so the blob cannot be written below it. It is
  // removed again before the second half, where only the row may fail.
  write_bytes(data_dir / "media" / "_shared", to_bytes("a file where the folder belongs"));
  Answer a = share({chosen("a.txt", to_bytes("abc"))});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.text.starts_with("Error guardando: ")) << a.text;
  fs::remove(data_dir / "media" / "_shared");

  exec("ALTER TABLE shared_files RENAME TO shared_files_away");
  a = share({chosen("b.txt", to_bytes("abcd"))});
  EXPECT_FALSE(a.ok);
  // The store's own error text is passed on, and it names the table that could not be used.
  EXPECT_NE(a.text.find("shared_files"), std::string::npos) << a.text;
  // Neither failure leads to an announcement, so peers are not told about a file that has no row.
  EXPECT_TRUE(sent_of("provide").empty());
}

// Above the bound the file is spooled and packaged from disk; what it leaves must be what
// the in-memory road leaves.
struct StreamedSharedFilesTest : SharedFilesTest {
  void SetUp() override {
    SharedFilesTest::SetUp();
    // With a bound of 64 bytes, the small files of these tests take the road meant for very large
    // ones.
    core::hls::set_streamed_media_bound_for_tests(64);
  }
  void TearDown() override {
    // The bound is shared by the whole process. Without putting it back, later tests would take
    // the streamed road and, for instance, find no thumbnails.
    core::hls::set_streamed_media_bound_for_tests(core::hls::kStreamedMediaBound);
    SharedFilesTest::TearDown();
  }
};

TEST_F(StreamedSharedFilesTest, TheStreamedRoadLeavesWhatTheInMemoryRoadLeaves) {
  const Bytes late = late_moov_mp4();
  const Bytes fast = core::hls::faststart_mp4(late);
  const Bytes png = png_image_bytes(64, 64, 9);
  const Bytes blob(1000, 0x5a);
  // Guards the test itself: an image of 64 bytes or less would take the in-memory road, and the
  // missing thumbnail checked below would prove nothing.
  ASSERT_GT(png.size(), 64u);
  const Answer a = share({chosen("clip.mp4", late), chosen("big.png", png), chosen("blob.bin", blob)});
  ASSERT_TRUE(a.ok) << a.text;
  const auto out = json::parse(a.text);
  ASSERT_EQ(out.size(), 3u);
  // The expected digest comes from the in-memory faststart_mp4, so the rearranging done from disk
  // must give exactly the same bytes.
  EXPECT_EQ(out[0]["cid"], sha256_hex(fast));
  EXPECT_EQ(out[0]["size"], fast.size());
  EXPECT_EQ(out[1]["cid"], sha256_hex(png));
  EXPECT_EQ(out[2]["cid"], sha256_hex(blob));
  EXPECT_EQ(read_bytes(shared_dir() / sha256_hex(fast)), fast);
  EXPECT_EQ(read_bytes(shared_dir() / sha256_hex(png)), png);
  EXPECT_EQ(to_string(read_bytes(shared_dir() / (sha256_hex(fast) + ".mime"))), "video/mp4");
  EXPECT_EQ(index_path(sha256_hex(fast)), "_shared/" + sha256_hex(fast));
  std::vector<std::string> rows = {
      fmt::format("{}|blob.bin|application/octet-stream|1000|{}|", sha256_hex(blob), kNow),
      fmt::format("{}|clip.mp4|video/mp4|{}|{}|", sha256_hex(fast), fast.size(), kNow),
      fmt::format("{}|big.png|image/png|{}|{}|", sha256_hex(png), png.size(), kNow),
  };
  // The rows are compared in text order, which follows the digests and not the order of sharing,
  // so the expected list is sorted in the same way.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(shared_rows(), rows);
  // A file this large is never decoded as an image, and no spooled copy stays behind.
  EXPECT_FALSE(present(thumbs() / sha256_hex(png)));
  std::vector<std::string> stored;
  for (const auto& c : {sha256_hex(fast), sha256_hex(png), sha256_hex(blob)}) {
    stored.push_back("_shared/" + c);
    stored.push_back("_shared/" + c + ".mime");
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(files_below(data_dir / "media"), stored);
  EXPECT_EQ(sent_of("provide").size(), 3u);
}

TEST_F(StreamedSharedFilesTest, AStreamedFileIsJudgedByItsDigest) {
  const Bytes blob(500, 0x33);
  block_digests({sha256_hex(blob)});
  const Answer a = share({chosen("blob.bin", blob)});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, kBlocked);
  // The file has to be spooled before its digest is known, so this also checks that the spooled
  // copy is gone after the refusal.
  EXPECT_TRUE(files_below(data_dir / "media").empty());
  EXPECT_TRUE(shared_rows().empty());
  EXPECT_EQ(count("blocked_events WHERE source_context = 'share_files'"), 1);
}

// ---- Listing and removal.

struct SharedListingTest : SharedFilesTest {
  // A cid of 64 equal characters has the length of a SHA-256 in hex and can be recognised by its
  // first one, which is all that cids_of() returns.
  std::string cid(char c) const { return std::string(64, c); }
  void SetUp() override {
    SharedFilesTest::SetUp();
    const Bytes own = self.to_bytes();
    const Bytes other = p2p::Keypair::generate().peer_id().to_bytes();
    // Shared files: a photo (not indexed), a PDF (not media), a clip also carried by a message.
    ASSERT_TRUE(store->upsert_shared_file(cid('1'), "photo.jpg", "image/jpeg", 10, "alb"));
    ASSERT_TRUE(store->upsert_shared_file(cid('2'), "doc.pdf", "application/pdf", 20, ""));
    // The clip is stored 10 seconds after the other two shared files, and the messages below fall
    // between, at kNow + 1 to kNow + 5. The newest-first order of the listings depends on these
    // times.
    clock.advance(10s);
    ASSERT_TRUE(store->upsert_shared_file(cid('3'), "clip.mp4", "video/mp4", 30, ""));
    ASSERT_TRUE(store->put_media_index(cid('3'), "_shared/" + cid('3')));
    // Message media of group g1: two messages with one image, the clip, a song without index.
    ASSERT_TRUE(
        store->upsert_message(media_message("m1", "g1", cid('4'), "image/png", "p.png", 40, kNow + 1, own)));
    ASSERT_TRUE(
        store->upsert_message(media_message("m2", "g1", cid('4'), "image/png", "p.png", 40, kNow + 2, own)));
    // The clip now exists twice, as a shared file from kNow + 10 and as a message from another
    // peer at kNow + 3, so a listing has to choose one of them.
    ASSERT_TRUE(store->upsert_message(
        media_message("m3", "g1", cid('3'), "video/mp4", "c.mp4", 30, kNow + 3, other)));
    ASSERT_TRUE(
        store->upsert_message(media_message("m4", "g1", cid('5'), "audio/ogg", "s.ogg", 50, kNow + 4, own)));
    ASSERT_TRUE(store->put_media_index(cid('4'), "g1/p.png"));
    // A message of g2 stored without a sender.
    ASSERT_TRUE(
        store->upsert_message(media_message("m5", "g2", cid('6'), "AUDIO/mpeg", "t.mp3", 60, kNow + 5, {})));
    ASSERT_TRUE(store->put_media_index(cid('6'), cid('6')));
  }
  std::vector<std::string> cids_of(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    std::vector<std::string> out;
    for (const auto& v : json::parse(a.text)) out.push_back(v["cid"].get<std::string>().substr(0, 1));
    return out;
  }
};

TEST_F(SharedListingTest, PagesAndCountsCoverTheSameSet) {
  struct Case {
    std::string args;
    std::vector<std::string> cids;
    std::string count_args;
    std::uint64_t count;
  };
  // Newest first, all groups give 3 (+10), 6 (+5), 4 (+2) and 1 (+0). The PDF is left out as no
  // media, the song 5 because it has no index entry, and the two messages with image 4 count once.
  // The photo is listed without an index entry, as that is asked only of message media. An empty
  // or null group means all groups, and the count ignores paging.
  const Case cases[] = {
      {"{}", {"3", "6", "4", "1"}, "{}", 4},
      {R"({"groupId":""})", {"3", "6", "4", "1"}, R"({"groupId":""})", 4},
      {R"({"groupId":null,"limit":null,"offset":null})", {"3", "6", "4", "1"}, R"({"groupId":null})", 4},
      {R"({"groupId":"g1"})", {"3", "4"}, R"({"groupId":"g1"})", 2},
      {R"({"groupId":"g2"})", {"6"}, R"({"groupId":"g2"})", 1},
      {R"({"groupId":"nope"})", {}, R"({"groupId":"nope"})", 0},
      {R"({"limit":2,"offset":1})", {"6", "4"}, "{}", 4},
      {R"({"limit":0})", {}, "{}", 4},
      {R"({"offset":4})", {}, "{}", 4},
      {R"({"offset":4294967295})", {}, "{}", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cids_of(call("get_shared_files", c.args)), c.cids) << c.args;
    EXPECT_EQ(call("get_shared_files_count", c.count_args).text, std::to_string(c.count)) << c.count_args;
  }
  // Limit and offset are unsigned 32-bit numbers: 4294967295 is still accepted above, while -1 and
  // 4294967296 are refused as arguments.
  EXPECT_FALSE(call("get_shared_files", R"({"limit":-1})").ok);
  EXPECT_FALSE(call("get_shared_files", R"({"limit":4294967296})").ok);
  EXPECT_FALSE(call("get_shared_files_count", R"({"groupId":5})").ok);
  // The call for g1 gave neither limit nor offset, so the line shows the defaults: offset 0 and a
  // limit of 80.
  EXPECT_EQ(logged("[CMD] get_shared_files: 2 items (off=0, lim=80, group=g1)"), 1);
}

TEST_F(SharedListingTest, RecordsTakeTheirFormFromTheEntry) {
  auto all = json::parse(call("get_shared_files").text);
  // The clip is listed once among all groups, as the shared file it is.
  const json clip = {{"cid", cid('3')}, {"filename", "clip.mp4"}, {"mime_type", "video/mp4"},
                     {"size", 30},      {"added_at", kNow + 10},  {"album_id", ""},
                     {"is_own", true},  {"group_id", ""}};
  // The time is that of the shared row, kNow + 10, not the message's kNow + 3, and the name is
  // clip.mp4 rather than c.mp4.
  EXPECT_EQ(all[0], clip);
  EXPECT_EQ(all[3]["album_id"], "alb");
  // A message without sender bytes looks like a shared file, its group in album_id.
  EXPECT_EQ(all[1]["is_own"], true);
  EXPECT_EQ(all[1]["album_id"], "g2");
  EXPECT_EQ(all[1]["group_id"], "");
  auto g1 = json::parse(call("get_shared_files", R"({"groupId":"g1"})").text);
  const json clip_message = {{"cid", cid('3')}, {"filename", "c.mp4"},  {"mime_type", "video/mp4"},
                             {"size", 30},      {"added_at", kNow + 3}, {"album_id", ""},
                             {"is_own", false}, {"group_id", "g1"}};
  // Asked by group, the same clip takes the message's name, time and group, and is_own is false
  // because another peer sent it.
  EXPECT_EQ(g1[0], clip_message);
  EXPECT_EQ(g1[1]["is_own"], true);
}

TEST_F(SharedListingTest, DeletingRemovesRowsAndFilesButNoFolderAndNothingOutside) {
  const std::string c = cid('3');
  const fs::path media = data_dir / "media";
  for (const auto& p :
       {media / c, media / (c + ".mime"), media / "_shared" / c, media / "_shared" / (c + ".mime")})
    write_bytes(p, to_bytes("x"));
  write_bytes(thumbs_hq() / c, to_bytes("thumb"));
  ASSERT_TRUE(call("delete_shared_file", R"({"cid":")" + c + R"("})").ok);
  EXPECT_TRUE(files_below(media).empty());
  EXPECT_TRUE(present(thumbs_hq() / c));  // thumbnails stay
  EXPECT_EQ(count("shared_files WHERE cid = '" + c + "'"), 0);
  // Dropping the index entry is also what takes the clip out of the g1 listing below: its message
  // is still stored, but message media without an entry is not listed.
  EXPECT_EQ(count("media_index WHERE cid = '" + c + "'"), 0);
  // The log shows only the first 16 characters of the cid.
  EXPECT_EQ(logged("[CMD] delete_shared_file: 3333333333333333 (DB + disk)"), 1);
  // The group's listing drops it too.
  EXPECT_EQ(cids_of(call("get_shared_files", R"({"groupId":"g1"})")), std::vector<std::string>{"4"});

  // A folder at a candidate path is no file: it stays with what it holds.
  const std::string p = cid('1');
  // The folder bears the very name the blob would have directly under media, so a recursive
  // removal at that path would take the file inside with it.
  write_bytes(media / p / "inside", to_bytes("kept"));
  ASSERT_TRUE(call("delete_shared_file", R"({"cid":")" + p + R"("})").ok);
  EXPECT_TRUE(present(media / p / "inside"));

  // A malformed CID removes its indexed file only; an indexed path that leaves the root, nothing.
  write_bytes(media / "sub" / "f.bin", to_bytes("indexed"));
  write_bytes(data_dir / "x.mime", to_bytes("outside the store"));
  write_bytes(tmp / "escape.bin", to_bytes("outside the data dir"));
  ASSERT_TRUE(store->upsert_shared_file("../x", "x", "image/png", 1, ""));
  // Taken as a file name, the cid "../x" would make media/../x.mime, which is x.mime in the data
  // folder and must survive. The indexed path sub/f.bin stays below media and is removed.
  ASSERT_TRUE(store->put_media_index("../x", "sub/f.bin"));
  // From media this path climbs two levels, out of the data folder, and ends at escape.bin beside
  // it. The command still succeeds, but leaves that file alone.
  ASSERT_TRUE(store->put_media_index("bad/y", "../../escape.bin"));
  ASSERT_TRUE(call("delete_shared_file", R"({"cid":"../x"})").ok);
  ASSERT_TRUE(call("delete_shared_file", R"({"cid":"bad/y"})").ok);
  EXPECT_FALSE(present(media / "sub" / "f.bin"));
  EXPECT_TRUE(present(data_dir / "x.mime"));
  EXPECT_TRUE(present(tmp / "escape.bin"));
  EXPECT_EQ(count("shared_files WHERE cid = '../x'"), 0);

  // Not in the collection at all: still null.
  EXPECT_EQ(call("delete_shared_file", R"({"cid":")" + cid('9') + R"("})").text, "null");
}

TEST_F(SharedListingTest, DeletingKeepsTheAlbumAndAStoreFailureTouchesNoFile) {
  ASSERT_TRUE(store->upsert_album("alb", "Album A"));
  ASSERT_TRUE(call("delete_shared_file", R"({"cid":")" + cid('1') + R"("})").ok);
  auto albums = store->list_albums();
  ASSERT_TRUE(albums);
  EXPECT_EQ(albums->size(), 1u);
  // The album loses its only file but stays as an empty album.
  EXPECT_TRUE(store->list_album_files("alb")->empty());

  write_bytes(data_dir / "media" / "_shared" / cid('3'), to_bytes("kept"));
  exec("ALTER TABLE shared_files RENAME TO shared_files_away");
  const Answer a = call("delete_shared_file", R"({"cid":")" + cid('3') + R"("})");
  EXPECT_FALSE(a.ok);
  // The database part comes first and its failure ends the command, so the blob is still there for
  // the row that could not be removed.
  EXPECT_TRUE(present(data_dir / "media" / "_shared" / cid('3')));
}

}  // namespace
}  // namespace qb::desktop::shared_files_commands_test

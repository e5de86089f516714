/*
 * Tests media uploads end to end, from the JSON command to the stored files, index rows, chat
 * messages, network commands and log lines that result. The fixture writes a source file, trades
 * its path for a token from the host, calls send_media_file, then reads back what was stored,
 * published, announced and emitted. A checkpoint hook lets a test observe or cancel an upload
 * midway, and a lowered size bound pushes small files onto the streamed road. Both settings live
 * outside the fixture's state, so TearDown has to put them back. Tests that check the log note its
 * length first and count matches only from that mark.
 */
#include "desktop/src/commands/media/upload_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/src/hls/faststart.h"
#include "core/src/hls/segmenter.h"
#include "core/src/hls/streamed.h"
#include "core/src/media/blob_writes.h"
#include "core/src/moderation/content_filter.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "core/tests/mp4_fixture.h"
#include "desktop/src/commands/media/upload_registry.h"
#include "desktop/src/commands/media/upload_steps.h"
#include "desktop/src/thumbnails/raster.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::upload_commands_test {
namespace {

namespace fs = std::filesystem;
using core::fixture::kNow;
using core::fixture::log_count_since;
using core::fixture::log_text;
using nlohmann::json;
using testing::Answer;
using testing::json_string;

// The expected log lines below spell this id out literally ("group=g-upload-1"), so changing it
// means changing those strings too.
constexpr char kGroup[] = "g-upload-1";
constexpr char kGroupName[] = "Fotos";

// Builds a real JPEG from a repeating byte pattern rather than a flat colour. The pattern depends
// only on the index, for example byte 36 is 252 % 251 = 1, so equal sizes start from equal pixels.
// Callers hash the returned bytes to get the expected CID.
Bytes jpeg_of(std::uint32_t w, std::uint32_t h) {
  // Widening `w` first makes the whole product a size_t instead of a 32-bit multiplication.
  thumbnails::Raster r{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < r.pixels.size(); ++i) r.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return *thumbnails::encode_jpeg(r, 90);
}

// An MP4 whose movie box follows its media data, `n` video samples of 0.5 s, a sync sample
// every 8 (4 s segments).
Bytes mp4_moov_last(std::size_t n) {
  // Worked sizes: 24 samples last 12 s and give three segments, 40 samples last 20 s and give
  // five.
  return qb::testing::mp4::build({qb::testing::mp4::video(n, 500, 1000, 8)}, {.moov_first = false});
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected text fails as a normal test failure instead of throwing.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Turns null or any other non-string value into "", because get<std::string>() would throw.
// Looking up an absent key with [] on a non-const json object inserts null, and this helper lets
// such a lookup fail in the following expectation.
std::string str(const json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every regular file below `root`, relative to it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // A root that does not exist gives the same empty set as an empty folder, so "nothing stored"
  // can be checked whether or not the media folder was created. Directories are not listed either.
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), root).string());
  return out;
}

// Fixture shared by the upload tests. Its path members are initialised from `tmp` and `data_dir`,
// so the base class must have set those by the end of its constructor; SetUp would be too late.
struct UploadCommandsTest : testing::CommandTest {
  // Source files to be sent go here, apart from `data_dir`, because the command refuses to share
  // files that lie in the data directory.
  fs::path files = tmp / "files";
  fs::path media = data_dir / "media";
  // The folder name depends on both the id and the name of the group, so it matches the command's
  // choice only while SetUp stores the group under the same kGroupName.
  std::string folder = core::media::group_folder_name(kGroup, kGroupName);

  // The base SetUp comes first because the group is written through `store`.
  void SetUp() override {
    CommandTest::SetUp();
    fs::create_directories(files);
    core::fixture::ok(store->upsert_group(core::fixture::group(kGroup, kGroupName)));
    (void)log_text();
  }
  void TearDown() override {
    // Runs even after a failed ASSERT, so a hook or bound left by one test cannot reach the next.
    // The hook goes before the base teardown because hooks may hold pointers into the fixture's
    // state and references to locals of the finished test.
    set_upload_checkpoint_hook_for_tests({});
    core::hls::set_streamed_media_bound_for_tests(core::hls::kStreamedMediaBound);
    CommandTest::TearDown();
  }

  // Creates the source file or replaces its contents, and returns its path for `send`.
  fs::path write(const std::string& name, const Bytes& data) {
    const fs::path p = files / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before an upload reads it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
  }
  // Builds the command's JSON by hand. With group "g", token "t", type "m" and batch 5 it gives
  // {"groupId":"g","filePath":"t","mimeType":"m","batchTs":5}; without a batch the last key is
  // left out entirely rather than sent as null.
  std::string args(const std::string& group, const std::string& token, const std::string& mime,
                   std::optional<std::int64_t> batch = std::nullopt) {
    std::string a = R"({"groupId":)" + json_string(group) + R"(,"filePath":)" + json_string(token) +
                    R"(,"mimeType":)" + json_string(mime);
    if (batch) a += R"(,"batchTs":)" + std::to_string(*batch);
    return a + "}";
  }
  // Registers the path with the host on each call and passes the resulting token, since the
  // command refuses a raw path. Use this form when the upload may fail, and `sent_ok` when it must
  // succeed.
  Answer send(const fs::path& p, const std::string& mime, std::optional<std::int64_t> batch = std::nullopt,
              const std::string& group = kGroup) {
    return call("send_media_file", args(group, host.choose_file(p), mime, batch));
  }
  // Sends and returns the parsed message view. A failed send is recorded as a test failure and
  // yields an empty object, so the error text is not handed to the JSON parser and the caller
  // carries on.
  json sent_ok(const fs::path& p, const std::string& mime, std::optional<std::int64_t> batch = std::nullopt,
               const std::string& group = kGroup) {
    Answer a = send(p, mime, batch, group);
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text) : json::object();
  }
  std::vector<core::ChatMessage> messages(const std::string& group = kGroup) {
    return core::fixture::ok(store->get_recent_messages(group, -1));
  }
  // Gives the media path indexed for a CID, or "" when there is no row. Tests use the empty result
  // to show that nothing was indexed.
  std::string index_of(const std::string& cid) {
    auto p = core::fixture::ok(store->get_media_path(cid));
    return p.value_or("");
  }
  // Decodes the i-th publish command since `sent` was last cleared, counting from 0. The bytes are
  // unwrapped in two steps: the gossip envelope first, then the chat message in its payload.
  core::ChatMessage published(std::size_t i = 0) {
    auto pubs = sent_of("publish");
    EXPECT_GT(pubs.size(), i);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this guard prevents indexing past the end.
    if (pubs.size() <= i) return {};
    auto env = core::decode_record<core::GossipEnvelope>(pubs[i].data);
    EXPECT_TRUE(env);
    auto msg = core::decode_record<core::ChatMessage>(env->payload);
    EXPECT_TRUE(msg);
    return msg ? *msg : core::ChatMessage{};
  }
  // Lists the announced keys in the order they were sent. Tests compare the whole vector, so the
  // order of announcements is part of what they check.
  std::vector<std::string> provided() {
    std::vector<std::string> out;
    for (const auto& r : sent_of("provide")) out.push_back(r.key);
    return out;
  }
  std::vector<std::string> upload_events() { return events_named("upload-progress"); }
  // Counts the registered uploads. It is also called from inside the checkpoint hook, where the
  // try_lock succeeds only if the paused upload is not holding the registry lock; a refused lock
  // counts as a test failure.
  std::size_t uploads_running() {
    auto u = state->uploads->try_lock();
    EXPECT_TRUE(u);
    return u ? (*u)->size() : 0;
  }
  // Installs a hook that cancels the running upload through cancel_upload at `checkpoint`.
  void cancel_at(int checkpoint, int times = 1) {
    AppState* s = state.get();
    auto app = host.app;
    // The captures live in the lambda object, not in the coroutine's frame, so the installed hook
    // must stay in place until an upload waiting in it has resumed. That is why they are copies
    // and the hook is removed only in TearDown.
    set_upload_checkpoint_hook_for_tests([s, app, checkpoint, times](int at, UploadEntry& e) -> Task<void> {
      if (at != checkpoint) co_return;
      // Kept as a local of the coroutine so that it outlives each awaited cancel_upload call.
      const CommandContext ctx{s, app};
      for (int i = 0; i < times; ++i) {
        // A fresh copy for each round, because the call below moves the string away.
        std::string id = e.upload_id;
        auto answer = co_await cancel_upload(ctx, std::move(id));
        (void)answer;
      }
    });
  }
  // Puts a new filter holding only this hash in the state's slot. A second call therefore replaces
  // the earlier hash instead of adding to it, and the call must come before the send it is meant
  // to stop.
  void block_sha(const std::string& sha) {
    auto filter = core::moderation::new_content_filter_state();
    filter->sha256_set.replace({sha});
    state->content_filter_state->write([&](auto& slot) { slot = filter; });
  }
};

// Follows one image through each output of a successful upload: disk, index, returned view, stored
// message, publish, announcements, own media and log.
TEST_F(UploadCommandsTest, AnImageIsStoredThumbnailedPublishedAndAnnounced) {
  const Bytes image = jpeg_of(640, 480);
  const std::string cid = sha256_hex(image);
  // Marks the end of the log so far; the counts at the end of the test ignore whatever was written
  // before.
  const std::size_t mark = log_text().size();
  json view = sent_ok(write("foto.jpg", image), "image/jpeg");

  // The stored file, its side file and its index row.
  EXPECT_EQ(file_bytes(media / folder / "foto.jpg"), image);
  EXPECT_EQ(text_of(media / "_fragments" / (cid + ".mime")), "image/jpeg");
  EXPECT_EQ(index_of(cid), folder + "/foto.jpg");
  // The small thumbnail is only a blob; no thumbs folder files for an image.
  const std::string thumb = str(view["thumb_cid"]);
  // A CID here is a SHA-256 in hex, 32 bytes written as 64 characters. This is an ASSERT because
  // the next lines build file names from it; an empty value would point at the folder itself.
  ASSERT_EQ(thumb.size(), 64u);
  // Blobs are named by their content, so hashing the file must give back its own name.
  EXPECT_EQ(sha256_hex(file_bytes(media / "_fragments" / thumb)), thumb);
  EXPECT_EQ(text_of(media / "_fragments" / (thumb + ".mime")), "image/jpeg");
  EXPECT_EQ(index_of(thumb), "_fragments/" + thumb);
  EXPECT_FALSE(fs::exists(data_dir / "thumbs" / cid));
  EXPECT_FALSE(fs::exists(data_dir / "thumbs_hq" / cid));

  // The view.
  EXPECT_EQ(view["media_cid"], cid);
  EXPECT_EQ(view["media_type"], "image/jpeg");
  EXPECT_EQ(view["media_filename"], "foto.jpg");
  EXPECT_EQ(view["media_size"], image.size());
  EXPECT_EQ(view["media_width"], 640);
  EXPECT_EQ(view["media_height"], 480);
  EXPECT_EQ(view["timestamp"], kNow);
  EXPECT_EQ(view["sender_peer_id"], self.to_base58());
  EXPECT_EQ(view["text"], "");
  for (const char* flag : {"is_own", "media_available", "media_on_disk", "media_start_ready"})
    EXPECT_EQ(view[flag], true) << flag;
  // Optional fields are left out of the view, not set to null. Check them with contains() before
  // any [] lookup of the same key, since that lookup would insert it.
  EXPECT_FALSE(view.contains("hls_manifest"));
  EXPECT_FALSE(view.contains("reshare_of_msg_id"));
  const std::string inline_b64 = str(view["thumb_data_b64"]);
  EXPECT_FALSE(inline_b64.empty());

  // The stored message is the published one, on the group's topic.
  auto stored = messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, str(view["id"]));
  EXPECT_EQ(stored[0].sender_peer_id, self.to_bytes());
  EXPECT_EQ(stored[0].thumb_cid, thumb);
  // The inline thumbnail is raw bytes in the stored record and base64 in the view, so it is
  // encoded before comparing.
  EXPECT_EQ(base64_encode(stored[0].thumb_data), inline_b64);
  auto pubs = sent_of("publish");
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].key, core::group_topic(kGroup));
  // Compares the whole record, so a field that differs between the database and the network copy
  // fails here even if no line above names it.
  EXPECT_EQ(published(), stored[0]);
  // Announced: the file, then its thumbnail.
  EXPECT_EQ(provided(), (std::vector<std::string>{cid, thumb}));
  EXPECT_EQ(count("reputation WHERE group_id = '" + std::string(kGroup) + "' AND peer_id = '" +
                  self.to_base58() + "'"),
            1);
  // Own media, once.
  auto own = state->own_media->get();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].cid, cid);
  EXPECT_EQ(own[0].mime, "image/jpeg");
  EXPECT_EQ(own[0].size, image.size());
  EXPECT_TRUE(own[0].needs_backup);

  // The match runs up to the token's prefix, which shows that the log names the token and not the
  // path on disk.
  EXPECT_EQ(log_count_since(mark, "[MEDIA] send_media_file called: group=g-upload-1 path=qbfile:"), 1);
  EXPECT_EQ(log_count_since(mark, "[THUMB] Image thumbnail stored: " + thumb), 1);
  EXPECT_EQ(log_count_since(mark, "[THUMB-INLINE] Generated inline thumbnail: "), 1);
  EXPECT_EQ(log_count_since(mark, "Sent media (file): " + cid + " (image/jpeg, " +
                                      std::to_string(image.size()) + " bytes, thumb=" + thumb + ")"),
            1);
  EXPECT_EQ(log_count_since(mark, "ok=true"), 1);
}

// Checks two effects of having the full file locally: the piece joins the backup queue during the
// send, and leftovers of an unfinished download of the same CID are deleted.
TEST_F(UploadCommandsTest, ASentFileIsQueuedForBackupAtOnceAndEndsAnyDownloadOfIt) {
  const Bytes one(400, 'q');
  const std::string cid = sha256_hex(one);
  // An earlier download of the same bytes, cut short.
  fs::create_directories(data_dir / "media");
  for (const char* ending : {".part", ".partmeta"}) std::ofstream(data_dir / "media" / (cid + ending)) << "x";
  // The same mark serves both sends. The final count of 1 therefore means that the second send
  // logged no new watch line.
  const std::size_t mark = log_text().size();
  const fs::path p = write("nota.txt", one);
  json first = sent_ok(p, "text/plain");
  const auto queue = [&] {
    // The lambda returns by value, so the queue is copied while access is held and compared
    // afterwards.
    return state->network.cells().replication.backup_queue.with(
        [](const std::vector<BackupPiece>& q) { return q; });
  };
  EXPECT_EQ(queue(), (std::vector<BackupPiece>{BackupPiece{cid, "text/plain", one.size(), true}}));
  EXPECT_EQ(log_count_since(mark, "[VESSA-REPL] Vigilando 1 piezas PROPIAS para respaldo a Vessa"), 1);
  EXPECT_FALSE(fs::exists(data_dir / "media" / (cid + ".part")));
  EXPECT_FALSE(fs::exists(data_dir / "media" / (cid + ".partmeta")));
  // Sent again, it is not queued twice.
  json again = sent_ok(p, "text/plain");
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(log_count_since(mark, "Vigilando"), 1);
}

// Uses the hook at checkpoint 1 to look at the registry while an upload is in progress, then
// compares that with the events left after it ends.
TEST_F(UploadCommandsTest, RegistrationAndRemovalEachEmitTheList) {
  const Bytes data(5000, 'x');
  std::size_t seen_during = 0;
  std::uint64_t sent_during = 0;
  std::string listed_during;
  set_upload_checkpoint_hook_for_tests([&](int at, UploadEntry& e) -> Task<void> {
    if (at == 1) {
      seen_during = uploads_running();
      sent_during = e.bytes_sent.load();
      // The empty check comes first because back() on an empty vector is undefined.
      listed_during = upload_events().empty() ? "" : upload_events().back();
    }
    co_return;
  });
  sent_ok(write("doc.bin", data), "application/pdf");
  EXPECT_EQ(seen_during, 1u);
  // All 5000 bytes have been counted by checkpoint 1, while the event emitted at registration
  // still says 0. Registration therefore comes before the read, and the event is a snapshot that
  // does not change later.
  EXPECT_EQ(sent_during, data.size()) << "bytes_sent follows the read";
  auto events = upload_events();
  // One event for registration and one for removal; this upload emits no further event for the
  // bytes read in between.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], listed_during);
  json entry = json::parse(events[0]);
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0]["filename"], "doc.bin");
  EXPECT_EQ(entry[0]["mime_type"], "application/pdf");
  EXPECT_EQ(entry[0]["bytes_sent"], 0);
  EXPECT_EQ(entry[0]["bytes_total"], data.size());
  EXPECT_EQ(entry[0]["speed_bps"], 0);
  EXPECT_EQ(entry[0]["pct"], 0);
  EXPECT_EQ(str(entry[0]["upload_id"]).size(), 36u);
  EXPECT_EQ(events[1], "[]");
  EXPECT_EQ(uploads_running(), 0u);
  // Unknown ids change nothing and log nothing.
  const std::size_t mark = log_text().size();
  // Cancelling an unknown id still succeeds, with null as its answer.
  EXPECT_EQ(call("cancel_upload", R"({"uploadId":"nope"})").text, "null");
  EXPECT_EQ(log_count_since(mark, "[UPLOAD] Cancel requested"), 0);
}

// Files that cannot be treated as an image or a segmented video are still sent as plain files. The
// first case holds a valid JPEG, so it shows that the MIME type is matched with case: "IMAGE/JPEG"
// gets no size and no thumbnail.
TEST_F(UploadCommandsTest, KindsOfFile) {
  struct Case {
    const char* what;
    std::string name;
    Bytes data;
    std::string mime;
    std::uint32_t width, height;
    bool thumb;
    const char* log;  // a line the upload writes, or null
  };
  const Case cases[] = {
      {"capitals make a plain file", "a.jpg", jpeg_of(50, 40), "IMAGE/JPEG", 0, 0, false, nullptr},
      {"an image that does not decode", "b.png", Bytes(300, 0x42), "image/png", 0, 0, false, nullptr},
      {"a plain file", "c.zip", Bytes(300, 0x43), "application/zip", 0, 0, false, nullptr},
      {"a video that is no MP4", "d.webm", Bytes(300, 0x44), "video/webm", 0, 0, false,
       "[HLS] Segmentation failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t mark = log_text().size();
    // Drops the network commands of the previous case so that provided() holds this case's CID
    // alone.
    sent.clear();
    json view = sent_ok(write(c.name, c.data), c.mime);
    const std::string cid = sha256_hex(c.data);
    EXPECT_EQ(view["media_cid"], cid);
    EXPECT_EQ(view["media_type"], c.mime);
    EXPECT_EQ(view["media_width"], c.width);
    EXPECT_EQ(view["media_height"], c.height);
    EXPECT_EQ(view["thumb_cid"], "");
    EXPECT_FALSE(view.contains("thumb_data_b64"));
    // The failed segmentation of the last case is logged but does not fail the upload; the view
    // just has no HLS fields.
    EXPECT_FALSE(view.contains("hls_manifest"));
    EXPECT_EQ(file_bytes(media / folder / c.name), c.data) << "stored as read";
    EXPECT_EQ(provided(), std::vector<std::string>{cid});
    EXPECT_EQ(log_count_since(mark, "[THUMB]"), 0);
    if (c.log) {
      EXPECT_EQ(log_count_since(mark, c.log), 1);
    }
  }
  EXPECT_FALSE(fs::exists(data_dir / "thumbs"));
}

// Covers how a stored name is chosen when the content repeats, when the name is taken by other
// content, and when the name cannot be shown.
TEST_F(UploadCommandsTest, NamesAndRepeats) {
  // The same file twice: one file, the second message re-shares the first.
  const Bytes one(400, 'a'), two(400, 'b');
  const fs::path p = write("nota.txt", one);
  json first = sent_ok(p, "text/plain");
  const auto mtime = fs::last_write_time(media / folder / "nota.txt");
  const std::size_t mark = log_text().size();
  json again = sent_ok(p, "text/plain");
  EXPECT_EQ(again["reshare_of_msg_id"], first["id"]);
  EXPECT_NE(again["id"], first["id"]);
  EXPECT_EQ(fs::last_write_time(media / folder / "nota.txt"), mtime) << "not written again";
  // The log shortens both ids, to 16 characters of the CID and 12 of the message id.
  EXPECT_EQ(log_count_since(mark, "[MEDIA] Reshare detected: cid=" + sha256_hex(one).substr(0, 16) +
                                      " group=g-upload-1 → original msg " + str(first["id"]).substr(0, 12)),
            1);
  EXPECT_EQ(files_under(media / folder), (std::set<std::string>{"nota.txt"}));

  // The same name with other bytes: the stem with the CID's first 8 characters.
  fs::remove(p);
  // The copy in the group folder still holds the name nota.txt, so the new content has to take
  // another one, even though the source file was replaced.
  json other = sent_ok(write("nota.txt", two), "text/plain");
  const std::string cid2 = sha256_hex(two);
  const std::string second_name = "nota_" + cid2.substr(0, 8) + ".txt";
  EXPECT_EQ(file_bytes(media / folder / second_name), two);
  EXPECT_EQ(index_of(cid2), folder + "/" + second_name);
  // Only the name on disk gets the suffix; the message keeps the name the user chose.
  EXPECT_EQ(other["media_filename"], "nota.txt");
  EXPECT_FALSE(other.contains("reshare_of_msg_id"));

  // A name that is not UTF-8: shown as "file", stored under the CID. Its token cannot
  // travel as JSON text, so the command is called directly.
  const Bytes three(200, 'c');
  // The bytes 0xFF and 0xFE do not occur in valid UTF-8, so this name cannot be converted by any
  // reading of it.
  const std::string odd_token = host.choose_file(write(std::string("ma\xff\xfe.bin"), three));
  std::optional<CommandAnswer> odd_answer;
  const CommandContext odd_ctx{state.get(), host.app};  // outlives the command
  asio::co_spawn(io, send_media_file(odd_ctx, kGroup, odd_token, "application/octet-stream", std::nullopt),
                 [&](std::exception_ptr, CommandAnswer a) { odd_answer = std::move(a); });
  poll();
  // Two checks in one: that the command finished during poll(), and that its answer is a success
  // and not an error.
  ASSERT_TRUE(odd_answer && *odd_answer) << (odd_answer ? odd_answer->error() : "no answer");
  json odd = json::parse((*odd_answer)->text);
  const std::string cid3 = sha256_hex(three);
  EXPECT_EQ(odd["media_filename"], "file");
  // The stored name is the bare CID, without the ".bin" ending of the source.
  EXPECT_EQ(file_bytes(media / folder / cid3), three);
  EXPECT_EQ(index_of(cid3), folder + "/" + cid3);
}

TEST_F(UploadCommandsTest, BatchTimestampAndAnUnknownGroup) {
  // Moves the clock away from kNow so that a batch timestamp, the current time and the fixture's
  // start time are three different values.
  clock.advance(std::chrono::seconds(30));
  sent_ok(write("1.txt", Bytes(10, '1')), "text/plain", 1'650'000'000);
  sent_ok(write("2.txt", Bytes(10, '2')), "text/plain", 1'650'000'000);
  json single = sent_ok(write("3.txt", Bytes(10, '3')), "text/plain");
  EXPECT_EQ(single["timestamp"], kNow + 30);
  for (std::size_t i = 0; i < 2; ++i) {
    auto env = core::decode_record<core::GossipEnvelope>(sent_of("publish")[i].data);
    ASSERT_TRUE(env);
    // The batch time goes into both the envelope and the message inside it; the two files share it
    // although they are sent separately.
    EXPECT_EQ(env->timestamp, 1'650'000'000);
    EXPECT_EQ(published(i).timestamp, 1'650'000'000);
  }
  // A fraction is refused before anything runs.
  const std::size_t before = upload_events().size();
  Answer frac = call("send_media_file", R"({"groupId":"g","filePath":"x","mimeType":"m","batchTs":1.5})");
  EXPECT_FALSE(frac.ok);
  EXPECT_EQ(upload_events().size(), before) << "no registration";

  // No stored group: the folder is named from an empty name; stored and published all the same.
  const std::string unknown = "g-unknown-2";
  json view = sent_ok(write("4.txt", Bytes(10, '4')), "text/plain", std::nullopt, unknown);
  const std::string folder2 = core::media::group_folder_name(unknown, "");
  EXPECT_EQ(file_bytes(media / folder2 / "4.txt"), Bytes(10, '4'));
  EXPECT_EQ(messages(unknown).size(), 1u);
  // The last publish is the one for this group; earlier ones in the list belong to kGroup.
  EXPECT_EQ(sent_of("publish").back().key, core::group_topic(unknown));
  EXPECT_EQ(view["group_id"], unknown);
}

// Repeats the fast start and the segmentation here and expects the upload to produce the same
// bytes, manifest and CIDs.
TEST_F(UploadCommandsTest, AVideoIsFastStartedAndSegmentedIntoTheCache) {
  const Bytes original = mp4_moov_last(40);
  const Bytes fast = core::hls::faststart_mp4(original);
  // Makes sure the fixture really needs the rewrite. If both were equal, the checks below could
  // not tell a fast-started file from an untouched one.
  ASSERT_NE(fast, original);
  auto pkg = core::hls::hls_segment_mp4(fast);
  ASSERT_TRUE(pkg);
  const std::size_t mark = log_text().size();
  json view = sent_ok(write("clip.mp4", original), "video/mp4");
  // The CID is that of the rewritten bytes, not of the file the user chose; the size and the
  // stored file follow the same rule.
  const std::string cid = sha256_hex(fast);
  EXPECT_EQ(view["media_cid"], cid);
  EXPECT_EQ(view["media_size"], fast.size());
  EXPECT_EQ(file_bytes(media / folder / "clip.mp4"), fast);
  EXPECT_EQ(view["hls_manifest"], pkg->manifest);
  EXPECT_EQ(view["hls_init_cid"], pkg->init_cid);
  EXPECT_EQ(view["hls_segment_cids"], json(pkg->segment_cids));
  EXPECT_EQ(view["media_width"], 0);
  state->hls_cache->with([&](core::hls::HlsSegmentCache& c) {
    EXPECT_EQ(c.get(pkg->init_cid), pkg->init_segment);
    for (std::size_t i = 0; i < pkg->segments.size(); ++i)
      EXPECT_EQ(c.get(pkg->segment_cids[i]), pkg->segments[i].data);
  });
  // The synthetic samples give the frame grabber nothing: no thumbnails, no thumb CID.
  std::vector<std::string> want{cid, pkg->init_cid};
  // Announcement order for a video without a thumbnail: the file, the init segment, then the media
  // segments in playing order. With five segments that makes seven keys.
  want.insert(want.end(), pkg->segment_cids.begin(), pkg->segment_cids.end());
  EXPECT_EQ(provided(), want);
  EXPECT_EQ(log_count_since(mark, "[HLS] Init segment generated: " + pkg->init_cid), 1);
  EXPECT_EQ(log_count_since(mark, "[HLS] Video segmented in-memory: " + std::to_string(pkg->segments.size()) +
                                      " segments, manifest " + std::to_string(pkg->manifest.size()) +
                                      " bytes (no disk write)"),
            1);
  // No segment was written to disk.
  EXPECT_EQ(files_under(media), (std::set<std::string>{folder + "/clip.mp4", "_fragments/" + cid + ".mime"}));
}

// Each row states what remains when the upload is cancelled at that checkpoint. By 1 nothing is
// stored, by 2 the file and its index row exist, by 3 the segments are cached as well. Cancelling
// does not undo finished steps, but it does keep the message from being stored or published.
TEST_F(UploadCommandsTest, CancellationAtEachCheckpoint) {
  const Bytes original = mp4_moov_last(24);
  const Bytes fast = core::hls::faststart_mp4(original);
  const std::string cid = sha256_hex(fast);
  auto pkg = *core::hls::hls_segment_mp4(fast);
  struct Case {
    int checkpoint;
    bool cancelled;
    std::set<std::string> files;
    bool cached;
  };
  const std::set<std::string> stored{folder + "/clip.mp4", "_fragments/" + cid + ".mime"};
  const Case cases[] = {
      {1, true, {}, false},
      {2, true, stored, false},
      {3, true, stored, true},
      {4, false, stored, true},  // past the last checkpoint: too late
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checkpoint);
    // Files, index row and cache are reset together, since what an earlier case left behind would
    // look like the work of this one.
    fs::remove_all(media);
    core::fixture::ok(store->delete_media_index(cid));
    state->hls_cache = std::make_shared<core::hls::SharedHlsCache>();
    sent.clear();
    host.events.clear();
    // Messages are not reset between cases, so the check below is made against this count.
    const std::size_t before = messages().size();
    const std::size_t mark = log_text().size();
    // Installing a hook replaces that of the previous case. At checkpoint 4 the requests still
    // arrive and are logged, yet the upload completes with ok=true.
    cancel_at(c.checkpoint, 2);
    Answer a = send(write("clip.mp4", original), "video/mp4");
    EXPECT_EQ(a.ok, !c.cancelled) << a.text;
    if (c.cancelled) {
      EXPECT_EQ(a.text, "UPLOAD_CANCELLED");
    }
    EXPECT_EQ(files_under(media), c.files);
    // The index row must exist exactly when the file does.
    EXPECT_EQ(index_of(cid).empty(), c.files.empty());
    EXPECT_EQ(state->hls_cache->with([&](auto& cache) { return cache.contains(pkg.init_cid); }), c.cached);
    EXPECT_EQ(messages().size(), before + (c.cancelled ? 0 : 1));
    EXPECT_EQ(sent_of("publish").size(), c.cancelled ? 0u : 1u);
    EXPECT_EQ(upload_events().size(), 2u);
    EXPECT_EQ(upload_events().back(), "[]");
    // Asked twice: logged twice, cancelled once.
    EXPECT_EQ(log_count_since(mark, "[UPLOAD] Cancel requested for clip.mp4 ("), 2);
    EXPECT_EQ(log_count_since(mark, c.cancelled ? "ok=false" : "ok=true"), 1);
  }
}

// Sends sources that must be turned down and then checks, over all cases together, that no file,
// message, network command or own media entry came of them.
TEST_F(UploadCommandsTest, RefusedFilesStoreNothing) {
  const fs::path dir = files / "folder";
  fs::create_directories(dir);
  const fs::path fifo = files / "pipe";
  // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test. The
  // file type has to be checked without waiting on such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path inside = data_dir / "identity.key";
  std::ofstream(inside) << "secret";
  const fs::path link = files / "innocent.txt";
  // The link itself lies in the allowed folder and only its target is in the data directory, so
  // the check has to follow links.
  fs::create_symlink(inside, link);
  const fs::path plain = write("ok.txt", Bytes(10, 'k'));
  struct Case {
    const char* what;
    std::string token;
    std::string error;
  };
  // The error texts are compared in full; rewording them in the command breaks this test.
  const std::string not_chosen = "Error leyendo archivo: archivo no elegido en esta sesión";
  const std::string not_regular = "Error leyendo archivo: no es un archivo normal";
  const std::string data_files = "Error leyendo archivo: los archivos de la carpeta de datos no se comparten";
  const Case cases[] = {
      {"a raw path", plain.string(), not_chosen},
      {"an unknown token", "qbfile:0123456789abcdef0123456789abcdef/ok.txt", not_chosen},
      {"a file of the data directory", host.choose_file(inside), data_files},
      {"a link into the data directory", host.choose_file(link), data_files},
      {"a directory", host.choose_file(dir), not_regular},
      {"a FIFO", host.choose_file(fifo), not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.events.clear();
    Answer a = call("send_media_file", args(kGroup, c.token, "text/plain"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
    // A refused file is still registered and removed, unlike arguments that fail to parse, which
    // emit no event.
    EXPECT_EQ(upload_events().size(), 2u);
    EXPECT_EQ(upload_events().back(), "[]");
  }
  EXPECT_EQ(files_under(media), std::set<std::string>{});
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(state->own_media->get().empty());
}

TEST_F(UploadCommandsTest, BlockedContentOnBothRoads) {
  // With the bound at 64 KiB the 100 KiB file takes the streamed road; with the normal bound it is
  // handled in memory. The fill byte differs per round, so each has its own hash to block.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    core::hls::set_streamed_media_bound_for_tests(streamed ? 64 * 1024 : core::hls::kStreamedMediaBound);
    Bytes data(100 * 1024, streamed ? 's' : 'm');
    block_sha(sha256_hex(data));
    const std::int64_t events_before = store->count_blocked_events();
    Answer a = send(write("bad.bin", data), "application/octet-stream");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Contenido bloqueado por filtro de seguridad");
    // One refusal records exactly one blocked event, whichever road found it.
    EXPECT_EQ(store->count_blocked_events(), events_before + 1);
    EXPECT_EQ(files_under(media), std::set<std::string>{}) << "the spool is gone too";
    EXPECT_TRUE(messages().empty());
  }
}

// Checks who is notified about a new file and when refused or unanswered notices are tried again,
// with four peers that each respond in a fixed way.
TEST_F(UploadCommandsTest, StorageRoleNotices) {
  // No candidates: nothing notified, the own media entry all the same.
  sent_ok(write("lonely.txt", Bytes(50, 'l')), "text/plain");
  EXPECT_TRUE(sent_of("notify-vessa").empty());
  EXPECT_EQ(state->own_media->get().size(), 1u);

  // Four storage peers covering everything, each answering its own way.
  std::vector<PeerId> peers;
  {
    // The inner block releases the registry lock before the upload, which needs the registry to
    // find its candidates.
    auto reg = state->vessa_registry->try_lock();
    ASSERT_TRUE(reg);
    for (int i = 0; i < 4; ++i) {
      core::vessa::VessaPeer p;
      p.peer_id = p2p::Keypair::generate().peer_id();
      p.last_seen = static_cast<std::uint64_t>(kNow);
      p.used_gb = static_cast<std::uint32_t>(10 - i);  // registry order = candidate order
      peers.push_back(p.peer_id);
      (void)(*reg)->upsert_announcement(p);
    }
  }
  // 0 accepts at once; 1 refuses every time; 2 never answers; 3 accepts on its third try.
  std::map<PeerId, int> tries;
  std::vector<OneShotSender<bool>> held;
  respond = [&](NetworkCommand& cmd) {
    auto* n = std::get_if<net_cmd::NotifyVessa>(&cmd);
    if (!n) return;
    // Counts from 0, so `attempt == 2` is the third try.
    const int attempt = tries[n->peer]++;
    if (n->peer == peers[0]) n->reply.send(true);
    if (n->peer == peers[1]) n->reply.send(false);
    // Holding on to the reply sender leaves the question open. The wait then ends through the time
    // limit, not through an answer.
    if (n->peer == peers[2]) held.push_back(std::move(n->reply));
    if (n->peer == peers[3]) n->reply.send(attempt == 2);
  };
  const std::size_t mark = log_text().size();
  const long start = now_ms();
  const Bytes data(60, 'v');
  sent_ok(write("kept.txt", data), "text/plain");
  // Long enough for the whole schedule: the last attempt starts at 35 s and its 6 s limit ends at
  // 41 s.
  advance(std::chrono::seconds(60));
  auto notices = sent_of("notify-vessa");
  // All notices carry the second file's CID, so the file sent before there were peers is not
  // notified later.
  for (const auto& n : notices) EXPECT_EQ(n.key, sha256_hex(data));
  EXPECT_EQ(tries[peers[0]], 1);
  EXPECT_EQ(tries[peers[1]], 4);
  EXPECT_EQ(tries[peers[2]], 4);
  EXPECT_EQ(tries[peers[3]], 3);
  // The sum of the tries: 1 + 4 + 4 + 3.
  EXPECT_EQ(notices.size(), 12u);
  // Attempt times: refusals wait 2, 5, 10 s after each answer; silence adds the 6 s limit.
  std::multiset<long> times;
  for (const auto& n : notices) times.insert(n.at_ms - start);
  const std::multiset<long> want{0,     0,    0,     0,  // first attempts
                                 2000,  2000, 8000,      // second: refused, refused, silent
                                 7000,  7000, 19000,     // third
                                 17000, 35000};          // fourth: refused, silent
  EXPECT_EQ(times, want);
  EXPECT_EQ(log_count_since(mark, "[VESSA-NOTIFY] aviso de " + sha256_hex(data).substr(0, 16) +
                                      " aceptado en reintento 2"),
            1);
  // Acceptance at the first attempt, refusals and giving up write no line with this tag; the one
  // match is the acceptance after a retry.
  EXPECT_EQ(log_count_since(mark, "[VESSA-NOTIFY]"), 1);
  EXPECT_EQ(state->own_media->get().size(), 2u);
  // The callback refers to locals of this test, so it is removed before they go out of scope.
  respond = nullptr;
}

// The streamed road gives what the in-memory road gives for the same file: the same
// message fields, stored bytes and cache entries. An image above the bound is not decoded.
TEST_F(UploadCommandsTest, StreamedRoadMatchesTheInMemoryRoad) {
  struct Case {
    const char* what;
    std::string name;
    Bytes data;
    std::string mime;
  };
  const Case cases[] = {
      {"a plain file", "big.bin", Bytes(200 * 1024, 0x5a), "application/octet-stream"},
      {"a video with moov after mdat", "big.mp4", mp4_moov_last(600), "video/mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files must exceed the lowered bound, or the two rounds would take the same road and the
    // comparison would prove nothing.
    ASSERT_GT(c.data.size(), 64u * 1024);
    std::map<std::string, json> views;
    std::map<std::string, std::set<std::string>> stored;
    std::map<std::string, std::map<std::string, Bytes>> cached;
    for (bool streamed : {false, true}) {
      core::hls::set_streamed_media_bound_for_tests(streamed ? 64 * 1024 : core::hls::kStreamedMediaBound);
      // Each road gets its own group. In a shared group the second send would be a re-share of the
      // first, with an extra field in its view and no new file written.
      const std::string group = std::string("g-road-") + (streamed ? "s-" : "m-") + c.name;
      // A new cache for each round, so entries found below were put there by this round's upload.
      state->hls_cache = std::make_shared<core::hls::SharedHlsCache>();
      json v = sent_ok(write(c.name, c.data), c.mime, std::nullopt, group);
      if (v.empty()) continue;
      const std::string key = streamed ? "streamed" : "memory";
      // These groups are not stored, so their folder is named from an empty group name.
      stored[key] = files_under(media / core::media::group_folder_name(group, ""));
      for (auto& cid : v.value("hls_segment_cids", std::vector<std::string>{}))
        cached[key][cid] =
            state->hls_cache->with([&](auto& cache) { return cache.get(cid).value_or(Bytes{}); });
      if (v.contains("hls_init_cid")) {
        const std::string init = str(v["hls_init_cid"]);
        cached[key][init] =
            state->hls_cache->with([&](auto& cache) { return cache.get(init).value_or(Bytes{}); });
      }
      // These fields belong to the single message or its group, not to the file, so they are
      // removed before the two views are compared.
      for (const char* k : {"id", "group_id", "timestamp", "time_str"}) v.erase(k);
      views[key] = v;
      // The file on disk must match the announced CID. For the video that means the fast-started
      // bytes on both roads.
      EXPECT_EQ(sha256_hex(file_bytes(media / core::media::group_folder_name(group, "") / c.name)),
                str(v["media_cid"]));
    }
    EXPECT_EQ(views["streamed"], views["memory"]);
    EXPECT_EQ(stored["streamed"], stored["memory"]);
    EXPECT_EQ(cached["streamed"], cached["memory"]);
    // Only the stored files and side files remain: no spool left in the media folder.
    for (const auto& f : files_under(media))
      EXPECT_TRUE(f.find('/') != std::string::npos) << "stray file " << f;
  }
  // An image above the bound: stored, but neither decoded nor thumbnailed.
  core::hls::set_streamed_media_bound_for_tests(64 * 1024);
  const Bytes big_image = jpeg_of(800, 600);
  // Guards the precondition: a smaller JPEG would be decoded in memory and get a size and a
  // thumbnail.
  ASSERT_GT(big_image.size(), 64u * 1024);
  json v = sent_ok(write("big.jpg", big_image), "image/jpeg");
  EXPECT_EQ(v["media_cid"], sha256_hex(big_image));
  EXPECT_EQ(v["media_width"], 0);
  EXPECT_EQ(v["thumb_cid"], "");
  EXPECT_FALSE(v.contains("thumb_data_b64"));
  EXPECT_EQ(file_bytes(media / folder / "big.jpg"), big_image);
}

// The length is counted in characters, not bytes. "ñandú" is 5 characters but 7 bytes in UTF-8, so
// cutting at 5 bytes would give "ñand". A text shorter than the limit comes back whole.
TEST(UploadTextPrefix, CutsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd"},         {"ab", 12, "ab"}, {"", 3, ""}, {"ñandú-grupo", 5, "ñandú"},
      {"日本語テキスト", 2, "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_text_prefix(c.text, c.n), c.want) << c.text;
}

}  // namespace
}  // namespace qb::desktop::upload_commands_test

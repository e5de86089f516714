// A download whose chunks are all stored: proved against its CID, judged by the filter,
// moved into the group's folder (or the base media folder) without replacing anything,
// indexed, provided and announced; and every way that can fail without losing data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/src/hls/streamed.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/partial.h"
#include "core/src/moderation/content_filter.h"
#include "core/tests/store_fixture.h"
#include "desktop/src/content_filter/phash.h"
#include "desktop/src/download_scheduler/chunk_results.h"
#include "desktop/src/download_scheduler/completion.h"
#include "desktop/src/thumbnails/raster.h"
#include "desktop/tests/download_fixture.h"

namespace qb::desktop::download_scheduler::testing {
namespace download_completion_test {

namespace fs = std::filesystem;
using core::fixture::log_count_since;
using core::fixture::log_text;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes read_bytes(const fs::path& p) {
  const std::string t = read_text(p);
  return Bytes(t.begin(), t.end());
}

void put(const fs::path& p, ByteSpan bytes) {
  // Creates missing parent folders first, because opening a stream does not. The stream is a
  // temporary, closed at the end of the statement, so the bytes are in the file when this returns;
  // an existing file is replaced.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes jpeg_image(std::uint32_t w, std::uint32_t h) {
  thumbnails::Raster r{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  // `i / 3` is the pixel and `% w` its column, so the left half is dark and the right half light.
  // At a width of 64, byte 100 belongs to pixel 33, column 33, and gets 220.
  for (std::size_t i = 0; i < r.pixels.size(); ++i)
    r.pixels[i] = static_cast<std::uint8_t>((i / 3) % w < w / 2 ? 30 : 220);
  auto jpeg = thumbnails::encode_jpeg(r, 90);
  EXPECT_TRUE(jpeg);
  return jpeg.value_or(Bytes{});
}

// The network as the completion sees it, noting how many media-ready events had gone out
// when the provider announcement was made.
class ProvideProbe final : public DownloadNetwork {
 public:
  // Holds references only, so the network and host doubles must outlive the probe. Each call is
  // passed on to the scripted network, which therefore still records it for `net.count` and
  // `net.of`.
  ProvideProbe(ScriptedNetwork& net, const qb::desktop::testing::HostDouble& host) : net_(net), host_(host) {}
  std::vector<std::size_t> ready_events_at_provide;

  Task<std::expected<MediaMeta, std::string>> request_media_meta(PeerId peer, std::string cid) override {
    return net_.request_media_meta(std::move(peer), std::move(cid));
  }
  Task<std::expected<Bytes, std::string>> request_media_chunk(PeerId peer, std::string cid,
                                                              std::uint64_t offset,
                                                              std::uint32_t length) override {
    return net_.request_media_chunk(std::move(peer), std::move(cid), offset, length);
  }
  Task<PeerSet> find_media_providers(std::string cid) override {
    return net_.find_media_providers(std::move(cid));
  }
  Task<std::vector<PeerId>> connected_peers() override { return net_.connected_peers(); }
  Task<std::vector<PeerId>> connected_peers_with_roles() override {
    return net_.connected_peers_with_roles();
  }
  Task<void> start_providing(std::string cid) override {
    // The count is taken before the call is passed on, so it shows what the page had been told by
    // the moment of the announcement.
    std::size_t ready = 0;
    for (const auto& e : host_.events) ready += e.first == "media-ready";
    ready_events_at_provide.push_back(ready);
    return net_.start_providing(std::move(cid));
  }
  void request_media_from_all_now(std::string cid) override {
    net_.request_media_from_all_now(std::move(cid));
  }
  std::vector<PeerId> known_media_sources(const std::string& cid) override {
    return net_.known_media_sources(cid);
  }

 private:
  ScriptedNetwork& net_;
  const qb::desktop::testing::HostDouble& host_;
};

// Lowers the size above which the filter judges the digest alone, for one test.
struct StreamedBound {
  // The bound is shared by the whole process, so a test that left it lowered would change the
  // outcome of those after it.
  explicit StreamedBound(std::uint64_t bytes) { core::hls::set_streamed_media_bound_for_tests(bytes); }
  // Restores the standard bound, not the value found on construction. Two of these must not be
  // nested, or the inner one ends the outer one's effect.
  ~StreamedBound() { core::hls::set_streamed_media_bound_for_tests(core::hls::kStreamedMediaBound); }
};

struct CompletionTest : DownloadTest {
  std::size_t log_mark = 0;
  const PeerId a = peer_of(1), b = peer_of(2);
  int message_counter = 0;

  void SetUp() override {
    DownloadTest::SetUp();
    core::fixture::log_file();
    log_mark = log_text().size();
    core::fixture::ok(store->upsert_group(core::fixture::group("g1", "Fotos")));
  }
  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  fs::path root() const { return data_dir / "media"; }
  // Must use the same id and name as the group stored in `SetUp`, since the folder the tests look
  // in is derived from both.
  std::string folder() const { return core::media::group_folder_name("g1", "Fotos"); }

  // A message of group `group_id` that carries `cid` under `filename`.
  void origin(const std::string& cid, const std::string& filename, const std::string& group_id = "g1") {
    // The counter gives every message its own id (m1, m2, ...), so a second origin in one test
    // adds a message and does not overwrite the first.
    const int n = ++message_counter;
    auto m = core::fixture::msg(group_id, fmt::format("m{}", n), 100 + n);
    m.media_cid = cid;
    m.media_type = "image";
    m.media_filename = filename;
    core::fixture::ok(store->upsert_message(m));
  }

  // A transfer whose every chunk of `blob` is in its part file, with its record on disk,
  // counted as running as the loop does.
  SwarmTransfer finished(const Bytes& blob, std::string mime = "image/jpeg") {
    // `bytes_received` and `contributors` are left at their defaults although all the chunks are
    // present. Log lines that print fetched bytes or peers depend on this.
    SwarmTransfer t;
    t.cid = sha256_hex(blob);
    t.peers = {a, b};
    t.mime = std::move(mime);
    t.total_size = blob.size();
    t.bitmap.assign(core::media::chunk_count(blob.size(), kChunkSize), 1);
    t.part_path = core::media::part_file_path(data_dir, t.cid);
    t.partmeta_path = core::media::partmeta_path(data_dir, t.cid);
    auto f = PartFile::open(t.part_path);
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_TRUE((*f)->write_at(0, blob));
      t.file = *f;
    }
    drive(write_transfer_record(ctx, t));
    // Without this entry, `running(cid)` would be false from the start and could not show that
    // completion took the CID out.
    state->active_downloads->with([&](TextSet& s) { s.insert(t.cid); });
    return t;
  }

  CompletionResult complete(SwarmTransfer t) {
    // The transfer is consumed. A completion that ends in an error also reads as kFailedKept, so
    // tests that expect this result check the files on disk and the log line too.
    return drive(complete_transfer(ctx, std::move(t))).value_or(CompletionResult::kFailedKept);
  }

  bool running(const std::string& cid) const {
    return state->active_downloads->with([&](const TextSet& s) { return s.contains(cid); });
  }
  std::optional<std::string> indexed(const std::string& cid) const {
    return core::fixture::ok(store->get_media_path(cid));
  }
  // Not the opposite of `no_partial_files`: if just one of the two files is left, both helpers
  // return false, so a half-finished clean-up fails either check.
  bool partial_files_exist(const std::string& cid) const {
    return fs::exists(core::media::part_file_path(data_dir, cid)) &&
           fs::exists(core::media::partmeta_path(data_dir, cid));
  }
  bool no_partial_files(const std::string& cid) const {
    return !fs::exists(core::media::part_file_path(data_dir, cid)) &&
           !fs::exists(core::media::partmeta_path(data_dir, cid));
  }
  void block_sha(const std::string& sha) {
    // Each call installs a new filter state in place of the old one. Lists do not add up: blocking
    // a digest after a perceptual hash drops the hash.
    auto filter = core::moderation::new_content_filter_state();
    filter->sha256_set.replace({sha});
    state->content_filter_state->write([&](auto& slot) { slot = filter; });
  }
  void block_phash(const std::string& phash) {
    auto filter = core::moderation::new_content_filter_state();
    filter->phash_set.replace({phash});
    state->content_filter_state->write([&](auto& slot) { slot = filter; });
  }
  std::string ready_payload(const std::string& cid) const { return "\"" + cid + "\""; }
};

TEST_F(CompletionTest, AFileOfAGroupLandsInItsFolderUnderItsOwnNameOrAFreeOne) {
  struct Case {
    std::string filename;
    std::uint8_t seed;
    std::string expected;  // "{cid8}" stands for the CID's first eight characters
  };
  // The order matters, as all four land in the same folder: seed 2 finds a.jpg taken by seed 1,
  // and seed 4 finds notes taken by seed 3. The CID part goes before the extension, or at the end
  // where there is none.
  const Case cases[] = {
      {"a.jpg", 1, "a.jpg"},
      {"a.jpg", 2, "a_{cid8}.jpg"},
      {"notes", 3, "notes"},
      {"notes", 4, "notes_{cid8}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filename);
    const Bytes blob = blob_of(kChunkSize + 5000, k.seed);
    const std::string cid = sha256_hex(blob);
    std::string name = k.expected;
    // 6 is the length of the placeholder "{cid8}" itself, not of the eight characters that replace
    // it.
    if (auto p = name.find("{cid8}"); p != std::string::npos) name.replace(p, 6, cid.substr(0, 8));
    origin(cid, k.filename);

    EXPECT_EQ(complete(finished(blob)), CompletionResult::kCompleted);
    const fs::path dest = root() / folder() / name;
    EXPECT_EQ(read_bytes(dest), blob);
    // The index holds a path relative to the media root, with the group folder in front.
    EXPECT_EQ(indexed(cid), folder() + "/" + name);
    // The side file is named after the CID and not after the stored file, so it stays in the same
    // place whatever free name was chosen.
    EXPECT_EQ(read_text(root() / folder() / (cid + ".mime")), "image/jpeg");
    EXPECT_TRUE(no_partial_files(cid));
    EXPECT_FALSE(running(cid));
    // The two peers are those still listed in the transfer; its contributors are empty here.
    EXPECT_EQ(logged(fmt::format("[MEDIA-SWARM] Download complete: {} -> {} ({} bytes, 2 peers)",
                                 cid.substr(0, 16), dest.string(), blob.size())),
              1);
  }
  // The first a.jpg was not touched by the second.
  EXPECT_EQ(read_bytes(root() / folder() / "a.jpg"), blob_of(kChunkSize + 5000, 1));
  EXPECT_EQ(net.count("provide"), 4u);
  EXPECT_EQ(events("media-ready").size(), 4u);
}

TEST_F(CompletionTest, AnOriginNameStaysOneComponentInsideTheGroupFolder) {
  struct Case {
    std::string filename;
    std::string expected;  // empty: the CID
  };
  // Both kinds of slash separate components and just the last one is kept. If that is empty, "."
  // or "..", no usable name is left and the CID takes its place.
  const Case cases[] = {
      {"../../outside.png", "outside.png"},
      {"..\\..\\evil.gif", "evil.gif"},
      {"/etc/passwd", "passwd"},
      {"dir/..", ""},
      {"dir/.", ""},
      {"trailing/", ""},
      {"", ""},
  };
  std::uint8_t seed = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filename);
    const Bytes blob = blob_of(3000, ++seed);
    const std::string cid = sha256_hex(blob);
    origin(cid, k.filename);
    EXPECT_EQ(complete(finished(blob)), CompletionResult::kCompleted);
    const std::string name = k.expected.empty() ? cid : k.expected;
    EXPECT_EQ(read_bytes(root() / folder() / name), blob);
    EXPECT_EQ(indexed(cid), folder() + "/" + name);
  }
  {
    // A name equal to the side file's is kept clear of it.
    const Bytes blob = blob_of(3000, 40);
    const std::string cid = sha256_hex(blob);
    origin(cid, cid + ".mime");
    EXPECT_EQ(complete(finished(blob)), CompletionResult::kCompleted);
    // The name <cid>.mime is needed for the side file, so the blob counts as having met a taken
    // name and gets the usual suffix: <cid>_<cid8>.mime.
    EXPECT_EQ(read_bytes(root() / folder() / (cid + "_" + cid.substr(0, 8) + ".mime")), blob);
    EXPECT_EQ(read_text(root() / folder() / (cid + ".mime")), "image/jpeg");
  }
  // From the group folder, "../../outside.png" would resolve to the data directory and a single
  // step up to the media root, so both places are checked.
  EXPECT_FALSE(fs::exists(data_dir / "outside.png"));
  EXPECT_FALSE(fs::exists(root() / "outside.png"));
  EXPECT_FALSE(fs::exists(root() / "evil.gif"));
  // Only the group folder and what was there before.
  std::vector<std::string> in_root;
  for (const auto& e : fs::directory_iterator(root())) in_root.push_back(e.path().filename().string());
  EXPECT_EQ(in_root, std::vector<std::string>{folder()});
}

TEST_F(CompletionTest, WithoutAnOriginTheFileGoesToTheBaseFolderWhateverTheCustomRoot) {
  const fs::path custom = tmp / "custom-root";
  fs::create_directories(custom);
  core::fixture::ok(store->set_config(core::media::kCustomMediaPathKey, custom.string()));
  const Bytes blob = blob_of(kChunkSize, 3);
  const std::string cid = sha256_hex(blob);

  EXPECT_EQ(complete(finished(blob, "video/mp4")), CompletionResult::kCompleted);
  // No message names this CID, so there is neither a group folder nor a file name to use: the file
  // is called by its CID, and the index entry is that bare CID.
  EXPECT_EQ(read_bytes(data_dir / "media" / cid), blob);
  EXPECT_EQ(read_text(data_dir / "media" / (cid + ".mime")), "video/mp4");
  EXPECT_EQ(indexed(cid), cid);
  EXPECT_TRUE(fs::is_empty(custom));
  EXPECT_TRUE(no_partial_files(cid));
  EXPECT_EQ(events("media-ready"), std::vector<std::string>{ready_payload(cid)});

  // With an origin the custom root holds the group folder.
  const Bytes other = blob_of(4000, 4);
  origin(sha256_hex(other), "b.png");
  EXPECT_EQ(complete(finished(other)), CompletionResult::kCompleted);
  EXPECT_EQ(read_bytes(custom / folder() / "b.png"), other);
}

TEST_F(CompletionTest, BytesThatAreNotTheCidsAreDeletedWithTheirRecordAndNothingIsAnnounced) {
  const Bytes blob = blob_of(kChunkSize + 1, 5);
  const std::string cid = sha256_hex(blob);
  origin(cid, "a.jpg");
  SwarmTransfer t = finished(blob);
  Bytes bad = blob;
  // The blob is one byte longer than a chunk, so this flips the very last byte, alone in the
  // second chunk. The mismatch shows only if the hash runs to the end of the file.
  bad[kChunkSize] ^= 0xFF;
  // `t.cid` was fixed from the good bytes. The length stays the same, so nothing but the digest
  // can give the change away.
  ASSERT_TRUE(t.file->write_at(0, bad));
  const std::string got = sha256_hex(bad);

  EXPECT_EQ(complete(std::move(t)), CompletionResult::kMismatch);
  EXPECT_TRUE(no_partial_files(cid));
  EXPECT_FALSE(fs::exists(root() / folder() / "a.jpg"));
  EXPECT_FALSE(indexed(cid));
  EXPECT_TRUE(events("media-ready").empty());
  EXPECT_EQ(net.count("provide"), 0u);
  EXPECT_FALSE(running(cid));
  EXPECT_EQ(
      logged(fmt::format("[MEDIA-SWARM] CID mismatch for {}: got {}", cid.substr(0, 16), got.substr(0, 16))),
      1);
}

TEST_F(CompletionTest, ContentTheFilterRefusesIsDeletedWithItsRecord) {
  const Bytes blob = blob_of(5000, 6);
  const std::string cid = sha256_hex(blob);
  origin(cid, "a.jpg");
  // The CID is the SHA-256 of the content, so it can be listed in the filter as it is. The bytes
  // match their CID here; the refusal comes from the filter alone.
  block_sha(cid);

  EXPECT_EQ(complete(finished(blob)), CompletionResult::kBlocked);
  EXPECT_TRUE(no_partial_files(cid));
  EXPECT_FALSE(fs::exists(root() / folder() / "a.jpg"));
  EXPECT_TRUE(events("media-ready").empty());
  EXPECT_EQ(net.count("provide"), 0u);
  EXPECT_FALSE(running(cid));
  EXPECT_EQ(logged("[CONTENT-FILTER] Blocked completed v2 download " + cid.substr(0, 16)), 1);
  EXPECT_EQ(logged("context=p2p_v2_chunked"), 1);
}

TEST_F(CompletionTest, AFileAboveTheBoundIsJudgedByItsDigestAlone) {
  const Bytes image = jpeg_image(64, 64);
  const std::string cid = sha256_hex(image);
  const auto phash = content_filter::compute_phash(image);
  ASSERT_TRUE(phash);

  // Within the bound the bytes are judged as an image: its perceptual hash refuses it.
  block_phash(*phash);
  EXPECT_EQ(complete(finished(image)), CompletionResult::kBlocked);

  // Above it only the digest is judged, so the listed perceptual hash does not matter...
  StreamedBound bound(image.size() - 1);
  // The blocked run deleted the part file and its record, so `finished` builds both again.
  EXPECT_EQ(complete(finished(image)), CompletionResult::kCompleted);
  EXPECT_EQ(read_bytes(data_dir / "media" / cid), image);

  // ...but a listed digest does.
  const Bytes large = blob_of(image.size() + 10, 7);
  // This replaces the filter that held the perceptual hash, so the refusal below can only come
  // from the digest.
  block_sha(sha256_hex(large));
  EXPECT_EQ(complete(finished(large)), CompletionResult::kBlocked);
  EXPECT_TRUE(no_partial_files(sha256_hex(large)));
}

TEST_F(CompletionTest, AnUnreadablePartFileKeepsTheDownloadsFiles) {
  const Bytes blob = blob_of(3000, 8);
  const std::string cid = sha256_hex(blob);
  origin(cid, "a.jpg");
  const fs::path part = core::media::part_file_path(data_dir, cid);
  const fs::path partmeta = core::media::partmeta_path(data_dir, cid);

  // Opens, but reading fails (as it does for root too).
  SwarmTransfer t = finished(blob);
  fs::remove(part);
  // Linux opens a directory for reading and fails at the first read. `t.file` still refers to the
  // removed file, so this case works only because completion opens the part file again by its
  // path.
  fs::create_directory(part);
  EXPECT_EQ(complete(std::move(t)), CompletionResult::kFailedKept);
  EXPECT_TRUE(fs::is_directory(part));
  EXPECT_TRUE(fs::exists(partmeta));
  EXPECT_EQ(logged("[MEDIA-SWARM] Hash read error for " + cid.substr(0, 16)), 1);
  // A failed read must not be taken for a wrong digest, because a mismatch deletes the part file
  // and its record.
  EXPECT_EQ(logged("CID mismatch"), 0);
  EXPECT_FALSE(running(cid));

  // Does not open at all.
  fs::remove(part);
  // The first attempt took the CID off the running set; `finished` puts it back and writes a new
  // part file in place of the directory.
  t = finished(blob);
  fs::remove(part);
  EXPECT_EQ(complete(std::move(t)), CompletionResult::kFailedKept);
  EXPECT_TRUE(fs::exists(partmeta));
  EXPECT_EQ(logged("[MEDIA-SWARM] Cannot open part file for hash: No such file or directory"), 1);

  EXPECT_TRUE(events("media-ready").empty());
  EXPECT_EQ(net.count("provide"), 0u);
  EXPECT_FALSE(indexed(cid));
  EXPECT_FALSE(fs::exists(root() / folder() / "a.jpg"));
}

TEST_F(CompletionTest, AMoveThatCannotBeMadeKeepsTheDownloadsFiles) {
  const Bytes blob = blob_of(3000, 9);
  const std::string cid = sha256_hex(blob);
  origin(cid, "a.jpg");
  // A file where the group folder should be: neither a rename nor a copy can go there.
  put(root() / folder(), as_bytes("not a folder"));

  EXPECT_EQ(complete(finished(blob)), CompletionResult::kFailedKept);
  EXPECT_TRUE(partial_files_exist(cid));
  // Both the rename and the copy were tried, and the part file still holds every byte.
  EXPECT_EQ(read_bytes(core::media::part_file_path(data_dir, cid)), blob);
  // The text stops at "copy=", so the system's wording for the rename failure is pinned and that
  // of the copy is not.
  EXPECT_EQ(logged("[MEDIA-SWARM] Move failed for " + cid.substr(0, 16) + ": rename=Not a directory, copy="),
            1);
  EXPECT_FALSE(indexed(cid));
  EXPECT_TRUE(events("media-ready").empty());
  EXPECT_FALSE(running(cid));
}

TEST_F(CompletionTest, AMoveToAnotherVolumeCopiesAndRemovesThePartFile) {
  struct stat shm {
  }, here{};
  // A rename cannot cross file systems, which is what forces the copy. If /dev/shm shares a device
  // with the data directory, the rename would succeed and the test would prove nothing, so it is
  // skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(data_dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "/dev/shm is not a volume of its own here";
  const fs::path custom = fs::path("/dev/shm") / ("qb-completion-" + tmp.path().filename().string());
  // The custom root lies outside the test's own temporary directory, so it needs its own removal.
  // The destructor also runs when an assertion ends the test early, and the error code keeps it
  // from throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{custom};
  core::fixture::ok(store->set_config(core::media::kCustomMediaPathKey, custom.string()));
  const Bytes blob = blob_of(kChunkSize + 77, 11);
  const std::string cid = sha256_hex(blob);
  origin(cid, "clip.mp4");

  EXPECT_EQ(complete(finished(blob, "video/mp4")), CompletionResult::kCompleted);
  EXPECT_EQ(read_bytes(custom / folder() / "clip.mp4"), blob);
  EXPECT_EQ(read_text(custom / folder() / (cid + ".mime")), "video/mp4");
  EXPECT_TRUE(no_partial_files(cid));
  EXPECT_EQ(events("media-ready"), std::vector<std::string>{ready_payload(cid)});
  // No temporary of the copy is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(custom / folder())) ++entries;
  // The two entries are clip.mp4 and the side file with its type.
  EXPECT_EQ(entries, 2u);
}

TEST_F(CompletionTest, TheForegroundSlotIsClearedOnlyByItsOwnCid) {
  const Bytes first = blob_of(3000, 12), second = blob_of(3000, 13);
  const std::string other = sha256_hex(second);
  // The slot names the second file before either completes, so the first completion finds a CID
  // that is not its own and must leave it alone.
  state->foreground_download->set(other);

  EXPECT_EQ(complete(finished(first)), CompletionResult::kCompleted);
  EXPECT_EQ(state->foreground_download->get(), other);
  EXPECT_EQ(logged("Foreground cleared"), 0);

  EXPECT_EQ(complete(finished(second)), CompletionResult::kCompleted);
  EXPECT_EQ(state->foreground_download->get(), std::nullopt);
  EXPECT_EQ(logged("[MEDIA-SWARM] Foreground cleared after completion of " + other.substr(0, 16)), 1);
}

TEST_F(CompletionTest, MediaReadyIsTheBareCidAndFollowsTheProviderAnnouncement) {
  ProvideProbe probe(net, host);
  ctx.net = &probe;
  const Bytes blob = blob_of(3000, 14);
  const std::string cid = sha256_hex(blob);

  EXPECT_EQ(complete(finished(blob)), CompletionResult::kCompleted);
  // A single announcement, made when no media-ready event had gone out; the one event checked
  // below must therefore have come after it.
  EXPECT_EQ(probe.ready_events_at_provide, std::vector<std::size_t>{0});
  ASSERT_EQ(net.of("provide").size(), 1u);
  EXPECT_EQ(net.of("provide")[0].cid, cid);
  EXPECT_EQ(events("media-ready"), std::vector<std::string>{ready_payload(cid)});
}

TEST_F(CompletionTest, AFileFiledByAnotherRoadMeanwhileIsNeitherPlacedNorAnnouncedAgain) {
  for (bool in_group : {false, true}) {
    SCOPED_TRACE(in_group ? "filed in the group folder" : "filed in the base folder");
    // Both rounds share the host and network doubles, so their records are emptied to make the
    // counts below hold for one round.
    host.events.clear();
    net.calls.clear();
    const Bytes blob = blob_of(3000, in_group ? 16 : 15);
    const std::string cid = sha256_hex(blob);
    origin(cid, "foto.jpg");
    SwarmTransfer t = finished(blob);
    state->foreground_download->set(cid);
    // The two rounds are found in different ways: in the base folder the file bears its CID as
    // name and has no index entry, while in the group folder it has an unrelated name and is tied
    // to the CID by the index.
    const fs::path there = in_group ? root() / folder() / "otra.jpg" : root() / cid;
    put(there, blob);
    if (in_group) core::fixture::ok(store->put_media_index(cid, folder() + "/otra.jpg"));

    EXPECT_EQ(complete(std::move(t)), CompletionResult::kFiled);
    EXPECT_TRUE(no_partial_files(cid));
    EXPECT_FALSE(fs::exists(root() / folder() / "foto.jpg")) << "no second copy";
    EXPECT_EQ(read_bytes(there), blob);
    EXPECT_FALSE(running(cid));
    EXPECT_EQ(state->foreground_download->get(), std::nullopt);
    EXPECT_EQ(net.count("provide"), 0u);
    // The page still gets its event, since the file it waits for is there, although this download
    // placed nothing and announced no provider.
    EXPECT_EQ(events("media-ready"), std::vector<std::string>{ready_payload(cid)});
  }
  // The figure is 0 because `finished` never sets `bytes_received`, even with the bitmap full. The
  // log is not cleared between rounds, so the line is counted twice.
  EXPECT_EQ(logged("was filed by another road: download dropped (0 of 3000 bytes fetched)"), 2);
}

}  // namespace download_completion_test
}  // namespace qb::desktop::download_scheduler::testing

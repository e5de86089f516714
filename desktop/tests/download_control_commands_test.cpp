// The download control commands: bringing a CID into the shared files (locally, or through
// the walk over the connected peers), the seek filter and the two cancellations.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::download_control_commands_test {
namespace {

using core::fixture::log_count_since;
using core::fixture::log_text;
using core::fixture::ok;
using testing::Answer;
using testing::json_string;

namespace fs = std::filesystem;

using testing::cid_of;
using testing::peer_of;

// A CID text no earlier seek of this process used.
std::string fresh_seek_cid(std::string_view what) {
  // The number goes first because the log checks see just the first 16 characters of a CID, so two
  // texts that begin alike still differ there. It also grows when the tests are repeated in one
  // process.
  static int runs = 0;
  return fmt::format("{}-{}", ++runs, what);
}

// A peer's answer to a metadata request: its reported size, or an error.
using MetaAnswer = std::expected<MediaMeta, std::string>;
MetaAnswer reports(std::uint64_t size) { return MediaMeta{"image/png", size, false}; }
MetaAnswer refuses() { return std::unexpected(std::string("not found")); }

// A test sets `connected` and `meta` before it calls a command, and reads `asked_meta` afterwards
// for the peers asked and their order. Commands of other kinds get no answer from the handler set
// up here.
struct DownloadControlTest : testing::CommandTest {
  // Length of the log text when the test began. `logged` counts from here, so lines of earlier
  // tests in the same process are left out.
  std::size_t log_mark = 0;
  std::vector<PeerId> connected;
  std::map<PeerId, MetaAnswer> meta;
  std::vector<PeerId> asked_meta;

  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(core::fixture::log_file());
    // Taken after the base set-up, so that what it logs is not counted either.
    log_mark = log_text().size();
    respond = [this](NetworkCommand& cmd) {
      if (auto* c = std::get_if<net_cmd::ConnectedPeers>(&cmd)) c->reply.send(connected);
      if (auto* m = std::get_if<net_cmd::RequestMediaMeta>(&cmd)) {
        asked_meta.push_back(m->peer);
        auto it = meta.find(m->peer);
        // A peer without a scripted answer leaves its reply unanswered (a closed reply).
        if (it != meta.end()) m->reply.send(it->second);
      }
    };
  }

  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  static std::string cid_args(std::string_view cid) { return "{\"cid\":" + json_string(cid) + "}"; }
  Answer download(std::string_view cid) { return call("download_by_cid", cid_args(cid)); }
  Answer seek(std::string_view cid, std::uint64_t offset) {
    return call("seek_media_download",
                "{\"cid\":" + json_string(cid) + ",\"byteOffset\":" + std::to_string(offset) + "}");
  }

  // Looks among the files with an empty album id first, then album by album, so a row is found
  // whichever album it has. None means that no row exists.
  std::optional<core::SharedFile> shared_row(const std::string& cid) {
    for (auto& f : ok(store->list_album_files("")))
      if (f.cid == cid) return f;
    for (auto& a : ok(store->list_albums()))
      for (auto& f : ok(store->list_album_files(a.id)))
        if (f.cid == cid) return f;
    return std::nullopt;
  }
  // Empties the queue as it reads, so each call returns what was queued since the one before. The
  // case loop below relies on this.
  std::vector<DownloadRequest> jobs() {
    std::vector<DownloadRequest> out;
    while (auto j = ch.downloads.try_receive()) out.push_back(std::move(*j));
    return out;
  }
  std::vector<SeekRequest> seeks() {
    std::vector<SeekRequest> out;
    while (auto s = ch.seeks.try_receive()) out.push_back(std::move(*s));
    return out;
  }
};

// ---- download_by_cid, file already here.

TEST_F(DownloadControlTest, AHeldFileBecomesASharedFileWithoutTheNetwork) {
  const std::string with_mime = cid_of("with mime"), without_mime = cid_of("without mime");
  fs::create_directories(data_dir / "media");
  // A held file is the bytes under media/<cid>. These five bytes are where the size 5 in the
  // expected row comes from.
  std::ofstream(data_dir / "media" / with_mime, std::ios::binary) << "12345";
  // The type is read from this second file beside the bytes, and wins over the type in an existing
  // row.
  std::ofstream(data_dir / "media" / (with_mime + ".mime")) << "image/png";
  std::ofstream(data_dir / "media" / without_mime, std::ios::binary) << "123";
  // An existing row keeps its album and its time.
  ok(store->upsert_album("alb", "Viaje"));
  // Name, type and size differ from what is on disk, so the test can tell replaced columns from
  // kept ones.
  ok(store->upsert_shared_file(with_mime, "foto.png", "image/jpeg", 1, "alb"));
  const auto added_at = shared_row(with_mime)->added_at;
  // Without this step a rewritten time could equal the old one and pass unnoticed.
  clock.advance(100s);

  EXPECT_EQ(download(with_mime).text, "null");
  EXPECT_EQ(download(without_mime).text, "null");
  // The name becomes the CID, the type and size come from disk, and the time and album come from
  // the old row.
  EXPECT_EQ(shared_row(with_mime), (core::SharedFile{with_mime, with_mime, "image/png", 5, added_at, "alb"}));
  const auto plain = shared_row(without_mime);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->filename, without_mime);
  // With no .mime file the type falls back to this one.
  EXPECT_EQ(plain->mime_type, "application/octet-stream");
  EXPECT_EQ(plain->size, 3);
  EXPECT_EQ(plain->album_id, "");
  // Not even the list of connected peers was requested.
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(DownloadControlTest, MalformedCidDoesNothing) {
  // With a peer at hand, the silence below must come from the check of the CID. With none, a
  // well-formed CID would give an error instead of null.
  connected = {peer_of(1)};
  std::string upper = cid_of("x");
  upper[5] = 'F';
  // One character short, one upper-case digit, a path that leaves the folder, and the empty text.
  for (const std::string& cid : {cid_of("x").substr(1), upper, std::string("../media/x"), std::string()}) {
    SCOPED_TRACE(cid);
    EXPECT_EQ(download(cid).text, "null");
  }
  // Gives a walk, had one been started, time to show itself in `sent` or in the events.
  advance(1s);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(count("shared_files"), 0);
}

TEST_F(DownloadControlTest, NoConnectedPeerIsAnError) {
  const std::string cid = cid_of("absent");
  const Answer a = download(cid);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "No hay peers conectados");
  EXPECT_EQ(sent_of("connected-peers").size(), 1u);
  // The first call got an empty list. Now the question itself cannot be answered, and the caller
  // sees the same text.
  drop_network();
  const Answer gone = download(cid);
  EXPECT_EQ(gone.text, "No hay peers conectados");
  EXPECT_EQ(count("shared_files"), 0);
}

// ---- The walk over the connected peers.

TEST_F(DownloadControlTest, TheFirstPeerReportingAFileIsTheSource) {
  const PeerId a = peer_of(1), b = peer_of(2), c = peer_of(3), d = peer_of(4);
  struct Case {
    const char* what;
    std::vector<std::pair<PeerId, std::optional<MetaAnswer>>> peers;  // none: left unanswered
    // Set in every case here, since the checks dereference it. The walk that finds no source has a
    // test of its own.
    std::optional<PeerId> source;
    std::uint64_t size;
    bool large;
  };
  // In the first case a refuses and b reports 500, so the walk asks a and b and leaves c alone.
  // The bound is 10 MiB inclusive: 10,485,760 bytes are requested directly, while one byte more
  // goes to the download queue.
  const std::vector<Case> cases = {
      {"error then size", {{a, refuses()}, {b, reports(500)}, {c, reports(700)}}, b, 500, false},
      {"size zero is none", {{a, reports(0)}, {b, reports(9)}}, b, 9, false},
      {"unanswered is none", {{d, std::nullopt}, {a, reports(9)}}, a, 9, false},
      {"at the bound", {{a, reports(10'485'760)}}, a, 10'485'760, false},
      {"the first wins", {{c, reports(1)}, {a, reports(10'485'761)}}, c, 1, false},
      {"large", {{b, reports(10'485'761)}}, b, 10'485'761, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A CID for each case keeps the rows and the log lines of the cases apart, so each count can
    // be exactly 1.
    const std::string cid = cid_of(k.what);
    connected.clear();
    meta.clear();
    asked_meta.clear();
    for (const auto& p : k.peers) {
      connected.push_back(p.first);
      if (p.second) meta[p.first] = *p.second;
    }
    // `sent` grows over the whole test, so the case looks at what was added from here on.
    const std::size_t before = sent.size();
    EXPECT_EQ(download(cid).text, "null");
    // The command's null says nothing of the outcome. The walk gets a second of clock time to
    // finish.
    advance(1s);
    // Asked one after another, up to the source.
    std::vector<PeerId> want_asked;
    for (const auto& p : k.peers) {
      want_asked.push_back(p.first);
      if (p.first == *k.source) break;
    }
    EXPECT_EQ(asked_meta, want_asked);
    std::vector<std::string> after;
    // Drops the questions of the walk, which leaves the action it ended in.
    for (auto it = sent.begin() + static_cast<long>(before); it != sent.end(); ++it)
      if (it->kind != "connected-peers" && it->kind != "media-meta") after.push_back(it->kind);
    const auto queued = jobs();
    const std::string s = cid.substr(0, 16);
    if (k.large) {
      // A large file is handed over through the queue alone, with no network command for its
      // bytes.
      EXPECT_TRUE(after.empty());
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].peer, *k.source);
      EXPECT_EQ(queued[0].cid, cid);
      EXPECT_EQ(logged("[SHARE] Peer " + k.source->to_base58() + " has large CID " + s + " (" +
                       std::to_string(k.size) + " bytes), enqueuing V2"),
                1);
    } else {
      EXPECT_EQ(after, std::vector<std::string>{"request-from-all"});
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(logged("[SHARE] Peer " + k.source->to_base58() + " has small CID " + s + " (" +
                       std::to_string(k.size) + " bytes), V1 atomic"),
                1);
    }
    // The row is written from the size answer, before any byte has arrived. Its type stays empty
    // although the peer reported image/png.
    const auto row = shared_row(cid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->filename, cid);
    EXPECT_EQ(row->mime_type, "");
    EXPECT_EQ(row->size, static_cast<std::int64_t>(k.size));
    EXPECT_EQ(row->album_id, "");
  }
  EXPECT_TRUE(host.events.empty());
}

// As with a held file, the album survives, but here the type is emptied because the bytes are not
// here yet.
TEST_F(DownloadControlTest, AKnownRowKeepsItsAlbumWhenAPeerHasTheFile) {
  const std::string cid = cid_of("re-download");
  ok(store->upsert_album("alb", "Viaje"));
  ok(store->upsert_shared_file(cid, "foto.jpg", "image/jpeg", 3, "alb"));
  connected = {peer_of(1)};
  meta[peer_of(1)] = reports(42);
  download(cid);
  advance(1s);
  const auto row = shared_row(cid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->filename, cid);
  EXPECT_EQ(row->mime_type, "");
  EXPECT_EQ(row->size, 42);
  EXPECT_EQ(row->album_id, "alb");
}

TEST_F(DownloadControlTest, NoPeerHasTheFile) {
  const std::string cid = cid_of("nowhere");
  connected = {peer_of(1), peer_of(2)};
  meta[peer_of(1)] = refuses();
  meta[peer_of(2)] = reports(0);
  EXPECT_EQ(download(cid).text, "null");
  advance(1s);
  // A refusal and a size of zero both send the walk on to the next peer, so the two were asked in
  // list order.
  EXPECT_EQ(asked_meta, connected);
  // The command has already answered null, so the failure reaches the interface as an event that
  // carries the CID.
  EXPECT_EQ(events_named("share-download-error"), std::vector<std::string>{json_string(cid)});
  EXPECT_EQ(logged("[SHARE] No peer has CID " + cid.substr(0, 16)), 1);
  EXPECT_EQ(count("shared_files"), 0);
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(sent_of("request-from-all").empty());
}

// ---- Seeks.

TEST_F(DownloadControlTest, SeeksAreFilteredAgainstTheLastOneForwarded) {
  // The filter's memory lasts for the process, so each sequence of each run has a CID of
  // its own.
  struct Step {
    std::uint64_t offset;
    bool forwarded;
  };
  // A seek passes when it lies more than 5 MiB ahead of the last forwarded one or more than 50 MiB
  // behind it. After 104,857,600, the offset 110,100,480 is exactly 5 MiB ahead and is dropped,
  // and 52,428,800 is exactly 50 MiB behind and is dropped. One byte further passes in both
  // directions.
  const std::vector<std::pair<const char*, std::vector<Step>>> sequences = {
      {"first seek", {{5'242'880, false}, {5'242'881, true}}},
      {"forward after 100 MiB", {{104'857'600, true}, {110'100'480, false}, {110'100'481, true}}},
      {"backward after 100 MiB", {{104'857'600, true}, {52'428'800, false}, {52'428'799, true}}},
      {"no backward under 50 MiB", {{52'428'799, true}, {0, false}, {1, false}}},
      {"never moved", {{0, false}, {1, false}}},
  };
  for (const auto& [what, steps] : sequences) {
    SCOPED_TRACE(what);
    const std::string cid = fresh_seek_cid(what);
    // A CID without a forwarded seek is measured from 0, so a small first seek is dropped as well.
    std::uint64_t last = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.offset);
      EXPECT_EQ(seek(cid, step.offset).text, "null");
      const auto queued = seeks();
      if (step.forwarded) {
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].cid, cid);
        EXPECT_EQ(queued[0].byte_offset, step.offset);
        EXPECT_EQ(logged(fmt::format("[CMD] seek_media_download: cid={} byte_offset={} (accepted, last={})",
                                     cid.substr(0, 16), step.offset, last)),
                  1);
        // A dropped seek leaves the reference where it was, so small steps add up until their sum
        // passes the limit.
        last = step.offset;
      } else {
        EXPECT_TRUE(queued.empty());
      }
    }
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(DownloadControlTest, SeekArgumentsMustBeWholeNonNegativeNumbers) {
  // The quoted 10 is refused too: digits in a JSON string are not converted. Unlike a filtered
  // seek, these give an error and not null.
  for (const char* offset : {"-1", "1.5", "\"10\"", "null"}) {
    SCOPED_TRACE(offset);
    const Answer a =
        call("seek_media_download", std::string("{\"cid\":\"c\",\"byteOffset\":") + offset + "}");
    EXPECT_FALSE(a.ok);
  }
  EXPECT_TRUE(seeks().empty());
}

TEST_F(DownloadControlTest, AClosedSeekQueueKeepsTheRecordedOffset) {
  // Closed before the first seek, so the offset is recorded although it cannot be delivered.
  ch.seeks.close();
  const std::string cid = fresh_seek_cid("closed queue");
  EXPECT_EQ(seek(cid, 6'000'000).text, "null");
  ASSERT_TRUE(seeks().empty());
  // The 6 000 000 was recorded: 11 242 880 is within 5 MiB of it.
  EXPECT_EQ(seek(cid, 11'242'880).text, "null");
  // Measured from 0, the second seek would have passed and been logged. It is exactly 5,242,880
  // above 6,000,000, so the recorded value stops it.
  EXPECT_EQ(logged("cid=" + cid.substr(0, 16) + " byte_offset=11242880"), 0);
}

// ---- Cancels.

TEST_F(DownloadControlTest, CancelsAreRecordedForTheScheduler) {
  const std::string cid = cid_of("running");
  EXPECT_EQ(call("cancel_media_download", "{\"cid\":" + json_string(cid) + "}").text, "null");
  EXPECT_EQ(call("cancel_media_download", "{\"cid\":" + json_string(cid) + "}").text, "null");
  EXPECT_EQ(call("cancel_media_download", "{\"cid\":\"not a cid\"}").text, "null");
  // A set, so the repeated cancel adds nothing, and the text is stored without a check of its
  // form.
  EXPECT_EQ(state->cancelled_downloads->get(), (TextSet{cid, "not a cid"}));
  EXPECT_FALSE(state->cancel_all_downloads->load());

  EXPECT_EQ(call("cancel_all_media_downloads").text, "null");
  EXPECT_TRUE(state->cancel_all_downloads->load());
  // Cancelling everything and re-prioritising are separate flags, and this command raises just the
  // first.
  EXPECT_FALSE(state->reprioritise_downloads->load());
  EXPECT_EQ(call("cancel_all_media_downloads").text, "null");
  EXPECT_TRUE(state->cancel_all_downloads->load());
  // The single cancels stay until the scheduler consumes them.
  EXPECT_EQ(state->cancelled_downloads->get().size(), 2u);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace qb::desktop::download_control_commands_test

/*
 * Checks how a download begins: fetch_media_from_swarm gathers candidate peers, asks them for the
 * file's size and type, picks a total, writes the partial record, and opens and sizes the data
 * file, or resumes from a record left on disk. The tests script peers and local sources on the
 * fake network, drive the coroutine on the fixture's clock, and compare the resulting
 * SwarmTransfer with the files, events and log. A record left by one case would turn the next into
 * a resume, so table-driven tests remove or rewrite it between cases. The last test checks
 * total_is_believable by itself.
 */
#include <fstream>

#include "core/src/media/partial.h"
#include "core/src/vessa/registry.h"
#include "desktop/src/download_scheduler/transfer_start.h"
#include "desktop/tests/download_fixture.h"

namespace qb::desktop::download_scheduler::start_test {
namespace {

using namespace ::qb::desktop::download_scheduler::testing;
using core::fixture::log_count_since;
using core::fixture::log_text;
namespace media = core::media;

constexpr std::uint64_t kMiB = 1'048'576;
const std::string kCid = std::string(64, 'c');

MediaMeta meta(std::uint64_t size, std::string mime = "video/mp4", bool vessa = false) {
  return MediaMeta{std::move(mime), size, vessa};
}

// Scripts one peer's reply. With metadata it is an answer, with an error text a failure, and with
// neither the peer stays silent until the request times out, whatever the latency.
PeerScript answers(std::optional<MediaMeta> m, Duration latency = 100ms, std::string error = {}) {
  PeerScript s;
  s.meta = std::move(m);
  s.meta_error = std::move(error);
  s.meta_latency = latency;
  return s;
}

using StartResult = std::expected<SwarmTransfer, std::string>;

struct StartTest : DownloadTest {
  std::size_t log_mark = 0;

  void SetUp() override {
    DownloadTest::SetUp();
    // Taken after the base set-up, so its log lines are not counted by logged().
    log_mark = log_text().size();
  }
  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  // Folds the two ways to fail into one: a coroutine that did not finish comes back as the error
  // "did not end", so callers can print error() in either case.
  StartResult start(PeerId hint, const std::unordered_set<PeerId>* suspects = nullptr,
                    std::string cid = kCid) {
    auto r = drive(fetch_media_from_swarm(ctx, std::move(cid), std::move(hint), suspects));
    if (!r) return std::unexpected(std::string("did not end"));
    return std::move(*r);
  }
  // Naming the local peer as the hint amounts to giving none, since the local peer is never listed
  // as a candidate.
  StartResult start() { return start(self); }

  // Peers in the order they were asked for metadata, which makes the candidate order visible.
  std::vector<PeerId> meta_peers() const {
    std::vector<PeerId> out;
    for (const auto& c : net.of("meta")) out.push_back(c.peer);
    return out;
  }
  // The time ranks the attesters: the higher value comes first among the candidates.
  void attest(const PeerId& p, std::uint64_t nanos) {
    state->attestation_book->with(
        [&](core::vessa::AttestationBook& b) { ASSERT_TRUE(b.record(kCid, p, nanos)); });
  }
  void register_storage_peer(const PeerId& p) {
    core::vessa::VessaPeer v;
    v.peer_id = p;
    v.last_seen = static_cast<std::uint64_t>(clock.unix_seconds());
    v.reachability = core::vessa::Reachability::Open;
    // The lock must be free here; the test fails at once instead of waiting for a holder.
    auto g = state->vessa_registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->upsert_announcement(v);
  }
  // The message id is fixed, so a later call replaces the size recorded by an earlier case instead
  // of adding a second message. A size of 0 counts as no recorded size.
  void record_message_size(std::int64_t size) {
    auto m = core::fixture::msg("g", "m1", 1, size);
    m.media_cid = kCid;
    m.media_type = "video/mp4";
    m.media_filename = "v.mp4";
    ASSERT_TRUE(store->upsert_message(m));
  }
  std::filesystem::path partmeta() const { return media::partmeta_path(data_dir, kCid); }
  std::filesystem::path part() const { return media::part_file_path(data_dir, kCid); }
  // Replaces the old content. The temporary stream closes at the end of the statement, so the text
  // is on file before the next step reads it.
  void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
};

TEST_F(StartTest, CandidatesComeInSourceOrderOnceEachWithTheHintAtTheHead) {
  const PeerId a = peer_of(1), b = peer_of(2), r = peer_of(3), k = peer_of(4), u = peer_of(5), h = peer_of(6);
  struct Case {
    const char* name;
    PeerId hint;
    std::vector<PeerId> want;
  };
  // The order is attesters (b at 200 before a at 100), storage peers (r), known sources (k), then
  // user peers (u). A peer named by several sources keeps its earliest place, so a stays second
  // although the registry and the user peers name it too.
  const Case cases[] = {
      {"hint unknown: at the head", h, {h, b, a, r, k, u}},
      {"hint is the local peer: not listed", self, {b, a, r, k, u}},
      {"hint already an attester: keeps its place", a, {b, a, r, k, u}},
      {"hint a user peer: moves to the head", u, {u, b, a, r, k}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.calls.clear();
    // Newest attestation first; every source repeats others and names the local peer.
    attest(a, 100);
    attest(b, 200);
    attest(self, 300);
    register_storage_peer(r);
    register_storage_peer(a);
    net.sources[kCid] = {k, b, self};
    net.user_peers = {u, a, self, k};
    // Nobody answers the size question: every candidate is asked once.
    auto t = start(c.hint);
    ASSERT_FALSE(t);
    // Peers without a script answer UnsupportedProtocol, so each start fails after asking
    // everyone, and the count in the text equals the length of the list.
    EXPECT_EQ(t.error(), fmt::format("no peer has file (tried {}): UnsupportedProtocol", c.want.size()));
    EXPECT_EQ(meta_peers(), c.want);
    EXPECT_EQ(net.count("providers"), 0u) << "the DHT is asked only when nothing else is known";
  }
  EXPECT_EQ(logged("DHT skipped for cccccccccccccccc (6 local candidates)"), 1);
  // Two of the three five-peer cases begin with b, a; the one that moves u to the head does not
  // match.
  EXPECT_EQ(logged("Trying V2 meta for cccccccccccccccc against 5 peers IN PARALLEL: [PeerId(\"" +
                   b.to_base58() + "\"), PeerId(\"" + a.to_base58()),
            2);
}

TEST_F(StartTest, WithoutLocalCandidatesTheProvidersAreAsked) {
  struct Case {
    const char* name;
    PeerSet providers;
    Duration latency;
    std::string want;
  };
  // The start stops waiting for providers somewhere between 1400 ms and 1600 ms. A set holding
  // just the local peer counts as empty.
  const Case cases[] = {
      {"nobody at all", {}, 0ms, "no user peers connected"},
      {"only the local peer", {self}, 0ms, "no user peers connected"},
      {"a provider too late", {peer_of(1)}, 1600ms, "no user peers connected"},
      {"a provider in time", {peer_of(1)}, 1400ms, "no peer has file (tried 1): UnsupportedProtocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.calls.clear();
    net.providers = c.providers;
    net.providers_latency = c.latency;
    auto t = start();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.want);
    EXPECT_EQ(net.count("providers"), 1u);
    EXPECT_EQ(net.count("with-roles"), 1u);
  }
}

TEST_F(StartTest, AtMostThreeProviderLookupsRunAtOnce) {
  net.providers_latency = 1s;
  int done = 0;
  // Each start has its own cid, 'a' to 'e' repeated, and no local candidate, so all five need a
  // lookup.
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io,
                   fetch_media_from_swarm(ctx, std::string(64, static_cast<char>('a' + i)), self, nullptr),
                   [&](std::exception_ptr e, StartResult r) {
                     EXPECT_FALSE(e);
                     EXPECT_FALSE(r);
                     ++done;
                   });
  }
  poll();
  EXPECT_EQ(net.count("providers"), 3u);
  // One second completes the first three lookups, and their places go to the two starts still
  // waiting.
  clock.advance(1s);
  poll();
  EXPECT_EQ(net.count("providers"), 5u);
  EXPECT_TRUE(run_until([&] { return done == 5; }));
}

// The first usable answer comes at 200 ms, so collection closes at 1200 ms: the answer at 900 ms
// counts and the one at 1400 ms does not.
TEST_F(StartTest, CollectionEndsOneSecondAfterTheFirstUsableAnswer) {
  const PeerId a = peer_of(1), b = peer_of(2), c = peer_of(3);
  for (bool vessa : {false, true}) {
    SCOPED_TRACE(vessa ? "storage-role" : "media folder");
    host.events.clear();
    // Without this the second pass would resume from the first pass's record and ask nobody.
    std::filesystem::remove(partmeta());
    // The reverse of the answering order, so the expected lists show which order each branch
    // follows.
    net.user_peers = {c, b, a};
    net.peers[a] = answers(meta(20 * kMiB, "video/mp4", vessa), 200ms);
    net.peers[b] = answers(meta(20 * kMiB, "video/mp4", vessa), 900ms);
    net.peers[c] = answers(meta(20 * kMiB, "video/mp4", vessa), 1400ms);
    auto t = start();
    ASSERT_TRUE(t) << t.error();
    // The third answer is not waited for: two sources reported, two confirmed.
    const std::vector<std::string> want_sources = {
        fmt::format(R"({{"cid":"{}","peer":"{}","source":"{}"}})", kCid, a.to_base58(),
                    vessa ? "vessa" : "media"),
        fmt::format(R"({{"cid":"{}","peer":"{}","source":"{}"}})", kCid, b.to_base58(),
                    vessa ? "vessa" : "media"),
    };
    EXPECT_EQ(events("media-source"), want_sources);
    if (vessa) {
      // With storage peers just those that confirmed in time join, in the order they answered; c
      // is left out.
      EXPECT_EQ(t->peers, (std::vector<PeerId>{a, b}));
    } else {
      // From a media folder every candidate joins, the first to answer at the head.
      EXPECT_EQ(t->peers, (std::vector<PeerId>{a, c, b}));
    }
    EXPECT_EQ(t->total_size, 20 * kMiB);
    EXPECT_EQ(t->bitmap, std::vector<std::uint8_t>(10, 0));
  }
  EXPECT_EQ(logged("from=vessa: 2 confirmed Vessa peer(s) for cccccccccccccccc (skipping 0 unconfirmed"), 1);
  EXPECT_EQ(
      logged("V2 meta OK from " + a.to_base58() + " for cccccccccccccccc (20971520B, video/mp4, from=media)"),
      1);
}

// Each failed answer overwrites the reason, so the error text names whichever outcome came last in
// time, not the last candidate in the list.
TEST_F(StartTest, WithoutAUsableAnswerTheLastOutcomeIsTheReason) {
  const PeerId a = peer_of(1), b = peer_of(2);
  struct Case {
    const char* name;
    PeerScript a, b;
    std::string want;
  };
  // In the third case "bang" arrives at 1 s, but the peer that would say "boom" at 50 s is given
  // up before that, so the time-out is the later outcome. In the last two, "bang" at 50 ms is
  // replaced by the size complaint at 100 ms.
  const Case cases[] = {
      {"two errors", answers(std::nullopt, 100ms, "boom"), answers(std::nullopt, 300ms, "bang"),
       "no peer has file (tried 2): bang"},
      {"an error, then a time-out", answers(std::nullopt, 1s, "boom"), answers(std::nullopt, 0ms),
       "no peer has file (tried 2): meta request timed out"},
      {"a late error counts as a time-out", answers(std::nullopt, 50s, "boom"),
       answers(std::nullopt, 1s, "bang"), "no peer has file (tried 2): meta request timed out"},
      {"an empty file", answers(meta(0), 100ms), answers(std::nullopt, 50ms, "bang"),
       "no peer has file (tried 2): file is empty"},
      {"an unbelievable size", answers(meta(1ull << 62), 100ms), answers(std::nullopt, 50ms, "bang"),
       "no peer has file (tried 2): total size does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.user_peers = {a, b};
    net.peers[a] = c.a;
    net.peers[b] = c.b;
    auto t = start();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.want);
    // No file is created until a usable size is known, so a failed start leaves nothing to resume.
    EXPECT_FALSE(std::filesystem::exists(partmeta()));
    EXPECT_FALSE(std::filesystem::exists(part()));
  }
}

TEST_F(StartTest, AnEmptyAnswerOnlyChangesTheLastError) {
  const PeerId a = peer_of(1), b = peer_of(2);
  net.user_peers = {a, b};
  net.peers[a] = answers(meta(0), 100ms);
  net.peers[b] = answers(meta(20 * kMiB), 200ms);
  auto t = start();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->total_size, 20 * kMiB);
  // The peer that reported an empty file still joins, behind the one whose size was taken: its
  // answer is no refusal.
  EXPECT_EQ(t->peers, (std::vector<PeerId>{b, a}));
  // An empty answer is not announced as a source.
  EXPECT_EQ(events("media-source").size(), 1u);
}

TEST_F(StartTest, FilesOfEverySizeAreFetchedInChunks) {
  const PeerId a = peer_of(1);
  struct Case {
    std::uint64_t size;
    bool vessa;
    std::size_t chunks;
  };
  // Chunks are 2 MiB and the count rounds up: 5 MiB gives 2 + 2 + 1, so 3, while 10,485,759 bytes
  // give 5 with the last chunk one byte short. The same rule holds for both kinds of peer.
  const Case cases[] = {
      {1, false, 1},       {100 * 1024, false, 1}, {5 * kMiB, false, 3}, {10'485'759, false, 5},
      {5 * kMiB, true, 3}, {10'485'760, false, 5}, {5'242'881, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes from {}", c.size, c.vessa ? "vessa" : "media"));
    std::filesystem::remove(partmeta());
    std::filesystem::remove(part());
    net.user_peers = {a};
    net.peers[a] = answers(meta(c.size, "video/mp4", c.vessa));
    auto t = start();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->bitmap.size(), c.chunks);
    // The last chunk holds what is left over: for 5,242,881 bytes that is 5,242,881 - 2 *
    // 2,097,152 = 1,048,577.
    EXPECT_EQ(t->chunk_length(c.chunks - 1), c.size - (c.chunks - 1) * 2 * kMiB);
    // The data file has its full length before any chunk has arrived.
    EXPECT_EQ(std::filesystem::file_size(part()), c.size);
    // Lets go of the data file before the next case removes it.
    t->file.reset();
  }
}

// An answer of "not found" or a missing protocol puts a peer in the refused set, while "busy" does
// not. The caller owns the set and passes it to later starts of the same download.
TEST_F(StartTest, PeersThatLackTheFileAreRefusedAndNotAskedAgain) {
  const PeerId a = peer_of(1), b = peer_of(2), c = peer_of(3), d = peer_of(4);
  net.user_peers = {a, b, c, d};
  net.peers[a] = answers(std::nullopt, 100ms, "not found");
  net.peers[b] = answers(meta(20 * kMiB), 200ms);
  net.peers[c] = answers(std::nullopt, 150ms, "busy");
  // d does not speak the chunked protocol.
  std::unordered_set<PeerId> refused;
  auto first = drive(fetch_media_from_swarm(ctx, kCid, self, nullptr, &refused));
  // Two layers are checked: whether the coroutine finished, then whether the start succeeded.
  ASSERT_TRUE(first && *first) << (first ? first->error() : "did not end");
  // A busy peer may still serve; one without the file or the protocol does not join.
  EXPECT_EQ((*first)->peers, (std::vector<PeerId>{b, c}));
  EXPECT_EQ(refused, (std::unordered_set<PeerId>{a, d}));
  // The transfer carries the set as well, so later searches for peers can leave these out.
  EXPECT_EQ((*first)->refused, refused);
  (*first)->file.reset();

  // A second start of the same download (the partial record gone) asks only the others.
  std::filesystem::remove(partmeta());
  std::filesystem::remove(part());
  net.calls.clear();
  // Even the hint is not asked once it has refused: a is named here and does not appear among the
  // peers asked.
  auto second = drive(fetch_media_from_swarm(ctx, kCid, a, nullptr, &refused));
  ASSERT_TRUE(second && *second) << (second ? second->error() : "did not end");
  EXPECT_EQ(meta_peers(), (std::vector<PeerId>{b, c}));
  EXPECT_EQ((*second)->peers, (std::vector<PeerId>{b, c}));
  (*second)->file.reset();
}

TEST_F(StartTest, ARefusalIsKeptWhenTheStartFails) {
  const PeerId a = peer_of(1), b = peer_of(2);
  net.user_peers = {a, b};
  // A longer text that contains "not found" counts as a refusal too.
  net.peers[a] = answers(std::nullopt, 100ms, "media not found");
  net.peers[b] = answers(std::nullopt, 200ms, "busy");
  std::unordered_set<PeerId> refused;
  auto t = drive(fetch_media_from_swarm(ctx, kCid, self, nullptr, &refused));
  ASSERT_TRUE(t);
  ASSERT_FALSE(*t);
  EXPECT_EQ(t->error(), "no peer has file (tried 2): busy");
  // The set is filled as answers come in and does not depend on the start succeeding.
  EXPECT_EQ(refused, (std::unordered_set<PeerId>{a}));
  // Everyone refused: nobody is left to ask.
  net.peers[b] = answers(std::nullopt, 200ms, "not found");
  (void)drive(fetch_media_from_swarm(ctx, kCid, self, nullptr, &refused));
  // This start had b alone left to ask, and its refusal joins the one kept from the first start.
  EXPECT_EQ(refused, (std::unordered_set<PeerId>{a, b}));
  net.calls.clear();
  auto none = drive(fetch_media_from_swarm(ctx, kCid, self, nullptr, &refused));
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(net.count("meta"), 0u);
}

TEST_F(StartTest, AFileFiledWhileTheSizeWasAskedEndsTheStartWithoutPartialFiles) {
  const PeerId a = peer_of(1);
  net.user_peers = {a};
  net.peers[a] = answers(meta(20 * kMiB), 2s);
  // Stays in place if the callback never runs, so a failure prints a reason.
  StartResult out = std::unexpected(std::string("did not end"));
  bool done = false;
  asio::co_spawn(io, fetch_media_from_swarm(ctx, kCid, self, nullptr),
                 [&](std::exception_ptr e, StartResult r) {
                   EXPECT_FALSE(e);
                   out = std::move(r);
                   done = true;
                 });
  // Stops once the question is out, well before the answer due at 2 s. The file therefore appears
  // after the request was sent, and must be noticed when the answers are in.
  run_until([&] { return !net.of("meta").empty(); }, 1s);
  // Another road files the file meanwhile.
  write_file(data_dir / "media" / kCid, "x");
  ASSERT_TRUE(run_until([&] { return done; }, 10s));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kAlreadyFiled);
  // The check comes before the record is written, so neither partial file is left beside the
  // finished one.
  EXPECT_FALSE(std::filesystem::exists(partmeta()));
  EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(StartTest, SizesAreCheckedNotTrusted) {
  const PeerId a = peer_of(1), b = peer_of(2), c = peer_of(3);
  struct Case {
    const char* name;
    std::int64_t recorded;  // 0: no message records the size
    std::uint64_t a_size, b_size;
    bool vessa;
    std::uint64_t want_total;
    std::vector<PeerId> want_peers;
  };
  // A total must equal the size recorded by a message, or without one be at most 64 GiB. In the
  // third case 20 MiB is recorded, so the 30 MiB answer is dropped although it came first. Peers
  // whose total differs from the chosen one stay out of the list, while c, which gave no size, may
  // join when the source is a media folder.
  const Case cases[] = {
      {"2^62 bytes is no size", 0, 1ull << 62, 20 * kMiB, false, 20 * kMiB, {b, c}},
      {"64 GiB is believed", 0, 64ull << 30, 20 * kMiB, true, 64ull << 30, {a}},
      {"a size other than the recorded one", 20 * kMiB, 30 * kMiB, 20 * kMiB, false, 20 * kMiB, {b, c}},
      {"a recorded size above 64 GiB",
       static_cast<std::int64_t>(65ull << 30),
       65ull << 30,
       20 * kMiB,
       true,
       65ull << 30,
       {a}},
      {"two totals: the first wins, the other stays out", 0, 20 * kMiB, 30 * kMiB, false, 20 * kMiB, {a, c}},
      {"two totals from storage peers", 0, 20 * kMiB, 30 * kMiB, true, 20 * kMiB, {a}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(partmeta());
    std::filesystem::remove(part());
    // Called with 0 as well, to wipe the size that an earlier case recorded.
    record_message_size(k.recorded);
    net.user_peers = {a, b, c};
    net.peers[a] = answers(meta(k.a_size, "video/mp4", k.vessa), 100ms);
    net.peers[b] = answers(meta(k.b_size, "video/mp4", k.vessa), 200ms);
    net.peers[c] = answers(std::nullopt, 300ms, "busy");
    auto t = start();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->total_size, k.want_total);
    EXPECT_EQ(t->peers, k.want_peers);
    // For 20 MiB this is 10 chunks, for 64 GiB 32,768.
    EXPECT_EQ(t->bitmap.size(), media::chunk_count(k.want_total, 2 * kMiB));
    auto record = media::read_partial_meta(data_dir, kCid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->total_size, k.want_total);
  }
}

// The type text comes from another peer. Line breaks or an empty text turn it into
// application/octet-stream, and both the transfer and the record carry the checked text.
TEST_F(StartTest, PeerMimeTextIsCheckedBeforeItIsStored) {
  const PeerId a = peer_of(1);
  struct Case {
    const char* mime;
    const char* want;
  };
  const Case cases[] = {
      {"video/mp4", "video/mp4"},
      {"video/mp4\r\nX-Evil: 1", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    std::filesystem::remove(partmeta());
    net.user_peers = {a};
    net.peers[a] = answers(meta(20 * kMiB, c.mime));
    auto t = start();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->mime, c.want);
    auto record = media::read_partial_meta(data_dir, kCid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mime_type, c.want);
    EXPECT_EQ(record->chunk_size, 2 * kMiB);
    EXPECT_EQ(record->bytes_received, 0u);
    // Ten chunks need ten bits, which fill two bytes, hence four hex digits.
    EXPECT_EQ(record->bitmap_hex, "0000");
  }
}

// The suspect answers first, at 100 ms, yet that answer neither settles the total nor ends the
// search while another peer may still give one.
TEST_F(StartTest, SuspectsGiveTheSizeOnlyWhenNobodyElseDoes) {
  const PeerId s = peer_of(1), o = peer_of(2), q = peer_of(3);
  const std::unordered_set<PeerId> suspects = {s};
  struct Case {
    const char* name;
    PeerScript other;
    bool vessa;
    std::vector<PeerId> want;
  };
  // When o answers at 400 ms the suspect is left out altogether. When o is merely busy, the
  // suspect's size is used and it leads the list, since a download from a suspect beats none.
  const Case cases[] = {
      {"another answers later", answers(meta(20 * kMiB), 400ms), false, {o, q}},
      {"another storage peer answers later", answers(meta(20 * kMiB, "video/mp4", true), 400ms), true, {o}},
      {"only the suspect answers", answers(std::nullopt, 400ms, "busy"), false, {s, o, q}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(partmeta());
    net.user_peers = {s, o, q};
    net.peers[s] = answers(meta(20 * kMiB, "video/mp4", c.vessa), 100ms);
    net.peers[o] = c.other;
    net.peers[q] = answers(std::nullopt, 200ms, "busy");
    auto t = start(self, &suspects);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->peers, c.want);
  }
}

TEST_F(StartTest, IncompatiblePartialFilesAreDiscarded) {
  const PeerId a = peer_of(1);
  struct Case {
    const char* name;
    std::string record;
    std::int64_t recorded = 0;
  };
  const Case cases[] = {
      {"chunk size 1 MiB",
       R"({"total_size":20971520,"mime_type":"video/mp4","bytes_received":0,"bitmap_hex":"ff00","chunk_size":1048576})"},
      {"no chunk size",
       R"({"total_size":20971520,"mime_type":"video/mp4","bytes_received":0,"bitmap_hex":"ff00","chunk_size":null})"},
      {"garbage", "{\"total_size\":20971520,\"mime_"},
      {"2^62 bytes",
       R"({"total_size":4611686018427387904,"mime_type":"video/mp4","bytes_received":0,"bitmap_hex":null,"chunk_size":2097152})"},
      {"a size other than the recorded one",
       R"({"total_size":31457280,"mime_type":"video/mp4","bytes_received":0,"bitmap_hex":"ff00","chunk_size":2097152})",
       20 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.calls.clear();
    // Just the last case records a size. The message stays in the store, so a case placed after it
    // would be judged against 20 MiB too.
    if (c.recorded) record_message_size(c.recorded);
    write_file(partmeta(), c.record);
    // Filled with 'x' so that leftover bytes would show up in the read below.
    write_file(part(), std::string(3 * kMiB, 'x'));
    net.user_peers = {a};
    net.peers[a] = answers(meta(20 * kMiB));
    auto t = start();
    ASSERT_TRUE(t) << t.error();
    // A fresh start: asked anew, nothing present, the old data gone.
    EXPECT_EQ(net.count("meta"), 1u);
    EXPECT_EQ(t->bitmap, std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(t->bytes_received, 0u);
    auto r = t->file->read_at(0, 16);
    ASSERT_TRUE(r);
    // Zeros prove that the data file was replaced, not merely lengthened around its old content.
    EXPECT_EQ(*r, Bytes(16, 0));
    auto record = media::read_partial_meta(data_dir, kCid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->chunk_size, 2 * kMiB);
    t->file.reset();
  }
  // One text serves all five reasons for discarding, also those that have nothing to do with the
  // chunk size.
  EXPECT_EQ(logged("Discarding incompatible partial for cccccccccccccccc (chunk_size mismatch)"), 5);
}

TEST_F(StartTest, ACompatibleRecordResumesWithoutAskingForTheSize) {
  const PeerId h = peer_of(6), u = peer_of(5);
  struct Case {
    const char* name;
    std::string record;
    std::vector<std::uint8_t> want_bitmap;
    std::uint64_t want_cursor;
    std::uint64_t want_bytes;
    std::uint64_t part_length;  // as far as the recorded chunks reach
  };
  // A byte count alone gives whole chunks: 5,000,000 / 2,097,152 is 2 and a rest, so two chunks
  // (4,194,304 bytes) are kept and the third is fetched again. Bitmaps read from the high bit: a0
  // is 1010 0000, so chunks 0 and 2 are present, 2,097,152 + 1,048,577 = 3,145,729 bytes, whatever
  // bytes_received says. The cursor is the first missing chunk, or 0 when none is missing.
  const Case cases[] = {
      {"legacy byte count",
       R"({"total_size":20971520,"mime_type":"video/mp4","bytes_received":5000000,"bitmap_hex":null,"chunk_size":2097152})",
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       2,
       4 * kMiB,
       5'000'000},
      {"bitmap",
       R"({"total_size":5242881,"mime_type":"video/mp4","bytes_received":0,"bitmap_hex":"a0","chunk_size":2097152})",
       {1, 0, 1},
       1,
       3'145'729,
       5'242'881},
      {"every chunk present",
       R"({"total_size":5242881,"mime_type":"video/mp4","bytes_received":5242881,"bitmap_hex":"e0","chunk_size":2097152})",
       {1, 1, 1},
       0,
       5'242'881,
       5'242'881},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.calls.clear();
    host.events.clear();
    write_file(part(), "");
    // The length has to cover the recorded chunks, or the record would be thrown away instead of
    // resumed.
    std::filesystem::resize_file(part(), c.part_length);
    write_file(partmeta(), c.record);
    net.user_peers = {u};
    auto t = start(h);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(net.count("meta"), 0u);
    EXPECT_EQ(t->bitmap, c.want_bitmap);
    EXPECT_EQ(t->cursor, c.want_cursor);
    EXPECT_EQ(t->bytes_received, c.want_bytes);
    EXPECT_EQ(t->peers, (std::vector<PeerId>{h, u}));
    EXPECT_EQ(t->mime, "video/mp4");
    // The one event reports the bytes worked out from the chunks kept, not the figure in the
    // record.
    EXPECT_EQ(events("media-progress"),
              (std::vector<std::string>{progress_payload(kCid, c.want_bytes, t->total_size)}));
    // The limit of 100 is above every bitmap here, so all missing chunks are returned and can be
    // counted.
    EXPECT_TRUE(next_missing_chunks(t->bitmap, t->cursor, 100).size() ==
                static_cast<std::size_t>(std::count(c.want_bitmap.begin(), c.want_bitmap.end(), 0)));
    // The record is kept as it was; the data file is made whole.
    EXPECT_EQ(std::filesystem::file_size(part()), t->total_size);
  }
  EXPECT_EQ(logged("Resuming cccccccccccccccc from legacy bytes_received=5000000/20971520"), 1);
  EXPECT_EQ(logged("Resuming cccccccccccccccc from bitmap (3 chunks)"), 2);
}

// The record alone, or with a data file too short for the chunks it marks (a crash after
// the file was moved into place, a file removed by hand), would have zeros taken for
// received bytes: the record goes and the download starts afresh.
TEST_F(StartTest, ARecordWhoseDataFileLacksItsChunksStartsAfresh) {
  const PeerId a = peer_of(1);
  struct Case {
    const char* name;
    std::string record;
    std::optional<std::uint64_t> part_length;  // none: no data file
  };
  // The bitmap ffc0 marks all ten chunks with no file behind them. In 8040 chunks 0 and 9 are set,
  // and chunk 9 ends at 20,971,520, so one byte less is too short. The legacy count is compared as
  // it stands: 4,999,999 fails against 5,000,000 although two whole chunks would fit.
  const Case cases[] = {
      {"no data file",
       R"({"total_size":20971520,"mime_type":"video/mp4","bytes_received":20971520,"bitmap_hex":"ffc0","chunk_size":2097152})",
       std::nullopt},
      {"a data file short of the last chunk",
       R"({"total_size":20971520,"mime_type":"video/mp4","bytes_received":4194304,"bitmap_hex":"8040","chunk_size":2097152})",
       20 * kMiB - 1},
      {"a data file short of the counted bytes",
       R"({"total_size":20971520,"mime_type":"video/mp4","bytes_received":5000000,"bitmap_hex":null,"chunk_size":2097152})",
       4'999'999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = log_text().size();
    net.calls.clear();
    std::filesystem::remove(part());
    if (c.part_length) {
      // Marks the head of the old file, so the read below can tell a new file from a lengthened
      // one.
      write_file(part(), std::string(16, 'x'));
      std::filesystem::resize_file(part(), *c.part_length);
    }
    write_file(partmeta(), c.record);
    net.user_peers = {a};
    net.peers[a] = answers(meta(20 * kMiB));
    auto t = start();
    ASSERT_TRUE(t) << t.error();
    // The size is asked for again, which shows that the record was not used.
    EXPECT_EQ(net.count("meta"), 1u);
    EXPECT_EQ(t->bitmap, std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(t->bytes_received, 0u);
    auto r = t->file->read_at(0, 16);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Bytes(16, 0)) << "the old data file went with its record";
    auto record = media::read_partial_meta(data_dir, kCid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->bitmap_hex, "0000");
    EXPECT_EQ(log_count_since(mark,
                              "Discarding partial for cccccccccccccccc: its data file lacks the recorded "
                              "chunks"),
              1);
    t->file.reset();
  }
}

// On a resume the total is already known, so suspects are kept but moved behind the others, unlike
// a fresh start, which may drop them.
TEST_F(StartTest, AResumePutsSuspectsLastWhileOthersAreKnown) {
  const PeerId h = peer_of(6), u = peer_of(5), v = peer_of(7);
  const std::string record =
      R"({"total_size":20971520,"mime_type":"video/mp4","bytes_received":0,"bitmap_hex":"0000","chunk_size":2097152})";
  struct Case {
    const char* name;
    std::unordered_set<PeerId> suspects;
    std::vector<PeerId> want;
  };
  // Where every candidate is a suspect the usual order stands, with the hint at the head.
  const Case cases[] = {
      {"the hint is a suspect", {h}, {u, v, h}},
      {"every candidate is a suspect", {h, u, v}, {h, u, v}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No chunk is marked as present, so the record can be resumed even though no data file exists
    // yet.
    write_file(partmeta(), record);
    net.user_peers = {u, v};
    auto t = start(h, &c.suspects);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->peers, c.want);
  }
}

TEST_F(StartTest, ThePartFileIsPreSizedOnlyWhenShort) {
  const PeerId a = peer_of(1);
  const std::string record =
      R"({"total_size":20971520,"mime_type":"video/mp4","bytes_received":0,"bitmap_hex":"0000","chunk_size":2097152})";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> existing;
    std::uint64_t want_length;
    int want_log;
  };
  // A file longer than the total is not cut: 21 MiB stays 21 MiB and nothing is logged.
  const Case cases[] = {
      {"absent", std::nullopt, 20 * kMiB, 1},
      {"short", 1000, 20 * kMiB, 1},
      {"longer", 21 * kMiB, 21 * kMiB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = log_text().size();
    std::filesystem::remove(part());
    write_file(partmeta(), record);
    if (c.existing) {
      write_file(part(), "");
      std::filesystem::resize_file(part(), *c.existing);
    }
    net.user_peers = {a};
    auto t = start();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(std::filesystem::file_size(part()), c.want_length);
    // An absent file is logged as having had 0 bytes, the same as an empty one.
    EXPECT_EQ(log_count_since(mark, "Pre-allocated cccccccccccccccc to 20971520 bytes (was " +
                                        std::to_string(c.existing.value_or(0)) + ")"),
              c.want_log);
  }
}

TEST_F(StartTest, TheRecordIsWrittenBeforeThePartFileIsOpened) {
  const PeerId a = peer_of(1);
  // A folder where the data file belongs: the open fails, the record stays for a resume.
  std::filesystem::create_directories(part() / "x");
  net.user_peers = {a};
  net.peers[a] = answers(meta(20 * kMiB));
  auto t = start();
  ASSERT_FALSE(t);
  // Only the prefix is compared, because the rest of the text comes from the failed open.
  EXPECT_TRUE(t.error().starts_with("open part file: ")) << t.error();
  auto record = media::read_partial_meta(data_dir, kCid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->total_size, 20 * kMiB);
  // Progress is reported after the data file is open, so a failed open announces nothing.
  EXPECT_TRUE(events("media-progress").empty());
}

TEST_F(StartTest, AFreshStartReportsProgressOnceAndStampsItsClocks) {
  const PeerId a = peer_of(1);
  net.user_peers = {a};
  // The delay moves the clock during the start, so the stamps checked below can equal the present
  // time only if they are taken after the answer.
  net.peers[a] = answers(meta(20 * kMiB), 300ms);
  auto t = start();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(events("media-progress"), (std::vector<std::string>{progress_payload(kCid, 0, 20 * kMiB)}));
  EXPECT_EQ(t->last_progress_event, clock.now());
  EXPECT_EQ(t->last_progress, clock.now());
  EXPECT_EQ(t->last_provider_search, clock.now());
  EXPECT_EQ(t->cursor, 0u);
  EXPECT_EQ(t->window_counter, 0u);
  EXPECT_FALSE(t->paused);
  EXPECT_TRUE(t->failure_counts.empty());
  EXPECT_EQ(t->partmeta_path, partmeta());
  EXPECT_EQ(t->part_path, part());
  EXPECT_EQ(logged("1 peers for cccccccccccccccc: [PeerId(\"" + a.to_base58() + "\")]"), 1);
}

TEST(TotalIsBelievable, ChecksAgainstTheRecordedSizeElseTheCeiling) {
  struct Case {
    std::uint64_t total;
    std::optional<std::uint64_t> recorded;
    bool want;
  };
  // Zero is refused whatever is recorded, and a recorded size of 0 counts as none, so 20 passes
  // against it. The ceiling of 64 GiB is itself allowed and one byte more is not. A matching
  // record lifts that ceiling, as 1 TiB shows, but not without end: 2^62 fails even against an
  // equal record.
  const Case cases[] = {
      {0, std::nullopt, false},
      {1, std::nullopt, true},
      {64ull << 30, std::nullopt, true},
      {(64ull << 30) + 1, std::nullopt, false},
      {1ull << 62, std::nullopt, false},
      {20, 20, true},
      {21, 20, false},
      {65ull << 30, 65ull << 30, true},
      {1ull << 40, 1ull << 40, true},
      {1ull << 62, 1ull << 62, false},
      {20, 0, true},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(total_is_believable(c.total, c.recorded), c.want) << c.total;
  }
}

}  // namespace
}  // namespace qb::desktop::download_scheduler::start_test

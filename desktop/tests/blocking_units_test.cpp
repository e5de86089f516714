/*
 * Exercises the desktop's blocking work: reading, probing and storing media files, packaging a
 * stored video, taking a census of our own sent pieces, picking peers for a retry, cutting
 * replication work into runs, and reducing addresses and server reports to summaries. One test
 * goes through run_unit and a thread pool; the others call the functions directly on the test
 * thread. The storage tests share a temporary data directory with the database and the media
 * folder side by side. They plant rows and files first, then compare what a function finds, since
 * both sources can decide the answer.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/src/storage/sqlite_store.h"
#include "core/tests/mp4_fixture.h"
#include "core/tests/store_fixture.h"
#include "desktop/src/blocking/holdings.h"
#include "desktop/src/blocking/media_lookup.h"
#include "desktop/src/blocking/own_piece_census.h"
#include "desktop/src/blocking/relay_addresses.h"
#include "desktop/src/blocking/units.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/hubra_role.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::blocking_units_test {
namespace {

namespace fs = std::filesystem;
using namespace blocking;

// The text is usually just a label, so the id need not be the digest of the planted bytes:
// cid_of("clip") names a file that holds "0123456789". Tests that need a true content id hash the
// bytes themselves.
std::string cid_of(std::string_view text) { return sha256_hex(as_bytes(text)); }

// An existing file is replaced, which lets a test swap a file's content halfway. The stream is a
// temporary, so the file is closed before the function returns and can be read at once.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A store on <tmp>/data/db, so <tmp>/data is the data directory and <tmp>/data/media the
// default media root.
struct UnitTest : core::fixture::StoreTest {
  fs::path data() const { return dir().parent_path(); }
  fs::path root() const { return data() / "media"; }
};

// ---- Running a unit.

TEST(RunUnit, RunsOnThePoolAndHandsBackTheValueOrTheFailure) {
  // The shared pointer's use count serves as the probe for released inputs: it must be back at 1
  // once the unit has finished, whether it returned or threw.
  Runtime rt(1, 2);
  auto owned = std::make_shared<int>(7);
  std::thread::id caller_thread, unit_thread;
  // The inputs are taken by value, so the unit owns its copies while it runs on another thread.
  // The result is 7 plus the three characters of "abc", which is 10.
  auto unit = [&unit_thread](std::shared_ptr<int> p, std::string s) {
    unit_thread = std::this_thread::get_id();
    return *p + static_cast<int>(s.size());
  };
  // The coroutine uses the lambda's captures by reference. That holds because block_on keeps the
  // test thread here until the coroutine ends, and the temporary lambda lives to the end of the
  // full expression.
  auto value = block_on([&]() -> Task<int> {
    caller_thread = std::this_thread::get_id();
    std::string text = "abc";
    const int v = co_await run_unit(rt.blocking_pool(), unit, owned, text);
    co_return v;
  }());
  EXPECT_EQ(value, 10);
  EXPECT_NE(unit_thread, caller_thread);
  EXPECT_EQ(owned.use_count(), 1);  // the unit's copy went with it

  // A unit that throws fails the join; its inputs are released on that path too.
  bool failed = false;
  // The return type is written out because a body that only throws would be deduced as void, and
  // the failure path of a unit with a value would go untried.
  auto broken = [](std::shared_ptr<int>) -> int { throw std::runtime_error("unit broke"); };
  block_on([&]() -> Task<void> {
    try {
      (void)co_await run_unit(rt.blocking_pool(), broken, owned);
    } catch (const std::runtime_error& e) {
      // Comparing the message as well as the type shows that the unit's own exception arrives, not
      // a general one raised by the join.
      failed = std::string(e.what()) == "unit broke";
    }
  }());
  EXPECT_TRUE(failed);
  EXPECT_EQ(owned.use_count(), 1);
}

// ---- The media exchanges' units.

TEST_F(UnitTest, MediaUnitsForwardTheLookupsAndMapTheirFailures) {
  const std::string cid = cid_of("clip");
  put(root() / cid, "0123456789");
  // The type is read from the side file next to the media file. Without one, as for the bare file
  // below, the probe reports application/octet-stream.
  put(root() / (cid + ".mime"), "video/mp4");
  const std::string bare = cid_of("bare");
  put(root() / bare, "xy");
  const std::string missing = cid_of("missing");
  put(root() / (missing + ".mime"), "image/png");  // a side file alone is no file

  auto loaded = load_media_for_peer(data(), root(), cid, std::nullopt);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(to_string(loaded->bytes), "0123456789");
  EXPECT_EQ(loaded->mime, "video/mp4");
  EXPECT_FALSE(load_media_for_peer(data(), root(), missing, std::nullopt));

  EXPECT_EQ(probe_media_meta(data(), root(), cid, std::nullopt), (MediaFileMeta{10, "video/mp4"}));
  EXPECT_EQ(probe_media_meta(data(), root(), bare, std::nullopt),
            (MediaFileMeta{2, "application/octet-stream"}));
  EXPECT_FALSE(probe_media_meta(data(), root(), missing, std::nullopt));

  // A file kept under its own name is found through its index hint.
  const std::string named = cid_of("named");
  // No file carries this id as its name, so only the hint can lead to it. The size 4 is the length
  // of "jpeg", and the type stays generic because the .jpg ending is not used to derive one.
  put(root() / "Fotos_g" / "playa.jpg", "jpeg");
  EXPECT_EQ(probe_media_meta(data(), root(), named, "Fotos_g/playa.jpg"),
            (MediaFileMeta{4, "application/octet-stream"}));

  // The file has ten bytes, so offset 8 with length 100 is cut to the last two. Reading at or past
  // the end succeeds with no bytes. The largest offset guards against wrapping: adding 4 to it in
  // 64 bits would give 3, which looks like a valid position.
  struct Chunk {
    std::uint64_t offset;
    std::uint32_t length;
    const char* want;
  } chunks[] = {{0, 4, "0123"}, {8, 100, "89"}, {10, 4, ""}, {11, 4, ""}, {UINT64_MAX, 4, ""}};
  for (const auto& c : chunks) {
    auto r = read_media_chunk(data(), root(), cid, std::nullopt, c.offset, c.length);
    ASSERT_TRUE(r) << c.offset;
    EXPECT_EQ(to_string(*r), c.want) << c.offset;
  }
  // A missing file is an error, unlike a read past the end of an existing one, so a caller can
  // tell the two apart.
  auto gone = read_media_chunk(data(), root(), missing, std::nullopt, 0, 4);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "media not found");
}

TEST_F(UnitTest, InboundMediaIsStoredByItsContentOrDroppedQuietly) {
  // No id is passed in. The file must be found under the SHA-256 of its bytes, and the given type
  // must come back with it.
  store_inbound_media(data(), to_bytes("incoming"), "image/webp");
  const std::string cid = cid_of("incoming");
  auto loaded = load_media_for_peer(data(), root(), cid, std::nullopt);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(to_string(loaded->bytes), "incoming");
  EXPECT_EQ(loaded->mime, "image/webp");

  // A data directory that cannot take the file: nothing written, nothing thrown.
  put(tmp / "not-a-folder", "file");
  // The data directory given here is a regular file, so no folder can be created below it. The
  // function returns nothing, which leaves the untouched file as the only thing to check.
  store_inbound_media(tmp / "not-a-folder", to_bytes("lost"), "image/png");
  EXPECT_FALSE(fs::is_directory(tmp / "not-a-folder"));
}

TEST_F(UnitTest, MediaSizeIsTheRecordedOneOrZero) {
  core::ChatMessage m = core::fixture::msg("g", "m1", 10, 1234);
  m.media_cid = cid_of("sized");
  m.media_type = "image/png";
  ASSERT_TRUE(store->upsert_message(m));
  // A negative size must become zero before it is made unsigned; a plain conversion of -5 to 64
  // bits would give 18,446,744,073,709,551,611. Zero also stands for an unknown id and for a null
  // store, so callers cannot tell these cases apart by the result.
  core::ChatMessage negative = core::fixture::msg("g", "m2", 11, -5);
  negative.media_cid = cid_of("negative");
  ASSERT_TRUE(store->upsert_message(negative));

  EXPECT_EQ(lookup_media_size(store, cid_of("sized")), 1234u);
  EXPECT_EQ(lookup_media_size(store, cid_of("nobody carries this")), 0u);
  EXPECT_EQ(lookup_media_size(store, cid_of("negative")), 0u);
  EXPECT_EQ(lookup_media_size(nullptr, cid_of("sized")), 0u);
}

TEST_F(UnitTest, HlsRegenerationPackagesTheStoredVideoOfAnInitCid) {
  const Bytes video = ::qb::testing::mp4::build({::qb::testing::mp4::video(90, 1000, 10000, 30)});
  const std::string video_cid = sha256_hex(video);
  put(root() / video_cid, to_string(video));
  ASSERT_TRUE(store->upsert_group(core::fixture::group("g", "Videos")));
  core::ChatMessage m = core::fixture::msg("g", "v1", 10);
  m.media_cid = video_cid;
  m.media_type = "video/mp4";
  // These ids are labels with no files behind them. The request below names the segment; the
  // message that lists it leads to media_cid, and the package can only come from that stored
  // video.
  m.hls_init_cid = cid_of("init");
  m.hls_segment_cids = {cid_of("seg0")};
  ASSERT_TRUE(store->upsert_message(m));

  auto pkg = run_hls_regeneration(store, data(), root(), cid_of("seg0"));
  ASSERT_TRUE(pkg);
  EXPECT_FALSE(pkg->segments.empty());
  EXPECT_FALSE(pkg->init_segment.empty());
  EXPECT_FALSE(run_hls_regeneration(store, data(), root(), cid_of("named by nothing")));
  EXPECT_FALSE(run_hls_regeneration(nullptr, data(), root(), cid_of("seg0")));

  // A stored "video" the packager cannot read gives nothing.
  put(root() / video_cid, "not an mp4");
  EXPECT_FALSE(run_hls_regeneration(store, data(), root(), cid_of("seg0")));
}

TEST(FirewallUnits, TheRuleIsPresentAndInstallingChangesNothing) {
  const fs::path exe = "/usr/bin/quillbeam";
  EXPECT_EQ(probe_firewall_rule(exe), std::optional<bool>(true));
  install_firewall_rule(exe);
  EXPECT_EQ(probe_firewall_rule(exe), std::optional<bool>(true));
}

// ---- The own-piece census.

struct CensusTest : UnitTest {
  p2p::Keypair own = p2p::Keypair::generate();
  // Derived from the key pair, so it must stay declared after it: members are initialized in
  // declaration order.
  Bytes own_id = own.peer_id().to_bytes();

  // Records a message sent by us, which is what makes its media count as our own. The message id
  // contains the cid, so different pieces get separate rows. A failed assertion here leaves only
  // this helper, and the calling test goes on.
  void sent(const std::string& cid, std::int64_t recorded, std::string type = "image/jpeg") {
    core::ChatMessage m = core::fixture::msg("g", "m-" + cid, 10, recorded);
    m.sender_peer_id = own_id;
    m.media_cid = cid;
    m.media_type = std::move(type);
    ASSERT_TRUE(store->upsert_message(m));
  }
  void on_disk(const std::string& cid, std::size_t bytes) { put(root() / cid, std::string(bytes, 'x')); }
  std::vector<WatchedPiece> census() { return census_own_pieces(own_id, data(), store); }
  // Keyed by cid, so the comparison does not depend on the order in which the census lists its
  // pieces.
  static std::map<std::string, std::uint64_t> sizes(const std::vector<WatchedPiece>& pieces) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& p : pieces) {
      EXPECT_TRUE(p.own) << p.cid;
      out[p.cid] = p.size;
    }
    return out;
  }
};

TEST_F(CensusTest, NoSentMediaGivesNothing) {
  // Someone else's media with a file and a confirmation is not ours.
  core::ChatMessage m = core::fixture::msg("g", "theirs", 10, 5);
  m.media_cid = cid_of("theirs");
  ASSERT_TRUE(store->upsert_message(m));
  on_disk(cid_of("theirs"), 5);
  ASSERT_TRUE(store->confirm_fragment("peer", cid_of("theirs"), core::fixture::kNow));
  EXPECT_TRUE(census().empty());
}

TEST_F(CensusTest, RecentConfirmationsOrWholeFilesMakeAPiece) {
  // A piece is listed if it was confirmed within 604,800 seconds (seven days, the edge included)
  // or if its file holds at least 98 percent of the recorded size: 980 of 1000 passes, 979 does
  // not. With no recorded size, any file that is not empty will do. The listed size is that of the
  // file when there is one, here 980 or 1500, and the recorded size when the file is gone.
  struct Case {
    const char* name;
    std::int64_t recorded;
    std::optional<std::size_t> file;        // bytes on disk
    std::optional<std::int64_t> confirmed;  // seconds before now
    std::optional<std::uint64_t> want;      // listed size
  } cases[] = {
      {"confirmed at the window's edge, file gone", 700, std::nullopt, 604800, 700},
      {"confirmed a second too long ago, file gone", 700, std::nullopt, 604801, std::nullopt},
      {"stale confirmation, file whole", 700, 700, 604801, 700},
      {"98 percent on disk", 1000, 980, std::nullopt, 980},
      {"just under 98 percent", 1000, 979, std::nullopt, std::nullopt},
      {"larger than recorded", 1000, 1500, std::nullopt, 1500},
      {"no recorded size, empty file", 0, 0, std::nullopt, std::nullopt},
      {"no recorded size, five bytes", 0, 5, std::nullopt, 5},
      {"neither file nor confirmation", 10, std::nullopt, std::nullopt, std::nullopt},
  };
  std::map<std::string, std::uint64_t> want;
  // All cases go into one store and are judged by a single census. Each id comes from the case's
  // name, so the names must stay distinct.
  for (const auto& c : cases) {
    const std::string cid = cid_of(c.name);
    sent(cid, c.recorded, "video/mp4");
    if (c.file) on_disk(cid, *c.file);
    if (c.confirmed) {
      ASSERT_TRUE(store->confirm_fragment("vessa-peer", cid, core::fixture::kNow - *c.confirmed));
    }
    if (c.want) want[cid] = *c.want;
  }
  const auto pieces = census();
  EXPECT_EQ(sizes(pieces), want);
  for (const auto& p : pieces) EXPECT_EQ(p.media_type, "video/mp4");
}

TEST_F(CensusTest, AFailedConfirmationQueryFallsBackToTheDisk) {
  const std::string confirmed_only = cid_of("confirmed only"), whole = cid_of("whole");
  sent(confirmed_only, 50);
  sent(whole, 50);
  on_disk(whole, 50);
  ASSERT_TRUE(store->confirm_fragment("vessa-peer", confirmed_only, core::fixture::kNow));
  // Without the table the query for confirmations fails. The piece known only by its confirmation
  // disappears from the result, while the one with a whole file is still listed.
  exec("DROP TABLE vessa_confirmations");
  EXPECT_EQ(sizes(census()), (std::map<std::string, std::uint64_t>{{whole, 50}}));
}

TEST_F(CensusTest, TheCustomMediaRootAndIndexHintsAreWhereFilesAreLooked) {
  const std::string moved = cid_of("moved"), named = cid_of("named");
  sent(moved, 4);
  sent(named, 3);
  // The census is given the data directory but no media root, so it has to read this setting from
  // the store. Neither piece is confirmed; they are listed only if their files are found under the
  // custom root.
  ASSERT_TRUE(store->set_config("media:custom_path", (tmp / "elsewhere").string()));
  put(tmp / "elsewhere" / moved, "abcd");
  ASSERT_TRUE(store->put_media_index(named, "Fotos_g/playa.jpg"));
  put(tmp / "elsewhere" / "Fotos_g" / "playa.jpg", "abc");
  EXPECT_EQ(sizes(census()), (std::map<std::string, std::uint64_t>{{moved, 4}, {named, 3}}));
}

TEST_F(CensusTest, BeforeNineteenSeventyEveryConfirmationIsRecent) {
  const std::string old = cid_of("old");
  sent(old, 9);
  ASSERT_TRUE(store->confirm_fragment("vessa-peer", old, 1));
  // The store keeps a plain pointer to the clock, so the clock is declared first and outlives it.
  // Seven days back from -100 lies below zero, and the confirmation stamped 1 still falls inside
  // the window. The second store opens the same directory and so sees the rows written through the
  // first.
  ManualClock early(-100);
  core::StoreOptions o;
  o.clock = &early;
  auto early_store = core::SqliteStore::open(dir(), std::move(o));
  ASSERT_TRUE(early_store);
  EXPECT_EQ(sizes(census_own_pieces(own_id, data(), *early_store)),
            (std::map<std::string, std::uint64_t>{{old, 9}}));
}

// ---- Holdings, retry candidates, listen endpoints, replication batches.

TEST_F(UnitTest, HeldFlagsComeFromFragmentsOrMediaFiles) {
  const std::string fragment = cid_of("fragment"), file = cid_of("file"), named = cid_of("named");
  ASSERT_TRUE(store->put_fragment(fragment, "image/png", 10, "ab", 8));
  put(root() / file, "x");
  ASSERT_TRUE(store->put_media_index(named, "Fotos_g/a.png"));
  put(root() / "Fotos_g" / "a.png", "x");
  put(root() / "not-a-cid", "x");
  // The answers come back in the order asked, one flag per entry. A file called "not-a-cid" does
  // exist, yet its flag is false because the name is not a content id.
  const std::vector<std::string> asked = {fragment, file, cid_of("nowhere"), named, "not-a-cid", ""};
  EXPECT_EQ(cids_held_locally(*store, data(), root(), asked),
            (std::vector<bool>{true, true, false, true, false, false}));
  EXPECT_TRUE(cids_held_locally(*store, data(), root(), {}).empty());
}

core::vessa::VessaPeer vessa_peer(const p2p::PeerId& id) {
  core::vessa::VessaPeer p;
  p.peer_id = id;
  return p;
}

TEST(RetryCandidates, ConnectedRegistryPeersOtherThanTheFailedOneInRegistryOrder) {
  const auto a = p2p::Keypair::generate().peer_id(), b = p2p::Keypair::generate().peer_id(),
             c = p2p::Keypair::generate().peer_id(), d = p2p::Keypair::generate().peer_id();
  // The registry order is c, a, b, d, and b is not connected. Leaving out a gives c, d; leaving
  // out b gives c, a, d. The connected set is unordered, so the order can only come from the
  // registry.
  AsyncLocked<core::vessa::VessaRegistry> registry(
      core::vessa::VessaRegistry({vessa_peer(c), vessa_peer(a), vessa_peer(b), vessa_peer(d)}));
  const std::unordered_set<p2p::PeerId> connected = {a, c, d};
  EXPECT_EQ(media_retry_candidates(registry, a, connected), (std::vector<p2p::PeerId>{c, d}));
  EXPECT_EQ(media_retry_candidates(registry, b, connected), (std::vector<p2p::PeerId>{c, a, d}));
  // An empty list is a real answer, meaning that nobody is left to ask. It differs from the empty
  // optional below, which means the registry was locked.
  EXPECT_EQ(media_retry_candidates(registry, a, {a}), std::vector<p2p::PeerId>{});
  EXPECT_EQ(media_retry_candidates(registry, a, {}), std::vector<p2p::PeerId>{});

  // Someone holds the registry: no answer, and no wait for one.
  auto held = registry.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(media_retry_candidates(registry, a, connected).has_value());
}

TEST(ListenEndpoints, OneEndpointPerIpTransportAndPort) {
  const std::string relay = p2p::Keypair::generate().peer_id().to_base58();
  struct Case {
    const char* address;
    std::optional<ListenEndpoint> want;
  };
  // Parts after the port, such as quic-v1, are ignored, and port 0 is kept as it is. An address
  // gives no endpoint if it has a DNS name in place of an IP or lacks a transport and port.
  const std::vector<Case> cases = {
      {"/ip4/192.0.2.7/tcp/4001", ListenEndpoint{"192.0.2.7", "tcp", 4001}},
      {"/ip4/192.0.2.7/udp/4001/quic-v1", ListenEndpoint{"192.0.2.7", "udp", 4001}},
      {"/ip6/::1/tcp/9", ListenEndpoint{"::1", "tcp", 9}},
      {"/ip4/0.0.0.0/tcp/0", ListenEndpoint{"0.0.0.0", "tcp", 0}},
      {"/p2p-circuit", std::nullopt},
      {"/dns4/example.org/tcp/443", std::nullopt},
      {"/ip4/198.51.100.1", std::nullopt},
  };
  std::vector<p2p::Multiaddr> all;
  for (const auto& c : cases) {
    auto a = p2p::Multiaddr::parse(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(listen_endpoint_of(*a), c.want) << c.address;
    all.push_back(*a);
    all.push_back(*a);  // listed twice, counted once
  }
  // The last IP and the last transport of a circuit through a relay.
  auto circuit =
      p2p::Multiaddr::parse("/ip4/198.51.100.1/tcp/1/p2p/" + relay + "/p2p-circuit/ip4/203.0.113.5/udp/7");
  ASSERT_TRUE(circuit);
  EXPECT_EQ(listen_endpoint_of(*circuit), (ListenEndpoint{"203.0.113.5", "udp", 7}));

  // Seven addresses listed twice make 14 entries, which shrink to four endpoints. TCP and UDP on
  // the same IP and port remain separate.
  EXPECT_EQ(
      listen_endpoints(all),
      (std::set<ListenEndpoint>{
          {"0.0.0.0", "tcp", 0}, {"192.0.2.7", "tcp", 4001}, {"192.0.2.7", "udp", 4001}, {"::1", "tcp", 9}}));
  EXPECT_TRUE(listen_endpoints({}).empty());
}

TEST(ReplicationBatches, RunsOfFiveHundredPerPeerInMapOrder) {
  auto cids = [](std::size_t n, char tag) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::string(1, tag) + std::to_string(i));
    return v;
  };
  // The sizes sit on the edges: 1000 gives exactly two runs and no empty third, 1001 leaves a run
  // of one, and a peer with no cids gets no run at all.
  const std::map<std::string, std::vector<std::string>> work = {
      {"a", cids(1000, 'a')}, {"b", {}}, {"c", cids(1001, 'c')}, {"d", cids(3, 'd')}};
  const auto batches = replication_batches(work);
  std::vector<std::pair<std::string, std::size_t>> shape;
  for (const auto& [peer, run] : batches) shape.emplace_back(peer, run.size());
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, std::size_t>>{
                       {"a", 500}, {"a", 500}, {"c", 500}, {"c", 500}, {"c", 1}, {"d", 3}}));
  // Runs are consecutive and keep the list order.
  EXPECT_EQ(batches[1].second.front(), "a500");
  EXPECT_EQ(batches[4].second, std::vector<std::string>{"c1000"});
  EXPECT_TRUE(replication_batches(std::map<std::string, std::vector<std::string>>{}).empty());
}

// ---- Relay statuses and announced addresses.

TEST(RelayStatuses, EveryBuiltInRelayStartsPendingInBuildOrder) {
  const auto statuses = initial_relay_statuses();
  ASSERT_EQ(statuses.size(), 30u);
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const auto& s = statuses[i];
    EXPECT_EQ(s.url, builtin_nostr_relays()[i]);
    EXPECT_TRUE(s.url.starts_with("wss://")) << s.url;
    EXPECT_EQ(s.url.find('/', 6), std::string::npos) << s.url;  // a host, no path
    EXPECT_GT(s.url.size(), 6u);
    EXPECT_EQ(s.status, "pending");
    EXPECT_FALSE(s.peer_id);
    distinct.insert(s.url);
  }
  EXPECT_EQ(distinct.size(), 30u);
  // An exact capacity shows that room for all entries was taken once; growing step by step would
  // usually leave spare space.
  EXPECT_EQ(statuses.capacity(), 30u);
}

TEST(KeepRelayMultiaddrs, EveryAddressEndsWithOursAndDoubleCircuitsGo) {
  const std::string me = p2p::Keypair::generate().peer_id().to_base58();
  const std::string relay = p2p::Keypair::generate().peer_id().to_base58();
  const std::string other = p2p::Keypair::generate().peer_id().to_base58();
  const std::string suffix = "/p2p/" + me;
  const std::string tcp = "/ip4/192.0.2.1/tcp/4001";
  const std::string circuit = "/ip4/198.51.100.1/tcp/1/p2p/" + relay + "/p2p-circuit";
  struct Case {
    std::string address;
    std::optional<std::string> want;
  };
  // An address that already ends with our id is not given it again. One that names two peers
  // before the circuit is dropped, while a second peer after the circuit does no harm.
  const std::vector<Case> cases = {
      {tcp, tcp + suffix},
      {tcp + suffix, tcp + suffix},
      {circuit, circuit + suffix},
      {"/ip4/198.51.100.1/tcp/1/p2p/" + relay + "/p2p/" + other + "/p2p-circuit", std::nullopt},
      // Peers named after the circuit do not count.
      {"/p2p/" + relay + "/p2p-circuit/p2p/" + other, "/p2p/" + relay + "/p2p-circuit/p2p/" + other + suffix},
      {"/ip4/198.51.100.1/tcp/1/p2p-circuit", "/ip4/198.51.100.1/tcp/1/p2p-circuit" + suffix},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> one = {c.address};
    const auto got = keep_relay_multiaddrs(one, suffix);
    if (c.want)
      EXPECT_EQ(got, std::set<std::string>{*c.want}) << c.address;
    else
      EXPECT_TRUE(got.empty()) << c.address;
  }
  // The same address with and without our id is listed once.
  const std::vector<std::string> both = {tcp, tcp + suffix, circuit};
  EXPECT_EQ(keep_relay_multiaddrs(both, suffix), (std::set<std::string>{tcp + suffix, circuit + suffix}));
  EXPECT_TRUE(keep_relay_multiaddrs({}, suffix).empty());
}

// ---- Finding a media file for the storage breakdown.

TEST_F(UnitTest, TheBreakdownFindsTheFirstExistingCopy) {
  // This folder plays the configured media root, and root() stays the default one. The two copies
  // planted next share a name, so the returned path shows which folder is searched first.
  const fs::path custom = tmp / "custom";
  const std::string both = cid_of("both"), shared = cid_of("shared"), base = cid_of("base"),
                    indexed = cid_of("indexed"), folder = cid_of("folder");
  put(custom / both, "root copy");
  put(root() / both, "default copy");
  put(root() / "_shared" / shared, "x");
  put(root() / base, "x");
  put(custom / "Fotos_g" / "playa.png", "x");
  put(tmp / "absolute.png", "x");
  // This file really exists where "../escaped.png" points from the custom root. The empty result
  // for that case therefore comes from refusing the path, not from a missing file. The same goes
  // for the name "../absolute.png" in the last case.
  put(tmp / "escaped.png", "x");
  fs::create_directories(custom / folder);
  struct Case {
    const char* name;
    std::string file_name;
    std::optional<std::string> stored;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"root before default", both, std::nullopt, custom / both},
      {"shared folder", shared, std::nullopt, root() / "_shared" / shared},
      {"default folder", base, std::nullopt, root() / base},
      {"relative stored path", indexed, "Fotos_g/playa.png", custom / "Fotos_g" / "playa.png"},
      {"absolute stored path", indexed, (tmp / "absolute.png").string(), tmp / "absolute.png"},
      {"stored path leaving the root", indexed, "../escaped.png", std::nullopt},
      {"stored path missing, own name present", both, "Fotos_g/none.png", custom / both},
      {"a folder counts", folder, std::nullopt, custom / folder},
      {"nowhere", cid_of("nowhere"), std::nullopt, std::nullopt},
      {"not a content id", "../absolute.png", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_storage_breakdown_scan(data(), custom, c.file_name, c.stored), c.want) << c.name;
  }
}

// ---- The server-node summary the network-statistics commands show.

TEST(HubraNetworkSummary, FreshReportsAreMergedAndDividedByThreeCopies) {
  // Ten hours past the zero point leaves room to subtract the ages used below without going
  // negative.
  const TimePoint now = TimePoint{} + std::chrono::hours(10);
  auto report = [&](std::set<std::string> groups, Duration age) {
    HubraStatsEntry e;
    e.group_ids = std::move(groups);
    e.client_peer_ids = {"client"};
    // This is 6 MiB, so one report divided by three copies shows 2. Five messages and four media
    // items both round down to 1, while groups and clients are not divided.
    e.storage_bytes = 6'291'456;
    e.messages = 5;
    e.media = 4;
    e.received_at = now - age;
    return e;
  };
  EXPECT_EQ(merge_hubra_snapshots({}, now).live_hubras, 0u);
  EXPECT_EQ(merge_hubra_snapshots({}, now).total_groups, 0u);

  // A report aged exactly 900 seconds still counts, and one of 901 seconds is left out along with
  // its group. The check further down narrows the limit to a single nanosecond.
  const auto one = merge_hubra_snapshots({{"h1", report({"g"}, 900s)}, {"h2", report({"x"}, 901s)}}, now);
  EXPECT_EQ(one.live_hubras, 1u);
  EXPECT_EQ(one.total_groups, 1u);
  EXPECT_EQ(one.total_storage_mb, 2u);
  EXPECT_EQ(one.total_messages, 1u);
  EXPECT_EQ(one.total_media, 1u);
  EXPECT_EQ(one.total_clients, 1u);
  EXPECT_EQ(merge_hubra_snapshots({{"h1", report({"g"}, 900s + 1ns)}}, now).live_hubras, 0u);

  // A report stamped after now counts as just arrived; one group named twice counts once.
  const auto two = merge_hubra_snapshots({{"h1", report({"g"}, -5s)}, {"h2", report({"g"}, 0s)}}, now);
  EXPECT_EQ(two.live_hubras, 2u);
  EXPECT_EQ(two.total_groups, 1u);
  EXPECT_EQ(two.total_storage_mb, 4u);
  // The sum is taken before the division: 5 + 5 = 10, and 10 / 3 rounds down to 3. Dividing each
  // report first would give 1 + 1 = 2.
  EXPECT_EQ(two.total_messages, 3u);
}

}  // namespace
}  // namespace qb::desktop::blocking_units_test

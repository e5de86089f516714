// Whole-file media between real network tasks on loopback: what is served and stored (a
// partial download of a file so stored goes), the strikes of timeouts and the retries with
// other peers after failures, the retry a new connection brings, and the one packaging run
// a burst of requests for the HLS blobs of a stored video causes. A bare swarm the test
// drives plays the hostile peer.
#include "desktop/src/swarm_task/media_v1.h"

#include <fstream>

#include "core/src/hls/segmenter.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/store_layout.h"
#include "core/tests/mp4_fixture.h"
#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/swarm_task/gossip_media.h"

namespace qb::desktop::media_v1_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
namespace rr = p2p::request_response;
using V1 = rr::Events<core::MediaRequest, core::MediaResponse>;

// The output depends only on n and seed, so a test can name a file's bytes again without keeping
// them. The arithmetic wraps modulo 2^32, and each byte is the top eight bits of the state because
// the low bits of such a generator repeat after short cycles.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Reads back through the store's own loader, not from a guessed path, so a result means the node
// itself could load the file. A load that fails for whatever reason comes back as nullopt.
std::optional<Bytes> held_bytes(TaskNode& n, const std::string& cid) {
  auto r = core::media::load_media_with_mime(n.dir.path(), n.dir / "media", cid, std::nullopt);
  if (!r) return std::nullopt;
  return std::move(r->bytes);
}

// A swarm with no node task behind it: nobody reads its events but the test, so a request sent to
// it stays open until the test answers.
core::BuiltSwarm bare_swarm(asio::any_io_executor strand, const p2p::Keypair& key) {
  core::SwarmOptions opts;
  opts.agent = "quillbeam-desktop/0123456789";
  auto built = core::build_swarm_with_agent(strand, key, opts);
  EXPECT_TRUE(built) << (built ? "" : built.error());
  return std::move(*built);
}

class MediaV1Test : public testing::TaskTest {
 protected:
  // Nodes hold a plain pointer to this pool, so it belongs to the fixture and outlives the
  // coroutine that owns the nodes.
  asio::thread_pool pool{2};

  // Joining first lets blocking work still queued finish before the base fixture is torn down.
  void TearDown() override {
    pool.join();
    TaskTest::TearDown();
  }

  // With local discovery stopped, nodes meet only where a test dials. The clock is handed on by
  // reference, so a ManualClock must outlive the node.
  Task<std::unique_ptr<TaskNode>> node(asio::any_io_executor strand, Clock& clock = Clock::real()) {
    auto n = co_await start(strand, clock);
    n->stop_local_discovery();
    n->state->blocking = &pool;
    co_return n;
  }

  // b dials a; neither starts a delta sync, so only the test's requests run.
  Task<void> link(TaskNode& b, TaskNode& a) {
    // Both stamps must be in place before the dial, since the new connection is what would start a
    // sync. Each side is stamped from its own clock because one node may run on a ManualClock
    // while the other uses real time.
    b.state->last_auto_sync.insert_or_assign(a.id(), b.state->clock->now());
    a.state->last_auto_sync.insert_or_assign(b.id(), a.state->clock->now());
    co_await b.net().dial(a.addr);
    const PeerId aid = a.id(), bid = b.id();
    // Each side learns of the connection in its own time, so both maps are checked; tests then
    // read either node's peer_connections without a further wait.
    const std::function<bool()> both = [&] {
      return b.state->peer_connections.contains(aid) && a.state->peer_connections.contains(bid);
    };
    co_await until(both, "the two nodes connected");
  }

  // Builds the event the swarm would deliver for a failed request, so a test can cause a timeout
  // without waiting for one. The id has to match an entry in pending_media_requests for the
  // handler to know which file failed.
  static V1::OutboundFailure_ failure(const PeerId& peer, RequestId id, rr::OutboundFailure::Kind kind) {
    return V1::OutboundFailure_{peer, id, rr::OutboundFailure{kind, {}}};
  }
};

// Follows one file from request to storage, asks for it again together with ids that must yield
// nothing, and then checks what serving leaves behind on A.
TEST_F(MediaV1Test, AFileArrivesOnceAndOnlyWhenItsBytesHashToTheAskedCid) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await node(strand);
    auto b = co_await node(strand);
    const Bytes image = pattern(300 * 1024, 1);
    auto cid = core::media::store_blob(a->dir.path(), image, "image/jpeg");
    EXPECT_TRUE(cid);
    // The ASSERT macros use a plain return, which a coroutine cannot contain, so an EXPECT
    // followed by co_return takes their place throughout.
    if (!cid) co_return;
    co_await link(*b, *a);
    // A chunked download of the same file that B had begun.
    std::filesystem::create_directories(b->dir / "media");
    for (const char* ending : {".part", ".partmeta"})
      std::ofstream(b->dir / "media" / (*cid + ending)) << "x";

    std::vector<std::string> one{*cid};
    co_await b->net().request_media(a->id(), one);
    // This counts events, not files, so a second announcement of the same file would show up here
    // or in the later check that the count is still 1.
    const std::function<bool()> ready = [&] { return b->count_events("media-ready") == 1; };
    co_await until(ready, "B stored the image");
    EXPECT_EQ(held_bytes(*b, *cid), std::optional<Bytes>(image));
    EXPECT_TRUE(b->state->media_retry_attempts.empty());
    // There is no further wait before this check, so the partial files must already be gone by the
    // time the event can be seen.
    EXPECT_FALSE(std::filesystem::exists(b->dir / "media" / (*cid + ".part"))) << "filed: the partial goes";
    EXPECT_FALSE(std::filesystem::exists(b->dir / "media" / (*cid + ".partmeta")));

    // Asked again: already stored, nothing announced twice. Texts that are no content id,
    // or one A lacks, get an empty answer: nothing stored, nothing retried.
    std::ofstream(a->dir / "identity.key") << "secret";
    // One id B already holds, one path, and one well-formed 64-character id that A has no file
    // for.
    std::vector<std::string> again{*cid, "../identity.key", std::string(64, 'e')};
    co_await b->net().request_media(a->id(), again);
    // That nothing happened has no event to wait for. An empty pending map shows that the answers
    // have been handled, and only then do the unchanged counts below mean something.
    const std::function<bool()> settled = [&] { return b->state->pending_media_requests.empty(); };
    co_await until(settled, "every answer arrived");
    EXPECT_EQ(b->count_events("media-ready"), 1u);
    EXPECT_TRUE(b->state->media_retry_attempts.empty());

    // Serving a storage-role file (over the chunked protocol) stamps its fragment and today's hits.
    const Bytes piece = pattern(5000, 9);
    const std::optional<std::string> fragment = core::hls::compute_cid(piece);
    {
      // Files here are sharded by the first two characters of their id: an id starting with "4f"
      // lies in the directory "4f" under its full name.
      const auto shard = core::media::vessa_storage_dir(a->dir.path()) / fragment->substr(0, 2);
      std::filesystem::create_directories(shard);
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before B can ask for the file.
      std::ofstream(shard / *fragment, std::ios::binary)
          .write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
    if (fragment) {
      EXPECT_TRUE(a->shared->store->put_fragment(*fragment, "image/png", 5000, "ab", 8));
      // Only the meta request is sent and no chunk is read, yet that is enough for the hit counter
      // to reach 1.
      auto meta = co_await b->net().request_media_meta(a->id(), *fragment);
      EXPECT_TRUE(meta && meta->from_vessa);
      // The counter is waited for, not read at once, because the answer may reach B before A has
      // finished stamping.
      const std::function<bool()> stamped = [&] { return a->shared->vessa_hits_today->load() == 1; };
      co_await until(stamped, "A stamped the served fragment");
    }

    // The raw answer a peer gets for a path is empty.
    const p2p::Keypair key = p2p::Keypair::generate();
    auto bare = bare_swarm(strand, key);
    EXPECT_TRUE(bare.swarm->dial(p2p::DialOpts{a->id(), {a->addr}}));
    const PeerId hid = key.peer_id();
    const std::function<bool()> linked = [&] { return a->swarm().is_connected(hid); };
    co_await until(linked, "the bare peer connected");
    (void)bare.behaviour.media->send_request(a->id(), core::MediaRequest{"../identity.key"});
    // Reading the raw event shows what A puts on the wire, which B's own handling of an empty
    // answer would hide.
    auto ev = co_await bare.behaviour.media->next_event();
    auto* resp = std::get_if<V1::Response_>(&ev);
    // The refusal has to arrive as a proper response with both fields empty; an outbound failure
    // would not match this type.
    EXPECT_TRUE(resp);
    if (resp) {
      EXPECT_TRUE(resp->response.data.empty());
      EXPECT_TRUE(resp->response.mime_type.empty());
    }
    bare.swarm->shutdown();
    co_await a->stop();
    co_await b->stop();
  });
}

// The bare peer answers with bytes of the right length and a plausible mime type, so the hash is
// the one thing that gives the answer away.
TEST_F(MediaV1Test, AnAnswerHashingToAnotherCidIsDropped) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto b = co_await node(strand);
    const p2p::Keypair key = p2p::Keypair::generate();
    auto bare = bare_swarm(strand, key);
    const PeerId hid = key.peer_id();
    // Only B needs the stamp, as the bare peer has no task that could start a sync.
    b->state->last_auto_sync.insert_or_assign(hid, b->state->clock->now());
    EXPECT_TRUE(bare.swarm->dial(p2p::DialOpts{b->id(), {b->addr}}));
    const std::function<bool()> linked = [&] { return b->state->peer_connections.contains(hid); };
    co_await until(linked, "the bare peer connected");

    const Bytes real = pattern(1000, 2);
    const std::string cid = core::hls::compute_cid(real);
    std::vector<std::string> one{cid};
    co_await b->net().request_media(hid, one);
    // B's request surfaces here as an event, and its channel is the way to answer it.
    auto ev = co_await bare.behaviour.media->next_event();
    auto* req = std::get_if<V1::Request_>(&ev);
    EXPECT_TRUE(req);
    if (!req) co_return;
    // Seed 3 in place of seed 2 gives 1000 different bytes, whose hash is not the cid B asked for.
    EXPECT_TRUE(req->channel.sender.send(core::MediaResponse{"image/png", pattern(1000, 3)}));
    const std::function<bool()> settled = [&] { return b->state->pending_media_requests.empty(); };
    co_await until(settled, "the answer arrived");
    EXPECT_FALSE(held_bytes(*b, cid));
    EXPECT_EQ(b->count_events("media-ready"), 0u);
    // A wrong answer is not booked as a failed request: no retry count is left for this cid.
    EXPECT_TRUE(b->state->media_retry_attempts.empty());
    bare.swarm->shutdown();
    co_await b->stop();
  });
}

// Failures are injected straight into A's handler, and A alone runs on the manual clock, so the
// one-minute window is crossed by advancing the clock. B and C only need to be connected peers.
TEST_F(MediaV1Test, TimeoutsStrikeWithinAMinuteAndFailuresRetryWithOtherPeers) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto a = co_await node(strand, clock);
    auto b = co_await node(strand);
    auto c = co_await node(strand);
    co_await link(*a, *b);
    co_await link(*a, *c);
    const PeerId bid = b->id(), cid_peer = c->id();
    auto& st = *a->state;
    // Injected ids start high to keep them apart from the ids of retries the handler really sends,
    // which land in the same pending map.
    RequestId next_id = 1'000'000;
    const std::string wanted = std::string(64, 'a');
    // Registers a pending request for the wanted file and then reports it failed. The handler is
    // awaited directly, so its changes to the state can be checked as soon as this returns.
    auto fail = [&](const PeerId& peer, rr::OutboundFailure::Kind kind) -> Task<void> {
      st.pending_media_requests.insert_or_assign(++next_id, wanted);
      MediaV1Event ev = failure(peer, next_id, kind);  // no temporaries inside the co_await
      co_await handle_media_v1_event(std::move(ev), st);
    };
    using K = rr::OutboundFailure::Kind;

    // Strikes: 0 s and 70 s are two first timeouts; 0 s and 50 s close the connections.
    co_await fail(cid_peer, K::timeout);
    // 70 s lies outside the minute, so the next timeout does not add to the first one but starts a
    // new count.
    clock.advance(70s);
    co_await fail(cid_peer, K::timeout);
    // After two timeouts the strike is 1, not 2, and the connection stays up.
    EXPECT_EQ(st.media_timeout_strikes.at(cid_peer).strike, 1u);
    EXPECT_TRUE(a->swarm().is_connected(cid_peer));
    // Infrastructure never gets a strike.
    a->shared->hubra_peer_ids->with([&](PeerIdSet& s) { s.insert(bid); });
    // Two timeouts at the same instant would cost an ordinary peer its connections; for a peer in
    // hubra_peer_ids they leave no entry at all.
    co_await fail(bid, K::timeout);
    co_await fail(bid, K::timeout);
    EXPECT_FALSE(st.media_timeout_strikes.contains(bid));
    EXPECT_TRUE(a->swarm().is_connected(bid));
    a->shared->hubra_peer_ids->with([&](PeerIdSet& s) { s.erase(bid); });
    // B is an ordinary peer again and starts from no strikes, so this is its first; the one 50 s
    // later falls within the minute and is its second.
    co_await fail(bid, K::timeout);
    clock.advance(50s);
    co_await fail(bid, K::timeout);
    // The entry is erased along with the closing, so a peer that comes back would start without
    // strikes.
    EXPECT_FALSE(st.media_timeout_strikes.contains(bid));
    const std::function<bool()> closed = [&] { return !a->swarm().is_connected(bid); };
    co_await until(closed, "B's connections closed after the second timeout");

    // Retries: the failed peer and the hubra nodes are left out; three retries, then silence.
    st.media_retry_attempts.clear();
    // The stranger was never connected, so leaving it out removes nobody. B is disconnected by
    // now, and C is the only candidate left.
    const PeerId stranger = p2p::Keypair::generate().peer_id();
    EXPECT_EQ(media_retry_candidates(st, stranger), std::vector<PeerId>{cid_peer});
    EXPECT_TRUE(media_retry_candidates(st, cid_peer).empty());
    std::vector<std::size_t> sent;
    for (int i = 0; i < 4; ++i) {
      // Taken before fail adds its own entry. The handler removes that entry again, so the
      // difference is the number of retries sent: +1 -1 +1 = 1 for the first three failures, +1 -1
      // = 0 for the fourth.
      const std::size_t before = st.pending_media_requests.size();
      co_await fail(stranger, K::dial_failure);
      sent.push_back(st.pending_media_requests.size() - before);
    }
    EXPECT_EQ(sent, (std::vector<std::size_t>{1, 1, 1, 0}));
    // The counter goes one past the three retries, because the failure that sends nothing is
    // counted too.
    EXPECT_EQ(st.media_retry_attempts.at(wanted), 4u);
    // A failure for a CID that is on disk ends its retries.
    auto on_disk = core::media::store_blob(a->dir.path(), to_bytes(std::string("now here")), "text/plain");
    EXPECT_TRUE(on_disk);
    if (on_disk) {
      // The file is given one earlier attempt, so that there is a count to erase once the handler
      // finds it on disk.
      st.pending_media_requests.insert_or_assign(++next_id, *on_disk);
      st.media_retry_attempts.insert_or_assign(*on_disk, 1);
      MediaV1Event ev = failure(stranger, next_id, K::dial_failure);
      co_await handle_media_v1_event(std::move(ev), st);
      EXPECT_FALSE(st.media_retry_attempts.contains(*on_disk));
    }
    co_await a->stop();
    co_await b->stop();
    co_await c->stop();
  });
}

// No request is made by the test itself: the connection alone must set off the three downloads.
TEST_F(MediaV1Test, ANewPeerIsAskedForEveryFileThatFailedToArrive) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await node(strand);
    auto d = co_await node(strand);
    std::vector<std::string> cids;
    // Seeds 10, 11 and 12 give three different files and so three different cids.
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto cid = core::media::store_blob(d->dir.path(), pattern(2000, 10 + i), "image/png");
      EXPECT_TRUE(cid);
      if (cid) cids.push_back(*cid);
    }
    // Filled in before the link, since the new connection is what looks at this map. Two attempts
    // is still below the limit of three retries.
    for (const auto& cid : cids) a->state->media_retry_attempts.insert_or_assign(cid, 2);
    co_await link(*a, *d);
    const std::function<bool()> all = [&] { return a->count_events("media-ready") == cids.size(); };
    co_await until(all, "A stored the three files from the new peer");
    EXPECT_TRUE(a->state->media_retry_attempts.empty());
    co_await a->stop();
    co_await d->stop();
  });
}

// A's waits run on the manual clock, so the 5 s before the hubra nodes are asked pass only when
// the test advances it.
TEST_F(MediaV1Test, AReceivedMessageRecordsItsSourceAndFetchesAMissingThumbnail) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto a = co_await node(strand, clock);
    auto b = co_await node(strand);
    co_await link(*a, *b);
    std::vector<std::string> from_hubra;
    // Replaces the real fetch with a recorder, so the test sees which cids would be asked for and
    // nothing is downloaded.
    a->state->fetch_media_from_hubra = [&](std::string cid, std::string) -> Task<void> {
      from_hubra.push_back(cid);
      co_return;
    };
    auto thumb = core::media::store_blob(b->dir.path(), pattern(800, 20), "image/jpeg");
    EXPECT_TRUE(thumb);
    if (!thumb) co_return;
    core::ChatMessage m;
    m.id = "m1";
    m.group_id = "g";
    m.sender_peer_id = b->id().to_bytes();
    // The present wall-clock time in seconds makes this message fresh enough for a provider
    // lookup; the copy further down is set 3600 s back and counts as stale.
    m.timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    m.media_cid = std::string(64, 'c');
    m.thumb_cid = *thumb;
    start_media_search(m, *a->state);
    // The sender is a source of the media, and the DHT is asked for its providers.
    EXPECT_EQ(a->net().known_media_sources(m.media_cid), std::vector<PeerId>{b->id()});
    // The message names two files, but only one lookup is open. This is read without a wait, so
    // the lookup must be registered before start_media_search returns.
    EXPECT_EQ(a->state->pending_provider_queries.size(), 1u);
    const std::function<bool()> got = [&] { return a->count_events("media-ready") == 1; };
    co_await until(got, "A stored the thumbnail from B");
    // Delivered within 5 s: the hubra nodes are not asked. A thumbnail nobody has: they are.
    clock.advance(5s);
    core::ChatMessage old = m;
    old.id = "m2";
    old.timestamp -= 3600;
    old.media_cid.clear();
    old.thumb_cid = std::string(64, 'd');
    // The first message's lookup may still be open, so the check compares against the present
    // number instead of zero.
    const std::size_t lookups = a->state->pending_provider_queries.size();
    start_media_search(old, *a->state);
    EXPECT_EQ(a->state->pending_provider_queries.size(), lookups);  // stale: no lookup
    clock.advance(5s);
    const std::function<bool()> asked = [&] { return from_hubra.size() == 1; };
    co_await until(asked, "the hubra nodes were asked for the missing thumbnail");
    // The list holds the second thumbnail alone, which also shows that the first, already
    // delivered, was not asked for when its own 5 s ran out.
    EXPECT_EQ(from_hubra, std::vector<std::string>{old.thumb_cid});
    co_await a->stop();
    co_await b->stop();
  });
}

// The segments exist nowhere at first: A has the source video and a message that lists their cids,
// and must produce them on demand.
TEST_F(MediaV1Test, RequestsForTheSegmentsOfAVideoWithOnlyItsSourceOnDiskPackageItOnce) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await node(strand);
    auto b = co_await node(strand);
    namespace mp4 = ::qb::testing::mp4;
    const Bytes video = mp4::build({mp4::video(88, 500, 1000, 8)});
    // Packaged here only to learn the cids. This relies on packaging being deterministic: A's own
    // run over the same bytes has to give the same segments.
    auto pkg = core::hls::hls_segment_mp4(video);
    EXPECT_TRUE(pkg);
    if (!pkg) co_return;
    // The first ten cids are taken by iterator arithmetic further down, which needs at least that
    // many.
    EXPECT_GE(pkg->segment_cids.size(), 10u);
    auto source = core::media::store_blob(a->dir.path(), video, "video/mp4");
    EXPECT_TRUE(source);
    if (!source) co_return;
    core::Group g;
    g.id = "g-video";
    g.name = "Videos";
    EXPECT_TRUE(a->shared->store->upsert_group(g));
    core::ChatMessage m;
    m.id = "v1";
    m.group_id = g.id;
    m.sender_peer_id = a->id().to_bytes();
    m.timestamp = 100;
    m.media_cid = *source;
    m.media_type = "video/mp4";
    m.hls_init_cid = pkg->init_cid;
    m.hls_segment_cids = pkg->segment_cids;
    // This stored message is A's link from a segment's cid back to the source video; without it
    // the request would end like the unknown blob at the end of the test.
    EXPECT_TRUE(a->shared->store->upsert_network_message(m));
    co_await link(*b, *a);

    std::vector<std::string> ten(pkg->segment_cids.begin(), pkg->segment_cids.begin() + 10);
    co_await b->net().request_media(a->id(), ten);
    const std::function<bool()> cached = [&] {
      return a->shared->hls_cache->with([&](core::hls::HlsSegmentCache& cache) {
        for (const auto& c : ten)
          if (!cache.contains(c)) return false;
        return true;
      });
    };
    co_await until(cached, "A packaged the video");
    // The ten requests can queue more than one run. Waiting until none is left makes the count of
    // 1 final, not just early.
    const std::function<bool()> idle = [&] { return a->state->hls_regen->waiting() == 0; };
    co_await until(idle, "every queued run ended");
    EXPECT_EQ(a->state->hls_regen->runs(), 1u);

    // Asked again, every segment comes from the cache and hashes to its CID.
    const std::function<bool()> settled = [&] { return b->state->pending_media_requests.empty(); };
    co_await until(settled, "the first answers arrived");
    co_await b->net().request_media(a->id(), ten);
    // The first round may already have delivered some segments, so the count covers both rounds.
    const std::function<bool()> all = [&] { return b->count_events("media-ready") >= ten.size(); };
    co_await until(all, "B stored the ten segments");
    EXPECT_EQ(a->state->hls_regen->runs(), 1u);
    // A blob no stored message names: one run, then none within 120 s.
    const std::string unknown = std::string(64, 'f');
    std::vector<std::string> odd{unknown};
    co_await b->net().request_media(a->id(), odd);
    // The failed run has to be on record before the second request, as that record is what keeps
    // it from starting another.
    const std::function<bool()> failed = [&] {
      return a->shared->hls_cache->with(
          [&](core::hls::HlsSegmentCache& cache) { return cache.failed_count() > 0; });
    };
    co_await until(failed, "the failed run was recorded");
    co_await b->net().request_media(a->id(), odd);
    co_await until(settled, "the last answers arrived");
    // One run for the video and one for the unknown blob make 2; the repeated request added none.
    EXPECT_EQ(a->state->hls_regen->runs(), 2u);
    co_await a->stop();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::media_v1_test

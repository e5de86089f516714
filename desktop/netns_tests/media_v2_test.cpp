#include "desktop/src/swarm_task/media_v2.h"

#include <fstream>
#include <random>

#include "base/src/encoding.h"
#include "core/src/media/blob_writes.h"
#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/state/vessa_callbacks.h"

namespace qb::desktop::media_v2_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
using MediaV2Test = testing::TaskTest;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string stored(TaskNode& n, const Bytes& data, const std::string& mime) {
  auto cid = core::media::store_blob(n.dir.path(), data, mime);
  EXPECT_TRUE(cid) << (cid ? "" : cid.error().text());
  return cid ? *cid : std::string();
}

// "size mime" or the error text.
Task<std::string> meta_of(TaskNode& asker, const PeerId& peer, std::string cid) {
  auto m = co_await asker.net().request_media_meta(peer, std::move(cid));
  co_return m ? std::to_string(m->size) + " " + m->mime : "error: " + m.error();
}

// The bytes as text, or the error text.
Task<std::string> chunk_of(TaskNode& asker, const PeerId& peer, std::string cid, std::uint64_t offset,
                           std::uint32_t length) {
  auto c = co_await asker.net().request_media_chunk(peer, std::move(cid), offset, length);
  co_return c ? std::string(c->begin(), c->end()) : "error: " + c.error();
}

TEST_F(MediaV2Test, AFileStreamsInChunksFromARealPeerOffTheStrand) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    asio::thread_pool pool(2);
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    a->state->blocking = &pool;
    const Bytes data = random_bytes(64u << 20, 1);
    const std::string cid = stored(*a, data, "video/mp4");
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return b->swarm().is_connected(a->id()); };
    co_await until(connected, "B connected to A");

    const auto out = b->dir / "fetched";
    FetchTarget target;
    target.file = out;
    const PeerId source = a->id();
    auto fetched = co_await fetch_cid_from_peer(b->net(), pool, source, cid, target);
    EXPECT_TRUE(fetched) << (fetched ? "" : fetched.error());
    if (fetched) {
      EXPECT_EQ(fetched->sha256, cid);
      EXPECT_EQ(fetched->size, data.size());
      EXPECT_EQ(fetched->mime, "video/mp4");
    }
    EXPECT_EQ(std::filesystem::file_size(out), data.size());
    // A size over the caller's cap is refused before any chunk, and leaves no file.
    FetchTarget capped;
    capped.file = b->dir / "capped";
    capped.size_cap = data.size() - 1;
    auto refused = co_await fetch_cid_from_peer(b->net(), pool, source, cid, capped);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), "unexpected size " + std::to_string(data.size()));
    }
    EXPECT_FALSE(std::filesystem::exists(capped.file));
    EXPECT_TRUE(a->shared->served_cids->get().contains(cid));
    EXPECT_TRUE(a->state->pending_chunk_requests.empty() && b->state->pending_chunk_requests.empty());
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(MediaV2Test, AnswersNameOnlyWhatTheNodeHoldsAndServes) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    const std::string text = "0123456789abcdefghij";
    const std::string cid = stored(*a, Bytes(text.begin(), text.end()), "image/png");
    const std::string empty = stored(*a, Bytes{}, "image/png");
    const std::string blocked = stored(*a, Bytes{1, 2, 3}, "image/png");
    a->state->is_blocked_cid = [blocked](std::string_view c) { return c == blocked; };
    // A video packaged for streaming, held only in memory.
    const std::string segment(50, 's');
    const std::string hls = sha256_hex(Bytes(segment.begin(), segment.end()));
    a->shared->hls_cache->with(
        [&](core::hls::HlsSegmentCache& c) { c.insert(hls, Bytes(segment.begin(), segment.end())); });
    std::ofstream(a->dir / "identity.key") << "secret";
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return b->swarm().is_connected(a->id()); };
    co_await until(connected, "B connected to A");
    const PeerId peer = a->id();

    EXPECT_EQ(co_await meta_of(*b, peer, cid), "20 image/png");
    EXPECT_EQ(co_await meta_of(*b, peer, hls), "50 video/mp4");
    const std::string absent(64, 'a');
    const std::string traversal = "../identity.key";
    const std::vector<std::string> unserved = {absent, traversal, empty, blocked};
    for (std::size_t i = 0; i < unserved.size(); ++i) {
      SCOPED_TRACE(unserved[i]);
      EXPECT_EQ(co_await meta_of(*b, peer, unserved[i]), "error: not found");
    }

    EXPECT_EQ(co_await chunk_of(*b, peer, cid, 5, 4), "5678");
    EXPECT_EQ(co_await chunk_of(*b, peer, cid, 18, 100), "ij");
    EXPECT_EQ(co_await chunk_of(*b, peer, cid, 20, 10), "");  // at the end: empty, not an error
    EXPECT_EQ(co_await chunk_of(*b, peer, hls, 10, 100), segment.substr(10));
    EXPECT_EQ(co_await chunk_of(*b, peer, hls, 60, 100), "");
    EXPECT_EQ(co_await chunk_of(*b, peer, absent, 0, 10), "error: read error: not available");
    EXPECT_EQ(co_await chunk_of(*b, peer, traversal, 0, 10), "error: read error: not available");
    EXPECT_EQ(co_await chunk_of(*b, peer, blocked, 0, 10), "error: not found");

    // Past the protocol's chunk limit the request never leaves; A still serves B.
    const std::string too_large = co_await chunk_of(*b, peer, cid, 0, core::kMediaChunkRequestMax + 1);
    EXPECT_TRUE(too_large.starts_with("error: v2 outbound failure: ")) << too_large;
    EXPECT_EQ(co_await chunk_of(*b, peer, cid, 0, 3), "012");
    EXPECT_TRUE(b->state->pending_chunk_requests.empty());
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(MediaV2Test, APeerMissingFiveChunkAnswersInARowIsDropped) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real(), false);
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    const std::string cid = stored(*a, Bytes{1, 2, 3, 4}, "image/png");
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return a->swarm().is_connected(b->id()); };
    co_await until(connected, "A connected to B");

    std::vector<OneShotReceiver<core::MediaChunkResponse>> kept;
    using Events = p2p::request_response::Events<core::MediaChunkRequest, core::MediaChunkResponse>;
    // A chunk request from B whose asker has gone (or stays) by the time it is answered.
    auto ask = [&](bool gone) -> MediaV2Event {
      auto pair = make_oneshot<core::MediaChunkResponse>(strand);
      if (gone) {
        auto dropped = std::move(pair.receiver);
      } else {
        kept.push_back(std::move(pair.receiver));
      }
      return Events::Request_{
          b->id(), p2p::ConnectionId{1}, 1,
          core::MediaChunkRequest{core::MediaChunkRequest::Chunk{cid, 0, 4}},
          p2p::request_response::ResponseChannel<core::MediaChunkResponse>{std::move(pair.sender)}};
    };
    for (int i = 0; i < 4; ++i) co_await handle_media_v2_event(ask(true), *a->state);
    EXPECT_EQ(a->state->chunk_send_failures.at(b->id()), 4u);
    co_await handle_media_v2_event(ask(false), *a->state);  // one delivered resets the count
    EXPECT_FALSE(a->state->chunk_send_failures.contains(b->id()));
    for (int i = 0; i < 4; ++i) co_await handle_media_v2_event(ask(true), *a->state);
    EXPECT_TRUE(a->swarm().is_connected(b->id()));
    co_await handle_media_v2_event(ask(true), *a->state);
    EXPECT_FALSE(a->state->chunk_send_failures.contains(b->id()));
    const std::function<bool()> dropped = [&] { return !a->swarm().is_connected(b->id()); };
    co_await until(dropped, "B dropped at the fifth");
    co_await a->stop();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::media_v2_test

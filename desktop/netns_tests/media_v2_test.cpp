/*
 * Checks ranged media transfer between nodes on loopback: a meta request tells size and mime type,
 * then chunk requests read by offset and length. Two tests send requests over a real connection;
 * the other two build events and pass them to handle_media_v2_event, to reach cases a well-behaved
 * peer would not cause. A waiting caller sits in pending_chunk_requests under its request id until
 * the answer or failure takes it out, so the tests also check that no entry stays behind. Small
 * helpers turn answers and errors into text, which lets one string comparison cover both.
 */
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

// The standard fixes the output of mt19937_64 for a given seed, so every run uses the same bytes.
// Each byte is the low eight bits of a fresh draw.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// On failure the expectation is recorded and an empty string returned, so the calling test goes on
// and reports its own mismatches as well.
std::string stored(TaskNode& n, const Bytes& data, const std::string& mime) {
  auto cid = core::media::store_blob(n.dir.path(), data, mime);
  EXPECT_TRUE(cid) << (cid ? "" : cid.error().text());
  return cid ? *cid : std::string();
}

// "size mime" or the error text.
Task<std::string> meta_of(TaskNode& asker, const PeerId& peer, std::string cid) {
  // The coroutine owns its cid, but asker and peer are references and must live until the task has
  // finished.
  auto m = co_await asker.net().request_media_meta(peer, std::move(cid));
  co_return m ? std::to_string(m->size) + " " + m->mime : "error: " + m.error();
}

// The bytes as text, or the error text.
Task<std::string> chunk_of(TaskNode& asker, const PeerId& peer, std::string cid, std::uint64_t offset,
                           std::uint32_t length) {
  // An empty chunk gives "", while failures carry the "error: " prefix, so a read at the end of a
  // file cannot be mistaken for an error.
  auto c = co_await asker.net().request_media_chunk(peer, std::move(cid), offset, length);
  co_return c ? std::string(c->begin(), c->end()) : "error: " + c.error();
}

TEST_F(MediaV2Test, AFileStreamsInChunksFromARealPeerOffTheStrand) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    // Declared before the nodes and so destroyed after them; A keeps a plain pointer to it.
    asio::thread_pool pool(2);
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    a->state->blocking = &pool;
    // 64u << 20 is 67108864 bytes, the size that the meta answer, the finished file and the cap
    // below are measured against.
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
      // The cid is the hex SHA-256 of the content, so equality here shows that the chunks were put
      // together complete and in order.
      EXPECT_EQ(fetched->sha256, cid);
      EXPECT_EQ(fetched->size, data.size());
      EXPECT_EQ(fetched->mime, "video/mp4");
    }
    EXPECT_EQ(std::filesystem::file_size(out), data.size());
    // A size over the caller's cap is refused before any chunk, and leaves no file.
    FetchTarget capped;
    capped.file = b->dir / "capped";
    // One byte below the real size, 67108863 against 67108864, so a comparison that is off by one
    // would let the file through.
    capped.size_cap = data.size() - 1;
    auto refused = co_await fetch_cid_from_peer(b->net(), pool, source, cid, capped);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), "unexpected size " + std::to_string(data.size()));
    }
    // The size is known from the meta answer, so the refusal comes before the target file is
    // created.
    EXPECT_FALSE(std::filesystem::exists(capped.file));
    EXPECT_TRUE(a->shared->served_cids->get().contains(cid));
    // Covers the refused fetch as well as the finished one: neither may leave a caller waiting on
    // either side.
    EXPECT_TRUE(a->state->pending_chunk_requests.empty() && b->state->pending_chunk_requests.empty());
    co_await a->stop();
    co_await b->stop();
  });
}

// A holds one file of each kind: plain, empty, blocked, and cached in memory only. B then asks for
// each, for an absent id and for a path.
TEST_F(MediaV2Test, AnswersNameOnlyWhatTheNodeHoldsAndServes) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    const std::string text = "0123456789abcdefghij";
    const std::string cid = stored(*a, Bytes(text.begin(), text.end()), "image/png");
    // This blob is stored like the others, yet its meta request is answered as if it were absent.
    const std::string empty = stored(*a, Bytes{}, "image/png");
    const std::string blocked = stored(*a, Bytes{1, 2, 3}, "image/png");
    // The id is captured by value because the callback is kept in A's state and must not point at
    // this coroutine's local.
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
    // The cache is given bytes without a mime type, so "video/mp4" is what A reports for a cached
    // blob by itself.
    EXPECT_EQ(co_await meta_of(*b, peer, hls), "50 video/mp4");
    const std::string absent(64, 'a');
    const std::string traversal = "../identity.key";
    const std::vector<std::string> unserved = {absent, traversal, empty, blocked};
    // All four get the same text, so the answer to a meta request does not tell a blocked or empty
    // file from one A lacks.
    for (std::size_t i = 0; i < unserved.size(); ++i) {
      SCOPED_TRACE(unserved[i]);
      EXPECT_EQ(co_await meta_of(*b, peer, unserved[i]), "error: not found");
    }

    // Offset 5, length 4 covers bytes 5 to 8 of the text, "5678".
    EXPECT_EQ(co_await chunk_of(*b, peer, cid, 5, 4), "5678");
    // 18 + 100 runs past the 20 bytes held, so the answer is cut to bytes 18 and 19.
    EXPECT_EQ(co_await chunk_of(*b, peer, cid, 18, 100), "ij");
    EXPECT_EQ(co_await chunk_of(*b, peer, cid, 20, 10), "");  // at the end: empty, not an error
    EXPECT_EQ(co_await chunk_of(*b, peer, hls, 10, 100), segment.substr(10));
    // Offset 60 lies beyond the 50 bytes of the cached segment. The range must be clamped before
    // slicing; the asker gets an empty chunk, as it does at the end of a file on disk.
    EXPECT_EQ(co_await chunk_of(*b, peer, hls, 60, 100), "");
    EXPECT_EQ(co_await chunk_of(*b, peer, absent, 0, 10), "error: read error: not available");
    EXPECT_EQ(co_await chunk_of(*b, peer, traversal, 0, 10), "error: read error: not available");
    // For chunks the texts differ: an absent id or a path ends in a read error, a blocked id in
    // "not found".
    EXPECT_EQ(co_await chunk_of(*b, peer, blocked, 0, 10), "error: not found");

    // Past the protocol's chunk limit the request never leaves; A still serves B.
    const std::string too_large = co_await chunk_of(*b, peer, cid, 0, core::kMediaChunkRequestMax + 1);
    // Only the prefix is compared, as the rest of the text comes from the layer below.
    EXPECT_TRUE(too_large.starts_with("error: v2 outbound failure: ")) << too_large;
    // The oversized request must not cost the connection, so an ordinary read straight after it
    // has to work.
    EXPECT_EQ(co_await chunk_of(*b, peer, cid, 0, 3), "012");
    EXPECT_TRUE(b->state->pending_chunk_requests.empty());
    co_await a->stop();
    co_await b->stop();
  });
}

// Requests are fed to A's handler directly, with the asker's receiver either destroyed or kept, so
// each answer is undeliverable or delivered as the test chooses.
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

    // Holds the receivers alive; one that went out of scope would turn a delivered answer into a
    // failed one.
    std::vector<OneShotReceiver<core::MediaChunkResponse>> kept;
    using Events = p2p::request_response::Events<core::MediaChunkRequest, core::MediaChunkResponse>;
    // A chunk request from B whose asker has gone (or stays) by the time it is answered.
    auto ask = [&](bool gone) -> MediaV2Event {
      auto pair = make_oneshot<core::MediaChunkResponse>(strand);
      if (gone) {
        // Moving the receiver into a local destroys it at the end of this block, so the sender has
        // no listener left when A answers.
        auto dropped = std::move(pair.receiver);
      } else {
        kept.push_back(std::move(pair.receiver));
      }
      // The request and connection ids are the same every time, because the failures are counted
      // by peer.
      return Events::Request_{
          b->id(), p2p::ConnectionId{1}, 1,
          core::MediaChunkRequest{core::MediaChunkRequest::Chunk{cid, 0, 4}},
          p2p::request_response::ResponseChannel<core::MediaChunkResponse>{std::move(pair.sender)}};
    };
    for (int i = 0; i < 4; ++i) co_await handle_media_v2_event(ask(true), *a->state);
    EXPECT_EQ(a->state->chunk_send_failures.at(b->id()), 4u);
    co_await handle_media_v2_event(ask(false), *a->state);  // one delivered resets the count
    // A delivered answer erases the entry instead of setting it to zero.
    EXPECT_FALSE(a->state->chunk_send_failures.contains(b->id()));
    // Eight answers have failed after this loop, but only four in a row, so B must still be
    // connected.
    for (int i = 0; i < 4; ++i) co_await handle_media_v2_event(ask(true), *a->state);
    EXPECT_TRUE(a->swarm().is_connected(b->id()));
    co_await handle_media_v2_event(ask(true), *a->state);
    // The count is erased when the peer is dropped, so it does not carry over to a later
    // connection.
    EXPECT_FALSE(a->state->chunk_send_failures.contains(b->id()));
    const std::function<bool()> dropped = [&] { return !a->swarm().is_connected(b->id()); };
    co_await until(dropped, "B dropped at the fifth");
    co_await a->stop();
    co_await b->stop();
  });
}

// The answers the task hands a waiting caller, whatever the responder sent.
TEST_F(MediaV2Test, AChunkAnswerCountsOnlyForTheAskedOffsetAndKind) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    // The task is first given a name and then awaited, here and below, so that no temporary lives
    // inside a co_await expression.
    Task<std::unique_ptr<TaskNode>> starting = start(strand, Clock::real());
    std::unique_ptr<TaskNode> a = co_await std::move(starting);
    a->stop_local_discovery();
    using Events = p2p::request_response::Events<core::MediaChunkRequest, core::MediaChunkResponse>;
    using core::chunk_response::Chunk;
    using core::chunk_response::Error;
    using core::chunk_response::Meta;
    const Bytes abc = {'a', 'b', 'c'};
    // One row of the table: what was asked, what came back, and what the waiting caller must be
    // told.
    struct Case {
      std::string name;
      std::optional<std::uint64_t> asked_offset;  // none: a meta request
      core::MediaChunkResponse::Variant answer;
      std::string expected;  // the bytes as text, "meta SIZE MIME", or "error: TEXT"
    };
    // In the "above 32 bits" row the answer's offset is 4294967296; cut to 32 bits it would become
    // 0 and match the asked offset. Bytes from another offset must not reach the caller, who would
    // take them for the range it asked for.
    const std::vector<Case> cases = {
        {"same offset", 10, Chunk{10, abc}, "abc"},
        {"same offset, empty", 20, Chunk{20, {}}, ""},
        {"next byte", 10, Chunk{11, abc}, "error: chunk offset mismatch: asked 10 got 11"},
        {"an earlier chunk", 2097152, Chunk{0, abc}, "error: chunk offset mismatch: asked 2097152 got 0"},
        // Differs only above the low 32 bits.
        {"above 32 bits", 0, Chunk{std::uint64_t{1} << 32, abc},
         "error: chunk offset mismatch: asked 0 got 4294967296"},
        {"meta for a chunk", 0, Meta{3, "image/png", false}, "error: unexpected response type"},
        {"error for a chunk", 0, Error{"read error: not available"}, "error: read error: not available"},
        {"meta", std::nullopt, Meta{3, "image/png", true}, "meta 3 image/png"},
        {"chunk for a meta", std::nullopt, Chunk{0, abc}, "error: unexpected response type"},
        {"error for a meta", std::nullopt, Error{"not found"}, "error: not found"},
    };
    // No connection to this peer exists; the handler finds the waiting caller by request id.
    const PeerId responder = p2p::Keypair::generate().peer_id();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const RequestId id = 1000 + i;
      // Both channels are made for each row, but only the sender that fits the request goes into
      // the pending map.
      auto meta = make_oneshot<std::expected<MediaMeta, std::string>>(strand);
      auto chunk = make_oneshot<std::expected<Bytes, std::string>>(strand);
      if (c.asked_offset) {
        // The asked offset is stored beside the sender, as it is what the answer's offset is
        // checked against.
        a->state->pending_chunk_requests.insert_or_assign(
            id, PendingChunkReply{PendingChunk{*c.asked_offset, std::move(chunk.sender)}});
      } else {
        a->state->pending_chunk_requests.insert_or_assign(id, PendingChunkReply{std::move(meta.sender)});
      }
      MediaV2Event event =
          Events::Response_{responder, p2p::ConnectionId{1}, id, core::MediaChunkResponse{c.answer}};
      Task<void> handled = handle_media_v2_event(std::move(event), *a->state);
      co_await std::move(handled);
      // The entry goes even when the answer is a mismatch, so a request is settled once and a
      // later answer with the same id finds no caller.
      EXPECT_FALSE(a->state->pending_chunk_requests.contains(id));
      // Stays in place if the sender is destroyed without sending, which makes a forgotten caller
      // show up as a mismatch.
      std::string got = "no answer";
      if (c.asked_offset) {
        Task<std::optional<std::expected<Bytes, std::string>>> received = chunk.receiver.receive();
        auto r = co_await std::move(received);
        // There are two layers to unwrap: the optional is empty if the channel closed without a
        // value, and the expected inside it holds the bytes or the error text.
        if (r) got = *r ? std::string((*r)->begin(), (*r)->end()) : "error: " + r->error();
      } else {
        Task<std::optional<std::expected<MediaMeta, std::string>>> received = meta.receiver.receive();
        auto r = co_await std::move(received);
        if (r) got = *r ? "meta " + std::to_string((*r)->size) + " " + (*r)->mime : "error: " + r->error();
      }
      EXPECT_EQ(got, c.expected);
    }
    co_await a->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::media_v2_test

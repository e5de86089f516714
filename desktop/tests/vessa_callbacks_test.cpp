/*
 * Drives the fetching of media from peers, shard listing, push notices and event emitters against
 * a scripted network task. The code under test puts commands into a channel; the double takes them
 * out, answers through the command's reply sender and notes what was asked. The fixture's run()
 * starts both coroutines on one io context and closes the channel when the tested task ends, which
 * ends the double's loop and lets the context run dry. A second run in the same test therefore
 * needs a restarted context, new channels and a new handle.
 */
#include "desktop/src/state/vessa_callbacks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <map>

#include "base/testing/test_support.h"
#include "core/src/vessa/attestation_sign.h"

namespace qb::desktop::vessa_callbacks_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PeerId new_peer() { return p2p::Keypair::generate().peer_id(); }

// What one scripted peer does when the network task asks it for media.
struct ScriptedPeer {
  // An error here is sent as the peer's own reply, unlike a peer missing from the script, which
  // gets no reply.
  std::expected<MediaMeta, std::string> meta;
  Bytes content;                           // chunks are cut from it
  std::optional<std::size_t> short_chunk;  // answer every chunk with this many bytes
  // Takes precedence over `content` and `short_chunk`.
  std::optional<std::string> chunk_error;
};

// Answers the handle's commands the way the network task would, from a script, and
// records what it was asked.
struct NetworkTaskDouble {
  std::vector<PeerId> role_free_peers;
  std::map<PeerId, ScriptedPeer> peers;
  std::function<std::expected<ShardPage, std::string>(const net_cmd::ListVessaShard&)> list_shard;

  std::vector<PeerId> meta_asked;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks_asked;
  std::vector<std::uint64_t> list_cursors;

  // Loops until the channel is closed and receive() yields nothing. The channel is taken by value,
  // so the coroutine frame keeps its own handle even when the fixture replaces `ch`. Commands
  // without a branch are dropped unanswered.
  Task<void> serve(NetworkCommandChannel commands) {
    while (auto cmd = co_await commands.receive()) {
      std::visit(
          [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, net_cmd::ConnectedPeersWithRoles>) {
              c.reply.send(role_free_peers);
            } else if constexpr (std::is_same_v<C, net_cmd::RequestMediaMeta>) {
              meta_asked.push_back(c.peer);
              auto it = peers.find(c.peer);
              // Leaving the visitor without a send destroys the command and its reply sender on
              // the next turn, and the waiting side sees that as an error.
              if (it == peers.end()) return;  // dropped: "Network task dropped"
              c.reply.send(it->second.meta);
            } else if constexpr (std::is_same_v<C, net_cmd::RequestMediaChunk>) {
              chunks_asked.emplace_back(c.offset, c.length);
              // at() throws for an unscripted peer. A chunk is asked for only after a metadata
              // reply, which needs an entry.
              auto& p = peers.at(c.peer);
              if (p.chunk_error) {
                c.reply.send(std::unexpected(*p.chunk_error));
                return;
              }
              // The scripted content must hold at least offset + n bytes, as the iterators are not
              // checked.
              std::size_t n = p.short_chunk.value_or(c.length);
              auto begin = p.content.begin() + static_cast<std::ptrdiff_t>(c.offset);
              c.reply.send(Bytes(begin, begin + static_cast<std::ptrdiff_t>(n)));
            } else if constexpr (std::is_same_v<C, net_cmd::ListVessaShard>) {
              list_cursors.push_back(c.since);
              EXPECT_EQ(c.limit, 1000u);
              c.reply.send(list_shard(c));
            }
          },
          *cmd);
    }
  }
};

// `io` comes first because the channels and the handle are built from its executor.
struct CallbacksTest : ::testing::Test {
  asio::io_context io;
  asio::thread_pool blocking{2};
  NetworkChannels ch = make_network_channels(io.get_executor());
  NetworkHandle handle{io.get_executor(), ch.commands, ch.downloads, ch.seeks};
  NetworkTaskDouble net;
  qb::testing::TempDir tmp;

  // Runs before the members are destroyed, so file work still in the pool ends while the temporary
  // folder exists.
  ~CallbacksTest() override { blocking.join(); }

  // Runs `task` to its end beside the double and returns its value. It works once per set of
  // channels, because it closes them, and once per io context run, because the context is stopped
  // afterwards.
  template <class T>
  T run(Task<T> task) {
    asio::co_spawn(io, net.serve(ch.commands), asio::detached);
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      // Closed before the rethrow, so the double's loop ends on an exception too; without the
      // close io.run() would wait for it forever.
      ch.commands.close();
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    io.run();
    return std::move(*out);
  }

  // Each byte depends on its position, so a shift by a few bytes shows: the first four are 0, 16,
  // 32 and 49. The pattern repeats after 2048 bytes.
  Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    return b;
  }
  FetchTarget target(std::uint64_t cap = kMaxFetchSize) { return {tmp / "fetched.part", cap}; }
  std::string file_text() {
    std::ifstream in(tmp / "fetched.part", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// One byte more than a chunk forces a second request, and that one asks for just the remaining
// byte: {0, 2097152}, then {2097152, 1}.
TEST_F(CallbacksTest, StreamsTheContentInTwoMebibyteChunksIntoTheFile) {
  const PeerId p = new_peer();
  const Bytes content = pattern(kFetchChunkLength + 1);
  net.peers[p] = {MediaMeta{"video/mp4", content.size()}, content, {}, {}};
  auto got = run(fetch_cid_from_peer(handle, blocking, p, "cid", target()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->mime, "video/mp4");
  EXPECT_EQ(got->size, content.size());
  // The digest covers both chunks in order, not the last one alone.
  EXPECT_EQ(got->sha256, sha256_hex(content));
  EXPECT_EQ(net.chunks_asked, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, kFetchChunkLength},
                                                                                    {kFetchChunkLength, 1}}));
  EXPECT_EQ(file_text(), std::string(content.begin(), content.end()));
}

// The limit in force is the smaller of the cap and kMaxFetchSize, and a size equal to it would
// pass: 4096 fails against a cap of 4095. Zero is refused as well.
TEST_F(CallbacksTest, SizesOutsideTheBoundsOrTheCapAreRefusedBeforeAnyChunk) {
  struct Case {
    std::uint64_t size, cap;
    bool accepted;
  } cases[] = {{0, kMaxFetchSize, false},
               {kMaxFetchSize + 1, kMaxFetchSize, false},
               {kMaxFetchSize + 1, kMaxFetchSize + 100, false},  // a cap cannot raise the bound
               {4096, 4095, false},
               {kFetchChunkLength, kMaxFetchSize, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    io.restart();
    net.chunks_asked.clear();
    const PeerId p = new_peer();
    // A refused size needs no content, since no chunk is requested; this also avoids allocating
    // more than kMaxFetchSize bytes.
    net.peers[p] = {MediaMeta{"m", c.size}, pattern(c.accepted ? c.size : 0), {}, {}};
    auto got = run(fetch_cid_from_peer(handle, blocking, p, "cid", target(c.cap)));
    if (c.accepted) {
      EXPECT_TRUE(got);
      EXPECT_EQ(net.chunks_asked.size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "unexpected size " + std::to_string(c.size));
      EXPECT_TRUE(net.chunks_asked.empty());
      EXPECT_FALSE(fs::exists(tmp / "fetched.part"));
    }
    // The handle was built from the old channels, which run() closed, so both must be replaced
    // together.
    ch = make_network_channels(io.get_executor());
    handle = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks);
  }
}

// The hint goes first and is not asked again when it turns up among the connected peers: {other,
// hint, third} becomes hint, other, third. Three different errors arise, and the caller gets the
// one from `third`.
TEST_F(CallbacksTest, CandidatesAreTheHintThenTheConnectedPeersAndTheLastErrorWins) {
  const PeerId hint = new_peer(), other = new_peer(), third = new_peer();
  net.role_free_peers = {other, hint, third};
  net.peers[hint] = {std::unexpected(std::string("no such media")), {}, {}, {}};
  net.peers[other] = {MediaMeta{"m", 300}, pattern(300), 100, {}};  // short chunk
  // `third` is unknown to the double: its meta reply is dropped.
  auto got = run(fetch_cid_from_peers(handle, blocking, "cid", hint, target()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Network task dropped");
  EXPECT_EQ(net.meta_asked, (std::vector<PeerId>{hint, other, third}));
  EXPECT_FALSE(fs::exists(tmp / "fetched.part"));
}

TEST_F(CallbacksTest, AFailedCandidateIsFollowedByTheNextAndAChunkMismatchIsNamed) {
  const PeerId bad = new_peer(), good = new_peer();
  net.role_free_peers = {bad, good};
  // The peer reports a full chunk of 2097152 bytes but delivers 100, which gives the two numbers
  // in the message below.
  net.peers[bad] = {MediaMeta{"m", kFetchChunkLength}, pattern(kFetchChunkLength), 100, {}};
  net.peers[good] = {MediaMeta{"image/png", 10}, pattern(10), {}, {}};
  auto got = run(fetch_cid_from_peers(handle, blocking, "cid", std::nullopt, target()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mime, "image/png");
  // Exactly the good peer's 10 bytes: nothing from the failed attempt is left in the file.
  EXPECT_EQ(file_text().size(), 10u);

  io.restart();
  ch = make_network_channels(io.get_executor());
  handle = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks);
  net.role_free_peers = {bad};
  auto mismatch = run(fetch_cid_from_peers(handle, blocking, "cid", std::nullopt, target()));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "chunk len mismatch 100 vs 2097152");
}

TEST_F(CallbacksTest, TheNodeItselfIsNeverAsked) {
  const PeerId self = new_peer(), other = new_peer();
  net.role_free_peers = {self, other};
  net.peers[other] = {MediaMeta{"image/png", 10}, pattern(10), {}, {}};
  // `self` is passed as the hint and also sits in the connected list; the last argument must
  // remove it from both.
  auto got = run(fetch_cid_from_peers(handle, blocking, "cid", self, target(), self));
  ASSERT_TRUE(got);
  EXPECT_EQ(net.meta_asked, std::vector<PeerId>{other});
}

TEST_F(CallbacksTest, StoredEventsAndAttestationPushesNeverWait) {
  std::vector<std::pair<std::string, std::string>> events;
  auto app = std::make_shared<AppHandle>();
  app->emit = [&](std::string_view name, std::string json) { events.emplace_back(name, std::move(json)); };
  // The io context is not running here, so the event has to be emitted inside the call itself.
  make_fragment_stored_emitter(app)("c1", 42);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "vessa-fragment-stored");
  EXPECT_EQ(events[0].second, "{\"cid\":\"c1\",\"size\":42}");

  // A full command channel drops the push at once.
  auto key = std::make_shared<const p2p::Keypair>(p2p::Keypair::generate());
  const PeerId to = new_peer();
  auto emit = make_attestation_emitter(key, handle);
  emit("0123456789", to);
  // Found without running the context: the emitter signs and queues within the call.
  auto cmd = ch.commands.try_receive();
  ASSERT_TRUE(cmd);
  auto* push = std::get_if<net_cmd::PushAttestation>(&*cmd);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->peer, to);
  // A valid attestation yields its signer, which must be the node whose key signed it.
  EXPECT_EQ(core::vessa::verify_attestation(push->attestation, core::vessa::now_unix_nanos(),
                                            core::vessa::kAttestationMaxAgeNanos),
            key->peer_id());
  // Fills the channel until a send is refused. If the emitter waited for space, the call after
  // this loop would hang, since nothing drains the channel.
  while (ch.commands.try_send(
      net_cmd::ConnectedPeers{make_oneshot<std::vector<PeerId>>(io.get_executor()).sender}))
    ;
  emit("cid", to);  // returns although no place is free

  EXPECT_EQ(parse_peer_id(to.to_base58()), to);
  EXPECT_FALSE(parse_peer_id(""));
  // These four characters are the ones that base58 leaves out because they look alike.
  EXPECT_FALSE(parse_peer_id("0OIl"));
}

TEST_F(CallbacksTest, NoCandidatesMeansNoRequest) {
  auto got = run(fetch_cid_from_peers(handle, blocking, "cid", std::nullopt, target()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no peers to ask");
  EXPECT_TRUE(net.meta_asked.empty());
}

// Paging follows the cursor from 0 while the page says there is more. CIDs keep the order in which
// they were first seen.
TEST_F(CallbacksTest, TheListerPagesDeduplicatesAndStops) {
  struct Case {
    const char* what;
    std::function<std::expected<ShardPage, std::string>(const net_cmd::ListVessaShard&)> pages;
    std::size_t requests;
    std::expected<std::vector<std::string>, std::string> want;
  };
  std::vector<Case> cases = {
      {"one page",
       [](auto&) {
         return ShardPage{{"a", "b"}, false, 9};
       },
       1, std::vector<std::string>{"a", "b"}},
      {"repeated cursor",
       [](auto& c) {
         // More pages are promised but the cursor does not move, so going on would fetch the same
         // page again and again.
         return ShardPage{{"a"}, true, c.since};
       },
       1, std::vector<std::string>{"a"}},
      {"duplicates across pages",
       [](auto& c) {
         // The first page hands out cursor 5, and the second request comes back with it. "b" and
         // "a" are already known, so only "c" is added.
         return c.since == 0 ? ShardPage{{"a", "b"}, true, 5} : ShardPage{{"b", "c", "a"}, false, 0};
       },
       2, std::vector<std::string>{"a", "b", "c"}},
      {"error on the third page",
       [](auto& c) -> std::expected<ShardPage, std::string> {
         // Cursors 0 and 1 succeed and cursor 2 fails; the error replaces the two CIDs already
         // collected.
         if (c.since == 2) return std::unexpected(std::string("peer gone"));
         return ShardPage{{std::to_string(c.since)}, true, c.since + 1};
       },
       3, std::unexpected(std::string("peer gone"))},
      {"endless",
       [](auto& c) {
         // The cursor advances on each page, so only the cap of 1000 requests ends this. Reaching
         // it is a success with what was gathered, here nothing.
         return ShardPage{{}, true, c.since + 1};
       },
       1000, std::vector<std::string>{}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    io.restart();
    ch = make_network_channels(io.get_executor());
    handle = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks);
    net.list_cursors.clear();
    net.list_shard = c.pages;
    auto lister = make_vessa_shard_lister(handle);
    auto got = run((*lister)(new_peer(), "3a", 8));
    EXPECT_EQ(net.list_cursors.size(), c.requests);
    EXPECT_EQ(net.list_cursors.front(), 0u);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(CallbacksTest, PushItemsRespectThePauseAndStampBeforeSending) {
  ManualClock clock;
  handle = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock);
  // Holds a Unix time in milliseconds until which pushes rest, here one minute ahead of the manual
  // clock. Zero, stored further down, means no pause.
  auto pause = std::make_shared<std::atomic<std::uint64_t>>(clock.unix_millis() + 60'000);
  auto last = std::make_shared<LastPushMap>();
  const PeerId p = new_peer();
  auto paused = run(notify_peer_of_piece(handle, pause, last, PushItem{"c1", "m", p, 5}));
  EXPECT_EQ(paused.result, PushResult::paused);
  // A paused item leaves no stamp, as it was not attempted.
  EXPECT_TRUE(last->get().empty());

  // No network task answers: the notice fails, but the CID was stamped first.
  pause->store(0);
  io.restart();
  ch = make_network_channels(io.get_executor());
  handle = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock);
  // Closed before the task starts, so the notice cannot be handed over.
  ch.commands.close();
  auto refused = run(notify_peer_of_piece(handle, pause, last, PushItem{"c1", "m", p, 5}));
  EXPECT_EQ(refused.result, PushResult::refused);
  EXPECT_EQ(refused.cid, "c1");
  EXPECT_TRUE(last->get().contains("c1"));
}

// A failed lookup looks like one that found nobody: the CID is kept and the provider list is
// empty, with no error.
TEST_F(CallbacksTest, ProviderLookupWithoutANetworkTaskIsEmpty) {
  ch.commands.close();
  auto got = run(lookup_cid_providers(handle, "cid"));
  EXPECT_EQ(got.cid, "cid");
  EXPECT_TRUE(got.providers.empty());
}

}  // namespace
}  // namespace qb::desktop::vessa_callbacks_test

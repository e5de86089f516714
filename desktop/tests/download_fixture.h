// The download scheduler's tests: a scripted network in place of the network task, whose
// peers answer size questions and chunk requests as each test says, after latencies on
// the manual clock; a real store and data directory; an io_context the test thread runs by
// hand. File work runs inline (the context has no pool).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/identity/identity.h"
#include "core/tests/store_fixture.h"
#include "desktop/src/download_scheduler/scheduler_types.h"
#include "desktop/src/state/app_state.h"
#include "desktop/tests/command_fixture.h"
#include "desktop/tests/host_double.h"

namespace qb::desktop::download_scheduler::testing {

using qb::desktop::testing::peer_of;

// Deterministic bytes of length `n` (a different file for each `seed`).
inline Bytes blob_of(std::uint64_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = 0x9e3779b9u * (seed + 1u);
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

inline std::string cid_of_bytes(const Bytes& b) { return sha256_hex(b); }

// What one chunk request gets: bytes, an error text, or no answer at all.
struct ChunkReply {
  std::optional<Bytes> data;
  std::string error;
  bool hang = false;
  static ChunkReply bytes(Bytes b) { return {std::move(b), {}, false}; }
  static ChunkReply fail(std::string e) { return {std::nullopt, std::move(e), false}; }
  static ChunkReply none() { return {std::nullopt, {}, true}; }
};

struct PeerScript {
  // The size question: an answer, an error text, or (neither) no answer at all.
  std::optional<MediaMeta> meta;
  std::string meta_error;
  Duration meta_latency{};
  // Chunk requests; unset: every request fails with "media not found".
  std::function<ChunkReply(std::uint64_t offset, std::uint32_t length)> chunk;
  Duration chunk_latency{};
  // When set, the peer holds only this CID and answers "media not found" for others.
  std::optional<std::string> only_cid;
};

// Chunk answers cut from `blob`, as an honest peer sends them.
inline std::function<ChunkReply(std::uint64_t, std::uint32_t)> serve(Bytes blob) {
  auto b = std::make_shared<Bytes>(std::move(blob));
  return [b](std::uint64_t offset, std::uint32_t length) {
    if (offset >= b->size()) return ChunkReply::bytes({});
    const auto end = std::min<std::uint64_t>(b->size(), offset + length);
    return ChunkReply::bytes(Bytes(b->begin() + static_cast<std::ptrdiff_t>(offset),
                                   b->begin() + static_cast<std::ptrdiff_t>(end)));
  };
}

// One call the scheduler made.
struct NetCall {
  std::string kind;  // "meta", "chunk", "providers", "connected", "with-roles", "provide", "from-all"
  PeerId peer;
  std::string cid;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

class ScriptedNetwork final : public DownloadNetwork {
 public:
  explicit ScriptedNetwork(Clock& clock) : clock_(clock) {}

  std::map<PeerId, PeerScript> peers;
  PeerSet providers;
  Duration providers_latency{};
  std::vector<PeerId> connected;
  std::vector<PeerId> user_peers;  // connected_peers_with_roles
  std::map<std::string, std::vector<PeerId>> sources;
  std::vector<NetCall> calls;

  std::size_t count(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.kind == kind;
    return n;
  }
  std::vector<NetCall> of(std::string_view kind) const {
    std::vector<NetCall> out;
    for (const auto& c : calls)
      if (c.kind == kind) out.push_back(c);
    return out;
  }

  Task<std::expected<MediaMeta, std::string>> request_media_meta(PeerId peer, std::string cid) override {
    calls.push_back({"meta", peer, cid});
    auto it = peers.find(peer);
    if (it == peers.end()) co_return std::unexpected(std::string("UnsupportedProtocol"));
    const PeerScript s = it->second;
    if (s.meta_latency > Duration::zero()) co_await clock_.sleep_for(s.meta_latency);
    if (s.only_cid && *s.only_cid != cid) co_return std::unexpected(std::string("media not found"));
    if (s.meta) co_return *s.meta;
    if (!s.meta_error.empty()) co_return std::unexpected(s.meta_error);
    co_await clock_.sleep_until(TimePoint::max());
    co_return std::unexpected(std::string("unreachable"));
  }

  Task<std::expected<Bytes, std::string>> request_media_chunk(PeerId peer, std::string cid, std::uint64_t offset,
                                                              std::uint32_t length) override {
    calls.push_back({"chunk", peer, cid, offset, length});
    auto it = peers.find(peer);
    if (it == peers.end()) co_return std::unexpected(std::string("UnsupportedProtocol"));
    const Duration latency = it->second.chunk_latency;
    auto fn = it->second.chunk;
    const bool holds = !it->second.only_cid || *it->second.only_cid == cid;
    if (latency > Duration::zero()) co_await clock_.sleep_for(latency);
    if (!holds) co_return std::unexpected(std::string("media not found"));
    if (!fn) co_return std::unexpected(std::string("media not found"));
    ChunkReply r = fn(offset, length);
    if (r.hang) {
      co_await clock_.sleep_until(TimePoint::max());
      co_return std::unexpected(std::string("unreachable"));
    }
    if (r.data) co_return std::move(*r.data);
    co_return std::unexpected(std::move(r.error));
  }

  Task<PeerSet> find_media_providers(std::string cid) override {
    calls.push_back({"providers", PeerId{}, cid});
    if (providers_latency > Duration::zero()) co_await clock_.sleep_for(providers_latency);
    co_return providers;
  }
  Task<std::vector<PeerId>> connected_peers() override {
    calls.push_back({"connected", PeerId{}, {}});
    co_return connected;
  }
  Task<std::vector<PeerId>> connected_peers_with_roles() override {
    calls.push_back({"with-roles", PeerId{}, {}});
    co_return user_peers;
  }
  Task<void> start_providing(std::string cid) override {
    calls.push_back({"provide", PeerId{}, cid});
    co_return;
  }
  void request_media_from_all_now(std::string cid) override { calls.push_back({"from-all", PeerId{}, cid}); }
  std::vector<PeerId> known_media_sources(const std::string& cid) override {
    auto it = sources.find(cid);
    return it == sources.end() ? std::vector<PeerId>{} : it->second;
  }

 private:
  Clock& clock_;
};

struct DownloadTest : core::fixture::StoreTest {
  qb::desktop::testing::HostDouble host;
  asio::io_context io;
  NetworkChannels ch = make_network_channels(io.get_executor());
  const p2p::Keypair keypair = p2p::Keypair::generate();
  const PeerId self = keypair.peer_id();
  std::filesystem::path data_dir = tmp / "data";
  std::shared_ptr<AppState> state;
  ScriptedNetwork net{clock};
  SchedulerContext ctx;

  void SetUp() override {
    StoreTest::SetUp();
    std::filesystem::create_directories(data_dir / "media");
    state = build_app_state(AppStateParts{
        .data_dir = data_dir,
        .local_peer_id = self,
        .identity_key_bytes = core::encode_identity_key(keypair),
        .store = store,
        .network = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock),
    });
    ctx = SchedulerContext{data_dir, self, state, host.app, &clock, nullptr, &net};
  }

  // Events of one name, payloads in order.
  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, p] : host.events)
      if (n == name) out.push_back(p);
    return out;
  }

  void poll() {
    io.restart();
    io.poll();
  }

  // Runs `task` to its end, moving the clock on in `step`s while it waits; fails the test
  // when it has not ended after `limit` of clock time.
  template <class T>
  std::optional<T> drive(Task<T> task, Duration limit = 600s, Duration step = 10ms) {
    std::optional<T> out;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      done = true;
      if (e) {
        ADD_FAILURE() << "task threw";
        return;
      }
      out.emplace(std::move(v));
    });
    run_until([&] { return done; }, limit, step);
    EXPECT_TRUE(done) << "task did not end";
    return out;
  }
  bool drive(Task<void> task, Duration limit = 600s, Duration step = 10ms) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (e) ADD_FAILURE() << "task threw";
    });
    run_until([&] { return done; }, limit, step);
    EXPECT_TRUE(done) << "task did not end";
    return done;
  }
  // Polls and moves the clock on until `cond` holds or `limit` passed.
  template <class F>
  bool run_until(F cond, Duration limit = 600s, Duration step = 10ms) {
    const auto until = clock.now() + limit;
    for (;;) {
      poll();
      if (cond()) return true;
      if (clock.now() >= until) return false;
      clock.advance(step);
    }
  }
};

}  // namespace qb::desktop::download_scheduler::testing

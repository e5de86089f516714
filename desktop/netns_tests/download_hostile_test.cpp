// A hostile holder of a file (tests/interop/hostile_media.mjs, js-libp2p) against our network
// task: every lie it tells about the file's size, type or bytes must reach the download
// scheduler as exactly what it is, so that the scheduler can refuse it, and a reply for
// another offset must never arrive as bytes.
#include <fstream>
#include <random>

#include "base/src/encoding.h"
#include "core/src/node/network_settings.h"
#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "p2p/src/transport/pnet.h"
#include "p2p/tests/js_peer.h"

namespace qb::desktop::download_hostile_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
using DownloadHostileTest = testing::TaskTest;

constexpr std::uint64_t kChunk = 2u << 20;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// "size mime" or the error text.
Task<std::string> meta_of(TaskNode& asker, PeerId peer, std::string cid) {
  Task<std::expected<MediaMeta, std::string>> ask = asker.net().request_media_meta(peer, std::move(cid));
  std::expected<MediaMeta, std::string> m = co_await std::move(ask);
  co_return m ? std::to_string(m->size) + " " + m->mime : "error: " + m.error();
}

// A chunk reply as the scheduler sees it: the bytes or the error text.
Task<std::expected<Bytes, std::string>> chunk_of(TaskNode& asker, PeerId peer, std::string cid,
                                                 std::uint64_t offset, std::uint32_t length) {
  Task<std::expected<Bytes, std::string>> ask =
      asker.net().request_media_chunk(peer, std::move(cid), offset, length);
  co_return co_await std::move(ask);
}

// What a chunk reply brings compared with what was asked.
enum class Arrives { exact, one_more, one_less, nothing, mismatch };

// Switches the hostile peer's answers; false if it did not confirm.
Task<bool> set_mode(p2p::testing::JsPeer& js, std::string mode) {
  js.command("mode " + mode);
  Task<nlohmann::json> wait = js.next_event("mode");
  nlohmann::json line = co_await std::move(wait);
  EXPECT_EQ(line.value("mode", ""), mode) << line.dump();
  co_return line.value("mode", "") == mode;
}

TEST_F(DownloadHostileTest, EveryLieOfAHostileHolderArrivesAsWhatItIs) {
  if (!p2p::testing::interop_installed("interop")) GTEST_SKIP() << "scripts/setup installs tests/interop";
  run([this](asio::any_io_executor strand) -> Task<void> {
    Task<std::unique_ptr<TaskNode>> starting = start(strand, Clock::real());
    std::unique_ptr<TaskNode> a = co_await std::move(starting);
    a->stop_local_discovery();
    // Two whole chunks and a short last one.
    const Bytes data = random_bytes(2 * kChunk + 12345, 7);
    const std::string cid = sha256_hex(data);
    const auto file = a->dir / "held.jpg";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

    const std::string psk = p2p::PreSharedKey(core::NetworkSettings::built_in().psk).to_key_file();
    auto opts = p2p::testing::JsPeerOptions::of("interop")
                    .with_script("hostile_media.mjs")
                    .with_args({file.string(), "honest"})
                    .with_env("QB_PSK_FILE=" + psk);
    p2p::testing::JsPeer js(strand, std::move(opts));
    nlohmann::json hello = co_await js.next();
    EXPECT_TRUE(hello.contains("peer")) << hello.dump();
    if (!hello.contains("peer")) {
      co_await a->stop();
      co_return;
    }
    EXPECT_EQ(hello.value("cid", ""), cid);
    EXPECT_EQ(hello.value("size", std::uint64_t{0}), data.size());
    const PeerId peer = *PeerId::parse(hello["peer"].get<std::string>());

    js.command("dial " + a->addr.to_string());
    Task<nlohmann::json> dialing = js.next_event("dialed");
    nlohmann::json dialed = co_await std::move(dialing);
    EXPECT_EQ(dialed.value("event", ""), "dialed") << dialed.dump();
    // Admitted as one of ours, so nothing but its answers can fail the exchange.
    const std::function<bool()> admitted = [&] {
      return snapshot(a->shared->desktop_peer_ids).contains(peer);
    };
    Task<void> admission = until(admitted, "the js holder admitted as a desktop peer");
    co_await std::move(admission);

    const std::string size = std::to_string(data.size());
    struct MetaCase {
      std::string mode, expected;
    };
    const std::vector<MetaCase> metas = {
        {"honest", size + " image/jpeg"},
        {"meta-huge", "4611686018427387904 image/jpeg"},
        {"meta-wrong-size", std::to_string(data.size() + 1) + " image/jpeg"},
        {"mime-crlf", size + " image/jpeg\r\nX-Evil: 1"},
    };
    for (std::size_t i = 0; i < metas.size(); ++i) {
      SCOPED_TRACE(metas[i].mode);
      Task<bool> switched = set_mode(js, metas[i].mode);
      if (!(co_await std::move(switched))) continue;
      Task<std::string> ask = meta_of(*a, peer, cid);
      const std::string got = co_await std::move(ask);
      EXPECT_EQ(got, metas[i].expected);
    }
    Task<std::string> other = meta_of(*a, peer, std::string(64, 'a'));
    const std::string unknown = co_await std::move(other);
    EXPECT_EQ(unknown, "error: not found");

    // Each chunk is asked for exactly as the scheduler asks: 2 MiB, or the rest at the end.
    // The bytes that do arrive are the file's own from the asked offset.
    struct ChunkCase {
      std::string mode;
      Arrives arrives;
    };
    const std::vector<ChunkCase> chunks = {
        {"honest", Arrives::exact},
        {"chunk-long", Arrives::one_more},
        {"chunk-short", Arrives::one_less},
        {"chunk-empty", Arrives::nothing},
        {"chunk-other-offset", Arrives::mismatch},
    };
    const std::vector<std::uint64_t> offsets = {kChunk, 2 * kChunk};
    for (std::size_t o = 0; o < offsets.size(); ++o) {
      const std::uint64_t offset = offsets[o];
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, data.size() - offset));
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const ChunkCase& c = chunks[i];
        SCOPED_TRACE(c.mode + " at " + std::to_string(offset));
        Task<bool> switched = set_mode(js, c.mode);
        if (!(co_await std::move(switched))) continue;
        Task<std::expected<Bytes, std::string>> ask = chunk_of(*a, peer, cid, offset, length);
        std::expected<Bytes, std::string> got = co_await std::move(ask);
        if (c.arrives == Arrives::mismatch) {
          EXPECT_FALSE(got);
          if (!got) {
            EXPECT_EQ(got.error(), "chunk offset mismatch: asked " + std::to_string(offset) + " got " +
                                       std::to_string(offset + 1));
          }
          continue;
        }
        EXPECT_TRUE(got) << (got ? "" : got.error());
        if (!got) continue;
        const std::size_t expected = c.arrives == Arrives::exact      ? length
                                     : c.arrives == Arrives::one_more ? length + 1
                                     : c.arrives == Arrives::one_less ? length - 1
                                                                      : 0;
        EXPECT_EQ(got->size(), expected);
        const std::size_t common = std::min<std::size_t>(got->size(), length);
        EXPECT_TRUE(std::equal(got->begin(), got->begin() + static_cast<std::ptrdiff_t>(common),
                               data.begin() + static_cast<std::ptrdiff_t>(offset)));
      }
    }

    // The lies cost the holder nothing at this level: it is still connected and, honest
    // again, serves the first chunk; nothing is left waiting.
    EXPECT_TRUE(a->swarm().is_connected(peer));
    Task<bool> honest = set_mode(js, "honest");
    if (co_await std::move(honest)) {
      Task<std::expected<Bytes, std::string>> ask = chunk_of(*a, peer, cid, 0, kChunk);
      std::expected<Bytes, std::string> first = co_await std::move(ask);
      EXPECT_TRUE(first && *first == Bytes(data.begin(), data.begin() + kChunk));
    }
    EXPECT_TRUE(a->state->pending_chunk_requests.empty());
    co_await js.finish();
    co_await a->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::download_hostile_test

// What the storage-role task suites share: a store and a fragment root in a temp folder, the
// shared configuration, an io_context driven until an event (with a real-time limit only as
// a safety net) beside a blocking pool, and a scripted fetcher that serves content from a
// table, records what it was asked and can hold fetches open.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/src/async_mutex.h"
#include "base/src/encoding.h"
#include "core/src/media/store_layout.h"
#include "core/src/vessa/config.h"
#include "core/src/vessa/ingest.h"
#include "core/tests/store_fixture.h"

namespace qb::core::vessa_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vessa::FetchedContent;
using vessa::FetchOutcome;
using vessa::FetchTarget;

// The CID of `text`'s bytes.
inline std::string cid_of(std::string_view text) { return sha256_hex(as_bytes(text)); }

// A CID that begins with `prefix` (hex), made up rather than hashed.
inline std::string cid_with_prefix(std::string_view prefix, int n = 0) {
  std::string tail = sha256_hex(as_bytes("seed" + std::to_string(n) + std::string(prefix)));
  return std::string(prefix) + tail.substr(prefix.size());
}

struct ScriptedContent {
  std::string bytes;
  std::string mime = "image/jpeg";
  std::optional<std::string> error = std::nullopt;
  bool held = false;  // the fetch waits for a token of the gate
};

// Serves fetches from a table the way the application's fetcher does: the bytes go into
// the target file, the hash of what was written comes back, and a failure leaves no file.
struct ScriptedFetcher {
  struct Call {
    std::string cid;
    std::optional<p2p::PeerId> hint;
    std::uint64_t size_cap = 0;
  };
  std::map<std::string, ScriptedContent> table;
  std::vector<Call> calls;
  int running = 0, most_running = 0;
  std::optional<Channel<char>> gate;

  Task<FetchOutcome> fetch(std::string cid, std::optional<p2p::PeerId> hint, FetchTarget target) {
    calls.push_back({cid, hint, target.size_cap});
    ++running;
    most_running = std::max(most_running, running);
    auto it = table.find(cid);
    if (it != table.end() && it->second.held && gate) (void)co_await gate->receive();
    --running;
    if (it == table.end()) co_return std::unexpected(std::string("no peers to ask"));
    const auto& c = it->second;
    if (c.error) co_return std::unexpected(*c.error);
    if (c.bytes.size() > target.size_cap)
      co_return std::unexpected("unexpected size " + std::to_string(c.bytes.size()));
    std::ofstream(target.file, std::ios::binary) << c.bytes;
    co_return FetchedContent{c.mime, c.bytes.size(), sha256_hex(as_bytes(c.bytes))};
  }
};

struct VessaTaskTest : fixture::StoreTest {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::thread_pool pool{2};
  std::shared_ptr<AsyncLocked<vessa::VessaConfig>> config =
      std::make_shared<AsyncLocked<vessa::VessaConfig>>();

  fs::path data_dir() const { return tmp / "data"; }
  fs::path root() const { return data_dir() / "vessa"; }

  void SetUp() override {
    fixture::StoreTest::SetUp();
    media::set_vessa_dir_override(root());
  }
  void TearDown() override { media::set_vessa_dir_override(std::nullopt); }
  ~VessaTaskTest() override {
    work.reset();
    io.run_for(1s);
    pool.join();
  }

  void configure(bool enabled, std::uint8_t bits, std::vector<std::string> prefixes,
                 std::uint32_t cap_gb = 0) {
    auto c = config->try_lock();
    ASSERT_TRUE(c);
    (*c)->enabled = enabled;
    (*c)->shard_bits = bits;
    (*c)->shard_prefixes = std::move(prefixes);
    (*c)->capacity_gb = cap_gb;
  }

  // Runs handlers until `done` holds; false when 20 s of real time pass first.
  template <class P>
  bool run_until(P done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.run_one_for(5ms);
    }
    return true;
  }

  // Runs a coroutine to its end on the io_context.
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      err = e;
      if (!e) out.emplace(std::move(v));
    });
    EXPECT_TRUE(run_until([&] { return out.has_value() || err; }));
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }

  bool file_exists(const std::string& cid) const { return fs::exists(root() / cid.substr(0, 2) / cid); }
  std::string file_text(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A row and a file for `cid` with `size` in the row.
  void plant(const std::string& cid, std::int64_t size, std::int64_t last_served = fixture::kNow) {
    fixture::ok(store->put_fragment(cid, "image/png", size, "", 0));
    fs::create_directories(root() / cid.substr(0, 2));
    std::ofstream(root() / cid.substr(0, 2) / cid) << "x";
    std::ofstream(root() / cid.substr(0, 2) / (cid + ".mime")) << "image/png";
    exec("UPDATE vessa_fragments SET last_served_at = " + std::to_string(last_served) + " WHERE cid = '" +
         cid + "'");
  }
};

}  // namespace qb::core::vessa_fixture

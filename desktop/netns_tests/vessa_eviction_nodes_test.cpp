// Eviction on a running program: a store past its capacity loses its least recently served
// fragments (one just fetched over media v2 outlives an older unserved one) down to the
// capacity, rows with files; after a restart before a network large enough for a narrower
// plan, the node takes its home shard and the fragments outside it go.
#include <ctime>

#include "core/src/vessa/registry_file.h"
#include "core/src/vessa/shard.h"
#include "core/src/vessa/storage.h"
#include "desktop/netns_tests/program_nodes.h"
#include "desktop/tests/vessa_crowd.h"

namespace qb::desktop::vessa_eviction_nodes_test {
namespace {

namespace fs = std::filesystem;
using testing::ProgramPeer;
namespace ph = program_harness;

constexpr std::int64_t kMiB = 1 << 20;

struct Fragment {
  std::string cid;
  Bytes bytes;
  std::int64_t served_ago = 0;
};

// Content whose CID starts with `first`, distinct per `salt`.
Fragment fragment_starting(char first, int salt, std::int64_t served_ago) {
  for (int i = 0;; ++i) {
    std::string text = fmt::format("fragment {} {}", salt, i);
    Bytes b(text.begin(), text.end());
    std::string cid = sha256_hex(b);
    if (cid[0] == first) return {std::move(cid), std::move(b), served_ago};
  }
}

class VessaEvictionNodesTest : public testing::ProgramNodesTest {
 protected:
  // The settings and fragments S starts with: rows claiming 300 MiB each (their files hold
  // a few bytes), served long ago in the given order.
  static void seed(const fs::path& dir, const std::vector<Fragment>& fragments) {
    auto store = core::SqliteStore::open(dir / "db");
    ASSERT_TRUE(store);
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"vessa:enabled", "true"},
                                                          {"vessa:capacity_gb", "1"},
                                                          {"vessa:shard_bits", "0"},
                                                          {"vessa:shard_prefixes", "[]"}})
      ASSERT_TRUE((*store)->set_config(k, v));
    const std::int64_t now = (*store)->now_unix();
    for (const auto& f : fragments) {
      ASSERT_TRUE(core::vessa::write_fragment(dir / "vessa", f.cid, f.bytes, "image/png"));
      ASSERT_TRUE((*store)->put_fragment(f.cid, "image/png", 300 * kMiB, "", 0));
    }
    store->reset();
    for (const auto& f : fragments)
      ASSERT_TRUE(
          ph::sqlite3_cli(dir / "db" / "quillbeam.db",
                          fmt::format("UPDATE vessa_fragments SET last_served_at = {}, stored_at = {} "
                                      "WHERE cid = '{}'",
                                      now - f.served_ago, now - f.served_ago, f.cid)));
  }
  static bool has_files(const ProgramPeer& n, const std::string& cid) {
    return fs::exists(n.dir / "vessa" / cid.substr(0, 2) / cid) &&
           fs::exists(n.dir / "vessa" / cid.substr(0, 2) / (cid + ".mime"));
  }
  static std::string cids_line(std::vector<std::string> cids) {
    std::sort(cids.begin(), cids.end());
    std::string out;
    for (const auto& c : cids) out += (out.empty() ? "" : "\n") + c;
    return out;
  }
};

TEST_F(VessaEvictionNodesTest, LeastRecentlyServedFirstDownToTheCapacityThenOutOfShard) {
  // Five rows of 300 MiB against 1 GiB: two must go. f1 was served longest ago, but R fetches
  // it before the first pass, so f2 and f3 go instead. f1 and f5 lie in S's home shard at
  // width 4, the others in two other shards.
  std::vector<Fragment> fragments;
  std::string home;
  auto prepare = [&](const fs::path& dir) {
    const auto identity = core::load_or_create_identity(dir);
    ASSERT_TRUE(identity);
    home = core::vessa::shard_prefix_for(core::peer_id_of_keypair(*identity).to_bytes(), 4);
    std::string others;
    for (char c : std::string_view("0123456789abcdef"))
      if (c != home[0] && others.size() < 2) others.push_back(c);
    fragments = {fragment_starting(home[0], 1, 500), fragment_starting(others[0], 2, 400),
                 fragment_starting(others[1], 3, 300), fragment_starting(others[0], 4, 200),
                 fragment_starting(home[0], 5, 100)};
    seed(dir, fragments);
  };
  ProgramPeer& s = start_node("S", nullptr, prepare);
  ASSERT_TRUE(s.program);
  ASSERT_EQ(fragments.size(), 5u);
  ASSERT_TRUE(start_r({}));

  section("a fragment fetched over media v2 is stamped as served", [&] {
    const std::string cid = fragments[0].cid;
    auto meta = on_r<std::string>([&]() -> Task<std::string> {
      auto m = co_await r_->net().request_media_meta(s.peer, cid);
      if (!m) co_return "meta: " + m.error();
      auto c = co_await r_->net().request_media_chunk(s.peer, cid, 0, static_cast<std::uint32_t>(m->size));
      if (!c) co_return "chunk: " + c.error();
      co_return sha256_hex(*c);
    });
    EXPECT_EQ(meta, std::optional<std::string>(cid));
    EXPECT_TRUE(s.wait_sql("SELECT hit_count FROM vessa_fragments WHERE cid = '" + cid + "'", "1"));
  });

  section("the capacity pass removes the least recently served down to the capacity", [&] {
    const std::string kept = cids_line({fragments[0].cid, fragments[3].cid, fragments[4].cid});
    EXPECT_TRUE(s.wait_sql("SELECT cid FROM vessa_fragments ORDER BY cid", kept))
        << s.sql("SELECT cid, last_served_at FROM vessa_fragments");
    EXPECT_TRUE(s.wait_log("[VESSA-EVICT] LRU removed 2 fragments (used 1500MB → cap 1GB)"));
    EXPECT_EQ(s.sql("SELECT SUM(size) <= 1073741824 FROM vessa_fragments"), "1");
    for (std::size_t i : {0u, 3u, 4u}) EXPECT_TRUE(has_files(s, fragments[i].cid)) << i;
    for (std::size_t i : {1u, 2u}) EXPECT_FALSE(has_files(s, fragments[i].cid)) << i;
  });

  section("after a restart before a larger network only the home shard's fragments stay", [&] {
    s.bridge.reset();
    EXPECT_EQ(s.program->stop(), 0);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(core::vessa::save_vessa_registry(s.dir / core::vessa::kRegistryFile,
                                                 testing::crowd_for_width(4, 1, now)));
    ph::ProgramOptions options;
    options.data_dir = s.dir;
    s.program = std::make_unique<ph::ProgramNode>(std::move(options));
    EXPECT_TRUE(
        s.wait_log(fmt::format("[VESSA] auto-shard cambió: bits 0 → 4, prefixes [] → [\"{}\"]", home)))
        << s.program->log();
    EXPECT_TRUE(s.wait_sql("SELECT cid FROM vessa_fragments ORDER BY cid",
                           cids_line({fragments[0].cid, fragments[4].cid})));
    EXPECT_TRUE(s.wait_log(
        fmt::format("[VESSA-EVICT] dropped 1 out-of-shard fragments (active prefixes [\"{}\"]/4)", home)));
    EXPECT_EQ(s.sql("SELECT value FROM config WHERE key = 'vessa:shard_bits'"), "4");
    EXPECT_FALSE(has_files(s, fragments[3].cid));
    EXPECT_TRUE(has_files(s, fragments[0].cid) && has_files(s, fragments[4].cid));
  });
  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::vessa_eviction_nodes_test

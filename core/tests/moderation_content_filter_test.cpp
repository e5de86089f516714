// The content filter's in-memory sets loaded from a real store.
#include <gtest/gtest.h>

#include "base/testing/test_support.h"
#include "core/src/moderation/content_filter.h"

namespace qb::core::moderation::content_filter_test {
namespace {

TEST(ContentFilterStateTest, LoadSwapsWholeSetsByExactType) {
  ::qb::testing::TempDir dir;
  auto store = SqliteStore::open(dir.path() / "db").value();
  const std::string sha(64, 'a');
  ASSERT_TRUE(store->write([&](Connection& c) -> StoreResult<void> {
    // Only the first two rows carry a type the loader knows. "SHA256" differs in case and "md5" is
    // unknown, so both rows are skipped without failing the load.
    for (const auto& [h, t] : std::vector<std::pair<std::string, std::string>>{
             {sha, "sha256"}, {"0123456789abcdef", "phash"}, {"zz", "SHA256"}, {"yy", "md5"}}) {
      auto r = c.execute("INSERT INTO blocked_hashes(hash, hash_type, category) VALUES(?, ?, 'x')", h, t);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }));
  auto state = new_content_filter_state();
  // The stale entry shows that loading replaces the set; a merge would keep it and make the size
  // 2.
  state->sha256_set.replace({"stale"});
  ASSERT_TRUE(load_blocklist_into_memory(*state, *store));
  EXPECT_TRUE(state->sha256_set.contains(sha));
  EXPECT_FALSE(state->sha256_set.contains("stale"));
  // Membership is exact as well: the stored hash is lower case, and its upper-case form does not
  // match.
  EXPECT_FALSE(state->sha256_set.contains(std::string(64, 'A')));
  EXPECT_FALSE(state->sha256_set.contains("zz"));
  EXPECT_EQ(state->sha256_set.size(), 1u);
  EXPECT_TRUE(state->phash_set.contains("0123456789abcdef"));
}

}  // namespace
}  // namespace qb::core::moderation::content_filter_test

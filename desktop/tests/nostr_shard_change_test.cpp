// The automatic shard change before an announcement: with the storage role on, a plan that
// differs is written to the settings (checked in the database file itself) and then to the
// shared record; when the store refuses, memory and the file keep the shards they had and
// those are what is announced; with the role off nothing is read or written.
#include <gtest/gtest.h>

#include <cstdio>

#include "desktop/src/nostr/announce.h"
#include "desktop/tests/command_fixture.h"
#include "desktop/tests/vessa_crowd.h"

namespace qb::desktop::nostr_shard_change_test {
namespace {

using namespace nostr;

// What the sqlite3 program reads from the database file for one settings key.
std::string setting_in_file(const std::filesystem::path& db, const std::string& key) {
  const std::string cmd =
      fmt::format("sqlite3 '{}' \"SELECT value FROM config WHERE key = '{}'\"", db.string(), key);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<no sqlite3>";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct NostrShardChange : testing::CommandTest {
  std::filesystem::path db() const { return dir() / "quillbeam.db"; }

  std::optional<VessaAnnounceInfo> change() {
    std::optional<std::optional<VessaAnnounceInfo>> out;
    asio::co_spawn(
        io, [&]() -> Task<void> { out = co_await apply_auto_shard_change(*state); }, asio::detached);
    for (int i = 0; i < 1000 && !out; ++i) poll();
    EXPECT_TRUE(out);
    return out.value_or(std::nullopt);
  }
  core::vessa::VessaConfig config() { return *state->vessa_config->try_lock().value(); }
  void storage_role(bool on) {
    auto cfg = state->vessa_config->try_lock().value();
    cfg->enabled = on;
    cfg->capacity_gb = 1000;
  }
  // A network large enough for width 4: announced storage peers that hold everything.
  void crowd() {
    auto reg = state->vessa_registry->try_lock().value();
    for (auto& p : testing::crowd_for_width(4, config().capacity_gb, 0))
      reg->upsert_announcement(std::move(p));
  }
};

TEST_F(NostrShardChange, APlanThatDiffersIsStoredThenHeld) {
  storage_role(true);
  crowd();
  const auto info = change();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->shard_bits, 4);
  ASSERT_FALSE(info->shard_prefixes.empty());
  EXPECT_EQ(config().shard_bits, 4);
  EXPECT_EQ(config().shard_prefixes, info->shard_prefixes);
  EXPECT_EQ(setting_in_file(db(), "vessa:shard_bits"), "4");
  EXPECT_TRUE(
      setting_in_file(db(), "vessa:shard_prefixes").starts_with("[\"" + info->shard_prefixes.front() + "\""))
      << "home prefix first";
}

TEST_F(NostrShardChange, ARefusedWriteKeepsMemoryAndFileAndAnnouncesTheShardsKept) {
  storage_role(true);
  crowd();
  const auto first = change();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->shard_bits, 4);
  const auto before = config();
  const std::string prefixes_in_file = setting_in_file(db(), "vessa:shard_prefixes");
  exec(
      "CREATE TRIGGER refuse_prefixes BEFORE INSERT ON config WHEN NEW.key = 'vessa:shard_prefixes' "
      "BEGIN SELECT RAISE(ABORT, 'prefixes refused'); END");
  // The network shrinks: the plan would go back to width 0.
  {
    auto reg = state->vessa_registry->try_lock().value();
    for (const auto& p : testing::crowd_for_width(4, before.capacity_gb, 0)) reg->remove(p.peer_id);
  }
  const auto kept = change();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->shard_bits, 4);
  EXPECT_EQ(kept->shard_prefixes, before.shard_prefixes);
  EXPECT_EQ(config(), before);
  EXPECT_EQ(setting_in_file(db(), "vessa:shard_bits"), "4");
  EXPECT_EQ(setting_in_file(db(), "vessa:shard_prefixes"), prefixes_in_file);
}

TEST_F(NostrShardChange, WithTheRoleOffNothingIsWritten) {
  crowd();
  EXPECT_FALSE(change());
  EXPECT_EQ(setting_in_file(db(), "vessa:shard_bits"), "");
}

}  // namespace
}  // namespace qb::desktop::nostr_shard_change_test

// The settings migrations and start-up repairs on real folders and a real store, as tables.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/test_support.h"
#include "core/src/storage/sqlite.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/main/migrations.h"
#include "desktop/src/main/setup_step.h"

namespace qb::desktop::startup_repairs_test {
namespace {

namespace fs = std::filesystem;

// Sixty-four lowercase hex digits, the form of file name the repairs take for a fragment. The
// second id lets one folder hold two different fragments.
const std::string kCidA(64, 'a');
const std::string kCidB(64, 'b');

// Creates the parent folders, so a test builds a whole tree just by writing its files.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A missing file reads as an empty string, so the content checks below also prove that the file
// exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One temporary folder holds both the database and the data tree the repairs work on. The folder
// is declared before the store because members are destroyed in reverse order: the fixture lets go
// of the store before the folder is removed.
struct Fixture {
  ::qb::testing::TempDir dir;
  std::shared_ptr<core::SqliteStore> store = core::SqliteStore::open(dir.path() / "db").value();
  fs::path data() const { return dir.path(); }
  std::optional<std::string> get(std::string_view key) const { return store->get_config(key).value(); }
  // A failed ASSERT returns from this helper only; the test is marked as failed but goes on.
  void set(std::string_view key, std::string_view v) const { ASSERT_TRUE(store->set_config(key, v)); }
  // Plants what the store's operations would never write, over a connection of its own.
  void exec(std::string_view sql) const {
    // Must name the database file the store itself opened in the "db" folder, or the statement
    // would not reach the store's data.
    auto c = core::Connection::open(dir.path() / "db" / "quillbeam.db");
    ASSERT_TRUE(c);
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Returns -1 when the count cannot be read, so a failed query is not mistaken for an empty
  // table.
  std::int64_t stats_rows() const {
    auto c = core::Connection::open(dir.path() / "db" / "quillbeam.db");
    if (!c) return -1;
    auto r =
        c->query_one("SELECT COUNT(*) FROM group_stats", [](const core::Row& row) { return row.i64(0); });
    return r && *r ? **r : -1;
  }
};

// The result is true only for the exact text "true" with a scope other than "my_groups". That
// scope switches an enabled setting to "false", and whatever scope is stored ends as "all". A key
// that was absent stays absent: the second case gains no enabled key and the fifth no scope.
TEST(StartupRepairsTest, HubraSettingsMigration) {
  struct Case {
    std::optional<std::string> enabled, scope;
    bool result;
    std::optional<std::string> enabled_after, scope_after;
  };
  const std::vector<Case> cases = {
      {"true", "my_groups", false, "false", "all"},
      {std::nullopt, "my_groups", false, std::nullopt, "all"},
      {"true", "weird", true, "true", "all"},
      {"true", "all", true, "true", "all"},
      {"true", std::nullopt, true, "true", std::nullopt},
      {"TRUE", "all", false, "TRUE", "all"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.enabled) f.set("hubra:enabled", *c.enabled);
    if (c.scope) f.set("hubra:scope", *c.scope);
    EXPECT_EQ(migrate_hubra_settings(*f.store), c.result) << c.scope.value_or("-");
    EXPECT_EQ(f.get("hubra:enabled"), c.enabled_after);
    EXPECT_EQ(f.get("hubra:scope"), c.scope_after);
  }
}

// Where both prefixes hold a setting, the existing vessa value wins: "false" stays and the old
// "true" is dropped. The capacity has no vessa counterpart, so 70 moves over. Both old keys go in
// either case.
TEST(StartupRepairsTest, StashPrefixKeepsExistingVessaKeys) {
  Fixture f;
  f.set("stash:enabled", "true");
  f.set("vessa:enabled", "false");
  f.set("stash:capacity_gb", "70");
  migrate_vessa_setting_prefix(*f.store);
  EXPECT_EQ(f.get("vessa:enabled"), "false");
  EXPECT_EQ(f.get("vessa:capacity_gb"), "70");
  EXPECT_EQ(f.get("stash:enabled"), std::nullopt);
  EXPECT_EQ(f.get("stash:capacity_gb"), std::nullopt);
}

// A custom path that lacks the "vessa" folder at its end gets it appended, in the returned root
// and in the stored setting. One that already ends in it is left alone, so repeated starts do not
// nest vessa/vessa. Both blocks contain a media folder, so its presence alone does not decide.
TEST(StartupRepairsTest, CustomPathCorrection) {
  {
    Fixture f;
    const fs::path custom = f.data() / "almacen";
    fs::create_directories(custom / "media");
    f.set("vessa:custom_path", custom.string());
    EXPECT_EQ(repair_vessa_paths(*f.store, f.data()), custom / "vessa");
    EXPECT_EQ(f.get("vessa:custom_path"), (custom / "vessa").string());
  }
  {
    Fixture f;
    const fs::path custom = f.data() / "x" / "vessa";
    fs::create_directories(custom / "media");
    f.set("vessa:custom_path", custom.string());
    EXPECT_EQ(repair_vessa_paths(*f.store, f.data()), custom);
    EXPECT_EQ(f.get("vessa:custom_path"), custom.string());
  }
}

// Shard folders straight in the base: nine stay, ten move, and one that holds a file that
// is not a fragment stays with its content, whatever the count.
TEST(StartupRepairsTest, OrphanShardFolders) {
  struct Case {
    int shards;
    bool user_file;
    bool moved;
  };
  for (const auto& c : std::vector<Case>{{9, false, false}, {10, false, true}, {11, true, true}}) {
    Fixture f;
    const fs::path base = f.data();
    for (int i = 0; i < c.shards; ++i) {
      // Two hex digits per folder: ten shards give 00 to 09, eleven give 00 to 0a.
      const std::string name = fmt::format("{:02x}", i);
      // The content carries the folder name, so a fragment can be traced to its origin, such as
      // "frag00".
      write(base / name / kCidA, "frag" + name);
      write(base / name / (kCidA + ".mime"), "image/png");
    }
    // Of eleven folders, ten remain without this one, so the others still move while 00 stays.
    if (c.user_file) write(base / "00" / "holiday.jpg", "mine");
    const fs::path root = repair_vessa_paths(*f.store, f.data());
    // The root is the vessa folder even when nine shards are too few to be moved into it.
    EXPECT_EQ(root, base / "vessa");
    // Folder 01 exists in every case and never receives the user file, so it shows what happens to
    // an ordinary shard.
    EXPECT_EQ(fs::exists(root / "01" / kCidA), c.moved) << c.shards;
    EXPECT_EQ(fs::exists(base / "01"), !c.moved);
    if (c.user_file) {
      EXPECT_EQ(read(base / "00" / "holiday.jpg"), "mine");
      EXPECT_EQ(read(base / "00" / kCidA), "frag00");
    }
  }
}

// _stash and stash are merged file by file; a file the root holds at another size stays
// in place with its folder, one of equal size goes; a folder with other content stays whole.
TEST(StartupRepairsTest, LegacyStashFolders) {
  {
    Fixture f;
    write(f.data() / "_stash" / "ab" / kCidA, "12345");
    write(f.data() / "stash" / "cd" / kCidB, "xyz");
    const fs::path root = repair_vessa_paths(*f.store, f.data());
    EXPECT_EQ(read(root / "ab" / kCidA), "12345");
    EXPECT_EQ(read(root / "cd" / kCidB), "xyz");
    // Once their fragments have moved, the emptied legacy folders are removed as well.
    EXPECT_FALSE(fs::exists(f.data() / "_stash"));
    EXPECT_FALSE(fs::exists(f.data() / "stash"));
  }
  {
    Fixture f;
    // Size decides, not content: "12345" and "54321" are both five bytes, so the legacy file goes.
    // "long copy" has nine bytes against five in "short", so both files are kept.
    write(f.data() / "vessa" / "ab" / kCidA, "12345");
    write(f.data() / "vessa" / "ab" / kCidB, "long copy");
    write(f.data() / "stash" / "ab" / kCidA, "54321");  // same size: a copy, goes
    write(f.data() / "stash" / "ab" / kCidB, "short");  // other size: stays
    repair_vessa_paths(*f.store, f.data());
    EXPECT_FALSE(fs::exists(f.data() / "stash" / "ab" / kCidA));
    EXPECT_EQ(read(f.data() / "stash" / "ab" / kCidB), "short");
    EXPECT_EQ(read(f.data() / "vessa" / "ab" / kCidB), "long copy");
  }
  {
    Fixture f;
    write(f.data() / "stash" / "ab" / kCidA, "frag");
    // One foreign file at the top holds back the whole stash, including ab, which contains nothing
    // but a fragment. Shard folders in the base are instead judged one by one.
    write(f.data() / "stash" / "notes.txt", "user data");
    repair_vessa_paths(*f.store, f.data());
    EXPECT_EQ(read(f.data() / "stash" / "notes.txt"), "user data");
    EXPECT_EQ(read(f.data() / "stash" / "ab" / kCidA), "frag");
    EXPECT_FALSE(fs::exists(f.data() / "vessa" / "ab" / kCidA));
  }
}

TEST(StartupRepairsTest, HlsCleanupJoinsOnlyContentIds) {
  Fixture f;
  const fs::path frags = f.data() / "media" / "_fragments";
  write(frags / kCidA, std::string(1024 * 1024, 'x'));
  // The message names only the content id; the .mime file beside the fragment has to be removed
  // along with it.
  write(frags / (kCidA + ".mime"), "video/mp4");
  write(f.data() / "outside", "keep");
  core::ChatMessage m;
  m.id = "m1";
  m.group_id = "g";
  m.hls_init_cid = kCidA;
  // Joined to the _fragments folder, the first entry would climb past media and reach the
  // "outside" file written above, so it must be skipped because it is not a content id. The second
  // is a valid id without a file, which must not stop the cleanup.
  m.hls_segment_cids = {"../../outside", kCidB};
  ASSERT_TRUE(f.store->upsert_message(m));
  cleanup_legacy_hls_fragments(*f.store, f.data());
  EXPECT_FALSE(fs::exists(frags / kCidA));
  EXPECT_FALSE(fs::exists(frags / (kCidA + ".mime")));
  EXPECT_EQ(read(f.data() / "outside"), "keep");
  EXPECT_TRUE(fs::exists(frags));
  // The marker is set after the work, and later starts then skip it.
  EXPECT_EQ(f.get("hls:legacy_fragments_cleared"), "1");
}

TEST(StartupRepairsTest, HlsCleanupMarkerStates) {
  Fixture f;
  cleanup_legacy_hls_fragments(*f.store, f.data());  // no _fragments folder: done at once
  EXPECT_EQ(f.get("hls:legacy_fragments_cleared"), "1");
  Fixture g;
  write(g.data() / "media" / "_fragments" / kCidA, "x");
  // With the marker already set, the fragment stays although a stored message still refers to it.
  g.set("hls:legacy_fragments_cleared", "1");
  core::ChatMessage m;
  m.id = "m1";
  m.group_id = "g";
  m.hls_init_cid = kCidA;
  ASSERT_TRUE(g.store->upsert_message(m));
  cleanup_legacy_hls_fragments(*g.store, g.data());
  EXPECT_TRUE(fs::exists(g.data() / "media" / "_fragments" / kCidA));
}

// Only the exact marker "1" counts as done; "true" and "11" lead to a rebuild and are replaced by
// "1". When the rebuild fails, the marker keeps its earlier state, so the next start tries again.
// One message in one group makes one row.
TEST(StartupRepairsTest, GroupStatsMarker) {
  struct Case {
    const char* before;  // "": no marker
    bool store_fails;
    std::optional<std::string> after;
    std::int64_t rows;  // statistics rows afterwards
  };
  const Case cases[] = {
      {"", false, "1", 1},         {"true", false, "1", 1},   {"11", false, "1", 1}, {"1", false, "1", 0},
      {"", true, std::nullopt, 0}, {"true", true, "true", 0}, {"1", true, "1", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (*c.before) f.set("group_stats:initialized", c.before);
    core::ChatMessage m;
    m.id = "m1";
    m.group_id = "g";
    ASSERT_TRUE(f.store->upsert_message(m));
    // Removes whatever storing the message put there, so a row found afterwards can only come from
    // the rebuild.
    f.exec("DELETE FROM group_stats");
    // A trigger is part of the database schema, so it also refuses inserts made over the store's
    // own connection. With marker "1" no insert is attempted, and the result is the same with or
    // without it.
    if (c.store_fails)
      f.exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON group_stats BEGIN SELECT RAISE(ABORT, 'disk says no'); "
          "END");
    rebuild_group_stats_once(*f.store);
    EXPECT_EQ(f.get("group_stats:initialized"), c.after) << c.before << " " << c.store_fails;
    EXPECT_EQ(f.stats_rows(), c.rows) << c.before << " " << c.store_fails;
  }
}

}  // namespace
}  // namespace qb::desktop::startup_repairs_test

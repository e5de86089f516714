/*
 * Drives the store's group and directory operations against a real SQLite database and checks both
 * what they return and what the tables hold. Rows go in through the store, while damaged values
 * and refusing triggers are planted over a separate raw connection, which also does the counting.
 * Joined groups and directory entries are separate rows that may share an id, so several tests
 * write both and check which one an operation touches. The failure tests abort one statement
 * inside an operation and then compare the tables with their earlier state. A trigger stays in the
 * database until it is dropped, so a test that goes on after a refusal has to drop it first.
 */
#include <fmt/format.h>

#include <vector>

#include "core/tests/store_fixture.h"

namespace qb::core::store_groups_test {
namespace {

using namespace fixture;

using StoreGroups = StoreTest;

// The second upsert carries an empty tag list, so tags left over from the first would show that
// columns were merged instead of replaced.
TEST_F(StoreGroups, UpsertReplacesTheWholeRowAndListsRoundTrip) {
  auto g = group("g1", "Cocina");
  ok(store->upsert_group(g));
  g.name = "Cocina 2";
  g.tags = {};
  ok(store->upsert_group(g));
  EXPECT_EQ(ok(store->get_group("g1")), g);
  EXPECT_EQ(ok(store->list_groups()), std::vector<Group>{g});
  EXPECT_EQ(ok(store->get_group("nope")), std::nullopt);
  // Lists are kept as JSON text, and an empty list is stored as '[]', not as NULL or an empty
  // string.
  EXPECT_EQ(count("groups WHERE tags = '[]' AND topic_ids = '[\"qlbm3/group/g1\"]'"), 1);
  EXPECT_EQ(ok(store->get_group_creator("g1")), (Bytes{1, 2, 3}));
}

// The directory row does carry creator bytes {1, 2, 3}, so the empty answer shows that the lookup
// does not fall back to the directory.
TEST_F(StoreGroups, CreatorIsOnlyForJoinedGroups) {
  ok(store->upsert_directory_entry(group("d1", "Fotos")));
  EXPECT_EQ(ok(store->get_group_creator("d1")), std::nullopt);
}

TEST_F(StoreGroups, UnparsableListsReadEmptyButWrongTypesFail) {
  ok(store->upsert_group(group("g1", "Cocina")));
  // Two kinds of bad list: text that is no JSON at all, and valid JSON whose elements are numbers
  // instead of strings. Both read as an empty list, and the rest of the row is still delivered.
  exec("UPDATE groups SET topic_ids = 'not json', tags = '[1,2]'");
  auto g = ok(store->get_group("g1"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->topic_ids.empty());
  EXPECT_TRUE(g->tags.empty());
  EXPECT_EQ(g->name, "Cocina");
  // SQLite keeps text that it cannot convert even in an integer column, so the row now holds a
  // string where a number is read. That is an error, not a zero, and one such row fails the whole
  // listing.
  exec("UPDATE groups SET created_at = 'ayer'");
  EXPECT_FALSE(store->list_groups());
  EXPECT_TRUE(store->count_directory());  // the connection stays usable
}

TEST_F(StoreGroups, ListTextThatIsNotUtf8FailsBeforeWriting) {
  auto g = group("g1", "Cocina");
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the tag cannot become JSON text. The upsert
  // has to report this and leave no partial row behind.
  g.tags = {std::string("\xff\xfe")};
  EXPECT_FALSE(store->upsert_group(g));
  EXPECT_EQ(count("groups"), 0);
}

// A placeholder here is a lowercase prefix followed by eight characters, 14 bytes in all, as in
// grupo_abcdefgh. A longer tail or a capital first letter makes the name count as proper, and it
// then replaces the stored one.
TEST_F(StoreGroups, PlaceholderNamesNeverReplaceADirectoryRow) {
  struct Case {
    const char* name;
    bool replaces_existing;
  };
  const Case cases[] = {
      {"grupo_abcdefgh", false},
      {"group_abcdefgh", false},
      {"group_abcdefghijklmn", true},  // 20 bytes: a proper name
      {"Grupo_abcdefgh", true},        // capital letter: a proper name here
      {"Cocina", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the row at the start of each round. A proper name replaces whatever the previous case
    // left, so the cases do not depend on their order.
    ok(store->upsert_directory_entry(group("d1", "Proper name")));
    ok(store->upsert_directory_entry(group("d1", c.name)));
    EXPECT_EQ(ok(store->get_directory_entry("d1"))->name, c.replaces_existing ? c.name : "Proper name");
  }
  // A placeholder still creates a new row.
  ok(store->upsert_directory_entry(group("d2", "grupo_12345678")));
  EXPECT_EQ(ok(store->get_directory_entry("d2"))->name, "grupo_12345678");
  // d1 was written many times and d2 once, which still makes two rows.
  EXPECT_EQ(ok(store->count_directory()), 2);
  EXPECT_EQ(ok(store->list_directory()).size(), 2u);
}

TEST_F(StoreGroups, RepairCopiesProperNamesAcrossTables) {
  // groups proper, directory placeholder: the name goes into directory.
  ok(store->upsert_group(group("a", "Cocina")));
  ok(store->upsert_directory_entry(group("a", "grupo_aaaaaaaa")));
  // directory proper, groups placeholder (capital G counts for the repair).
  auto d = group("b", "Fotos");
  // Each side of b lacks something: the directory has the description but no creator name, the
  // groups row has the creator name but no description.
  d.description = "fotos del viaje";
  d.creator_name = "";
  ok(store->upsert_directory_entry(d));
  auto g = group("b", "Grupo_bbbbbbbb");
  g.description = "";
  g.creator_name = "luis";
  ok(store->upsert_group(g));
  // both placeholders: nothing changes.
  ok(store->upsert_group(group("c", "grupo_cccccccc")));
  ok(store->upsert_directory_entry(group("c", "group_cccccccc")));

  // Two rows are repaired: a in the directory and b in groups. The pair c has no proper name to
  // copy from, so it is not counted.
  EXPECT_EQ(ok(store->repair_placeholder_group_names()), 2u);
  EXPECT_EQ(ok(store->get_directory_entry("a"))->name, "Cocina");
  auto b = *ok(store->get_group("b"));
  EXPECT_EQ(b.name, "Fotos");
  EXPECT_EQ(b.description, "fotos del viaje");
  // The empty creator name in the directory must not erase the one already in groups.
  EXPECT_EQ(b.creator_name, "luis");
  EXPECT_EQ(ok(store->get_group("c"))->name, "grupo_cccccccc");
  EXPECT_EQ(ok(store->get_directory_entry("c"))->name, "group_cccccccc");
  // The first run left nothing to copy, so repeating the repair is harmless and reports zero.
  EXPECT_EQ(ok(store->repair_placeholder_group_names()), 0u);
}

TEST_F(StoreGroups, PurgeClearsNineTablesAndLeavesMedia) {
  ok(store->upsert_group(group("g1", "Cocina")));
  ok(store->upsert_directory_entry(group("g1", "Cocina")));
  // Both groups hold a message with the id m1, so a purge that matched on the message id alone
  // would also take the one in g2.
  auto m = msg("g1", "m1", 10, 5);
  m.media_cid = "cid1";
  ok(store->upsert_message(m));
  ok(store->upsert_message(msg("g2", "m1", 10)));
  ok(store->add_like("l1", "m1", "g1", "peerA", 0.5, 10, {}));
  ok(store->add_report("r1", "m1", "g1", "peerA", 0.5, "spam", 10, {}));
  ok(store->put_tombstone("m1", "g1", 0.5, 11));
  ok(store->ensure_reputation_row("g1", "peerA"));
  ok(store->mark_full_history_synced("g1"));
  ok(store->put_media_index("cid1", "Cocina/cid1"));

  ok(store->purge_group("g1"));
  // Tables where g2 may have rows are filtered by group. The others were filled for g1 only and
  // must end up empty.
  for (const char* t :
       {"messages WHERE group_id = 'g1'", "groups", "directory", "reports", "likes", "tombstones",
        "reputation", "group_stats WHERE group_id = 'g1'", "group_sync_state"}) {
    EXPECT_EQ(count(t), 0) << t;
  }
  EXPECT_EQ(count("messages WHERE group_id = 'g2'"), 1);
  // The media index is keyed by content id, not by group, and the purge leaves its entry in place.
  EXPECT_EQ(ok(store->get_media_path("cid1")), "Cocina/cid1");
}

// Leaving keeps the messages and the full-history flag but forgets how far the history is
// whole: what the node misses while it is not a member is asked again. All or nothing.
TEST_F(StoreGroups, LeavingForgetsTheWholeHistoryMarkAndDeletingRemovesIt) {
  // Each group takes one path: g1 is left, g2 is purged, and g3 meets a refusal half way.
  for (const char* id : {"g1", "g2", "g3"}) {
    ok(store->upsert_group(group(id, "Cocina")));
    ok(store->upsert_message(msg(id, "m1", 10)));
    ok(store->extend_whole_history_mark(id, 0, 100));
  }
  ok(store->mark_full_history_synced("g1"));

  ok(store->delete_group_row("g1"));
  EXPECT_EQ(ok(store->whole_history_mark("g1")), std::nullopt);
  // The flag survives although the mark is gone, so the sync row is updated on leaving and not
  // deleted.
  EXPECT_FALSE(ok(store->needs_full_history_sync("g1")));
  EXPECT_EQ(count("messages WHERE group_id = 'g1'"), 1);
  EXPECT_EQ(ok(store->whole_history_mark("g2")), 100);

  ok(store->purge_group("g2"));
  EXPECT_EQ(ok(store->whole_history_mark("g2")), std::nullopt);
  EXPECT_EQ(count("group_sync_state WHERE group_id = 'g2'"), 0);

  // Leaving clears the mark with an UPDATE, which this trigger aborts. The groups row of g3 must
  // then survive too, because both changes belong to one transaction.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON group_sync_state BEGIN SELECT RAISE(ABORT, 'planted refusal'); "
      "END");
  auto refused = store->delete_group_row("g3");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("planted refusal"), std::string::npos);
  EXPECT_TRUE(ok(store->get_group("g3")));
  EXPECT_EQ(ok(store->whole_history_mark("g3")), 100);
}

TEST_F(StoreGroups, PurgeThatFailsPartWayKeepsEveryRow) {
  // Every table needs at least one row for g1. SQLite fires a delete trigger once per deleted row,
  // so on an empty table the planted refusal would never happen and the purge would succeed.
  ok(store->upsert_group(group("g1", "Cocina")));
  ok(store->upsert_directory_entry(group("g1", "Cocina")));
  ok(store->upsert_message(msg("g1", "m1", 10, 5)));
  ok(store->add_like("l1", "m1", "g1", "peerA", 0.5, 10, {}));
  ok(store->add_report("r1", "m1", "g1", "peerA", 0.5, "spam", 10, {}));
  ok(store->put_tombstone("m1", "g1", 0.5, 11));
  ok(store->ensure_reputation_row("g1", "peerA"));
  ok(store->mark_full_history_synced("g1"));
  const char* tables[] = {"messages",   "groups",     "directory",   "reports",         "likes",
                          "tombstones", "reputation", "group_stats", "group_sync_state"};
  std::vector<std::int64_t> before;
  for (const char* t : tables) before.push_back(count(t));
  // Each delete in turn refuses: the ones before it must come back too.
  for (const char* failing : tables) {
    exec(fmt::format(
        "CREATE TRIGGER refuse BEFORE DELETE ON {} BEGIN SELECT RAISE(ABORT, 'planted refusal'); END",
        failing));
    auto r = store->purge_group("g1");
    ASSERT_FALSE(r) << failing;
    EXPECT_NE(r.error().text().find("planted refusal"), std::string::npos) << r.error().text();
    // Compares all nine tables after each refusal, whichever of them refused, so the test does not
    // depend on the order in which the purge deletes.
    for (std::size_t i = 0; i < std::size(tables); ++i) EXPECT_EQ(count(tables[i]), before[i]) << failing;
    // The next round creates a trigger of the same name, and this one would also go on refusing.
    exec("DROP TRIGGER refuse");
  }
  // With no trigger left the same purge succeeds, which shows that the earlier failures came from
  // the planted refusals alone.
  ok(store->purge_group("g1"));
  for (const char* t : tables) EXPECT_EQ(count(t), 0) << t;
}

// A peer's record that merges to the stored directory row (the exchange of every new
// connection, a repeated announce) changes nothing and writes nothing; any difference does.
TEST_F(StoreGroups, AMergeEqualToTheDirectoryRowWritesNothing) {
  auto g = group("d1", "Cocina");
  g.tags = {"a", "b"};
  EXPECT_TRUE(ok(store->merge_directory_entry(g)));
  // The triggers record writes to the directory as rows in a table of their own, so a rewrite with
  // identical values is noticed even though the row looks the same afterwards.
  exec("CREATE TABLE seen_writes (what TEXT);"
       "CREATE TRIGGER note_delete AFTER DELETE ON directory BEGIN INSERT INTO seen_writes VALUES ('d'); END;"
       "CREATE TRIGGER note_insert AFTER INSERT ON directory BEGIN INSERT INTO seen_writes VALUES ('i'); END;");
  // The merge still reports true when it has nothing to write.
  EXPECT_TRUE(ok(store->merge_directory_entry(g)));
  EXPECT_EQ(count("seen_writes"), 0);
  EXPECT_EQ(ok(store->get_directory_entry("d1")), g);

  auto more = g;
  more.member_count += 1;
  EXPECT_TRUE(ok(store->merge_directory_entry(more)));
  // One changed field, the member count going from 1 to 2, is enough for a write. It also proves
  // that the insert trigger works, so the zero above means something.
  EXPECT_EQ(count("seen_writes WHERE what = 'i'"), 1);
  EXPECT_EQ(ok(store->get_directory_entry("d1")), more);
}

// Removing the joined row is narrower than a purge: the directory entry and the stored messages
// stay.
TEST_F(StoreGroups, DeleteGroupRowKeepsDirectoryAndMessages) {
  ok(store->upsert_group(group("g1", "Cocina")));
  ok(store->upsert_directory_entry(group("g1", "Cocina")));
  ok(store->upsert_message(msg("g1", "m1", 10)));
  ok(store->delete_group_row("g1"));
  EXPECT_EQ(ok(store->get_group("g1")), std::nullopt);
  EXPECT_TRUE(ok(store->get_directory_entry("g1")));
  EXPECT_EQ(ok(store->count_group_messages("g1")), 1);
}

}  // namespace
}  // namespace qb::core::store_groups_test

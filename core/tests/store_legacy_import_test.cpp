/*
 * Checks the one-time import that runs while the store opens and finds the files of a previous
 * store in its folder. The previous store is faked in memory: a test fills a shared FakeData with
 * trees, and the opener passed in the options hands the import a FakeStore that reads from it. The
 * import copies the trees into SQLite tables, writes a marker under kSchemaVersionKey and moves
 * the old files to a backup folder. The files must be planted before the open that is meant to
 * import them. FakeData outlives every open, so its counters tell whether the previous store was
 * opened and closed.
 */
#include <fstream>

#include "base/src/proto.h"
#include "core/tests/store_fixture.h"

namespace qb::core::store_legacy_import_test {
namespace {

using namespace fixture;

// The previous store as the tests fill it: named trees in order, and the default tree.
struct FakeTree final : LegacyTree {
  // Kept in the order of insertion, which is also the walking order. An element holding an error
  // stands for an entry that could not be read.
  std::vector<std::expected<LegacyEntry, std::string>> entries;
  void add(std::string_view key, Bytes value) {
    entries.push_back(LegacyEntry{to_bytes(key), std::move(value)});
  }
  void add(std::string_view key, std::string_view value) { add(key, to_bytes(value)); }
  void walk(const std::function<void(std::expected<LegacyEntry, std::string>)>& visit) override {
    // The visitor takes its argument by value and gets a copy, so the same tree can be walked
    // again by a later open.
    for (const auto& e : entries) visit(e);
  }
};

// Held by shared pointer in the test and in every FakeStore, so opens and closed can still be
// checked after the store under test has dropped its reader.
struct FakeData {
  std::vector<std::pair<Bytes, FakeTree>> trees;
  FakeTree default_tree;
  int opens = 0;
  bool closed = false;
  // Appends a tree and returns a reference into the vector. The next call may reallocate the
  // vector and leave that reference dangling, so fill one tree completely before asking for
  // another.
  FakeTree& tree(std::string_view name) { return trees.emplace_back(to_bytes(name), FakeTree{}).second; }
};

// Trees are handed out as views onto the shared data.
struct TreeView final : LegacyTree {
  // Borrowed from FakeData, which must outlive the view and gain no named trees while it is in
  // use.
  FakeTree* t;
  explicit TreeView(FakeTree* tree) : t(tree) {}
  void walk(const std::function<void(std::expected<LegacyEntry, std::string>)>& visit) override {
    t->walk(visit);
  }
};

struct FakeStore final : LegacyStore {
  std::shared_ptr<FakeData> d;
  explicit FakeStore(std::shared_ptr<FakeData> data) : d(std::move(data)) {}
  std::expected<std::unique_ptr<LegacyTree>, std::string> open_tree(ByteSpan name) override {
    for (auto& [n, t] : d->trees) {
      // The caller receives ownership of the result, while the tree itself belongs to the shared
      // data. A small view is handed out instead.
      if (std::equal(n.begin(), n.end(), name.begin(), name.end())) return std::make_unique<TreeView>(&t);
    }
    return std::unexpected("no such tree");
  }
  std::vector<Bytes> tree_names() override {
    std::vector<Bytes> out;
    // Names come out in the order the trees were added. The test of duplicate messages relies on
    // this to decide which copy is walked last.
    for (auto& [n, t] : d->trees) out.push_back(n);
    return out;
  }
  LegacyTree& default_tree() override { return d->default_tree; }
  // Only records the call. The data stays readable, so a retry can open the same fake again.
  void close() override { d->closed = true; }
};

// The path is ignored, and each call counts as one open. The lambda holds its own reference to the
// data, so it may outlive the caller.
LegacyStoreOpener opener_for(std::shared_ptr<FakeData> d) {
  return [d](const fs::path&) -> std::expected<std::unique_ptr<LegacyStore>, std::string> {
    ++d->opens;
    return std::make_unique<FakeStore>(d);
  };
}

// Writes the record in protobuf wire format with the field numbers the import has to understand.
// Empty optional fields are left out, and a repeated field is written once per element.
Bytes encode(const ChatMessage& m) {
  using namespace proto;
  Bytes b;
  put_string_field(b, 1, m.id);
  put_string_field(b, 2, m.group_id);
  put_bytes_field(b, 3, m.sender_peer_id);
  put_string_field(b, 4, m.sender_name);
  put_varint_field(b, 5, static_cast<std::uint64_t>(m.timestamp));
  if (!m.text.empty()) put_string_field(b, 6, m.text);
  if (!m.media_cid.empty()) put_string_field(b, 8, m.media_cid);
  if (m.media_size) put_varint_field(b, 11, static_cast<std::uint64_t>(m.media_size));
  if (m.media_width) put_varint_field(b, 12, m.media_width);
  if (!m.thumb_cid.empty()) put_string_field(b, 14, m.thumb_cid);
  for (const auto& s : m.hls_segment_cids) put_string_field(b, 18, s);
  if (!m.reshare_of_msg_id.empty()) put_string_field(b, 19, m.reshare_of_msg_id);
  put_varint_field(b, 20, 1);  // a field of a later version: skipped
  return b;
}

// Unlike the optional message fields, every tag is written even when empty, so that the list a,
// empty, b can come back with all three elements.
Bytes encode(const Group& g) {
  using namespace proto;
  Bytes b;
  put_string_field(b, 1, g.id);
  put_string_field(b, 2, g.name);
  put_string_field(b, 3, g.description);
  put_bytes_field(b, 5, g.creator_peer_id);
  put_varint_field(b, 6, static_cast<std::uint64_t>(g.created_at));
  for (const auto& t : g.topic_ids) put_string_field(b, 7, t);
  for (const auto& t : g.tags) put_string_field(b, 8, t);
  put_varint_field(b, 9, g.member_count);
  put_string_field(b, 10, g.creator_name);
  return b;
}

struct StoreLegacyImport : StoreTest {
  std::shared_ptr<FakeData> data = std::make_shared<FakeData>();
  void SetUp() override {}  // each test opens once it has planted the previous store

  // The marker file is what identifies a previous store. The extra file and the subfolder are
  // there to show that the backup moves both kinds.
  void plant_previous_store() {
    fs::create_directories(dir());
    std::ofstream(dir() / kLegacyStoreMarkerFile) << "segment_size: 524288";
    std::ofstream(dir() / "blobs.bin") << "old";
    fs::create_directories(dir() / "snap.0001");
  }
  // Every call wraps the same data, so the open counter adds up over several opens within one
  // test.
  std::shared_ptr<SqliteStore> open_with_fake() {
    StoreOptions o;
    o.legacy_store = opener_for(data);
    return open(std::move(o));
  }
  // The backup folder is a sibling of the database folder, not a part of it.
  fs::path backup() const { return tmp / "data" / kLegacyBackupFolder; }
};

TEST_F(StoreLegacyImport, NothingHappensWithoutThePreviousStore) {
  const auto mark = log_text().size();
  store = open_with_fake();
  ASSERT_TRUE(store);
  EXPECT_EQ(data->opens, 0);
  EXPECT_EQ(ok(store->get_config(kSchemaVersionKey)), std::nullopt);
  // The shortened word matches both "Migrated" and "Migration", so no line of the import can slip
  // through.
  EXPECT_EQ(log_count_since(mark, "Migrat"), 0);
}

TEST_F(StoreLegacyImport, MarkerWithAnyValueStopsTheImport) {
  plant_previous_store();
  store = open();  // the first open, without a reader, leaves the previous store alone
  ASSERT_TRUE(store);
  // An empty value is enough: the import looks at whether the key exists, not at what it holds.
  ok(store->set_config(kSchemaVersionKey, ""));
  // Closes the first store before the next one opens. Plain assignment would open the new store
  // while the old one was still alive.
  store.reset();
  data->default_tree.add("k", "v");
  store = open_with_fake();
  ASSERT_TRUE(store);
  EXPECT_EQ(data->opens, 0);
  EXPECT_TRUE(fs::exists(dir() / kLegacyStoreMarkerFile));
  EXPECT_EQ(ok(store->get_config("k")), std::nullopt);
}

TEST_F(StoreLegacyImport, WithoutAReaderThePreviousStoreStaysForLater) {
  plant_previous_store();
  store = open();
  ASSERT_TRUE(store);
  // No marker may be written here, since it would stop the import for good once a reader is
  // available.
  EXPECT_EQ(ok(store->get_config(kSchemaVersionKey)), std::nullopt);
  EXPECT_TRUE(fs::exists(dir() / kLegacyStoreMarkerFile));
  store.reset();
  data->default_tree.add("k", "v");
  store = open_with_fake();
  EXPECT_EQ(ok(store->get_config("k")), "v");
}

TEST_F(StoreLegacyImport, CopiesEveryTreeOnceAndBacksTheFilesUp) {
  plant_previous_store();
  // A first open without a reader brings the database to the current generation, whose
  // reset empties the media folder; the media files are in place after it.
  ASSERT_TRUE(open());
  // Taken after the preparatory open, so only log lines of the importing open are counted.
  const auto mark = log_text().size();
  fs::create_directories(tmp / "data" / "media" / "Cocina");
  std::ofstream(tmp / "data" / "media" / "Cocina" / "f1") << "x";
  // This file exists but lies beside the media folder. The index entries pointing to it are
  // therefore refused for their location, not because the file is missing.
  std::ofstream(tmp / "data" / "outside") << "x";

  data->tree("groups").add("g1", encode(group("g1", "Cocina")));
  // Sets fields from both ranges: the width is expected to arrive, while the thumbnail, segment
  // and reshare fields are expected to be dropped.
  auto m1 = msg("g1", "m1", 5, 40);
  m1.thumb_cid = "thumb";
  m1.hls_segment_cids = {"s1"};
  m1.reshare_of_msg_id = "m0";
  m1.media_width = 640;
  auto& first = data->tree("msg:g1");
  first.add("m1", encode(m1));
  // Three damaged entries follow the good one. Each is skipped on its own and does not end the
  // walk or fail the import. Here 0xFF has its high bit set and so promises another byte that
  // never comes.
  first.add("bad", Bytes{0x08, 0xFF});                                // ends inside a varint
  first.add("badtype", Bytes{0x0A, 0x02, 0xC3, 0x28});                // id is not UTF-8
  first.entries.push_back(std::unexpected(std::string("io error")));  // unreadable entry
  auto m1_later = m1;
  m1_later.text = "later copy";
  // The prefix alone, with nothing after the colon, still counts as a message tree. It holds
  // messages of both g1 and g2, so the group is taken from the record and not from the tree name.
  auto& second = data->tree("msg:");
  second.add("m1", encode(m1_later));
  second.add("m2", encode(msg("g2", "m2", 6)));
  // Neither name begins with the exact lowercase prefix and its colon, so both trees are passed
  // over and g3 stays empty.
  data->tree("msg").add("x", encode(msg("g3", "no", 1)));
  data->tree("MSG:g3").add("x", encode(msg("g3", "no", 1)));
  // A tree without entries is still visited and gets its own log line.
  data->tree("msg:empty");
  data->tree("directory").add("d1", encode(group("d1", "Fotos")));
  auto& peers = data->tree("peers");
  peers.add("peerA", "[\"/ip4/1.2.3.4/tcp/1\"]");
  // The literal is split because a hex escape takes every hex digit that follows, and the B would
  // become part of it.
  peers.add(std::string_view("peer\xff"
                             "B"),
            Bytes{'a', 0xC3});
  // Only c1 is kept. The file of c2 does not exist, c3 climbs out of the media folder, and c4 is
  // an absolute path.
  auto& media = data->tree("media_index");
  media.add("c1", "Cocina/f1");
  media.add("c2", "Cocina/missing");
  media.add("c3", "../outside");
  media.add("c4", (tmp / "data" / "outside").string());
  data->default_tree.add("media:concurrency_cap", "4");
  // The old values of these two keys must not survive: after the import they read 3 and 1 instead
  // of 2 and 7.
  data->default_tree.add("network_version", "2");
  data->default_tree.add(kSchemaVersionKey, "7");

  store = open_with_fake();
  ASSERT_TRUE(store);
  EXPECT_EQ(data->opens, 1);
  EXPECT_TRUE(data->closed);

  EXPECT_EQ(ok(store->get_group("g1"))->name, "Cocina");
  EXPECT_EQ(ok(store->get_group("g1"))->tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ok(store->get_directory_entry("d1"))->name, "Fotos");

  auto page = ok(store->get_recent_messages("g1", 10));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].text, "later copy");  // the tree walked later wins
  EXPECT_EQ(page[0].media_width, 640u);
  EXPECT_EQ(page[0].thumb_cid, "");  // newer fields are not imported
  EXPECT_TRUE(page[0].hls_segment_cids.empty());
  EXPECT_EQ(page[0].reshare_of_msg_id, "");
  EXPECT_EQ(ok(store->count_group_messages("g2")), 1);
  EXPECT_EQ(ok(store->count_group_messages("g3")), 0);
  // The imported message has a media size of 40, which would show up here if the import went
  // through the normal message upsert accounting.
  EXPECT_EQ(ok(store->get_group_stats("g1")), (GroupStats{0, 0}));  // the import leaves statistics alone

  EXPECT_EQ(count("peers"), 2);
  // Peer text that is not valid UTF-8 is repaired rather than dropped: the stray 0xFF and the
  // cut-off 0xC3 each become the replacement character, EF BF BD in UTF-8.
  EXPECT_EQ(count("peers WHERE peer_id = 'peer\xEF\xBF\xBD"
                  "B' AND addrs_json = 'a\xEF\xBF\xBD'"),
            1);

  EXPECT_EQ(ok(store->get_media_path("c1")), "Cocina/f1");
  for (auto cid : {"c2", "c3", "c4"}) EXPECT_EQ(ok(store->get_media_path(cid)), std::nullopt) << cid;

  EXPECT_EQ(ok(store->get_config("media:concurrency_cap")), "4");
  EXPECT_EQ(ok(store->get_config("network_version")), "3");
  EXPECT_EQ(ok(store->get_config(kSchemaVersionKey)), "1");

  // Everything but the database's own files moved into the backup folder.
  EXPECT_TRUE(fs::exists(dir() / "quillbeam.db"));
  EXPECT_TRUE(fs::exists(dir() / "quillbeam.db-wal"));
  EXPECT_FALSE(fs::exists(dir() / kLegacyStoreMarkerFile));
  EXPECT_TRUE(fs::exists(backup() / kLegacyStoreMarkerFile));
  EXPECT_TRUE(fs::exists(backup() / "blobs.bin"));
  EXPECT_TRUE(fs::is_directory(backup() / "snap.0001"));

  if (log_file()) {
    EXPECT_EQ(log_count_since(mark, "Migrated groups tree"), 1);
    // Three trees qualify: msg:g1, msg: and msg:empty.
    EXPECT_EQ(log_count_since(mark, "Migrated message tree: "), 3);
    EXPECT_EQ(log_count_since(mark, "Migrated message tree: msg:empty"), 1);
    EXPECT_EQ(log_count_since(mark, "Migrated directory tree"), 1);
    EXPECT_EQ(log_count_since(mark, "Migrated peers tree"), 1);
    EXPECT_EQ(log_count_since(mark, "Migrated media_index tree"), 1);
    EXPECT_EQ(log_count_since(mark, "Migrated config (default tree)"), 1);
    EXPECT_EQ(log_count_since(mark, "backed up to"), 1);
    EXPECT_EQ(log_count_since(mark, "Migration to SQLite complete"), 1);
  }

  // A second open finds nothing to do.
  store = open_with_fake();
  ASSERT_TRUE(store);
  EXPECT_EQ(data->opens, 1);
}

TEST_F(StoreLegacyImport, ExistingBackupFolderKeepsTheFilesInPlace) {
  plant_previous_store();
  // The backup folder is already taken, so the files cannot be moved there. The import itself must
  // still succeed.
  fs::create_directories(backup());
  data->default_tree.add("k", "v");
  // Media under the previous custom media folder is found there.
  fs::create_directories(tmp / "custom" / "G");
  std::ofstream(tmp / "custom" / "G" / "f") << "x";
  // The folder is named only in the previous store's own configuration, so the import has to
  // consult that before it checks the media paths.
  data->default_tree.add("media:custom_path", (tmp / "custom").string());
  auto& media = data->tree("media_index");
  media.add("c1", "G/f");
  // There is no file f directly in the custom folder, only in G, so the path is not matched by
  // file name.
  media.add("c2", "f");
  const auto mark = log_text().size();
  store = open_with_fake();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->get_config("k")), "v");
  EXPECT_EQ(ok(store->get_media_path("c1")), "G/f");
  EXPECT_EQ(ok(store->get_media_path("c2")), std::nullopt);
  // The old files still look like an importable store. Only the marker in the config table keeps
  // the next open from importing them again.
  EXPECT_TRUE(fs::exists(dir() / kLegacyStoreMarkerFile));
  EXPECT_TRUE(fs::is_empty(backup()));
  if (log_file()) {
    EXPECT_EQ(log_count_since(mark, "backed up to"), 0);
  }
  store = open_with_fake();
  EXPECT_EQ(data->opens, 1);  // the marker stops the next import
}

TEST_F(StoreLegacyImport, FailuresLeaveNothingAndTheNextOpenRetries) {
  plant_previous_store();
  data->default_tree.add("k", "v");
  StoreOptions failing;
  failing.legacy_store = [](const fs::path&) -> std::expected<std::unique_ptr<LegacyStore>, std::string> {
    return std::unexpected("locked by another process");
  };
  // Opens directly, since the fixture's helper would record the expected failure as a test
  // failure.
  auto r = SqliteStore::open(dir(), std::move(failing));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("locked by another process"), std::string::npos);

  // A failing marker write rolls back every copied row.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON config WHEN NEW.key = '_schema_version' "
      "BEGIN SELECT RAISE(ABORT, 'no marker'); END");
  StoreOptions o;
  o.legacy_store = opener_for(data);
  o.clock = &clock;
  r = SqliteStore::open(dir(), std::move(o));
  ASSERT_FALSE(r);
  // The previous store is closed even when the import fails, which leaves it free for the retry.
  EXPECT_TRUE(data->closed);
  // The row for k was copied in the same transaction as the refused marker, so it must be gone as
  // well.
  EXPECT_EQ(count("config WHERE key = 'k'"), 0);
  EXPECT_TRUE(fs::exists(dir() / kLegacyStoreMarkerFile));

  // With the refusal removed, the untouched files and the missing marker let the next open import
  // everything from the start.
  exec("DROP TRIGGER refuse");
  store = open_with_fake();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->get_config("k")), "v");
}

}  // namespace
}  // namespace qb::core::store_legacy_import_test

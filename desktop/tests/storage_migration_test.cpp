// The media store moved between the default folder and the custom folder through the
// commands, every case over real files, with the custom folder on the same file system and
// on a tmpfs of its own (where every rename fails and each file is copied).
#include <gtest/gtest.h>

#include "core/src/media/volume_marker.h"
#include "desktop/tests/storage_fixture.h"

namespace qb::desktop::testing {
namespace storage_migration_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Tree = std::map<std::string, std::string>;
using core::fixture::log_count_since;
using core::fixture::log_text;
using storage_fixture::put;
using storage_fixture::tree;

struct StorageMigrationTest : StorageCommandTest, ::testing::WithParamInterface<bool> {
  std::unique_ptr<core::fixture::TmpfsMount> disk;
  fs::path custom;
  std::size_t log_mark = 0;

  void SetUp() override {
    StorageCommandTest::SetUp();
    if (GetParam()) {
      disk = std::make_unique<core::fixture::TmpfsMount>(drives.drive('F') / "disk");
      ASSERT_TRUE(disk->ok());
      custom = disk->path() / "QB";
    } else {
      custom = drives.drive('E') / "QB";
    }
    log_mark = log_text().size();
  }
  void use_custom() { ok("set_media_path", R"({"path":)" + json_string(custom.string()) + "}"); }
  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& e : events_named("migrate-progress")) out.push_back(json::parse(e));
    return out;
  }
  // The custom folder's files other than its marker.
  Tree custom_tree() {
    Tree t = tree(custom);
    t.erase(core::media::kVolumeMarkerFile);
    return t;
  }
};

TEST_P(StorageMigrationTest, SortsTheDefaultFolderIntoTheCustomFolder) {
  const fs::path def = default_root();
  const std::string grouped = "group media", unused = "no message", orphaned = "group row gone";
  const std::string cid_g = cid_of(grouped), cid_u = cid_of(unused), cid_n = cid_of(orphaned);
  const std::string cid_p = cid_of("named photo");
  media_message("g1", "Fotos", cid_g);
  media_message("g2", "", cid_n);  // no row for g2
  media_message("g1", "Fotos", cid_p);
  ASSERT_TRUE(store->put_media_index(cid_p, "Fotos_g1/photo.jpg"));
  const Tree before = {
      {"notes.txt", "loose"},
      {cid_u, unused},
      {cid_u + ".mime", "image/png"},
      {cid_n, orphaned},
      {"thumbs/a.jpg", "thumb a"},
      {"thumbs/orphan.mime", "image/gif"},
      {"Fotos_g1/" + cid_g, grouped},
      {"Fotos_g1/" + cid_g + ".mime", "image/jpeg"},
      {"Fotos_g1/photo.jpg", "named photo"},
      {"_fragments/" + cid_p + ".mime", "image/jpeg"},
      {"deep/x/y.txt", "two levels down"},
      {"download.part", "partial"},
  };
  for (const auto& [rel, bytes] : before) put(def / rel, bytes);
  use_custom();

  EXPECT_EQ(ok("migrate_media"), counts(6, 0, 0));

  EXPECT_EQ(custom_tree(), (Tree{
                               {"sin_grupo/notes.txt", "loose"},
                               {"_fragments/" + cid_u, unused},
                               {"_fragments/" + cid_u + ".mime", "image/png"},
                               {"_fragments/" + cid_p + ".mime", "image/jpeg"},
                               {"group_g2/" + cid_n, orphaned},
                               {"thumbs/a.jpg", "thumb a"},
                               {"Fotos_g1/" + cid_g, grouped},
                               {"Fotos_g1/" + cid_g + ".mime", "image/jpeg"},
                               {"Fotos_g1/photo.jpg", "named photo"},
                           }));
  // Left: what is two levels down, a side file without its file, a partial download; the
  // emptied folders are gone.
  EXPECT_EQ(tree(def), (Tree{{"deep/x/y.txt", "two levels down"},
                             {"thumbs/orphan.mime", "image/gif"},
                             {"download.part", "partial"}}));
  EXPECT_FALSE(fs::exists(def / "Fotos_g1"));
  EXPECT_FALSE(fs::exists(def / "_fragments"));

  EXPECT_EQ(indexed(cid_u), "_fragments/" + cid_u);
  EXPECT_EQ(indexed(cid_g), "Fotos_g1/" + cid_g);
  EXPECT_EQ(indexed(cid_n), "group_g2/" + cid_n);
  EXPECT_EQ(indexed(cid_p), "Fotos_g1/photo.jpg");
  EXPECT_EQ(indexed("notes.txt"), "<none>");

  const auto events = progress();
  ASSERT_EQ(events.size(), 7u);
  const std::uint64_t total = 5 + unused.size() + orphaned.size() + 7 + grouped.size() + 11;
  // The totals first, members in their order.
  EXPECT_EQ(events_named("migrate-progress").front(),
            fmt::format(R"({{"bytes_moved":0,"moved":0,"total_bytes":{},"total_files":6}})", total));
  EXPECT_EQ(events.back()["bytes_moved"], total);
  EXPECT_EQ(events.back()["moved"], 6);
  EXPECT_EQ(log_count_since(log_mark, "Media migration complete: 6 moved, 0 skipped, 0 errors"), 1);

  // Run again: what is left is no work (a side file, a partial download, a deeper folder).
  host.events.clear();
  EXPECT_EQ(ok("migrate_media"), counts(0, 0, 0));
  EXPECT_EQ(progress().size(), 1u);
}

TEST_P(StorageMigrationTest, TakenTargetsLoseNothing) {
  const fs::path def = default_root();
  const std::string held = "held already", damaged = "good bytes", elsewhere = "stored elsewhere";
  const std::string cid_h = cid_of(held), cid_d = cid_of(damaged), cid_e = cid_of(elsewhere),
                    cid_x = cid_of("dup");
  media_message("g1", "Fotos", cid_e);
  media_message("g1", "Fotos", cid_x);
  ASSERT_TRUE(store->put_media_index(cid_e, "otra/foto.bin"));
  ASSERT_TRUE(store->put_media_index(cid_x, "Fotos_g1/" + cid_x));
  for (const auto& [rel, bytes] : Tree{{cid_h, held},
                                       {cid_h + ".mime", "image/png"},
                                       {cid_d, damaged},
                                       {"notes.txt", "mine"},
                                       {"Fotos_g1/" + cid_e, elsewhere},
                                       {"Fotos_g1/" + cid_x, "dup"},
                                       {"Fotos_g1/" + cid_x + ".mime", "image/webp"}})
    put(def / rel, bytes);
  use_custom();
  const Tree there = {{"_fragments/" + cid_h, held},
                      {"_fragments/" + cid_d, "damaged"},
                      {"sin_grupo/notes.txt", "theirs"},
                      {"otra/foto.bin", "other content"},
                      {"Fotos_g1/" + cid_x, "dup"}};
  for (const auto& [rel, bytes] : there) put(custom / rel, bytes);

  // cid_h: the same content is there, the copy goes (skipped); cid_d: the copy there is
  // damaged and is replaced (moved); notes.txt: another file holds the name (skipped,
  // stays); cid_e: its stored place exists under another name (skipped, stays); cid_x: a
  // leftover of an interrupted move, the same content at its stored place (skipped, goes).
  EXPECT_EQ(ok("migrate_media"), counts(1, 4, 0));
  EXPECT_EQ(custom_tree(), (Tree{{"_fragments/" + cid_h, held},
                                 {"_fragments/" + cid_h + ".mime", "image/png"},
                                 {"_fragments/" + cid_d, damaged},
                                 {"sin_grupo/notes.txt", "theirs"},
                                 {"otra/foto.bin", "other content"},
                                 {"Fotos_g1/" + cid_x, "dup"},
                                 {"Fotos_g1/" + cid_x + ".mime", "image/webp"}}));
  EXPECT_EQ(tree(def), (Tree{{"notes.txt", "mine"}, {"Fotos_g1/" + cid_e, elsewhere}}));
  EXPECT_EQ(indexed(cid_d), "_fragments/" + cid_d);
}

TEST_P(StorageMigrationTest, NothingToMoveAndRefusals) {
  const std::string none = "No hay carpeta personalizada configurada";
  EXPECT_EQ(refused("migrate_media"), none);
  EXPECT_EQ(refused("migrate_media_to_default"), none);
  set("media:custom_path", "");
  EXPECT_EQ(refused("migrate_media"), none);

  // No default folder: nothing, not even an event.
  use_custom();
  fs::remove_all(default_root());
  EXPECT_EQ(ok("migrate_media"), counts(0, 0, 0));
  EXPECT_TRUE(progress().empty());

  // An empty default folder: one event of zeros.
  fs::create_directories(default_root());
  EXPECT_EQ(ok("migrate_media"), counts(0, 0, 0));
  EXPECT_EQ(events_named("migrate-progress"),
            std::vector<std::string>{R"({"bytes_moved":0,"moved":0,"total_bytes":0,"total_files":0})"});

  // The default folder named as the custom one, however written: nothing moves.
  put(default_root() / "notes.txt", "x");
  host.events.clear();
  set("media:custom_path", (data_dir / "." / "media" / "").string());
  EXPECT_EQ(ok("migrate_media"), counts(0, 0, 0));
  EXPECT_EQ(ok("migrate_media_to_default"), counts(0, 0, 0));
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(fs::exists(default_root() / "notes.txt"));

  // A custom folder that holds the data folder is never emptied into it.
  set("media:custom_path", data_dir.string());
  EXPECT_EQ(refused("migrate_media_to_default"),
            fmt::format("Cannot read custom dir: {} holds the application's data folder", data_dir.string()));
  EXPECT_TRUE(fs::exists(data_dir / "db" / "quillbeam.db"));
}

TEST_P(StorageMigrationTest, BackToTheDefaultFolder) {
  const std::string cid_1 = cid_of("one"), cid_t = cid_of("thumb"), cid_p = cid_of("photo A");
  media_message("gA", "A", cid_p);
  ASSERT_TRUE(store->put_media_index(cid_p, "grpA/photo.jpg"));
  use_custom();
  const std::string marker = storage_fixture::text_of(custom / core::media::kVolumeMarkerFile);
  for (const auto& [rel, bytes] : Tree{{"grpA/" + cid_1, "one"},
                                       {"grpA/" + cid_1 + ".mime", "image/png"},
                                       {"grpA/photo.jpg", "photo A"},
                                       {"grpB/photo.jpg", "photo B"},
                                       {"_fragments/" + cid_t, "thumb"},
                                       {"_fragments/" + cid_t + ".mime", "image/webp"},
                                       {"_fragments/" + cid_p + ".mime", "image/jpeg"},
                                       {"top.txt", "stays"},
                                       {"grpA/deeper/z.txt", "deeper"}})
    put(custom / rel, bytes);

  EXPECT_EQ(ok("migrate_media_to_default"), counts(3, 1, 0));
  const Tree home = tree(default_root());
  EXPECT_EQ(home.at(cid_1), "one");
  EXPECT_EQ(home.at(cid_1 + ".mime"), "image/png");
  EXPECT_EQ(home.at(cid_t), "thumb");
  EXPECT_EQ(home.at(cid_t + ".mime"), "image/webp");
  EXPECT_EQ(home.at(cid_p + ".mime"), "image/jpeg");
  // Two folders held a photo.jpg: the first listed came home, the other stays.
  const Tree left = custom_tree();
  ASSERT_EQ(left.count("grpA/photo.jpg") + left.count("grpB/photo.jpg"), 1u);
  const bool a_came = left.count("grpB/photo.jpg") == 1;
  EXPECT_EQ(home.at("photo.jpg"), a_came ? "photo A" : "photo B");
  EXPECT_EQ(indexed(cid_p), a_came ? "photo.jpg" : "grpA/photo.jpg");
  EXPECT_EQ(indexed(cid_1), cid_1);
  EXPECT_EQ(indexed(cid_t), cid_t);
  EXPECT_EQ(indexed("photo.jpg"), "<none>");
  // The custom folder keeps its own files (its marker among them) and what lies deeper.
  EXPECT_EQ(left.at("top.txt"), "stays");
  EXPECT_EQ(left.at("grpA/deeper/z.txt"), "deeper");
  EXPECT_EQ(storage_fixture::text_of(custom / core::media::kVolumeMarkerFile), marker);
  EXPECT_FALSE(fs::exists(custom / "_fragments"));
  EXPECT_EQ(log_count_since(log_mark, "Media migration to default complete: 3 moved, 1 skipped, 0 errors"),
            1);
}

INSTANTIATE_TEST_SUITE_P(CustomFolder, StorageMigrationTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "OnAnotherFileSystem" : "OnTheSameFileSystem";
                         });

}  // namespace
}  // namespace storage_migration_test
}  // namespace qb::desktop::testing

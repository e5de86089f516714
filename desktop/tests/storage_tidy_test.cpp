// A custom folder split into its media and storage-role parts, and unused content-addressed
// files gathered into _fragments, through the commands over real files.
#include <gtest/gtest.h>

#include "core/src/media/store_layout.h"
#include "core/src/media/volume_marker.h"
#include "desktop/tests/storage_fixture.h"

namespace qb::desktop::testing {
namespace storage_tidy_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Tree = std::map<std::string, std::string>;
using core::fixture::log_count_since;
using core::fixture::log_text;
using storage_fixture::put;
using storage_fixture::tree;

// The expected trees below use this literal as the marker's name on disk, so a marker written
// under another name fails the comparisons.
constexpr const char* kMarker = ".quillbeam-storage.json";

// The custom folder path is only composed here; a test chooses it by calling use_custom, and the
// last test leaves it unset to work on the default folder.
struct StorageTidyTest : StorageCommandTest {
  fs::path custom = drives.drive('E') / "QB";
  void TearDown() override {
    // The override is set through a free function and so outlives the fixture. Splitting a folder
    // points the storage role at its vessa part, and without this reset the next test in the
    // process would still resolve to that folder.
    core::media::set_vessa_dir_override(std::nullopt);
    StorageCommandTest::TearDown();
  }
  // Goes through the command rather than writing the setting, because the command also leaves a
  // marker file in the folder and a volume id in the settings. Tests that need just a path, even
  // one that does not exist, write media:custom_path with set instead.
  void use_custom(const fs::path& p) { ok("set_media_path", R"({"path":)" + json_string(p.string()) + "}"); }
};

TEST_F(StorageTidyTest, AFlatFolderIsSplitIntoItsMediaAndVessaParts) {
  use_custom(custom);
  // The id and the marker text are read before the split, so that the checks after it can show
  // both were carried over and not made anew.
  const std::string id = setting("media:volume_id");
  const std::string marker = storage_fixture::text_of(custom / kMarker);
  const std::string cid = cid_of("blob"), frag = cid_of("fragment");
  // A top-level folder counts as a shard when its name is two hex digits in either case: 0a, ff
  // and Ab go to vessa, while 0g fails on its second character and goes to media like an ordinary
  // folder. The same fragment lies in two shards to show that shards move as they are, without
  // being merged by content.
  const Tree flat = {{"Fotos_g1/photo.jpg", "photo"}, {cid, "blob"},
                     {cid + ".mime", "image/png"},    {"0a/" + frag, "fragment"},
                     {"ff/" + frag, "fragment"},      {"Ab/x", "shard in upper case"},
                     {"0g/y", "not a shard"},         {"notes.txt", "notes"},
                     {"download.part", "partial"}};
  for (const auto& [rel, bytes] : flat) put(custom / rel, bytes);

  // Nine entries move; the "media" folder made for them counts as skipped.
  EXPECT_EQ(ok("reorganize_storage"), counts(9, 1, 0));
  // The nine are top-level entries, not files: Fotos_g1, the blob, its .mime file, 0a, ff, Ab, 0g,
  // notes.txt and the marker. The partial download stays at the top and is in none of the counts.
  EXPECT_EQ(tree(custom), (Tree{{"media/" + std::string(kMarker), marker},
                                {"media/Fotos_g1/photo.jpg", "photo"},
                                {"media/" + cid, "blob"},
                                {"media/" + cid + ".mime", "image/png"},
                                {"media/0g/y", "not a shard"},
                                {"media/notes.txt", "notes"},
                                {"vessa/0a/" + frag, "fragment"},
                                {"vessa/ff/" + frag, "fragment"},
                                {"vessa/Ab/x", "shard in upper case"},
                                {"download.part", "partial"}}));
  // The three places that name the folder must agree after the split: the media setting moves down
  // to the new subfolder, the volume id stays the same, and the storage role resolves to the
  // sibling vessa folder.
  EXPECT_EQ(setting("media:custom_path"), (custom / "media").string());
  EXPECT_EQ(setting("media:volume_id"), id);
  EXPECT_EQ(core::media::vessa_storage_dir(data_dir), custom / "vessa");

  // The marker came along: the media folder is "ok" at its new place.
  ok("resolve_storage_volumes");
  EXPECT_EQ(json::parse(events_named("storage-volume-status").at(0))["status"], "ok");
  // A second run finds the folder named "media" and does nothing.
  EXPECT_EQ(ok("reorganize_storage"), counts(0, 0, 0));
  EXPECT_EQ(setting("media:custom_path"), (custom / "media").string());
}

// Covers a split that meets an existing media folder: a folder whose name is taken there is merged
// file by file, and a file is never overwritten by one with different bytes.
TEST_F(StorageTidyTest, FoldersThatExistInMediaAlreadyAreMerged) {
  use_custom(custom);
  set("vessa:custom_path", (drives.drive('G') / "V").string());
  const std::string cid = cid_of("same");
  // Fotos_g1 holds the three cases of a merge: a file whose twin is already in media, a file found
  // only here, and a.txt, whose name is taken by other bytes. Otros holds just a twin, so nothing
  // keeps that folder from disappearing.
  for (const auto& [rel, bytes] : Tree{{"Fotos_g1/" + cid, "same"},
                                       {"Fotos_g1/b.txt", "only here"},
                                       {"Fotos_g1/a.txt", "ours"},
                                       {"Otros/c.txt", "same bytes"},
                                       {"media/Fotos_g1/" + cid, "same"},
                                       {"media/Fotos_g1/a.txt", "theirs"},
                                       {"media/Otros/c.txt", "same bytes"},
                                       {"vessa/keep", "k"},
                                       {"_vessa/keep", "k"}})
    put(custom / rel, bytes);
  // Otros merges whole; Fotos_g1 keeps a.txt, which another a.txt stands in the way of;
  // media, vessa and _vessa stay; the marker goes into media.
  EXPECT_EQ(ok("reorganize_storage"), counts(2, 3, 1));
  // The two moved are Otros and the marker, the three skipped are media, vessa and _vessa, and the
  // one error is Fotos_g1, which could not be emptied. Its other files were still merged: b.txt
  // moved over and the duplicate blob was dropped from the source.
  Tree t = tree(custom);
  t.erase("media/" + std::string(kMarker));
  EXPECT_EQ(t, (Tree{{"Fotos_g1/a.txt", "ours"},
                     {"media/Fotos_g1/" + cid, "same"},
                     {"media/Fotos_g1/a.txt", "theirs"},
                     {"media/Fotos_g1/b.txt", "only here"},
                     {"media/Otros/c.txt", "same bytes"},
                     {"vessa/keep", "k"},
                     {"_vessa/keep", "k"}}));
  // A storage-role folder chosen beforehand wins: the split does not redirect it to the vessa
  // folder beside media.
  EXPECT_EQ(core::media::vessa_storage_dir(data_dir), drives.drive('G') / "V");
}

TEST_F(StorageTidyTest, ReorganiseRefusals) {
  EXPECT_EQ(
      refused("reorganize_storage"),
      "No hay carpeta personalizada configurada. Primero elige una carpeta en Almacenamiento de Media.");
  set("media:custom_path", (drives.drive('G') / "gone").string());
  // The path is written straight into the settings and the folder is never created, so the command
  // must notice this itself, and it names the path in its refusal.
  EXPECT_EQ(refused("reorganize_storage"),
            "La carpeta actual no existe: " + (drives.drive('G') / "gone").string());
  fs::create_directories(drives.drive('G') / "x" / "media");
  put(drives.drive('G') / "x" / "media" / "a.txt", "a");
  set("media:custom_path", (drives.drive('G') / "x" / "media/").string());
  // The trailing slash matters: std::filesystem gives an empty filename for a path ending in one,
  // so a plain comparison of the last component with "media" would miss this folder and nest a
  // second media inside it. The setting also keeps its slash, as nothing is rewritten.
  EXPECT_EQ(ok("reorganize_storage"), counts(0, 0, 0));
  EXPECT_TRUE(fs::exists(drives.drive('G') / "x" / "media" / "a.txt"));
  EXPECT_EQ(setting("media:custom_path"), (drives.drive('G') / "x" / "media/").string());

  // A folder that holds the data folder is not taken apart.
  set("media:custom_path", tmp.path().string());
  // The temporary folder is an ancestor of the data folder, so moving its entries would carry the
  // open database away. Both commands refuse, each in its own wording, and the database file is
  // checked afterwards.
  EXPECT_EQ(refused("reorganize_storage"),
            "La carpeta actual contiene la carpeta de datos de la aplicación: " + tmp.path().string());
  EXPECT_EQ(
      refused("consolidate_fragments"),
      fmt::format("Cannot read media root: {} holds the application's data folder", tmp.path().string()));
  EXPECT_TRUE(fs::exists(data_dir / "db" / "quillbeam.db"));
}

TEST_F(StorageTidyTest, UnusedContentGoesIntoFragments) {
  const std::string used = cid_of("used"), thumb = cid_of("thumbnail"), unused = cid_of("unused");
  const std::string top_used = cid_of("top used"), lost = cid_of("lost file");
  // A message can refer to two files, its media and its thumbnail. Both count as used, so the
  // thumbnail must stay although no message has it as its main content.
  media_message("g1", "Fotos", used, thumb);
  media_message("g1", "Fotos", top_used);
  use_custom(custom);
  const std::string marker = storage_fixture::text_of(custom / kMarker);
  // Inside a group folder only content-addressed names are candidates, so photo.jpg stays. At the
  // top an ordinary name such as stray.bin is gathered too, and there only a file in use is left
  // alone.
  for (const auto& [rel, bytes] : Tree{{"Fotos_g1/" + used, "used"},
                                       {"Fotos_g1/" + thumb, "thumbnail"},
                                       {"Fotos_g1/" + unused, "unused"},
                                       {"Fotos_g1/" + unused + ".mime", "image/png"},
                                       {"Fotos_g1/photo.jpg", "named"},
                                       {"Fotos_g1/" + lost + ".mime", "video/mp4"},
                                       {"stray.bin", "stray"},
                                       {top_used, "top used"},
                                       {"download.part", "partial"}})
    put(custom / rel, bytes);

  // Moved: the unused file and the stray one; skipped: the thumbnail, the named file and
  // the used media; the used file at the top stays uncounted, as do the marker and the
  // partial download; the side file that lost its file joins _fragments.
  const std::size_t mark = log_text().size();
  EXPECT_EQ(ok("consolidate_fragments"), counts(2, 3, 0));
  // Side files follow their content without being counted: the unused file and its .mime are one
  // move, and the lone .mime adds none, which is why the total is two although four files changed
  // place.
  EXPECT_EQ(tree(custom), (Tree{{kMarker, marker},
                                {"Fotos_g1/" + used, "used"},
                                {"Fotos_g1/" + thumb, "thumbnail"},
                                {"Fotos_g1/photo.jpg", "named"},
                                {"_fragments/" + unused, "unused"},
                                {"_fragments/" + unused + ".mime", "image/png"},
                                {"_fragments/" + lost + ".mime", "video/mp4"},
                                {"_fragments/stray.bin", "stray"},
                                {top_used, "top used"},
                                {"download.part", "partial"}}));
  // The moved content file is indexed at its new place so that it can be found by its id;
  // stray.bin has no content id for a name and gets no row.
  EXPECT_EQ(indexed(unused), "_fragments/" + unused);
  EXPECT_EQ(indexed("stray.bin"), "<none>");
  EXPECT_EQ(log_count_since(mark, "[FRAGMENTS] Consolidated: 2 moved, 3 skipped, 0 errors"), 1);
}

// An empty set of references means that nothing is in use, not that the check is skipped. No
// custom folder is set, so the command works on the default one.
TEST_F(StorageTidyTest, WithNoMediaMessageEveryContentFileIsAFragment) {
  const std::string a = cid_of("a"), b = cid_of("b");
  for (const auto& [rel, bytes] : Tree{{"grp/" + a, "a"}, {"grp/n.txt", "n"}, {b, "b"}, {"top.txt", "t"}})
    put(default_root() / rel, bytes);
  // The two content files and top.txt move; grp/n.txt is the one skipped. The second run counts
  // n.txt again but not the three files already in _fragments, hence 0 and 1.
  EXPECT_EQ(ok("consolidate_fragments"), counts(3, 1, 0));
  EXPECT_EQ(tree(default_root()), (Tree{{"grp/n.txt", "n"},
                                        {"_fragments/" + a, "a"},
                                        {"_fragments/" + b, "b"},
                                        {"_fragments/top.txt", "t"}}));
  // Run again: the fragments are where they belong.
  EXPECT_EQ(ok("consolidate_fragments"), counts(0, 1, 0));
}

}  // namespace
}  // namespace storage_tidy_test
}  // namespace qb::desktop::testing

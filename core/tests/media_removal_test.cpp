/*
 * Checks how stored media files are deleted, from a single path up to a whole CID. A path is
 * removed together with its side file; a sweep covers the places a CID may lie in, including one
 * named by an index hint; the guarded removal asks the store first and leaves the files while a
 * message, album or shared file still names the CID. Partial downloads go once the finished file
 * is found on disk. The plain tests need just folders, while the guarded ones use a real store
 * whose rows are cleared between the cases of a table.
 */
#include "core/src/media/media_removal.h"

#include <fstream>

#include "core/tests/store_fixture.h"

namespace qb::core::media_removal_test {
namespace {

using namespace fixture;
using namespace media;

void put(const fs::path& p, std::string_view text = "blob") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Looks at the entry itself and does not follow links, so a link whose target is gone still counts
// as there.
bool there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}
std::string cid_of(std::string_view text) { return sha256_hex(as_bytes(text)); }

// Plain file-system cases: a data directory and a custom media root beside it.
struct MediaFiles : ::testing::Test {
  qb::testing::TempDir tmp;
  fs::path data() const { return tmp / "data"; }
  fs::path root() const { return tmp / "custom"; }
  fs::path base() const { return data() / "media"; }
};

TEST_F(MediaFiles, PerPathStepTakesOnlyARegularFileAndItsSideFile) {
  const std::string c = cid_of("x");
  // `plant` is a plain function pointer, so the case functions cannot capture anything; they get
  // the path and an outside file as arguments.
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& outside);
    bool counted;
    bool entry_left;
    bool side_left;
  };
  // The side file goes just together with a regular file of that CID. On its own, or beside a
  // folder or link, it stays, and the call reports false.
  const Case cases[] = {
      {"file and side file",
       [](const fs::path& at, const fs::path&) {
         put(at);
         put(at.string() + ".mime");
       },
       true, false, false},
      {"file alone", [](const fs::path& at, const fs::path&) { put(at); }, true, false, false},
      {"side file alone", [](const fs::path& at, const fs::path&) { put(at.string() + ".mime"); }, false,
       false, true},
      {"directory named like the CID",
       [](const fs::path& at, const fs::path&) {
         put(at / "inner");
         put(at.string() + ".mime");
       },
       false, true, true},
      {"link to a file elsewhere",
       [](const fs::path& at, const fs::path& out) {
         fs::create_directories(at.parent_path());
         fs::create_symlink(out, at);
         put(at.string() + ".mime");
       },
       false, true, true},
  };
  for (const auto& k : cases) {
    qb::testing::TempDir fresh;
    const fs::path at = fresh / "media" / c;
    const fs::path out = fresh / "outside.txt";
    put(out, "not media");
    k.plant(at, out);
    EXPECT_EQ(remove_file_and_mime_sidecar(c, at), k.counted) << k.name;
    EXPECT_EQ(there(at), k.entry_left) << k.name;
    EXPECT_EQ(there(fresh / "media" / (c + ".mime")), k.side_left) << k.name;
    EXPECT_TRUE(fs::is_regular_file(out)) << k.name;
  }
  EXPECT_FALSE(remove_file_and_mime_sidecar(c, tmp / "missing" / c));
}

TEST_F(MediaFiles, NamesThatAreNotContentIdsTouchNothing) {
  const std::string c = cid_of("x");
  std::string upper = c;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The near misses are 63 and 65 characters long, and `"../" + c.substr(3)` has exactly 64, so a
  // length check alone would let it through.
  const std::string names[] = {"../x", "x", upper, c.substr(1), c + "0", "../" + c.substr(3), c + ".mime"};
  for (const auto& name : names) {
    // A file wherever the name would lead if it were joined to a folder.
    const fs::path victims[] = {root() / name, base() / name, base() / "_shared" / name,
                                root() / "_fragments" / name};
    for (const auto& v : victims) {
      // Several of these paths lead to one file, such as `_shared/../x` and `x` under the base
      // folder.
      if (!there(v)) put(v);
    }
    EXPECT_FALSE(delete_group_media_files(data(), root(), name, std::nullopt)) << name;
    // Giving the bad name as the hint too must not open a second way to the file.
    EXPECT_FALSE(delete_group_media_files(data(), root(), name, name)) << name;
    EXPECT_FALSE(remove_file_and_mime_sidecar(name, root() / name)) << name;
    for (const auto& v : victims) EXPECT_TRUE(there(v)) << name << " " << v;
  }
  EXPECT_TRUE(there(tmp / "x"));
  EXPECT_FALSE(delete_group_media_files(data(), root(), "", std::nullopt));
}

TEST_F(MediaFiles, SweepVisitsEveryPlaceAndHonoursOnlySafeHints) {
  const std::string c = cid_of("blob");
  const fs::path copies[] = {root() / c, root() / "_fragments" / c, base() / "_shared" / c, base() / c,
                             root() / "Fotos_g1" / "playa.jpg"};
  for (const auto& p : copies) put(p);
  // Beside the hinted file, the side file is named by the CID and not after `playa.jpg`.
  for (const auto& p : {root() / (c + ".mime"), base() / (c + ".mime"), root() / "Fotos_g1" / (c + ".mime")})
    put(p);
  // Things that must stay: an unsafe hint's target, another CID, a shard copy (the storage
  // role owns those), a partial download.
  const fs::path keep[] = {tmp / "escape.jpg", root() / cid_of("other"),
                           base() / "vessa" / c.substr(0, 2) / c, base() / (c + ".part")};
  for (const auto& p : keep) put(p);

  EXPECT_TRUE(delete_group_media_files(data(), root(), c, "Fotos_g1/playa.jpg"));
  for (const auto& p : copies) EXPECT_FALSE(there(p)) << p;
  EXPECT_FALSE(there(root() / (c + ".mime")));
  EXPECT_FALSE(there(base() / (c + ".mime")));
  EXPECT_FALSE(there(root() / "Fotos_g1" / (c + ".mime")));
  for (const auto& p : keep) EXPECT_TRUE(there(p)) << p;

  // Nothing left: false, and unsafe hints are never followed.
  for (const std::optional<std::string>& hint :
       {std::optional<std::string>(), std::optional<std::string>("../escape.jpg"),
        std::optional<std::string>((tmp / "escape.jpg").string()),
        std::optional<std::string>("a/../../escape.jpg")}) {
    EXPECT_FALSE(delete_group_media_files(data(), root(), c, hint)) << hint.value_or("(none)");
  }
  EXPECT_TRUE(there(tmp / "escape.jpg"));
}

TEST_F(MediaFiles, AFolderNamedLikeTheCidIsNotACopy) {
  const std::string c = cid_of("blob");
  put(root() / c / "inside");
  put(base() / c);
  // True comes from the copy in the base folder; the folder of that name is skipped both in the
  // root and through the hint.
  EXPECT_TRUE(delete_group_media_files(data(), root(), c, c));  // the hint names the folder too
  EXPECT_TRUE(there(root() / c / "inside"));
  EXPECT_FALSE(there(base() / c));
  EXPECT_FALSE(delete_group_media_files(data(), root(), c, std::nullopt));
}

// The guarded removal over a real store; the data directory is the store folder's parent.
struct UnreferencedMedia : StoreTest {
  fs::path data() const { return dir().parent_path(); }
  fs::path custom() const { return tmp / "custom"; }
  fs::path base() const { return data() / "media"; }
  void use_custom_root() { ok(store->set_config(kCustomMediaPathKey, custom().string())); }
};

ChatMessage media_message(std::string group, std::string id, std::string cid) {
  auto m = msg(std::move(group), std::move(id), 1);
  m.media_cid = std::move(cid);
  m.media_type = "image/png";
  return m;
}

TEST_F(UnreferencedMedia, ConfiguredRootFollowsTheSetting) {
  EXPECT_EQ(configured_media_root(*store, data()).value(), base());
  // An empty setting counts as unset: both mean the media folder under the data directory.
  ok(store->set_config(kCustomMediaPathKey, ""));
  EXPECT_EQ(configured_media_root(*store, data()).value(), base());
  use_custom_root();
  EXPECT_EQ(configured_media_root(*store, data()).value(), custom());
}

TEST_F(UnreferencedMedia, AnythingThatStillNamesTheCidKeepsItsFiles) {
  const std::string c = cid_of("shared media");
  struct Case {
    const char* name;
    void (*plant)(SqliteStore&, const std::string& cid);
  };
  const Case cases[] = {
      {"another group's message",
       [](SqliteStore& s, const std::string& cid) { ok(s.upsert_message(media_message("g2", "m", cid))); }},
      {"another group's thumbnail",
       [](SqliteStore& s, const std::string& cid) {
         auto m = media_message("g2", "m", cid_of("video"));
         m.thumb_cid = cid;
         ok(s.upsert_message(m));
       }},
      {"an HLS segment",
       [](SqliteStore& s, const std::string& cid) {
         auto m = media_message("g2", "m", cid_of("video"));
         m.hls_init_cid = cid_of("init");
         m.hls_segment_cids = {cid_of("s0"), cid};
         ok(s.upsert_message(m));
       }},
      {"an album",
       [](SqliteStore& s, const std::string& cid) {
         ok(s.upsert_message(media_message("g3", "m", cid)));
         ok(s.upsert_album("a1", "Viaje"));
         ok(s.add_media_to_album(cid, "a1"));
         // After g3 is purged the album entry alone still names the CID, and that has to be
         // enough.
         ok(s.purge_group("g3"));
       }},
      {"a shared file",
       [](SqliteStore& s, const std::string& cid) {
         ok(s.upsert_shared_file(cid, "f.png", "image/png", 4, ""));
       }},
  };
  use_custom_root();
  for (const auto& k : cases) {
    // Rows from an earlier case would keep the CID referenced and hide a failure in the next one.
    exec(
        "DELETE FROM messages; DELETE FROM shared_files; DELETE FROM shared_albums; DELETE FROM media_index");
    ok(store->upsert_message(media_message("g1", "m", c)));
    k.plant(*store, c);
    // With g1 purged, the planted reference is the one left, so each case tests its own kind.
    ok(store->purge_group("g1"));
    ok(store->put_media_index(c, c));
    put(custom() / c);
    put(base() / c);

    EXPECT_EQ(remove_unreferenced_media(*store, data(), c).value(), MediaRemoval::kStillReferenced) << k.name;
    EXPECT_TRUE(there(custom() / c)) << k.name;
    EXPECT_TRUE(there(base() / c)) << k.name;
    // The index row must survive with the files, or a later lookup could not find those stored
    // under another name.
    EXPECT_EQ(ok(store->get_media_path(c)), c) << k.name;
  }
}

TEST_F(UnreferencedMedia, RemovesEveryCopyAndTheIndexRowOnceNothingNamesIt) {
  use_custom_root();
  const std::string c = cid_of("photo");
  ok(store->upsert_message(media_message("g1", "m", c)));
  ok(store->upsert_message(media_message("g2", "m", c)));
  // Kept under the user's own name in a group folder, its side file in _fragments; older
  // copies in the default media folder.
  ok(store->put_media_index(c, "Fotos_g1/playa.png"));
  put(custom() / "Fotos_g1" / "playa.png");
  // The side file can lie in a different folder from the file it belongs to, so it has to be found
  // by CID.
  put(custom() / "_fragments" / (c + ".mime"), "image/png");
  put(base() / c);
  put(base() / (c + ".mime"), "image/png");
  put(base() / "_shared" / c);
  const fs::path unrelated = custom() / "_fragments" / (cid_of("other") + ".mime");
  put(unrelated);

  // One of two groups still names the CID, so this purge alone must not free the files.
  ok(store->purge_group("g1"));
  EXPECT_EQ(remove_unreferenced_media(*store, data(), c).value(), MediaRemoval::kStillReferenced);
  EXPECT_TRUE(there(custom() / "Fotos_g1" / "playa.png"));

  ok(store->purge_group("g2"));
  EXPECT_EQ(remove_unreferenced_media(*store, data(), c).value(), MediaRemoval::kRemoved);
  for (const auto& p : {custom() / "Fotos_g1" / "playa.png", custom() / "_fragments" / (c + ".mime"),
                        base() / c, base() / (c + ".mime"), base() / "_shared" / c}) {
    EXPECT_FALSE(there(p)) << p;
  }
  EXPECT_TRUE(there(unrelated));
  // The group folder stays even though it is now empty.
  EXPECT_TRUE(there(custom() / "Fotos_g1"));
  EXPECT_EQ(ok(store->get_media_path(c)), std::nullopt);

  // A second run finds nothing; a stale index row alone still goes.
  EXPECT_EQ(remove_unreferenced_media(*store, data(), c).value(), MediaRemoval::kNothingOnDisk);
  // The row points to a file that no longer exists. The result tells about files, not rows, so it
  // is the same as before while the row is dropped.
  ok(store->put_media_index(c, c));
  EXPECT_EQ(remove_unreferenced_media(*store, data(), c).value(), MediaRemoval::kNothingOnDisk);
  EXPECT_EQ(ok(store->get_media_path(c)), std::nullopt);
}

TEST_F(UnreferencedMedia, WithoutACustomRootTheDefaultFolderIsTheRoot) {
  const std::string c = cid_of("clip");
  put(base() / c);
  // With no setting the base folder takes the part of the root, so its `_fragments` is searched
  // too.
  put(base() / "_fragments" / c);
  put(custom() / c);  // not the root while the setting is unset
  EXPECT_EQ(remove_unreferenced_media(*store, data(), c).value(), MediaRemoval::kRemoved);
  EXPECT_FALSE(there(base() / c));
  EXPECT_FALSE(there(base() / "_fragments" / c));
  EXPECT_TRUE(there(custom() / c));
}

TEST_F(UnreferencedMedia, RefusesWhatIsNotACidAndSparesFolders) {
  put(base() / "x");
  put(data() / "x");
  for (std::string_view bad : {"../x", "x", "", "ABC"}) {
    auto r = remove_unreferenced_media(*store, data(), bad);
    // A malformed CID is an error, unlike a valid one without files, which gives `kNothingOnDisk`.
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_TRUE(there(base() / "x"));
  EXPECT_TRUE(there(data() / "x"));

  const std::string c = cid_of("folder");
  put(base() / c / "inside");
  EXPECT_EQ(remove_unreferenced_media(*store, data(), c).value(), MediaRemoval::kNothingOnDisk);
  EXPECT_TRUE(there(base() / c / "inside"));
}

TEST_F(UnreferencedMedia, AStoreFailureTouchesNoFile) {
  const std::string c = cid_of("kept");
  put(base() / c);
  // Without this table the reference check cannot finish. An error must stop the removal, since
  // taking it for "not referenced" would delete files still in use.
  exec("DROP TABLE shared_files");
  EXPECT_FALSE(remove_unreferenced_media(*store, data(), c));
  EXPECT_TRUE(there(base() / c));
}

TEST_F(UnreferencedMedia, PartialDownloadsOfStoredFilesAreSweptAndOthersStay) {
  struct Case {
    const char* name;
    std::string cid;
    fs::path stored;  // empty: not stored anywhere
    const char* index = nullptr;
    bool custom_root = false;
    bool removed;
  };
  const std::string a = cid_of("a"), b = cid_of("b"), c = cid_of("c"), d = cid_of("d"), e = cid_of("e");
  // What decides is a finished file on disk, found directly or through the index row. The last
  // case has a row but no file, so the partial data may be the one copy and stays.
  const Case cases[] = {
      {"stored in the base folder", a, base() / a, nullptr, false, true},
      {"stored under its name in a group folder", b, base() / "Viaje_g1" / "foto.jpg", "Viaje_g1/foto.jpg",
       false, true},
      {"stored in the custom root", c, custom() / c, nullptr, true, true},
      {"not stored", d, {}, nullptr, false, false},
      {"named by a row whose file is gone", e, {}, "Viaje_g1/perdida.jpg", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Files from earlier rounds remain, which does not disturb the result, as each case has its
    // own CID.
    exec("DELETE FROM media_index; DELETE FROM config WHERE key = 'media:custom_path'");
    if (k.custom_root) use_custom_root();
    if (!k.stored.empty()) put(k.stored);
    if (k.index) ok(store->put_media_index(k.cid, k.index));
    put(base() / (k.cid + ".part"));
    put(base() / (k.cid + ".partmeta"));
    // The count is per CID: `.part` and `.partmeta` together make 1.
    EXPECT_EQ(remove_partials_of_filed_media(*store, data()), k.removed ? 1u : 0u);
    EXPECT_EQ(there(base() / (k.cid + ".part")), !k.removed);
    EXPECT_EQ(there(base() / (k.cid + ".partmeta")), !k.removed);
    if (!k.stored.empty()) {
      EXPECT_TRUE(there(k.stored));
    }
  }
  // A lone record or staging copy goes too; names that are no content id stay.
  put(base() / (a + ".partmeta.json.tmp"));
  put(base() / "notes.part");
  // The staging copy of `a` counts since `a` is still stored from the first case. The partials of
  // `d` and `e` are also still here and are not counted.
  EXPECT_EQ(remove_partials_of_filed_media(*store, data()), 1u);
  EXPECT_FALSE(there(base() / (a + ".partmeta.json.tmp")));
  EXPECT_TRUE(there(base() / "notes.part"));
  EXPECT_EQ(remove_partials_of_filed_media(*store, data()), 0u);
}

}  // namespace
}  // namespace qb::core::media_removal_test

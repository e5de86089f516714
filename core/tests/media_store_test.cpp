/*
 * Checks where media blobs are stored, found, read and moved on disk, against real files in
 * temporary folders. A blob is known by its cid, the SHA-256 hex of its bytes, and lookups take
 * the data folder, the media root, the cid and an optional hint, a path relative to that root. The
 * first tests plant files by hand and compare what the lookups see; later ones write through the
 * store functions and read the files back. The group folder tests rename folders in an older
 * naming form and check that the recorded paths follow. The last test runs concurrent writers
 * against one target file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/testing/test_support.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/store_layout.h"

namespace qb::core::media::media_store_test {
namespace {

using qb::testing::TempDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// code under test opens it.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A missing file reads as an empty string, so a comparison with non-empty text also proves that
// the file exists.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
std::string cid_of(std::string_view text) { return sha256_hex(as_bytes(text)); }

// The media root lies inside the data folder but outside its default "media" folder, so a file
// found under one cannot be mistaken for the other. The storage override outlives a test's object,
// which is why TearDown clears it; otherwise the next test would look in a deleted folder.
struct Store : ::testing::Test {
  TempDir dir;
  fs::path data() const { return dir.path(); }
  fs::path root() const { return dir / "custom"; }
  void TearDown() override { set_vessa_dir_override(std::nullopt); }
};

// An absent root and an empty one both fall back to "media" in the data folder. The override
// replaces the whole storage path, not just its last part.
TEST_F(Store, MediaRoot) {
  EXPECT_EQ(media_root_dir(data(), std::nullopt), data() / "media");
  EXPECT_EQ(media_root_dir(data(), ""), data() / "media");
  EXPECT_EQ(media_root_dir(data(), "/x/y"), fs::path("/x/y"));
  EXPECT_EQ(vessa_storage_dir(data()), data() / "media" / "vessa");
  set_vessa_dir_override(dir / "v");
  EXPECT_EQ(vessa_storage_dir(data()), dir / "v");
}

TEST_F(Store, LookupOrderAndWhichLookupSeesWhat) {
  const std::string c = cid_of("blob");
  struct Place {
    const char* name;
    fs::path path;
    bool exists_sees, load_sees;
  };
  // The flags record that the lookups differ on purpose: find_media_file reaches all six places,
  // media_file_exists misses the fragments folder and the group folders, and load_media_with_mime
  // misses the shard as well. A change that makes them agree fails here.
  const Place places[] = {
      {"root", root() / c, true, true},
      {"fragments", root() / "_fragments" / c, false, false},
      {"shared", data() / "media" / "_shared" / c, true, true},
      {"shard", data() / "media" / "vessa" / c.substr(0, 2) / c, true, false},
      {"legacy", data() / "media" / c, true, true},
      {"group scan", root() / "Fotos_g1" / c, false, false},
  };
  for (const auto& p : places) {
    TempDir fresh;
    const fs::path d = fresh.path(), r = fresh / "custom";
    // The table's paths are built on the fixture's folder, so each is moved to the same relative
    // place in a fresh one: custom/_fragments/c stays custom/_fragments/c. With a new folder for
    // each row just one copy exists, and the path found shows which place was searched.
    const fs::path where = d / fs::relative(p.path, data());
    put(where, "blob");
    auto found = find_media_file(d, r, c, std::nullopt);
    ASSERT_TRUE(found) << p.name;
    EXPECT_EQ(*found, where) << p.name;
    EXPECT_EQ(media_file_exists(d, r, c, std::nullopt), p.exists_sees) << p.name;
    EXPECT_EQ(load_media_with_mime(d, r, c, std::nullopt).has_value(), p.load_sees) << p.name;
    EXPECT_EQ(*media_file_size(d, r, c, std::nullopt), 4u) << p.name;
  }
  // The hint wins over every other place; an unsafe hint is ignored.
  put(root() / c, "root");
  // The bytes "hinted" do not hash to c, so this also shows that find_media_file goes by the path
  // and does not compare content with the cid.
  put(root() / "g" / "photo.jpg", "hinted");
  EXPECT_EQ(*find_media_file(data(), root(), c, "g/photo.jpg"), root() / "g" / "photo.jpg");
  // This file really exists at root/../outside, so the fallback to root/c comes from the refused
  // hint and not from a missing file.
  put(dir / "outside", "x");
  EXPECT_EQ(*find_media_file(data(), root(), c, "../outside"), root() / c);
  EXPECT_FALSE(is_safe_relative_path("/etc/passwd"));
  EXPECT_FALSE(is_safe_relative_path("a//b"));
  EXPECT_TRUE(is_safe_relative_path("_fragments/abc"));
}

// The first two files exist, so a lookup that simply joined the text to the root would find them.
// The long texts test the form of a cid: 64 characters in upper case fail, and so do 63 in lower
// case.
TEST_F(Store, NonCidTextsAreAbsent) {
  put(root() / "a.b", "x");
  put(root() / "ab" / "cd", "x");
  for (const std::string& bad :
       std::vector<std::string>{"", "a.b", "ab/cd", "..", std::string(64, 'A'), std::string(63, 'a')}) {
    EXPECT_FALSE(find_media_file(data(), root(), bad, std::nullopt)) << bad;
    EXPECT_FALSE(media_file_exists(data(), root(), bad, std::nullopt)) << bad;
    EXPECT_TRUE(is_not_found(load_media_with_mime(data(), root(), bad, std::nullopt).error())) << bad;
    // Reading the type has no error result; whatever cannot be found gets the default type.
    EXPECT_EQ(read_media_mime(data(), root(), bad, std::nullopt), kDefaultMime);
  }
}

TEST_F(Store, RangesAndMime) {
  const std::string c = cid_of("0123456789");
  put(root() / c, "0123456789");
  // An offset equal to the length gives an empty result, not an error. A range past the end is
  // cut: offset 7 with length 100 leaves the three bytes "789". Only a missing blob is an error.
  EXPECT_EQ(to_string(*read_media_range(data(), root(), c, std::nullopt, 10, 5)), "");
  EXPECT_EQ(to_string(*read_media_range(data(), root(), c, std::nullopt, 7, 100)), "789");
  EXPECT_EQ(to_string(*read_media_range(data(), root(), c, std::nullopt, 2, 3)), "234");
  EXPECT_TRUE(is_not_found(read_media_range(data(), root(), cid_of("x"), std::nullopt, 0, 1).error()));
  EXPECT_EQ(read_media_mime(data(), root(), c, std::nullopt), kDefaultMime);
  put(root() / (c + ".mime"), "image/png\n");
  EXPECT_EQ(read_media_mime(data(), root(), c, std::nullopt), "image/png\n");  // taken unchanged
  EXPECT_EQ(load_media_with_mime(data(), root(), c, std::nullopt)->mime, "image/png\n");
  // A named file's side file lies in _fragments and is found from the hint.
  const std::string n = cid_of("named");
  put(root() / "g" / "clip.mp4", "named");
  put(root() / "_fragments" / (n + ".mime"), "video/mp4");
  EXPECT_EQ(load_media_with_mime(data(), root(), n, "g/clip.mp4")->mime, "video/mp4");
  EXPECT_EQ(read_media_mime(data(), root(), n, "g/clip.mp4"), "video/mp4");
  // A storage-role fragment's side file lies beside it.
  const std::string v = cid_of("frag");
  put(data() / "media" / "vessa" / v.substr(0, 2) / v, "frag");
  put(data() / "media" / "vessa" / v.substr(0, 2) / (v + ".mime"), "image/webp");
  EXPECT_EQ(read_media_mime(data(), root(), v, std::nullopt), "image/webp");
}

TEST_F(Store, DirStats) {
  const fs::path f = dir / "m";
  put(f / "blob", "12345");
  put(f / "blob.mime", "image/png");
  put(f / "X.MIME", "ab");
  put(f / "sub" / "x.part", "123");
  // The link points back to its own ancestor, so a walk that followed it would count the same
  // files again.
  fs::create_directory_symlink(f, f / "sub" / "loop");
  const auto [count, bytes] = media_dir_stats(f);
  EXPECT_EQ(count, 3u);  // blob, X.MIME and the partial file; the link is not followed
  // The sum is 5 + 2 + 3. The nine bytes of blob.mime are left out, while X.MIME counts because
  // the suffix is compared with case.
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(media_dir_stats(dir / "missing"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST_F(Store, BlobWritesNeverRewrite) {
  auto c1 = store_blob(data(), as_bytes("hello"), "text/plain");
  ASSERT_TRUE(c1);
  EXPECT_EQ(*c1, cid_of("hello"));
  // The same bytes give the same cid, and the first write wins: the side file keeps "text/plain"
  // although this call names another type.
  auto c2 = store_blob(data(), as_bytes("hello"), "image/png");
  EXPECT_EQ(*c2, *c1);
  EXPECT_EQ(get(data() / "media" / (*c1 + ".mime")), "text/plain");
  EXPECT_EQ(get(data() / "media" / *c1), "hello");
  auto s = store_shared_blob(data(), as_bytes("s"), "a/b");
  EXPECT_TRUE(fs::exists(data() / "media" / "_shared" / *s));
  auto f = store_fragment_blob(root(), as_bytes("thumb"), "image/jpeg");
  EXPECT_TRUE(fs::exists(root() / "_fragments" / *f));
  EXPECT_EQ(get(root() / "_fragments" / (*f + ".mime")), "image/jpeg");
  EXPECT_FALSE(store_blob_in_subdir(root(), "../escape", as_bytes("x"), "a/b"));
  // No temporary file is left behind, and none collides with a partial download's name.
  for (const auto& e : fs::recursive_directory_iterator(data()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  // A folder that cannot be created gives the Spanish text.
  put(dir / "file", "x");
  // The data folder is a regular file here, so no folder can be created below it. This fails for
  // root too, which a test based on permissions would not.
  auto bad = store_blob(dir / "file", as_bytes("x"), "a/b");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("no se pudo crear el directorio"), std::string::npos);
  EXPECT_NE(bad.error().text().find("(volumen no disponible o ruta inválida)"), std::string::npos);
}

TEST_F(Store, NamedFiles) {
  const fs::path g = root() / "g";
  auto a = save_named_media_file(root(), "g", as_bytes("one"), "image/jpeg", "photo.jpg");
  ASSERT_TRUE(a);
  EXPECT_EQ(get(g / "photo.jpg"), "one");
  EXPECT_EQ(get(root() / "_fragments" / (*a + ".mime")), "image/jpeg");
  EXPECT_FALSE(fs::exists(g / (*a + ".mime")));
  save_named_media_file(root(), "g", as_bytes("one"), "image/jpeg", "photo.jpg");
  auto b = save_named_media_file(root(), "g", as_bytes("two"), "image/jpeg", "photo.jpg");
  // A taken name with other bytes gets the first eight digits of the cid before its extension.
  const std::string second = "photo_" + b->substr(0, 8) + ".jpg";
  EXPECT_EQ(get(g / second), "two");
  save_named_media_file(root(), "g", as_bytes("two"), "image/jpeg", "photo.jpg");
  // Saving either content again reuses its file, so four saves leave two files. The side files do
  // not count, as they lie in _fragments.
  EXPECT_EQ(std::distance(fs::directory_iterator(g), fs::directory_iterator()), 2);

  auto r = save_named_media_file(root(), "g", as_bytes("r2"), "text/plain", "README");
  // README already holds "r2", so "r1" takes the suffix. Without an extension it goes at the end
  // of the name.
  save_named_media_file(root(), "g", as_bytes("r1"), "text/plain", "README");
  EXPECT_TRUE(fs::exists(g / "README"));
  EXPECT_TRUE(fs::exists(g / ("README_" + cid_of("r1").substr(0, 8))));
  (void)r;
  // An empty name leaves nothing to use, so the file is named by its cid. The name ".." further
  // down ends the same way.
  auto e = save_named_media_file(root(), "g", as_bytes("empty-name"), "text/plain", "");
  EXPECT_TRUE(fs::exists(g / *e));
  // A name from outside cannot leave the folder: only its last component is used.
  auto t = save_named_media_file(root(), "g", as_bytes("evil"), "text/plain", "../../escape.txt");
  ASSERT_TRUE(t);
  EXPECT_TRUE(fs::exists(g / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  auto dots = save_named_media_file(root(), "g", as_bytes("dots"), "text/plain", "..");
  EXPECT_TRUE(fs::exists(g / *dots));
}

TEST(GroupFolderName, Rules) {
  struct Case {
    std::string id, name, want;
  };
  // The id follows the name after an underscore. Each unsafe character of the id becomes one
  // underscore, so "a/../b" gives "a____b". A name with nothing usable left becomes "group". The
  // name is limited to 60 bytes, not characters: 59 letters plus the two-byte ñ make 61, so the
  // whole ñ is dropped.
  const Case cases[] = {
      {"g1", "Fotos de la Montaña!", "Fotos_de_la_Montaña_g1"},
      {"g1", "___", "group_g1"},
      {"g1", " -x- ", "-x-_g1"},
      {"g1", "日本 写真", "日本_写真_g1"},
      {"a/../b", "x", "x_a____b"},
      {"g1", "\xff\xfe", "group_g1"},
      {"g1", std::string(70, 'a'), std::string(60, 'a') + "_g1"},
      {"g1", std::string(59, 'a') + "ñ", std::string(59, 'a') + "_g1"},  // no cut inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(group_folder_name(c.id, c.name), c.want) << c.name;
}

TEST_F(Store, MigratesOlderGroupFolders) {
  put(root() / "a1b2c3d4_Viejo" / "x", "1");
  put(root() / "ffffffff_Other" / "x", "1");
  put(root() / "zzzzzzzz_Nohex" / "x", "1");
  put(root() / "b1b2b3b4_Taken" / "x", "1");
  put(root() / "Taken_b1b2b3b4xyz" / "x", "1");
  std::vector<std::pair<std::string, std::string>> rewrites;
  // The older form is eight hex digits of the group id, an underscore and a name. The third
  // group's id does start with "zzzzzzzz", so that folder stays only because z is no hex digit;
  // "ffffffff" is hex but belongs to no listed group.
  GroupFolderStore store{
      [] {
        return std::optional<std::vector<GroupRef>>{
            {{"a1b2c3d4e5", "Nuevo Nombre"}, {"b1b2b3b4xyz", "Taken"}, {"zzzzzzzzq", "N"}}};
      },
      [&](const std::string& o, const std::string& n) { rewrites.emplace_back(o, n); }};
  migrate_group_folders(root(), store);
  EXPECT_TRUE(fs::exists(root() / "Nuevo_Nombre_a1b2c3d4e5" / "x"));
  EXPECT_FALSE(fs::exists(root() / "a1b2c3d4_Viejo"));
  EXPECT_TRUE(fs::exists(root() / "ffffffff_Other"));
  EXPECT_TRUE(fs::exists(root() / "zzzzzzzz_Nohex"));
  EXPECT_TRUE(fs::exists(root() / "b1b2b3b4_Taken"));  // the new name exists already
  // Only the folder that was really renamed is reported. A rewrite for a skipped folder would
  // point recorded paths at files that never moved.
  ASSERT_EQ(rewrites.size(), 1u);
  EXPECT_EQ(rewrites[0], (std::pair<std::string, std::string>{"a1b2c3d4_Viejo", "Nuevo_Nombre_a1b2c3d4e5"}));
  migrate_group_folders(dir / "missing", store);  // nothing to list: nothing happens
}

}  // namespace
}  // namespace qb::core::media::media_store_test

#include "core/src/storage/sqlite_store.h"

namespace qb::core::media::media_store_test {
namespace {

TEST(GroupFolderMigration, MovesFolderAndIndexInTheStore) {
  qb::testing::TempDir dir;
  auto store = SqliteStore::open(dir / "db");
  ASSERT_TRUE(store);
  Group g;
  g.id = "a1b2c3d4e5f6";
  g.name = "Viaje 2024";
  ASSERT_TRUE((*store)->upsert_group(g));
  const fs::path root = dir / "media";
  const std::string cid = sha256_hex(as_bytes("x"));
  fs::create_directories(root / "a1b2c3d4_Viejo");
  std::ofstream(root / "a1b2c3d4_Viejo" / cid) << "x";
  // The index holds paths relative to the media root, so renaming the folder makes this entry
  // stale unless its first component is rewritten too.
  ASSERT_TRUE((*store)->put_media_index(cid, "a1b2c3d4_Viejo/" + cid));
  migrate_group_folders(root, group_folder_store(*store));
  const std::string now = "Viaje_2024_a1b2c3d4e5f6";
  EXPECT_TRUE(fs::exists(root / now / cid));
  auto path = (*store)->get_media_path(cid);
  ASSERT_TRUE(path);
  // The first star opens the store's result, the second the optional path inside it.
  EXPECT_EQ(**path, now + "/" + cid);
  EXPECT_EQ(*find_media_file(dir.path(), root, cid, *path), root / now / cid);
}

}  // namespace
}  // namespace qb::core::media::media_store_test

namespace qb::core::media::media_store_test {
namespace {

TEST(ReplaceFilePrivately, ConcurrentWritersNeverMix) {
  qb::testing::TempDir dir;
  const fs::path target = dir / "thumb";
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      // Each writer fills its body with one letter of its own, so a second letter in the final
      // file would prove that two writes were mixed.
      const std::string body(200000, static_cast<char>('a' + w));
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(replace_file_privately(target, as_bytes(body)));
    });
  }
  for (auto& t : writers) t.join();
  std::ifstream in(target, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(got.size(), 200000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  // The target is the only entry left, so none of the 40 writes leaves a helper file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qb::core::media::media_store_test

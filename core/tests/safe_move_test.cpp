// The careful file moves of the media store, the streamed placement of large files and the
// media volume guard, on real folders (and a second file system where one is mounted).
#include "core/src/media/safe_move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/src/encoding.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/volume_guard.h"
#include "core/tests/store_fixture.h"

namespace qb::core::safe_move_test {
namespace {

namespace fs = std::filesystem;
using media::MoveResult;

// Makes missing parent folders and replaces existing content. The stream is a temporary, so it is
// flushed and closed when the statement ends and the bytes can be read back at once.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Names in a folder other than the given ones: temporary leftovers.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to let tests compare whole
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A folder on another file system, when the machine has one (a tmpfs at /dev/shm).
std::optional<fs::path> other_volume(const fs::path& near) {
  struct statfs a {
  }, b{};
  if (::statfs(near.c_str(), &a) != 0 || ::statfs("/dev/shm", &b) != 0) return std::nullopt;
  // The same file system type and the same first half of the id count as one volume. A move there
  // would not cross file systems, so the caller gets nothing and skips its test.
  if (a.f_type == b.f_type && a.f_fsid.__val[0] == b.f_fsid.__val[0]) return std::nullopt;
  if (::access("/dev/shm", W_OK) != 0) return std::nullopt;
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal. The caller has to remove the folder.
  char tmpl[] = "/dev/shm/qb-move-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  return fs::path(tmpl);
}

// tmp has to stay the first member: the initialisers of src_dir and dst_dir read it, and members
// are initialised in declaration order.
struct SafeMoveTest : ::testing::Test {
  qb::testing::TempDir tmp;
  fs::path src_dir = tmp / "src";
  fs::path dst_dir = tmp / "dst";
  void SetUp() override {
    fs::create_directories(src_dir);
    fs::create_directories(dst_dir);
  }
};

TEST_F(SafeMoveTest, MovesAndCopiesWithoutEverReplacing) {
  struct Case {
    const char* name;
    bool copy;
    bool target_taken;
    MoveResult want;
    bool source_left;
  };
  // The columns are copy, target_taken, the wanted result and whether the source is left. A taken
  // target is a normal result, not an error, and it keeps the source even for a move.
  const Case cases[] = {
      {"move to a free name", false, false, MoveResult::kMoved, false},
      {"move onto a taken name", false, true, MoveResult::kTargetTaken, true},
      {"copy to a free name", true, false, MoveResult::kMoved, true},
      {"copy onto a taken name", true, true, MoveResult::kTargetTaken, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = src_dir / "a.bin", to = dst_dir / "b.bin";
    // Both names are reused by each case, so leftovers have to go first. The copy to a free name,
    // for example, would otherwise find the target left by the case before it and report
    // kTargetTaken.
    fs::remove(from), fs::remove(to);
    put(from, "new bytes");
    if (c.target_taken) put(to, "old bytes");
    auto r = c.copy ? media::copy_file_no_replace(from, to) : media::move_file_no_replace(from, to);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(text_of(to), c.target_taken ? "old bytes" : "new bytes");
    EXPECT_EQ(fs::exists(from), c.source_left);
    EXPECT_EQ(names_in(dst_dir), std::vector<std::string>{"b.bin"});  // no temporary left
  }
}

TEST_F(SafeMoveTest, RefusesWhatIsNotAPlainFile) {
  fs::create_directories(src_dir / "folder");
  put(src_dir / "real", "x");
  fs::create_symlink(src_dir / "real", src_dir / "link");
  // The link points to a readable plain file, so code that followed links would succeed here. The
  // refusal has to come from looking at the link itself.
  for (const char* name : {"folder", "link", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(media::move_file_no_replace(src_dir / name, dst_dir / name));
    EXPECT_FALSE(media::copy_file_no_replace(src_dir / name, dst_dir / name));
    // symlink_status does not follow links, so even a dangling link created at the target would
    // count as existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst_dir / name)));
  }
  EXPECT_EQ(text_of(src_dir / "real"), "x");
}

TEST_F(SafeMoveTest, AcrossVolumesTheCopyIsInPlaceBeforeTheSourceGoes) {
  auto other = other_volume(tmp.path());
  if (!other) GTEST_SKIP() << "no second file system here";
  const fs::path from = src_dir / "big.bin";
  std::string bytes(3u << 20, '\0');
  // Neighbouring bytes differ, so shifted or zeroed data shows up in the comparison. The product
  // wraps to one byte: i = 9 gives 279, stored as 23.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  put(from, bytes);
  auto r = media::move_file_no_replace(from, *other / "big.bin");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, MoveResult::kMoved);
  EXPECT_EQ(text_of(*other / "big.bin"), bytes);
  EXPECT_FALSE(fs::exists(from));

  // The target from the first move is still there, so this second move must stop at the taken
  // name, keep its source and leave no temporary file on the other volume.
  put(from, "second");
  r = media::move_file_no_replace(from, *other / "big.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, MoveResult::kTargetTaken);
  EXPECT_EQ(text_of(from), "second");
  EXPECT_EQ(names_in(*other), std::vector<std::string>{"big.bin"});
  // This folder lies outside tmp, so it is removed by hand.
  fs::remove_all(*other);
}

// A staged file goes where the in-memory writer would have written the same bytes.
TEST_F(SafeMoveTest, PlacementNamesLikeTheInMemoryWriter) {
  const fs::path root = tmp / "root";
  const std::string content = "video bytes", other = "other bytes";
  const std::string cid = sha256_hex(as_bytes(content));
  // Each call writes to the same path, so a staged file has to be placed before the next one is
  // staged. Placing consumes it, even when the bytes are already stored.
  auto stage = [&](std::string_view text) {
    const fs::path p = tmp / "data" / "media" / ".spool.tmp";
    put(p, text);
    return p;
  };
  // Free name, then the same bytes again (nothing new), then other bytes under the name.
  auto placed = media::place_named_media_file(root, "grp_1", stage(content), cid, "video/mp4", "clip.mp4");
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(*placed, cid);
  EXPECT_EQ(text_of(root / "grp_1" / "clip.mp4"), content);
  EXPECT_EQ(text_of(root / "_fragments" / (cid + ".mime")), "video/mp4");

  // The path is kept so the test can check that the staged file is gone although nothing new was
  // stored.
  const fs::path again = stage(content);
  ASSERT_TRUE(media::place_named_media_file(root, "grp_1", again, cid, "video/mp4", "clip.mp4"));
  EXPECT_FALSE(fs::exists(again));
  EXPECT_EQ(names_in(root / "grp_1"), std::vector<std::string>{"clip.mp4"});

  const std::string other_cid = sha256_hex(as_bytes(other));
  ASSERT_TRUE(media::place_named_media_file(root, "grp_1", stage(other), other_cid, "video/mp4", "clip.mp4"));
  // Different bytes under a taken name get the first 8 hex digits of their cid before the
  // extension, as in clip_xxxxxxxx.mp4, and the first clip.mp4 stays as it was.
  EXPECT_EQ(text_of(root / "grp_1" / fmt::format("clip_{}.mp4", other_cid.substr(0, 8))), other);
  EXPECT_EQ(text_of(root / "grp_1" / "clip.mp4"), content);

  // The same rule as the in-memory writer for the same input.
  const fs::path mem_root = tmp / "mem";
  ASSERT_TRUE(media::save_named_media_file(mem_root, "grp_1", as_bytes(content), "video/mp4", "clip.mp4"));
  ASSERT_TRUE(media::save_named_media_file(mem_root, "grp_1", as_bytes(other), "video/mp4", "clip.mp4"));
  // Only the names are compared: both writers must settle on clip.mp4 plus the same suffixed name
  // for the second content.
  EXPECT_EQ(names_in(mem_root / "grp_1"), names_in(root / "grp_1"));

  // Shared blobs: once, never rewritten.
  ASSERT_TRUE(media::place_shared_blob(tmp / "data", stage(content), cid, "video/mp4"));
  const fs::path shared = tmp / "data" / "media" / "_shared";
  EXPECT_EQ(text_of(shared / cid), content);
  EXPECT_EQ(text_of(shared / (cid + ".mime")), "video/mp4");
  const fs::path dup = stage(content);
  // The cid is already stored, so the "text/plain" given here is ignored and the .mime file keeps
  // the type from the first placement.
  ASSERT_TRUE(media::place_shared_blob(tmp / "data", dup, cid, "text/plain"));
  EXPECT_FALSE(fs::exists(dup));
  EXPECT_EQ(text_of(shared / (cid + ".mime")), "video/mp4");

  // Bad names from outside never become paths.
  EXPECT_FALSE(media::place_shared_blob(tmp / "data", stage(content), "../x", "a/b"));
  EXPECT_FALSE(media::place_named_media_file(root, "../up", stage(content), cid, "a/b", "x"));
}

struct VolumeGuardTest : fixture::StoreTest {};

TEST_F(VolumeGuardTest, DefaultCustomAndMissingRoots) {
  const fs::path data = tmp / "data";
  auto root = media::ensure_role_volume_available(*store, data, {});
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, data / "media");
  EXPECT_TRUE(fs::is_directory(data / "media"));

  // A path made only of spaces counts as not set, so the default folder under data is used.
  ASSERT_TRUE(store->set_config("media:custom_path", "   "));
  EXPECT_EQ(media::ensure_role_volume_available(*store, data, {}).value_or(""), data / "media");

  const fs::path custom = tmp / "disk";
  fs::create_directories(custom);
  ASSERT_TRUE(store->set_config("media:custom_path", custom.string()));
  // On failure value_or gives an empty path, so the check fails with a readable mismatch instead
  // of reading a value that is not there.
  EXPECT_EQ(media::ensure_role_volume_available(*store, data, {}).value_or(""), custom);

  // The folder was adopted: marked, its id stored.
  EXPECT_FALSE(store->get_config("media:volume_id").value().value_or("").empty());

  const fs::path gone = tmp / "unplugged" / "media";
  ASSERT_TRUE(store->set_config("media:custom_path", gone.string()));
  // Accepting the custom folder above stored an id. It is cleared so that the message checked next
  // has no volume_id part.
  ASSERT_TRUE(store->set_config("media:volume_id", ""));
  auto missing = media::ensure_role_volume_available(*store, data, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error(),
      fmt::format("El volumen de almacenamiento del rol 'media' no está disponible. Ruta configurada: {}. "
                  "Reconecta el disco, asigna la letra de unidad original, o cambia la ruta de "
                  "almacenamiento en Ajustes → Almacenamiento.",
                  gone.string()));
  EXPECT_FALSE(fs::exists(gone));  // the guard never makes the missing folder

  // With an id stored, the same failure names it in brackets right after the path, so the user can
  // tell which disk is wanted.
  ASSERT_TRUE(store->set_config("media:volume_id", "vol-7"));
  missing = media::ensure_role_volume_available(*store, data, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(gone.string() + " (volume_id=vol-7). Reconecta"), std::string::npos);
}

}  // namespace
}  // namespace qb::core::safe_move_test

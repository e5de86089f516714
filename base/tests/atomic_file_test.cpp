/*
 * Exercises whole-file replacement on a real file system, each time inside a temporary folder of
 * the test's own. The tests look at both the target and the sibling temporary file, since a
 * replacement must yield the new content with the requested mode, or else leave what was there and
 * no leftover.
 */
#include "base/src/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/test_support.h"

namespace qb::atomic_file_test {
namespace {

namespace fs = std::filesystem;

// json_tmp makes the result end in .json.tmp without doubling .json: a path that has the ending
// gains .tmp, and "marker" gains both. part is simply appended.
TEST(AtomicFile, TemporaryNamesFollowTheirKind) {
  EXPECT_EQ(temp_path_for("/d/vessa_registry.json", TempName::json_tmp), "/d/vessa_registry.json.tmp");
  EXPECT_EQ(temp_path_for("/d/marker", TempName::json_tmp), "/d/marker.json.tmp");
  EXPECT_EQ(temp_path_for("/d/abc", TempName::part), "/d/abc.part");
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto target = dir / "state.json";
  ASSERT_TRUE(replace_file_atomic(target, std::string_view("{\"a\":1}")));
  // The second write meets an existing target, so it tests replacement and not just creation.
  ASSERT_TRUE(replace_file_atomic(target, std::string_view("{\"a\":2}")));
  EXPECT_EQ(read_file(target), to_bytes("{\"a\":2}"));
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST(AtomicFile, AppliesModeEvenOverAStaleTemporary) {
  testing::TempDir dir;
  auto target = dir / "identity.key";
  // A leftover temporary with loose permissions must not leak them to the secret file.
  ASSERT_TRUE(replace_file_atomic(dir / "identity.key.part.unused", std::string_view("x")));
  {
    // This is the name TempName::part gives for the target, so the replacement below finds the
    // file already there.
    FILE* f = std::fopen((dir / "identity.key.part").c_str(), "w");
    std::fclose(f);
    ::chmod((dir / "identity.key.part").c_str(), 0666);
  }
  Bytes secret(32, 7);
  ASSERT_TRUE(replace_file_atomic(target, ByteSpan(secret), TempName::part, 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(target), secret);
}

TEST(AtomicFile, FailureKeepsTheOldFile) {
  testing::TempDir dir;
  // The parent folder does not exist, so no temporary can be created beside the target; the error
  // has to name the path.
  auto r = replace_file_atomic(dir / "missing-folder" / "x.json", std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing-folder"), std::string::npos);

  // The target is a folder: the rename fails and the temporary is cleaned up.
  fs::create_directory(dir / "occupied.json");
  // The child shows afterwards that the folder was not removed or emptied to make room.
  fs::create_directory(dir / "occupied.json" / "child");
  EXPECT_FALSE(replace_file_atomic(dir / "occupied.json", std::string_view("{}")));
  EXPECT_TRUE(fs::is_directory(dir / "occupied.json" / "child"));
  EXPECT_FALSE(fs::exists(dir / "occupied.json.tmp"));
}

TEST(AtomicFile, ReadFileReportsMissingPath) {
  testing::TempDir dir;
  auto r = read_file(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nope"), std::string::npos);
}

}  // namespace
}  // namespace qb::atomic_file_test

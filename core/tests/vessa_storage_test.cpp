// The fragment tree: names, the write through ".part" with its four failure texts, the
// deletion, the sweep of unfinished writes, and that nothing but a CID becomes a path.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/test_support.h"
#include "core/src/vessa/storage.h"

namespace qb::core::vessa::storage_test {
namespace {

namespace fs = std::filesystem;

// 64 lowercase hex digits, the form that the path functions accept; the first two name the folder.
const std::string kCid = std::string("ab") + std::string(62, '3');

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with the expected text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FragmentStore, NamesComeFromTheCidAlone) {
  // Fewer than two characters give "_"; otherwise the first two are used in lower case.
  EXPECT_EQ(shard_dir_name(""), "_");
  EXPECT_EQ(shard_dir_name("a"), "_");
  EXPECT_EQ(shard_dir_name("ABcd"), "ab");
  const fs::path root = "/data/vessa";
  EXPECT_EQ(*fragment_path(root, kCid), root / "ab" / kCid);
  EXPECT_EQ(*fragment_mime_path(root, kCid), root / "ab" / (kCid + ".mime"));
  EXPECT_EQ(*fragment_part_path(root, kCid), root / "ab" / (kCid + ".part"));
  // Folder names are lowered, but a CID with a capital is refused outright, so one fragment cannot
  // be reached under two spellings.
  std::string upper = kCid;
  upper[0] = 'A';
  // The last two have the right length of 64, so only a check of the characters can reject them;
  // "ab/" would otherwise add a folder level.
  for (const std::string& bad : {std::string("../../db/quillbeam.db"), std::string(), upper, kCid + "0",
                                std::string(64, 'g'), std::string("ab/") + std::string(61, '0')}) {
    EXPECT_FALSE(fragment_path(root, bad)) << bad;
    EXPECT_FALSE(fragment_mime_path(root, bad)) << bad;
    EXPECT_FALSE(fragment_part_path(root, bad)) << bad;
    EXPECT_FALSE(write_fragment(root, bad, as_bytes("x"), ""));
    EXPECT_FALSE(delete_fragment_files(root, bad));
  }
}

TEST(FragmentStore, WritingReplacesAndDefaultsTheMime) {
  qb::testing::TempDir tmp;
  const fs::path root = tmp / "vessa";
  auto first = write_fragment(root, kCid, as_bytes("first"), "image/png");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, root / "ab" / kCid);
  // An empty type does not keep the earlier "image/png": the side file is rewritten with the
  // default, so it describes the new content.
  auto second = write_fragment(root, kCid, as_bytes("second"), "");
  ASSERT_TRUE(second);
  EXPECT_EQ(read(root / "ab" / kCid), "second");
  EXPECT_EQ(read(root / "ab" / (kCid + ".mime")), "application/octet-stream");
  EXPECT_FALSE(fs::exists(root / "ab" / (kCid + ".part")));

  EXPECT_TRUE(delete_fragment_files(root, kCid));
  EXPECT_FALSE(fs::exists(root / "ab" / kCid));
  EXPECT_FALSE(fs::exists(root / "ab" / (kCid + ".mime")));
  // Deletion removes the files and leaves the shard folder in place.
  EXPECT_TRUE(fs::is_directory(root / "ab"));
  EXPECT_TRUE(delete_fragment_files(root, kCid)) << "nothing to delete is fine";
}

TEST(FragmentStore, EachFailingStepHasItsText) {
  qb::testing::TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string text;
  };
  // The cases follow the order of the steps: folder, part file, rename, side file. Each puts an
  // obstacle in the way of one step and lets the earlier ones succeed. The folders contain an
  // entry "x" because an empty one could be replaced or removed more easily.
  const std::vector<Case> cases = {
      {"root is a file", [](const fs::path& r) { std::ofstream(r) << "x"; }, "Failed to create vessa dir "},
      {"part is a folder",
       [](const fs::path& r) { fs::create_directories(r / "ab" / (kCid + ".part") / "x"); },
       "Failed to write "},
      {"fragment name is a folder", [](const fs::path& r) { fs::create_directories(r / "ab" / kCid / "x"); },
       "Failed to rename "},
      {"side file is a folder",
       [](const fs::path& r) { fs::create_directories(r / "ab" / (kCid + ".mime") / "x"); },
       "Failed to write mime sidecar "},
  };
  // Every case gets its own root, so no obstacle affects the next. The number is also used below:
  // root3 is the fourth case.
  int i = 0;
  for (const auto& c : cases) {
    const fs::path root = tmp / ("root" + std::to_string(i++));
    c.arrange(root);
    auto r = write_fragment(root, kCid, as_bytes("data"), "image/png");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << c.name << ": " << r.error().text();
  }
  // Only the side file failed: the fragment stays.
  EXPECT_EQ(read(tmp / "root3" / "ab" / kCid), "data");
}

// Two of the four part files go: the one beside the finished fragment in ab, which itself stays,
// and the one in cd. "notes.part" has no CID before its ending, and the file in zz has a valid
// name but lies outside a shard folder. A root that does not exist counts as 0 removed.
TEST(FragmentStore, StartUpSweepsOnlyUnfinishedFragmentWrites) {
  qb::testing::TempDir tmp;
  const fs::path root = tmp / "vessa";
  ASSERT_TRUE(write_fragment(root, kCid, as_bytes("kept"), ""));
  std::ofstream(root / "ab" / (kCid + ".part")) << "half";
  const std::string other = std::string("cd") + std::string(62, '0');
  fs::create_directories(root / "cd");
  std::ofstream(root / "cd" / (other + ".part")) << "half";
  std::ofstream(root / "cd" / "notes.part") << "mine";
  fs::create_directories(root / "zz");
  std::ofstream(root / "zz" / (other + ".part")) << "not a shard folder";
  EXPECT_EQ(remove_stale_fragment_parts(root), 2u);
  EXPECT_TRUE(fs::exists(root / "ab" / kCid));
  EXPECT_TRUE(fs::exists(root / "cd" / "notes.part"));
  EXPECT_TRUE(fs::exists(root / "zz" / (other + ".part")));
  EXPECT_EQ(remove_stale_fragment_parts(tmp / "missing"), 0u);
}

}  // namespace
}  // namespace qb::core::vessa::storage_test

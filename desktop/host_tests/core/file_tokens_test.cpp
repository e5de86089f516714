/*
 * Mints tokens for paths below a temporary directory and resolves them with the same FileTokens
 * object. A token is the text qbfile:, 32 characters and the file's name behind a slash. Minting
 * takes paths inside the data directory too; it is resolving that turns them down, with an error
 * other than the one for an unknown token.
 */
#include "desktop/src/host/file_tokens.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/testing/test_support.h"

namespace qb::desktop::host::file_tokens_test {
namespace {

namespace fs = std::filesystem;

TEST(FileTokens, MintsRandomTokensThatResolveToTheirPaths) {
  qb::testing::TempDir dir;
  FileTokens tokens(dir / "data");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Nothing creates the pics directory, so neither minting nor resolving may need the file to
    // exist.
    const std::string t = tokens.mint(dir / "pics" / "Foto 1.JPG");
    // The path is the same in all 20 rounds, so the difference between tokens has to come from
    // their random part.
    EXPECT_TRUE(seen.insert(t).second);
    EXPECT_TRUE(FileTokens::looks_like_token(t)) << t;
    EXPECT_TRUE(t.starts_with("qbfile:"));
    // The prefix takes 7 characters and the random part 32, so the name starts at offset 39.
    EXPECT_EQ(t.substr(7 + 32), "/Foto 1.JPG");
    EXPECT_EQ(*tokens.resolve(t), dir / "pics" / "Foto 1.JPG");
  }
}

TEST(FileTokens, RefusesUnknownTextsAndFilesInTheDataDirectory) {
  qb::testing::TempDir dir;
  fs::create_directories(dir / "data" / "media");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "data" / "identity.key") << "secret";
  std::ofstream(dir / "outside" / "ok.png") << "png";
  // Both links have names outside the data directory, so they are caught by following them, not by
  // comparing the path's text.
  fs::create_symlink(dir / "data" / "identity.key", dir / "outside" / "innocent.png");
  fs::create_directory_symlink(dir / "data", dir / "outside" / "link-to-data");
  FileTokens tokens(dir / "data");

  EXPECT_TRUE(tokens.resolve(tokens.mint(dir / "outside" / "ok.png")));
  // A path that only resembles the data directory's is not inside it.
  fs::create_directories(dir / "data2");
  EXPECT_TRUE(tokens.resolve(tokens.mint(dir / "data2" / "x")));
  for (const fs::path& p :
       {dir / "data" / "identity.key", dir / "data" / "media" / ".." / "identity.key",
        dir / "outside" / "innocent.png", dir / "outside" / "link-to-data" / "identity.key", dir / "data"}) {
    SCOPED_TRACE(p.string());
    auto r = tokens.resolve(tokens.mint(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file lies in the data directory");
  }
  const std::string real = tokens.mint(dir / "outside" / "ok.png");
  // A token with its last character cut off or one added is unknown: the whole text has to match,
  // not just the random part.
  for (const std::string& t :
       {std::string("/etc/passwd"), std::string("qbfile:") + std::string(32, '0') + "/ok.png",
        real.substr(0, real.size() - 1), real + "x", std::string()}) {
    SCOPED_TRACE(t);
    auto r = tokens.resolve(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown file token");
  }
  // Capital letters are refused in the random part, and so is a length of 31.
  EXPECT_FALSE(FileTokens::looks_like_token("qbfile:" + std::string(32, 'A') + "/x"));
  EXPECT_FALSE(FileTokens::looks_like_token("qbfile:" + std::string(31, 'a') + "/x"));
}

}  // namespace
}  // namespace qb::desktop::host::file_tokens_test

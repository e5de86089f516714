/*
 * Checks how the download folder is read from the text of a user-dirs.dirs file and how the
 * folders are found from the environment. The first test feeds strings and a home path straight to
 * the parser and writes no file. The second sets HOME and XDG_CONFIG_HOME through EnvScope and
 * writes real files in a temporary directory; its steps build on each other, so their order
 * matters.
 */
#include "desktop/src/platform/known_folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/test_support.h"
#include "desktop/tests/env_scope.h"

namespace qb::desktop::known_folders_test {
namespace {

namespace fs = std::filesystem;
using platform::download_dir_from_user_dirs;

TEST(KnownFolders, TheDownloadFolderOfUserDirs) {
  const fs::path home = "/home/ana";
  struct Case {
    std::string text;
    std::optional<fs::path> expected;
  };
  // The last assignment wins, so a then b gives home/b. A value counts only if it is absolute or
  // begins with $HOME as a whole name, which is why $HOMEWARD/x gives nothing.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", home / "Descargas"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Mis\\ "
       "\\\"bajadas\\\"\"\n",
       home / "Mis \"bajadas\""},
      {"XDG_DOWNLOAD_DIR=\"/srv/bajadas\"\n", fs::path("/srv/bajadas")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home / "b"},
      {"XDG_DOWNLOAD_DIR=$HOME/bare\n", home / "bare"},
      {"XDG_DOWNLOAD_DIR=\"relative/path\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWARD/x\"\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(download_dir_from_user_dirs(c.text, home), c.expected) << c.text;
  // "$HOME" without a known home names nothing; an absolute path still does.
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/x\"", std::nullopt), std::nullopt);
  EXPECT_EQ(download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"/x\"", std::nullopt), fs::path("/x"));
}

TEST(KnownFolders, FromTheEnvironmentWithTheHomeFolderAsFallback) {
  qb::testing::TempDir tmp;
  testing::EnvScope env;
  env.set("HOME", (tmp / "home").string()).set("XDG_CONFIG_HOME", (tmp / "cfg").string());
  auto folders = platform::known_folders();
  EXPECT_EQ(folders.profile, tmp / "home");
  // No user-dirs.dirs exists yet, so the field stays empty and the Downloads folder below comes
  // from the fallback in downloads_folder.
  EXPECT_EQ(folders.downloads, std::nullopt);
  EXPECT_EQ(platform::downloads_folder(folders), tmp / "home" / "Downloads");

  fs::create_directories(tmp / "cfg");
  std::ofstream(tmp / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n";
  EXPECT_EQ(platform::downloads_folder(platform::known_folders()), tmp / "home" / "Bajadas");

  // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(tmp / "home" / ".config");
  std::ofstream(tmp / "home" / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n";
  EXPECT_EQ(platform::downloads_folder(platform::known_folders()), fs::path("/elsewhere"));

  // With no folders set there is no profile to fall back on either.
  EXPECT_EQ(platform::downloads_folder({}), std::nullopt);
}

}  // namespace
}  // namespace qb::desktop::known_folders_test

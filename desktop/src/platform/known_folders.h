// The user's known folders, as the export commands need them: the download folder and the
// home folder it falls back to. Linux stand-in for the shell's known folders: the download
// folder is XDG_DOWNLOAD_DIR of `$XDG_CONFIG_HOME/user-dirs.dirs` (`~/.config` when the
// variable is unset), the home folder is $HOME, else the account's home in the password
// database. Reads the environment and one small file; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qb::desktop::platform {

struct KnownFolders {
  std::optional<std::filesystem::path> downloads;  // none when the user named none
  std::optional<std::filesystem::path> profile;    // the home folder; none when unknown
};

KnownFolders known_folders();

// XDG_DOWNLOAD_DIR of a user-dirs.dirs text: its quoted value with "$HOME" at the start
// replaced by `home` and backslash escapes undone. None when the key is missing, its value
// is neither absolute nor below "$HOME", or it needs a home that is not known; the last
// assignment counts.
std::optional<std::filesystem::path> download_dir_from_user_dirs(
    std::string_view text, const std::optional<std::filesystem::path>& home);

// Where exports go: the download folder, else the home folder's "Downloads"; none when
// neither is known.
std::optional<std::filesystem::path> downloads_folder(const KnownFolders& folders);

}  // namespace qb::desktop::platform

/*
 * Works out the home and download folders from the environment, the password database and the
 * user-dirs.dirs file. The home folder is settled first, because it both locates the default
 * configuration folder and replaces "$HOME" in the file's value. Nothing here checks that a
 * resulting folder exists.
 */
#include "desktop/src/platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qb::desktop::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserDirsDownloadKey = "XDG_DOWNLOAD_DIR";
constexpr std::string_view kUserDirsHome = "$HOME";

// An empty or relative value counts as unset, so callers go on to their fallback.
std::optional<fs::path> known_folder_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> home_from_environment() {
  if (auto home = known_folder_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the fixed size serves then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user is reported as return value 0 with a null found, so both are tested. The
  // entry's strings live in buf, which is why the result is copied into a path before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

// The value of one assignment: quoted with backslash escapes, or bare up to a blank.
std::string user_dirs_value(std::string_view rest) {
  std::string out;
  if (rest.starts_with('"')) {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '"') break;
      // The character after a backslash is taken literally: "a\"b" in quotes gives a"b instead of
      // ending at the inner quote. A lone backslash at the very end is kept.
      if (c == '\\' && i + 1 < rest.size()) {
        out.push_back(rest[++i]);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  const auto end = rest.find_first_of(" \t\r");
  return std::string(rest.substr(0, end));
}

}  // namespace

std::optional<fs::path> download_dir_from_user_dirs(std::string_view text,
                                                    const std::optional<fs::path>& home) {
  std::optional<std::string> value;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.starts_with('#') || !l.starts_with(kUserDirsDownloadKey)) continue;
    l.remove_prefix(kUserDirsDownloadKey.size());
    // Turns away longer keys that merely begin with the wanted one, and also a blank before the
    // equals sign.
    if (!l.starts_with('=')) continue;
    value = user_dirs_value(l.substr(1));
  }
  if (!value) return std::nullopt;
  std::string_view v(*value);
  if (v.starts_with(kUserDirsHome)) {
    std::string_view below = v.substr(kUserDirsHome.size());
    // "$HOME" must be a whole path component: "$HOME/dl" passes, "$HOMEdl" does not.
    if (!home || (!below.empty() && !below.starts_with('/'))) return std::nullopt;
    while (below.starts_with('/')) below.remove_prefix(1);
    // The leading slashes had to go first, since joining a path with an absolute one discards the
    // left side. "$HOME/" alone gives the home folder itself.
    return below.empty() ? *home : *home / below;
  }
  if (v.starts_with('/')) return fs::path(v);
  return std::nullopt;
}

KnownFolders known_folders() {
  KnownFolders out;
  out.profile = home_from_environment();
  std::optional<fs::path> config = known_folder_env("XDG_CONFIG_HOME");
  if (!config && out.profile) config = *out.profile / ".config";
  if (config) {
    std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      out.downloads = download_dir_from_user_dirs(text.str(), out.profile);
    }
  }
  return out;
}

std::optional<fs::path> downloads_folder(const KnownFolders& folders) {
  if (folders.downloads) return folders.downloads;
  if (folders.profile) return *folders.profile / "Downloads";
  return std::nullopt;
}

}  // namespace qb::desktop::platform

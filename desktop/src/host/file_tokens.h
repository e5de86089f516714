// The files the page may name: for each file that the open dialog or a drop hands the page,
// the host records its path under a token "qbfile:" + 32 random lower-case hex digits + "/"
// + the file's last path component. Commands turn tokens back into paths and so reach only
// files the user chose this session, never one inside the data directory. Safe from any
// thread.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qb::desktop::host {

inline constexpr std::string_view kFileTokenPrefix = "qbfile:";
// What resolve answers for a chosen file that lies in the data directory.
inline constexpr std::string_view kFileInDataDir = "file lies in the data directory";

class FileTokens {
 public:
  // `data_dir` is the application's data directory, whose files are never handed out.
  explicit FileTokens(std::filesystem::path data_dir);

  // Records `path` and returns its new token.
  std::string mint(const std::filesystem::path& path);

  // The recorded path of `token`. Errors: a text that is no token of this session, or a
  // file whose real path (links resolved) lies in the data directory.
  std::expected<std::filesystem::path, std::string> resolve(std::string_view token) const;

  // Whether `text` has a token's form (it may still be unknown).
  static bool looks_like_token(std::string_view text);

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::filesystem::path> paths_;
};

}  // namespace qb::desktop::host

// Where the storage role keeps its fragment files, and the start-up repairs that bring
// fragments left in older places (a "stash" or "_stash" folder, shard folders written
// straight into the media folder's parent) into that root. The repairs are careful with
// folders that may be the user's own: a two-hex-digit folder is taken only when it holds
// nothing but fragment files, a legacy folder only when it holds nothing but such shard
// folders; a file is deleted only once a copy of its size is in the root, and a folder
// only when it is empty. Plain blocking file-system calls that never fail (errors show in
// the counts); run once on the start-up thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::core::vessa {

inline constexpr const char* kStorageLogTarget = "quillbeam::vessa::storage";

// The custom path when given and not empty; otherwise "vessa" in the base folder.
std::filesystem::path vessa_root_dir(const std::filesystem::path& media_root,
                                     const std::optional<std::string>& custom_path);
// The parent of the media root when its last component is exactly "media" and it has one;
// otherwise the media root itself.
std::filesystem::path vessa_base_dir(const std::filesystem::path& media_root);

// Two characters, each 0-9 or a-f.
bool is_shard_dir_name(std::string_view name);
// A CID (64 lower-case hex digits), alone or followed by ".mime" or ".part".
bool is_fragment_file_name(std::string_view name);
// The same folder, compared component by component (a trailing separator is ignored).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The sub-folders of `folder` with shard names; 0 when it cannot be listed.
std::uint32_t count_shard_dirs(const std::filesystem::path& folder);

// Whether `dir` is a shard-named folder that holds nothing but fragment files.
bool is_fragment_shard_dir(const std::filesystem::path& dir);
// The sub-folders of `folder` that are fragment shard folders; the data directory's store
// folder "db", shard-named itself, does not count.
std::uint32_t count_fragment_shard_dirs(const std::filesystem::path& folder);

// Brings the fragment shard folders lying in `base` into `root`: a folder the root lacks
// is moved whole, one the root has is merged file by file. Folders holding anything else
// stay where they are, with a WARN line. The number of shard folders that left `base`; 0
// when `base` is the root or cannot be listed.
std::uint32_t recover_orphan_shard_dirs(const std::filesystem::path& base, const std::filesystem::path& root);

struct LegacyMigration {
  std::uint32_t moved = 0;  // fragment files that went into the root
  bool removed = false;     // the legacy folder is gone (it was emptied)
  bool refused = false;     // it held something else and was left untouched (WARN logged)
};

// Merges a legacy fragment folder (shard folders of fragment files) into `root` file by
// file and removes it once empty. Nothing happens when it is not a directory or is the
// root.
LegacyMigration migrate_legacy_fragment_dir(const std::filesystem::path& legacy,
                                            const std::filesystem::path& root);

enum class FileMove { moved, duplicate_dropped, kept };
// Moves one file to `to`: a rename, or across file systems a copy whose size is checked
// before the source goes. When `to` exists the source goes only if `to` has its size.
FileMove move_file_checked(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qb::core::vessa

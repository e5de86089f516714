// What the storage moves share: full folder listings, the name rules of stored files, the
// folder comparison, and the media-index upkeep of files kept under their own names.
// Internal to the storage commands; plain blocking functions, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/media/media_move.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop::storage_files {

namespace fs = std::filesystem;

// Every entry of `folder` that could be read, in listing order, taken before anything
// moves; none (with the reason) when the folder cannot be opened.
std::optional<std::vector<fs::path>> list_folder(const fs::path& folder, std::string* error = nullptr);

// The text without the "/" characters that end it (a bare "/" stays).
std::string without_trailing_slash(std::string text);

// The file name as text when it is valid UTF-8, else none.
std::optional<std::string> text_name(const fs::path& path);
// The first 16 characters (bytes) of a name, for log lines.
std::string_view short_name(std::string_view name);

bool is_plain_file(const fs::path& p);  // follows links
bool is_folder(const fs::path& p);      // follows links
bool is_folder_no_follow(const fs::path& p);

// Two paths of one folder: the same components (repeated or trailing separators and "."
// make no difference), or the same folder on disk.
bool same_folder(const fs::path& a, const fs::path& b);

// True when `root` is the data directory or holds it: moving the entries of such a root
// would move the application's own database and identity.
bool holds_data_dir(const fs::path& root, const fs::path& data_dir);

// Removes what interrupted copies left in `folder` and, down to `depth` levels, in its
// sub-folders (links are not followed).
void sweep_leftovers(const fs::path& folder, int depth);

// A file kept under its own name moved from `old_relative` to `new_relative` (paths below
// the media root): the media-index row of its content, when it pointed at the old place,
// now points at the new one. The content id is the SHA-256 of the file at `now_at`.
void repoint_named_file(const core::SqliteStore& store, const fs::path& now_at,
                        const std::string& old_relative, const std::string& new_relative);

// Removes the sub-folders of `folder` that are empty (the folder itself stays).
void remove_empty_subfolders(const fs::path& folder);

}  // namespace qb::desktop::storage_files

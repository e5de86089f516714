// What the media library commands share among their files: the log source, the cut of ids
// for log lines, and the removal of one CID's local copies that the two disk-freeing
// commands count. Blocking store and file work; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/storage/sqlite_store.h"

namespace qb::desktop::library {

inline constexpr const char* kLibraryLog = "quillbeam_desktop::commands::media";

// The first `n` characters of `text` (all of it when shorter), never cutting a UTF-8
// character; bytes that do not form one count as one character each.
std::string_view first_chars(std::string_view text, std::size_t n);

// Removes the local copies of `cid` from the places the deletion routine sweeps and, when
// afterwards none of those places holds anything under the CID's name, its media-index row.
// True only then: a copy that could not be removed, a folder or a link at one of the
// places, or a CID with no copy at all is not counted and keeps its row. A text that is
// not a content id touches nothing and gives false.
bool remove_local_copies(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                         const std::filesystem::path& media_root, std::string_view cid);

}  // namespace qb::desktop::library

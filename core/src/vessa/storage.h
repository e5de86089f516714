// The fragment store of the storage role: one file per fragment under the vessa root, in a
// folder named by the CID's first two characters, with a ".mime" side file, and written
// through a ".part" file that is flushed and renamed into place. Only a CID (64 lower-case
// hex digits) ever becomes a file name here: every function refuses anything else. Plain
// blocking file-system calls with no lock of their own; call them from the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::core::vessa {

inline constexpr const char* kDefaultFragmentMime = "application/octet-stream";

// The shard folder of a CID: its first two bytes with A-Z lower-cased, "_" when shorter.
std::string shard_dir_name(std::string_view cid);

// root / shard folder / CID (and the same with ".mime" or ".part"); none unless `cid` is a
// CID, so no other text reaches a path.
std::optional<std::filesystem::path> fragment_path(const std::filesystem::path& root, std::string_view cid);
std::optional<std::filesystem::path> fragment_mime_path(const std::filesystem::path& root,
                                                        std::string_view cid);
std::optional<std::filesystem::path> fragment_part_path(const std::filesystem::path& root,
                                                        std::string_view cid);

// Creates the CID's shard folder with its ancestors and returns the ".part" path to write
// the bytes to. Error "Failed to create vessa dir {}" (or "not a cid").
Result<std::filesystem::path> prepare_fragment(const std::filesystem::path& root, std::string_view cid);

// Moves a complete, flushed ".part" file onto the CID's name (replacing an older copy),
// then writes the side file with `mime` ("application/octet-stream" when empty). Errors
// "Failed to rename {} → {}" and "Failed to write mime sidecar {}"; the fragment file
// stays when only the side file failed. Returns the fragment's path.
Result<std::filesystem::path> commit_fragment(const std::filesystem::path& root, std::string_view cid,
                                              std::string_view mime);

// The whole write of a fragment held in memory: prepare_fragment, the bytes into the
// ".part" file, flushed ("Failed to write {}"), then commit_fragment.
Result<std::filesystem::path> write_fragment(const std::filesystem::path& root, std::string_view cid,
                                             ByteSpan bytes, std::string_view mime);

// Removes the fragment file, then its side file; a missing file is fine. False when a file
// that exists could not be removed (or `cid` is no CID). The shard folder stays.
bool delete_fragment_files(const std::filesystem::path& root, std::string_view cid);

// Removes the ".part" files an interrupted write left in the root's shard folders; the
// number removed. Never fails.
std::size_t remove_stale_fragment_parts(const std::filesystem::path& root);

}  // namespace qb::core::vessa

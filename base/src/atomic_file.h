// Atomic replacement of small files: the new content is written and synced under a
// temporary name beside the target, then renamed over it, so a crash leaves either the
// old or the new file, never a torn one. Safe from any thread for distinct paths.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb {

enum class TempName {
  json_tmp,  // "registry.json" is staged as "registry.json.tmp"
  part,      // "blob" is staged as "blob.part"
};

std::filesystem::path temp_path_for(const std::filesystem::path& target, TempName kind);

// Whether the new content reaches the disk before the rename. Unsynced still never leaves a
// torn file on a crash, only possibly the old one: for records rewritten so often that a
// lost update costs less than a disk flush each time.
enum class Flush { synced, unsynced };

// Writes `data` to `target` atomically. `mode` is applied to the new file before the
// rename (0600 for identity files). The temporary file is removed on failure.
Result<void> replace_file_atomic(const std::filesystem::path& target, ByteSpan data,
                                 TempName kind = TempName::part, unsigned mode = 0644,
                                 Flush flush = Flush::synced);

inline Result<void> replace_file_atomic(const std::filesystem::path& target, std::string_view text,
                                        TempName kind = TempName::json_tmp, unsigned mode = 0644) {
  return replace_file_atomic(target, as_bytes(text), kind, mode);
}

// Reads a whole file; an error carries the path and the system's reason.
Result<Bytes> read_file(const std::filesystem::path& path);

}  // namespace qb

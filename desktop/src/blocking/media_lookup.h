// Where one media file lies on disk, for the storage breakdown: the places copies have
// been kept over time (the indexed path, the media root, the shared-files folder and the
// default media folder when a custom root is set). The matching deletion over the same
// places is core/src/media/media_removal.h. Blocking file-system probes; safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::desktop::blocking {

// The first of: the media root joined with the stored path (an absolute stored path taken
// as it is, a relative one only when it stays below the root), the root joined with the
// file name, <data_dir>/media/_shared/<file name>, <data_dir>/media/<file name>, whose
// metadata can be read (file or folder). None when there is none; an error while probing
// counts as "not there". A file name that is not a content id is never joined to a path.
std::optional<std::filesystem::path> media_storage_breakdown_scan(
    const std::filesystem::path& data_dir, const std::filesystem::path& media_root,
    std::string_view file_name, const std::optional<std::string>& stored_path);

}  // namespace qb::desktop::blocking

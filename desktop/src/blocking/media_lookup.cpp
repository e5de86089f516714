/*
 * Collects the possible paths of one media file in order of preference and returns the first that
 * exists.
 */
#include "desktop/src/blocking/media_lookup.h"

#include <system_error>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/media/store_layout.h"

namespace qb::desktop::blocking {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  // status() follows symbolic links, so a link whose target is gone counts as absent.
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

std::optional<fs::path> media_storage_breakdown_scan(const fs::path& data_dir, const fs::path& media_root,
                                                     std::string_view file_name,
                                                     const std::optional<std::string>& stored_path) {
  // This check comes before any path is built, because the name is joined to three folders below.
  if (!is_cid(file_name)) return std::nullopt;
  const std::string name(file_name);
  const fs::path base = core::media::base_media_dir(data_dir);
  std::vector<fs::path> candidates;
  if (stored_path && !stored_path->empty()) {
    const fs::path stored(*stored_path);
    // A relative stored path that would leave the media root is dropped, and the search goes on
    // with the file name alone.
    if (stored.is_absolute())
      candidates.push_back(stored);
    else if (core::media::is_safe_relative_path(*stored_path))
      candidates.push_back(media_root / stored);
  }
  candidates.insert(candidates.end(), {media_root / name, base / "_shared" / name, base / name});
  for (const auto& c : candidates) {
    if (metadata_readable(c)) return c;
  }
  return std::nullopt;
}

}  // namespace qb::desktop::blocking

/*
 * Settles where a storage location is in two stages: the configured folder and its marker are
 * checked directly, and the attached volumes are searched only when that check fails and an id is
 * expected. The search runs from the cheapest guess to the dearest, with the folder scan last. A
 * candidate counts only once marker_matches confirms it, so a familiar path alone never relocates
 * a store. Nothing is remembered between calls.
 */
#include "core/src/media/volume_resolution.h"

#include <algorithm>
#include <system_error>

namespace qb::core::media {

namespace volume_search_steps {
namespace {

// Together the two limits cap the scan of one drive at 50 first-level and 50 × 30 = 1500
// second-level entries, however full the disk is.
constexpr std::size_t kRootEntries = 50;
constexpr std::size_t kFolderEntries = 30;

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// Compares whole components, so a name like "a..b" passes while "../x" is caught.
bool has_parent_step(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// "/a/b/" as "/a/b", so that a trailing separator changes no comparison.
fs::path without_trailing_separator(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // Normalising keeps a trailing separator as an empty last component, which parent_path drops; a
  // bare "/" has no relative part and stays as it is.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

std::size_t depth_of(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// The first `limit` entries of `folder` that are folders other than system folders, in
// listing order; entries beyond the limit are not read. Nothing when it cannot be listed.
template <class F>
std::optional<fs::path> first_match_below(const fs::path& folder, std::size_t limit, F&& test) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (std::size_t taken = 0; it != fs::directory_iterator() && taken < limit; it.increment(ec)) {
    if (ec) break;
    // Files and system folders use up the limit too, so a folder whose first `limit` entries are
    // all files yields no candidate.
    ++taken;
    const fs::path entry = it->path();
    if (!is_folder(entry) || is_system_folder(entry)) continue;
    if (auto found = test(entry)) return found;
  }
  return std::nullopt;
}

}  // namespace
}  // namespace volume_search_steps

std::optional<fs::path> path_below_volume(std::string_view configured, const VolumeRoots& volumes) {
  using namespace volume_search_steps;
  // Recognised from the text itself, so it also works where fs::path does not treat a backslash as
  // a separator.
  if (configured.size() >= 4 && configured[1] == ':' && (configured[2] == '\\' || configured[2] == '/')) {
    std::string rest(configured.substr(3));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // Leading slashes must go: joining an absolute path to a drive with operator/ would discard
    // the drive.
    const auto start = rest.find_first_not_of('/');
    if (start == std::string::npos) return std::nullopt;
    // "E:\Media\..\QB" becomes "QB", while "E:\..\QB" stays "../QB" and is refused, since it would
    // climb out of the drive it is joined to.
    fs::path relative = fs::path(rest.substr(start)).lexically_normal();
    if (relative.empty() || relative == "." || has_parent_step(relative)) return std::nullopt;
    return relative;
  }
  const fs::path path = without_trailing_separator(fs::path(configured));
  if (!path.is_absolute()) return std::nullopt;
  std::optional<fs::path> best;
  std::size_t best_depth = 0;
  for (const auto& mount : volumes.mount_points) {
    const fs::path m = without_trailing_separator(mount);
    if (!m.is_absolute()) continue;
    // For "/mnt/disk/qb", the mount "/" gives "mnt/disk/qb" at depth 1 and "/mnt/disk" gives "qb"
    // at depth 3, so "qb" wins; "/mnt/other" gives "../disk/qb" and is dropped.
    const fs::path relative = path.lexically_relative(m);
    if (relative.empty() || has_parent_step(relative)) continue;
    const std::size_t depth = depth_of(m);
    if (!best || depth > best_depth) best = relative, best_depth = depth;
  }
  // Tested after the loop, so that a path equal to its own mount point yields none instead of
  // falling back to a shallower mount such as "/".
  if (!best || *best == "." || best->empty()) return std::nullopt;
  return best;
}

std::optional<fs::path> search_marked_folder(std::string_view configured, std::string_view volume_id,
                                             std::string_view role, const VolumeRoots& volumes) {
  using namespace volume_search_steps;
  // Filtered once up front, so an unreadable root is not probed again in each pass below.
  std::vector<fs::path> drives;
  for (const auto& root : volumes.roots)
    if (metadata_readable(root)) drives.push_back(root);
  auto matches = [&](const fs::path& p) -> std::optional<fs::path> {
    if (marker_matches(p, volume_id, role)) return p;
    return std::nullopt;
  };

  if (const auto relative = path_below_volume(configured, volumes)) {
    for (const auto& drive : drives)
      if (auto found = matches(drive / *relative)) return found;
  }
  for (const auto& drive : drives)
    if (auto found = matches(drive)) return found;
  for (const auto& drive : drives) {
    auto found =
        first_match_below(drive, kRootEntries, [&](const fs::path& first) -> std::optional<fs::path> {
          // Depth first: a match inside an earlier folder wins over a later folder on the first
          // level.
          if (auto hit = matches(first)) return hit;
          return first_match_below(first, kFolderEntries, matches);
        });
    if (found) return found;
  }
  return std::nullopt;
}

VolumeResolution resolve_storage_volume(const fs::path& configured,
                                        const std::optional<std::string>& expected_id, std::string_view role,
                                        const VolumeRootsSource& volumes) {
  using namespace volume_search_steps;
  // An empty stored id names no marker: it means that none is expected.
  const std::optional<std::string> expected =
      expected_id && !expected_id->empty() ? expected_id : std::optional<std::string>();
  // Dereferences `expected`, so it may be called only where an id is known to be present. An empty
  // callback means no volumes, and the search then finds nothing.
  auto search = [&]() -> std::optional<fs::path> {
    const VolumeRoots roots = volumes ? volumes() : VolumeRoots{};
    return search_marked_folder(configured.string(), *expected, role, roots);
  };
  // The id comes from the marker returned, not from one made here, because the write may hand back
  // a marker that appeared meanwhile.
  auto bootstrap = [&]() -> VolumeResolution {
    auto written = write_volume_marker(configured, role);
    if (!written) return VolumeUnavailable{configured, expected};
    return VolumeBootstrapped{configured, written->volume_id};
  };

  // Must precede any bootstrap: write_volume_marker creates missing folders, so it would start a
  // new store at the path of a detached disk.
  if (!is_folder(configured)) {
    if (!expected) return VolumeUnavailable{configured, std::nullopt};
    if (auto found = search()) return VolumeRelocated{configured, *found};
    return VolumeUnavailable{configured, expected};
  }
  auto marker = read_volume_marker(configured);
  // Unreadable: the marker write reads it once more and refuses to touch it.
  if (!marker) return bootstrap();
  if (!*marker) {
    // An unmarked folder can be the bare mount point of a disk now attached elsewhere, so the
    // search runs before a new id is written here.
    if (expected) {
      if (auto found = search()) return VolumeRelocated{configured, *found};
    }
    return bootstrap();
  }
  if (!expected || ((*marker)->volume_id == *expected && (*marker)->role == role))
    return VolumeAvailable{configured};
  // The folder carries another store's marker, so there is no bootstrap on this path.
  if (auto found = search()) return VolumeRelocated{configured, *found};
  return VolumeUnavailable{configured, expected};
}

}  // namespace qb::core::media

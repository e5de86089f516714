// Where a storage location is now: its configured folder checked against its marker, and,
// when that fails, a bounded search of the attached volumes for the folder that carries
// the expected marker (a disk that came back under another drive letter or mount point).
// The volumes come from the caller (the platform's list of mounted volumes, or a fixed
// list in tests). Plain blocking functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/media/volume_marker.h"

namespace qb::core::media {

// The attached volumes: `roots`, the folders a search visits in order (at most 26, as many
// as there are drive letters), and `mount_points`, every folder a volume is mounted on,
// which tells what part of a path lies below its volume.
struct VolumeRoots {
  std::vector<fs::path> roots;
  std::vector<fs::path> mount_points;
};

// Called only when a search is needed, so that the volume list is read no more often.
using VolumeRootsSource = std::function<VolumeRoots()>;

// Outcomes of resolving one location.
struct VolumeAvailable {
  fs::path path;
};
struct VolumeRelocated {
  fs::path previous_path;
  fs::path new_path;
};
struct VolumeBootstrapped {
  fs::path path;
  std::string volume_id;
};
struct VolumeUnavailable {
  fs::path path;
  std::optional<std::string> expected_volume_id;
};
using VolumeResolution =
    std::variant<VolumeAvailable, VolumeRelocated, VolumeBootstrapped, VolumeUnavailable>;

// The part of `configured` below its volume, none when there is none (a relative path, a
// bare volume root). A Windows-form text ("E:\Media\QB", "E:/Media") gives what follows
// its first three characters, with "\" read as a separator; any other absolute path gives
// what lies below the longest of `mount_points` that holds it.
std::optional<fs::path> path_below_volume(std::string_view configured, const VolumeRoots& volumes);

// Looks for a folder whose marker carries `volume_id` and `role`: the same path below
// every root, then every root itself, then the folders one and two levels below every
// root (at most 50 entries of a root and 30 of each first-level folder, system folders
// passed over). Roots whose metadata cannot be read are left out. The first match, or none.
std::optional<fs::path> search_marked_folder(std::string_view configured, std::string_view volume_id,
                                             std::string_view role, const VolumeRoots& volumes);

// Resolves the location configured at `configured` for `role`, given the id the settings
// expect (none, or empty, when they hold none):
// - an existing folder with a marker: Available when no id is expected or the marker
//   carries the expected id and role; otherwise the search (Relocated or Unavailable);
// - an existing folder without a marker: when an id is expected, the search first; when
//   it finds nothing or no id is expected, a new marker (Bootstrapped, or Unavailable when
//   it cannot be written);
// - an existing folder whose marker cannot be read: Unavailable, the file left untouched;
// - no such folder: the search when an id is expected, else Unavailable.
// Writes no setting; may write a marker.
VolumeResolution resolve_storage_volume(const fs::path& configured,
                                        const std::optional<std::string>& expected_id, std::string_view role,
                                        const VolumeRootsSource& volumes);

}  // namespace qb::core::media

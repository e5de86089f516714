// The one stand-in for attached volumes that the storage-location tests share: folders of
// a temporary directory playing drive roots, handed to the resolver as its volume list,
// with a count of how often the resolver asked for it (each ask is a search).
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/src/media/volume_marker.h"
#include "core/src/media/volume_resolution.h"

namespace qb::core::fixture {

struct FakeDrives {
  std::vector<std::filesystem::path> roots;
  std::shared_ptr<int> searches = std::make_shared<int>(0);

  // One folder per drive letter below `base`, created, in the order given.
  FakeDrives(const std::filesystem::path& base, const std::string& letters) {
    for (const char letter : letters) {
      roots.push_back(base / std::string(1, letter));
      std::filesystem::create_directories(roots.back());
    }
  }
  const std::filesystem::path& drive(char letter) const {
    for (const auto& r : roots)
      if (r.filename() == std::string(1, letter)) return r;
    return roots.front();
  }
  media::VolumeRootsSource source() const {
    return [roots = roots, searches = searches] {
      ++*searches;
      return media::VolumeRoots{roots, roots};
    };
  }
};

// Writes a marker with the given id and role into `folder` (created), as another
// installation would have.
inline void plant_marker(const std::filesystem::path& folder, const std::string& id,
                         const std::string& role) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / media::kVolumeMarkerFile, std::ios::binary)
      << media::serialize_volume_marker({id, role, "2024-01-02T03:04:05+00:00", 1});
}

}  // namespace qb::core::fixture

// The attached volumes as a storage-location search sees them. Linux stand-in for the
// drive letters A to Z: the mount points of /proc/self/mountinfo in table order, without
// the kernel's pseudo file systems and what is mounted below /proc, /sys and /dev, each
// once, at most 26 of them as search roots. Safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/src/media/volume_resolution.h"

namespace qb::desktop::platform {

// The volumes described by the text of a mountinfo table (see proc(5)); lines that do
// not parse are skipped. A mount point becomes a root only when `is_folder` (when given)
// holds for it.
core::media::VolumeRoots volume_roots_from_mountinfo(
    std::string_view mountinfo, const std::function<bool(const std::filesystem::path&)>& is_folder = {});

// The volumes of the running process's mount namespace; none when the table cannot be
// read.
core::media::VolumeRoots mounted_volume_roots();

}  // namespace qb::desktop::platform

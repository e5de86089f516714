// The volumes a storage-location search visits, read from mountinfo tables.
#include "desktop/src/platform/volume_roots.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>

#include "base/testing/test_support.h"
#include "core/src/media/volume_marker.h"
#include "core/tests/mount_fixture.h"

namespace qb::desktop::volume_roots_test {
namespace {

namespace fs = std::filesystem;

// Checks how mount tables turn into the roots that a storage search visits. The first two tests
// build tables with this helper and compare two results of the parser: roots, which is filtered
// and capped, and mount_points, which keeps the volumes that roots leaves out. The other two read
// the mounts of the running process; the last one mounts real tmpfs disks, moves one, and looks a
// stored folder up again by the id in its marker.
std::string line(int id, std::string_view point, std::string_view type,
                 std::string_view optional = "shared:1") {
  // The point is pasted in raw, so a caller writes a space as the table does, in octal. An empty
  // optional leaves two spaces before the dash, a row with no optional field.
  return fmt::format("{} 1 8:1 / {} rw,relatime {} - {} /dev/x rw\n", id, point, optional, type);
}

TEST(VolumeRoots, MountPointsInTableOrderWithoutPseudoFileSystems) {
  std::string table;
  table += line(21, "/proc", "proc");
  table += line(22, "/sys", "sysfs");
  table += line(23, "/dev", "devtmpfs");
  table += line(24, "/dev/shm", "tmpfs");
  table += line(25, "/sys/fs/cgroup", "tmpfs");
  table += line(27, "/", "ext4");
  table += line(28, "/media/usb\\040disk", "vfat", "");  // escaped space, no optional field
  table += line(29, "/snap/core/1", "squashfs");
  table += line(30, "/mnt/back\\134slash", "ext4", "master:1 shared:2");
  table += line(31, "/media/usb\\040disk", "ntfs");  // mounted again: listed once
  table += "garbage line\n";
  table += line(32, "/run/media/u/CARD", "exfat");
  table += line(33, "/home", "btrfs");

  const auto v = platform::volume_roots_from_mountinfo(table);
  // Octal 040 is 32, a space, and octal 134 is 92, a backslash. Six system mounts, one repeat and
  // the garbage line drop out of the thirteen rows, which leaves five.
  const std::vector<fs::path> want = {"/", "/media/usb disk", "/mnt/back\\slash", "/run/media/u/CARD",
                                      "/home"};
  EXPECT_EQ(v.roots, want);
  EXPECT_EQ(v.mount_points, want);

  // A mount point that is no folder takes no root's place.
  const auto folders_only = platform::volume_roots_from_mountinfo(
      table, [](const fs::path& p) { return p != fs::path("/media/usb disk"); });
  EXPECT_EQ(folders_only.roots.size(), 4u);
  EXPECT_EQ(folders_only.mount_points.size(), 5u);
}

TEST(VolumeRoots, AtMostTwentySixRoots) {
  std::string table = line(1, "/", "ext4");
  for (int i = 0; i < 40; ++i) table += line(100 + i, fmt::format("/mnt/d{}", i), "ext4");
  const auto v = platform::volume_roots_from_mountinfo(table);
  ASSERT_EQ(v.roots.size(), 26u);
  EXPECT_EQ(v.roots.front(), fs::path("/"));
  // The root file system takes the first of the 26 places, so d0 to d24 fill the other 25.
  EXPECT_EQ(v.roots.back(), fs::path("/mnt/d24"));
  EXPECT_EQ(v.mount_points.size(), 41u);  // every one still tells where a path's volume begins
}

TEST(VolumeRoots, TheRunningProcessHasARoot) {
  const auto v = platform::mounted_volume_roots();
  EXPECT_FALSE(v.roots.empty());
  for (const auto& r : v.roots) EXPECT_TRUE(fs::is_directory(r)) << r;
}

// A disk that came back at another mount point while another disk took its old one: found
// again below the same relative path; gone altogether, unavailable.
TEST(VolumeRoots, RealMountsMovedAndReplaced) {
  qb::testing::TempDir tmp;
  const fs::path a = tmp / "mnt" / "a", b = tmp / "mnt" / "b";
  core::fixture::TmpfsMount disk(a);
  ASSERT_TRUE(disk.ok());
  const auto marker = core::media::write_volume_marker(a / "Media" / "QB", "media");
  ASSERT_TRUE(marker);
  auto roots = platform::mounted_volume_roots();
  EXPECT_NE(std::find(roots.roots.begin(), roots.roots.end(), a), roots.roots.end());
  EXPECT_EQ(core::media::path_below_volume((a / "Media" / "QB").string(), roots), fs::path("Media/QB"));

  fs::create_directories(b);
  // MS_MOVE carries the mounted disk, marker included, to b, which has to exist beforehand. The
  // path a is then a plain folder again, free for the next mount.
  ASSERT_EQ(::mount(a.c_str(), b.c_str(), nullptr, MS_MOVE, nullptr), 0) << std::strerror(errno);
  {
    core::fixture::TmpfsMount other(a);
    ASSERT_TRUE(other.ok());
    // The function itself is passed, not the earlier roots value, which was read before the move
    // and knows nothing of b.
    const auto found = core::media::resolve_storage_volume(a / "Media" / "QB", marker->volume_id, "media",
                                                           platform::mounted_volume_roots);
    ASSERT_TRUE(std::holds_alternative<core::media::VolumeRelocated>(found));
    EXPECT_EQ(std::get<core::media::VolumeRelocated>(found).new_path, b / "Media" / "QB");
  }
  // MNT_DETACH takes the mount out of the tree at once, even if something still uses it.
  ASSERT_EQ(::umount2(b.c_str(), MNT_DETACH), 0);
  const auto gone = core::media::resolve_storage_volume(b / "Media" / "QB", marker->volume_id, "media",
                                                        platform::mounted_volume_roots);
  EXPECT_TRUE(std::holds_alternative<core::media::VolumeUnavailable>(gone));
}

}  // namespace
}  // namespace qb::desktop::volume_roots_test

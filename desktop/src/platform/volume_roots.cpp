/*
 * Derives the searchable volumes from the kernel's mountinfo table. Each line is split into mount
 * point and file system type, then filtered by type, by location and against places already seen.
 * What remains goes into mount_points, and a limited selection of it into roots. The parsing takes
 * its text and folder test as arguments, so it runs without touching the real system.
 */
#include "desktop/src/platform/volume_roots.h"

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qb::desktop::platform {

namespace volume_roots_steps {
namespace {

namespace fs = std::filesystem;

// As many roots as a search would visit drive letters.
constexpr std::size_t kMaxRoots = 26;

// File systems of kernel interfaces, and read-only package images, which never hold a
// storage location.
constexpr std::array<std::string_view, 24> kPseudoTypes = {
    "proc",       "sysfs",    "devtmpfs",  "devpts", "cgroup",      "cgroup2",
    "securityfs", "debugfs",  "tracefs",   "pstore", "bpf",         "mqueue",
    "hugetlbfs",  "configfs", "fusectl",   "autofs", "binfmt_misc", "efivarfs",
    "rpc_pipefs", "nsfs",     "selinuxfs", "nfsd",   "squashfs",    "fuse.gvfsd-fuse",
};

// A mount point with its "\040"-style escapes undone.
std::string unescape(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three octal digits must follow the backslash: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
    // Anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(
          static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

struct MountLine {
  std::string mount_point;
  std::string fs_type;
};

std::optional<MountLine> parse_line(const std::string& line) {
  std::istringstream in(line);
  // Splitting at blanks is sound because the kernel escapes blanks inside paths; for that reason
  // unescaping must come after the split.
  std::vector<std::string> fields{std::istream_iterator<std::string>(in),
                                  std::istream_iterator<std::string>()};
  if (fields.size() < 7) return std::nullopt;
  // A varying number of optional fields precedes the "-", so the type has no fixed index. In "36
  // 35 98:0 / /mnt/a rw shared:1 - ext4 /dev/sda1 rw" the mount point is field 4, the dash field 7
  // and the type field 8.
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 1 >= fields.size()) return std::nullopt;
  return MountLine{unescape(fields[4]), fields[dash + 1]};
}

bool below_kernel_folders(const fs::path& p) {
  for (const char* k : {"/proc", "/sys", "/dev"}) {
    // Compares whole components: "/dev/shm" gives "shm" and "/dev" itself ".", so both count as
    // below, while "/device" gives "../device" and does not.
    const fs::path relative = p.lexically_relative(k);
    if (!relative.empty() && *relative.begin() != "..") return true;
  }
  return false;
}

bool is_pseudo(std::string_view type) {
  for (const auto t : kPseudoTypes)
    if (t == type) return true;
  return false;
}

}  // namespace
}  // namespace volume_roots_steps

core::media::VolumeRoots volume_roots_from_mountinfo(std::string_view mountinfo,
                                                     const std::function<bool(const fs::path&)>& is_folder) {
  using namespace volume_roots_steps;
  core::media::VolumeRoots out;
  std::set<std::string> seen;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    const auto mount = parse_line(line);
    if (!mount || mount->mount_point.empty() || mount->mount_point.front() != '/') continue;
    const fs::path point = fs::path(mount->mount_point).lexically_normal();
    if (is_pseudo(mount->fs_type) || below_kernel_folders(point)) continue;
    // Several mounts on one place are listed once. Skipped types never reach this set, so a real
    // file system mounted over an autofs point still counts.
    if (!seen.insert(point.string()).second) continue;
    out.mount_points.push_back(point);
    // Only roots is capped at 26 and tested; mount_points keeps every accepted mount. An empty
    // is_folder accepts all, and it is not called once roots is full.
    if (out.roots.size() < kMaxRoots && (!is_folder || is_folder(point))) out.roots.push_back(point);
  }
  return out;
}

core::media::VolumeRoots mounted_volume_roots() {
  using namespace volume_roots_steps;
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  // A file mounted over a file (a container's /etc/hosts) is no volume to search.
  return volume_roots_from_mountinfo(text.str(), [](const fs::path& p) {
    // With the error code, a mount that cannot be examined counts as no folder instead of
    // throwing.
    std::error_code ec;
    return fs::is_directory(p, ec);
  });
}

}  // namespace qb::desktop::platform

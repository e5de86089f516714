/*
 * Chooses how many disk-heavy jobs may run at once for the volume under the media root. The path
 * is traced to its nearest existing ancestor, whose file system type and sysfs device entry give a
 * kind, and the kind gives a default number. A valid setting replaces that number but not the
 * kind. No result is kept between calls, and a failed lookup still ends in a usable default.
 */
#include "desktop/src/media_server/disk_concurrency.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>

namespace qb::desktop::media_server {

namespace fs = std::filesystem;

std::string_view disk_kind_name(DiskKind kind) {
  switch (kind) {
    case DiskKind::Fixed:
      return "Fixed";
    case DiskKind::Removable:
      return "Removable";
    case DiskKind::Remote:
      return "Remote";
    case DiskKind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

DiskKind detect_disk_kind(const fs::path& path) {
  if (!path.is_absolute()) return DiskKind::Unknown;
  fs::path p = path;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    if (p == p.root_path()) return DiskKind::Unknown;
    p = p.parent_path();
  }
  struct statfs sfs {};
  if (::statfs(p.c_str(), &sfs) != 0) return DiskKind::Unknown;
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x564C:      // NCP
    case 0x65735546:  // FUSE (sshfs and friends are remote more often than not)
      return DiskKind::Remote;
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
      return DiskKind::Unknown;
    default:
      break;
  }
  // An entry such as /sys/dev/block/8:1 is a symlink into the device tree. The system follows it
  // before applying "..", which then names the parent disk; normalising the path as text first
  // would lose that.
  const fs::path dev = fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev));
  std::error_code ec;
  if (!fs::exists(dev, ec)) return DiskKind::Unknown;
  // A partition's "removable" flag lives on its parent disk.
  for (const fs::path& flag : {dev / "removable", dev / ".." / "removable"}) {
    std::ifstream in(flag);
    int v = -1;
    // The first flag that can be read decides, so a disk with its own flag never consults its
    // parent.
    if (in >> v) return v == 1 ? DiskKind::Removable : DiskKind::Fixed;
  }
  return DiskKind::Fixed;
}

std::optional<std::uint32_t> parse_concurrency_cap(std::string_view text) {
  // from_chars accepts no "+", so one is removed here: "+16" gives 16, while "++16", "0", "129"
  // and "16 " give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 1 || v > 128) return std::nullopt;
  return v;
}

DiskConcurrencyCap detect_disk_concurrency_cap(
    const fs::path& media_root,
    const std::function<std::optional<std::string>(const std::string&)>& get_config) {
  DiskConcurrencyCap out;
  out.kind = detect_disk_kind(media_root);
  if (get_config) {
    if (auto v = get_config("media:concurrency_cap")) {
      // A value that does not parse falls through to the kind: "200" on a removable disk gives 4.
      if (auto cap = parse_concurrency_cap(*v)) {
        out.cap = *cap;
        out.manual = true;
        return out;
      }
    }
  }
  switch (out.kind) {
    case DiskKind::Fixed:
      out.cap = 16;
      break;
    case DiskKind::Removable:
      out.cap = 4;
      break;
    case DiskKind::Remote:
      out.cap = 2;
      break;
    case DiskKind::Unknown:
      out.cap = 8;
      break;
  }
  return out;
}

}  // namespace qb::desktop::media_server

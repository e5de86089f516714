// The disk-concurrency cap of the media server: a number of permits from the kind of
// volume that holds the media root, or from the setting `media:concurrency_cap`.
// Blocking (reads mount information and one setting); safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb::desktop::media_server {

enum class DiskKind { Fixed, Removable, Remote, Unknown };

std::string_view disk_kind_name(DiskKind kind);

struct DiskConcurrencyCap {
  std::uint32_t cap = 8;
  DiskKind kind = DiskKind::Unknown;
  bool manual = false;
};

// The kind of the volume holding `path` (its nearest existing ancestor): network file
// systems are Remote, block devices marked removable are Removable, other block devices
// Fixed; a relative path, memory file systems and anything undeterminable are Unknown.
DiskKind detect_disk_kind(const std::filesystem::path& path);

// A decimal 1..128 with an optional leading "+" and nothing else; none otherwise.
std::optional<std::uint32_t> parse_concurrency_cap(std::string_view text);

// `get_config` reads one setting (none when absent or unreadable). Never fails.
DiskConcurrencyCap detect_disk_concurrency_cap(
    const std::filesystem::path& media_root,
    const std::function<std::optional<std::string>(const std::string&)>& get_config);

}  // namespace qb::desktop::media_server

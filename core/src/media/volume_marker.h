// The marker file at the root of a storage location (the media store or the storage
// role's fragment store kept outside the data directory): it names the location with a
// random id, so that the location is recognised again on whatever volume or under whatever
// path its disk comes back. Plain blocking file-system functions; safe from any thread
// (writes of markers in one process are serialised).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "core/src/json/stored_records.h"
#include "core/src/media/store_layout.h"

namespace qb::core::media {

using json::VolumeMarker;

inline constexpr const char* kVolumeMarkerFile = ".quillbeam-storage.json";
inline constexpr const char* kVolumeMarkerTempFile = ".quillbeam-storage.json.tmp";

// The marker's text: pretty-printed, one member a line indented by two spaces, in the
// order volume_id, role, created_at, version, without a line end after the closing brace.
std::string serialize_volume_marker(const VolumeMarker& marker);

// UTC time as RFC 3339 with the offset "+00:00"; fractions of a second, when not zero,
// with 3, 6 or 9 digits, as many as they need.
std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// The marker in `root`; none when the file (or a folder on its way) does not exist. An
// error for any other read failure and for a file that is not a marker.
Result<std::optional<VolumeMarker>> read_volume_marker(const fs::path& root);

// The marker already in `root`, unchanged; else a new one (fresh id, `role`, the time of
// writing, version 1) written through ".quillbeam-storage.json.tmp" and a rename that
// never replaces a marker that appeared meanwhile (that one is returned instead). The root
// and its parents are created. An error when the existing marker cannot be read, or the
// new one cannot be written or renamed into place (the temporary file is then removed).
Result<VolumeMarker> write_volume_marker(const fs::path& root, std::string_view role);

// True when the last component of `path` is one of the folders no search looks into
// (system and recycle folders of the usual desktop systems).
bool is_system_folder(const fs::path& path);

// True only when the marker at `path` reads and carries exactly `volume_id` and `role`.
bool marker_matches(const fs::path& path, std::string_view volume_id, std::string_view role);

}  // namespace qb::core::media

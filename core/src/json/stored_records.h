// The JSON records that the application reads back from its own files, its settings and
// documents fetched from server nodes: the marker at the root of a storage location, the
// content filter's blocklist, and the storage role's shard-prefix setting. The readers
// only read: what a value means, and what a refused document means, is their callers'.
// Plain functions over a complete text; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace qb::core::json {

// The marker file `.quillbeam-storage.json` at the root of a storage location.
struct VolumeMarker {
  std::string volume_id;
  std::string role;
  std::string created_at;
  std::uint32_t version = 1;  // when the marker does not say

  // Object or positional form (3 or 4 values); the texts are kept as written, unchecked.
  static Result<VolumeMarker> deserialize(std::string_view text);

  friend bool operator==(const VolumeMarker&, const VolumeMarker&) = default;
};

// One entry of the content filter's blocklist.
struct BlocklistEntry {
  std::string hash;
  std::string type;
  std::string category;

  // Object or positional form (exactly 3 values); all three keys are required.
  static Result<BlocklistEntry> deserialize(std::string_view text);

  friend bool operator==(const BlocklistEntry&, const BlocklistEntry&) = default;
};

// A blocklist document: an array of entries, in document order. Any other top-level value,
// or one refused entry, refuses the whole document; an empty array is an empty list.
Result<std::vector<BlocklistEntry>> parse_blocklist(std::string_view body);
// The same, refused as a whole with "more than {max_entries} entries" as soon as the array
// holds one entry more, so an oversized list costs no more than its bound.
Result<std::vector<BlocklistEntry>> parse_blocklist(std::string_view body, std::size_t max_entries);

// The value of the setting `vessa:shard_prefixes`: an array of texts, in order. Any other
// value, or any element that is not a text, refuses it as a whole.
Result<std::vector<std::string>> parse_shard_prefixes(std::string_view setting_value);

}  // namespace qb::core::json

// Partial downloads: a data file `<cid>.part` pre-sized to the blob's size that receives
// chunks at their offsets, and its `PartialMeta` record `<cid>.partmeta` saying which
// chunks are present. Both always lie in <data_dir>/media. The record is replaced
// atomically, so a reader sees the old or the new record, never a torn one. Pure helpers
// and blocking file functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/atomic_file.h"
#include "base/src/result.h"
#include "core/src/media/store_layout.h"

namespace qb::core::media {

inline constexpr std::uint64_t kDefaultChunkSize = 2'097'152;  // 2 MiB

fs::path part_file_path(const fs::path& data_dir, std::string_view cid);
fs::path partmeta_path(const fs::path& data_dir, std::string_view cid);

// Removes the partial download of `cid` (data file, record and the record's staging copy);
// true when any of them was there. A text that is not a content id touches nothing.
bool remove_partial_download(const fs::path& data_dir, std::string_view cid);

// One bit per chunk, first chunk in the most significant bit, as lower-case hex.
std::string encode_chunk_bitmap(const std::vector<bool>& flags);
// `n` flags; chunks beyond the decoded bytes are absent; malformed text gives all absent.
std::vector<bool> decode_chunk_bitmap(std::string_view hex, std::uint64_t n);
std::uint64_t chunk_count(std::uint64_t total, std::uint64_t chunk);
std::uint64_t bytes_in_present_chunks(const std::vector<bool>& flags, std::uint64_t total,
                                      std::uint64_t chunk);

struct PartialMeta {
  std::uint64_t total_size = 0;
  std::string mime_type;
  std::uint64_t bytes_received = 0;
  std::optional<std::string> bitmap_hex;  // none: the older form counting bytes from 0
  std::optional<std::uint64_t> chunk_size;

  // Compact JSON, the five keys always present in this order, absent values as null.
  std::string serialize() const;
  // Strict reading: object or positional array (2 to 5 values); duplicate known keys, wrong
  // types, fractions, out-of-range numbers, a null `bytes_received`, a `chunk_size` of 0, a
  // byte-order mark or trailing characters refuse it. Null `bitmap_hex` or `chunk_size`:
  // no value.
  static Result<PartialMeta> deserialize(std::string_view text);

  std::uint64_t effective_chunk_size() const { return chunk_size.value_or(kDefaultChunkSize); }
  // True when some bytes are present: a chunk of the bitmap, or bytes counted from 0.
  bool holds_data() const;
};

// Reads and parses the record; the error says why (missing file or the parse reason).
Result<PartialMeta> read_partial_meta(const fs::path& data_dir, std::string_view cid);
// Replaces the record atomically (temporary name, then rename); `flush` as for
// replace_file_atomic.
Result<void> write_partial_meta(const fs::path& data_dir, std::string_view cid, const PartialMeta& meta,
                                Flush flush = Flush::synced);

struct RangeAvailability {
  bool available = false;
  std::uint64_t available_end = 0;  // last byte of the present run starting at `start`
};

// Whether byte `start` of a partial download is present, and how far the present run
// reaches (never past `end` or total - 1). A missing or refused record: not available.
RangeAvailability part_range_available(const PartialMeta& meta, std::uint64_t start, std::uint64_t end);
RangeAvailability part_range_available(const fs::path& data_dir, std::string_view cid, std::uint64_t start,
                                       std::uint64_t end);

}  // namespace qb::core::media

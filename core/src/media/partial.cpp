/*
 * Keeps the record of a download in progress and answers from it which bytes can be read already.
 * The record passes through JSON text on its way to and from disk, and the strict reader turns
 * away a zero chunk size before any arithmetic sees it. Chunk presence is stored as hex text and
 * unpacked to flags only when a question is asked, with the number of flags taken from the total
 * and chunk sizes, not from the text. Without a bitmap the byte counter alone decides.
 */
#include "core/src/media/partial.h"

#include <algorithm>
#include <array>
#include <fstream>

#include "base/src/atomic_file.h"
#include "base/src/json_writer.h"
#include "core/src/json/record_reader.h"

namespace qb::core::media {

namespace {

// Chunks are counted by dividing by the chunk size, so a zero size can never be accepted.
bool read_chunk_size(json::Reader& in, PartialMeta& meta, std::size_t depth) {
  if (!json::read_as(in, meta.chunk_size, depth)) return false;
  // An empty optional compares unequal to zero, so null passes here and effective_chunk_size
  // supplies the default later.
  if (meta.chunk_size == 0u) {
    return in.refuse("invalid value: integer `0`, expected a chunk size of at least 1 byte", in.here());
  }
  return true;
}

constexpr std::array<json::Field<PartialMeta>, 5> kPartialMetaFields = {
    json::required_field<&PartialMeta::total_size>("total_size"),
    json::required_field<&PartialMeta::mime_type>("mime_type"),
    json::optional_field<&PartialMeta::bytes_received>("bytes_received"),
    json::optional_field<&PartialMeta::bitmap_hex>("bitmap_hex"),
    json::Field<PartialMeta>{"chunk_size", false, &read_chunk_size},
};
constexpr json::RecordRules<PartialMeta> kPartialMetaRules{"PartialMeta", kPartialMetaFields};

}  // namespace

fs::path part_file_path(const fs::path& data_dir, std::string_view cid) {
  return base_media_dir(data_dir) / (std::string(cid) + ".part");
}

fs::path partmeta_path(const fs::path& data_dir, std::string_view cid) {
  return base_media_dir(data_dir) / (std::string(cid) + ".partmeta");
}

bool remove_partial_download(const fs::path& data_dir, std::string_view cid) {
  if (!is_cid(cid)) return false;
  const fs::path record = partmeta_path(data_dir, cid);
  bool any = false;
  // A missing file or a failed delete leaves `any` as it was and the loop goes on, so true does
  // not prove that all three are gone.
  for (const fs::path& p :
       {part_file_path(data_dir, cid), record, temp_path_for(record, TempName::json_tmp)}) {
    std::error_code ec;
    any |= fs::remove(p, ec);
  }
  return any;
}

std::string encode_chunk_bitmap(const std::vector<bool>& flags) {
  // The byte count is rounded up: nine flags need two bytes, and with only flags 0 and 8 set the
  // text is "8080".
  std::vector<std::uint8_t> bytes((flags.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return hex_encode(bytes);
}

std::vector<bool> decode_chunk_bitmap(std::string_view hex, std::uint64_t n) {
  std::vector<bool> out(n, false);
  auto bytes = hex_decode(hex);
  if (!bytes) return out;
  // The shorter side ends the loop, so surplus bits are ignored: "a0" with n = 3 gives present,
  // absent, present.
  for (std::uint64_t i = 0; i < n && i / 8 < bytes->size(); ++i) {
    out[i] = ((*bytes)[i / 8] & (0x80 >> (i % 8))) != 0;
  }
  return out;
}

std::uint64_t chunk_count(std::uint64_t total, std::uint64_t chunk) {
  if (total == 0 || chunk == 0) return 0;
  // Adding one for a remainder avoids the overflow that total + chunk - 1 could hit. A total of
  // 5,000,000 at the default size gives 2 full chunks and a rest of 805,696, so 3.
  return total / chunk + (total % chunk != 0 ? 1 : 0);
}

// The last flag stands for the tail, so `flags` must have chunk_count entries. A total of 10 in
// chunks of 4 with all three flags set gives 4 + 4 + 2 = 10.
std::uint64_t bytes_in_present_chunks(const std::vector<bool>& flags, std::uint64_t total,
                                      std::uint64_t chunk) {
  const std::uint64_t n = flags.size();
  if (n == 0 || total == 0 || chunk == 0) return 0;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!flags[i]) continue;
    if (i + 1 < n) {
      sum += chunk;
    } else if (n - 1 <= total / chunk) {
      // The condition above keeps this product at or below `total`, so it cannot overflow.
      const std::uint64_t before = chunk * (n - 1);
      sum += total > before ? total - before : 0;
    }
  }
  return sum;
}

std::string PartialMeta::serialize() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .field("total_size", total_size)
      .field("mime_type", mime_type)
      .field("bytes_received", bytes_received)
      .field("bitmap_hex", bitmap_hex)
      .field("chunk_size", chunk_size)
      .end_object();
  return out;
}

Result<PartialMeta> PartialMeta::deserialize(std::string_view text) {
  return json::read_record_document(text, kPartialMetaRules);
}

bool PartialMeta::holds_data() const {
  // A bitmap overrules the counter: with all its bits clear the answer is false even when
  // bytes_received is above zero.
  if (!bitmap_hex) return bytes_received > 0;
  const auto flags = decode_chunk_bitmap(*bitmap_hex, chunk_count(total_size, effective_chunk_size()));
  return std::find(flags.begin(), flags.end(), true) != flags.end();
}

Result<PartialMeta> read_partial_meta(const fs::path& data_dir, std::string_view cid) {
  std::ifstream in(partmeta_path(data_dir, cid), std::ios::binary);
  if (!in) return fail("no partmeta");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("unreadable partmeta");
  return PartialMeta::deserialize(text);
}

Result<void> write_partial_meta(const fs::path& data_dir, std::string_view cid, const PartialMeta& meta,
                                Flush flush) {
  return replace_file_atomic(partmeta_path(data_dir, cid), as_bytes(meta.serialize()), TempName::json_tmp, 0644,
                             flush);
}

RangeAvailability part_range_available(const PartialMeta& meta, std::uint64_t start, std::uint64_t end) {
  if (meta.total_size == 0 || start >= meta.total_size) return {};
  // `end` is inclusive, and the total is at least 1 here, so the subtraction cannot wrap.
  end = std::min(end, meta.total_size - 1);
  if (!meta.bitmap_hex) {
    if (start >= meta.bytes_received) return {};
    // `start` lies below bytes_received, which is therefore at least 1. With 100 bytes received, a
    // request for 40 to 500 ends at 99.
    return {true, std::min(meta.bytes_received - 1, end)};
  }
  const std::uint64_t chunk = meta.effective_chunk_size();
  const std::uint64_t n = chunk_count(meta.total_size, chunk);
  const auto flags = decode_chunk_bitmap(*meta.bitmap_hex, n);
  // The division relies on a chunk size above zero, which deserialize enforces for stored records.
  std::uint64_t i = start / chunk;
  if (i >= n || !flags[i]) return {};
  // The walk stops at the chunk holding `end`, however far the run goes on. With a total of 10,
  // chunks of 4 and flags 1, 1, 0, a request for 1 to 9 stops in chunk 1 and ends at byte 7.
  const std::uint64_t last_needed = std::min(end / chunk, n - 1);
  while (i < last_needed && flags[i + 1]) ++i;
  const std::uint64_t run_end = i + 1 == n ? meta.total_size - 1 : (i + 1) * chunk - 1;
  return {true, std::min({run_end, meta.total_size - 1, end})};
}

RangeAvailability part_range_available(const fs::path& data_dir, std::string_view cid, std::uint64_t start,
                                       std::uint64_t end) {
  if (!is_cid(cid)) return {};
  auto meta = read_partial_meta(data_dir, cid);
  if (!meta) return {};
  return part_range_available(*meta, start, end);
}

}  // namespace qb::core::media

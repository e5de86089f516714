#include "core/src/media/partial.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/src/atomic_file.h"

namespace qb::core::media {

namespace {

using nlohmann::json;

constexpr std::array<const char*, 5> kKeys = {"total_size", "mime_type", "bytes_received", "bitmap_hex",
                                              "chunk_size"};
constexpr std::size_t kMaxDepth = 128;

std::string type_name(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_number()) return fmt::format("integer `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

Result<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return fail(fmt::format("invalid value: integer `{}`, expected u64", v.dump()));
  return fail(fmt::format("invalid type: {}, expected u64", type_name(v)));
}

Result<std::string> as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(fmt::format("invalid type: {}, expected a string", type_name(v)));
}

// Fills field `i` of `m` from `v`.
Result<void> set_field(PartialMeta& m, std::size_t i, const json& v) {
  switch (i) {
    case 0: {
      auto n = as_u64(v);
      if (!n) return std::unexpected(n.error());
      m.total_size = *n;
      return {};
    }
    case 1: {
      auto s = as_text(v);
      if (!s) return std::unexpected(s.error());
      m.mime_type = *s;
      return {};
    }
    case 2: {
      auto n = as_u64(v);
      if (!n) return std::unexpected(n.error());
      m.bytes_received = *n;
      return {};
    }
    case 3: {
      if (v.is_null()) return {};
      auto s = as_text(v);
      if (!s) return std::unexpected(s.error());
      m.bitmap_hex = *s;
      return {};
    }
    default: {
      if (v.is_null()) return {};
      auto n = as_u64(v);
      if (!n) return std::unexpected(n.error());
      m.chunk_size = *n;
      return {};
    }
  }
}

}  // namespace

fs::path part_file_path(const fs::path& data_dir, std::string_view cid) {
  return base_media_dir(data_dir) / (std::string(cid) + ".part");
}

fs::path partmeta_path(const fs::path& data_dir, std::string_view cid) {
  return base_media_dir(data_dir) / (std::string(cid) + ".partmeta");
}

std::string encode_chunk_bitmap(const std::vector<bool>& flags) {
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
  for (std::uint64_t i = 0; i < n && i / 8 < bytes->size(); ++i) {
    out[i] = ((*bytes)[i / 8] & (0x80 >> (i % 8))) != 0;
  }
  return out;
}

std::uint64_t chunk_count(std::uint64_t total, std::uint64_t chunk) {
  if (total == 0 || chunk == 0) return 0;
  return total / chunk + (total % chunk != 0 ? 1 : 0);
}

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
      const std::uint64_t before = chunk * (n - 1);
      sum += total > before ? total - before : 0;
    }
  }
  return sum;
}

std::string PartialMeta::serialize() const {
  std::string out = "{";
  out += fmt::format("\"total_size\":{},\"mime_type\":{},\"bytes_received\":{},", total_size,
                     json(mime_type).dump(), bytes_received);
  out += fmt::format("\"bitmap_hex\":{},", bitmap_hex ? json(*bitmap_hex).dump() : "null");
  out += fmt::format("\"chunk_size\":{}", chunk_size ? std::to_string(*chunk_size) : "null");
  out += "}";
  return out;
}

Result<PartialMeta> PartialMeta::deserialize(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  bool too_deep = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth) {
      too_deep = true;
    }
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto k = parsed.get<std::string>();
      for (const char* known : kKeys) {
        if (k == known && !seen.insert(k).second && !duplicate) duplicate = k;
      }
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("malformed JSON");
  if (too_deep) return fail("recursion limit exceeded");
  PartialMeta m;
  if (doc.is_array()) {
    if (doc.size() < 2 || doc.size() > kKeys.size()) {
      return fail(fmt::format("invalid length {}, expected struct PartialMeta with 5 elements", doc.size()));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (auto r = set_field(m, i, doc[i]); !r) return std::unexpected(r.error());
    }
    return m;
  }
  if (!doc.is_object())
    return fail(fmt::format("invalid type: {}, expected struct PartialMeta", type_name(doc)));
  if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
  for (std::size_t i = 0; i < 2; ++i) {
    if (!doc.contains(kKeys[i])) return fail(fmt::format("missing field `{}`", kKeys[i]));
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!doc.contains(kKeys[i])) continue;
    if (auto r = set_field(m, i, doc[kKeys[i]]); !r) return std::unexpected(r.error());
  }
  return m;
}

bool PartialMeta::holds_data() const {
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

Result<void> write_partial_meta(const fs::path& data_dir, std::string_view cid, const PartialMeta& meta) {
  return replace_file_atomic(partmeta_path(data_dir, cid), meta.serialize(), TempName::json_tmp);
}

RangeAvailability part_range_available(const PartialMeta& meta, std::uint64_t start, std::uint64_t end) {
  if (meta.total_size == 0 || start >= meta.total_size) return {};
  end = std::min(end, meta.total_size - 1);
  if (!meta.bitmap_hex) {
    if (start >= meta.bytes_received) return {};
    return {true, std::min(meta.bytes_received - 1, end)};
  }
  const std::uint64_t chunk = meta.effective_chunk_size();
  const std::uint64_t n = chunk_count(meta.total_size, chunk);
  const auto flags = decode_chunk_bitmap(*meta.bitmap_hex, n);
  std::uint64_t i = start / chunk;
  if (i >= n || !flags[i]) return {};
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

/*
 * Binds each record struct to a table of its fields and hands text and table to the generic
 * readers, which give back the filled record or one reason. The tables alone state the key names,
 * which keys are required and the order of the array form. Both blocklist parsers run the same
 * entry table once per array item.
 */
#include "core/src/json/stored_records.h"

#include <fmt/format.h>

#include <array>

#include "core/src/json/record_reader.h"

namespace qb::core::json {

namespace {

// `version` may be left out of the array form only because it comes last; an optional field placed
// earlier would still have to be given there.
constexpr std::array<Field<VolumeMarker>, 4> kVolumeMarkerFields = {
    required_field<&VolumeMarker::volume_id>("volume_id"),
    required_field<&VolumeMarker::role>("role"),
    required_field<&VolumeMarker::created_at>("created_at"),
    optional_field<&VolumeMarker::version>("version"),
};
constexpr RecordRules<VolumeMarker> kVolumeMarkerRules{"VolumeMarker", kVolumeMarkerFields};

constexpr std::array<Field<BlocklistEntry>, 3> kBlocklistEntryFields = {
    required_field<&BlocklistEntry::hash>("hash"),
    required_field<&BlocklistEntry::type>("type"),
    required_field<&BlocklistEntry::category>("category"),
};
constexpr RecordRules<BlocklistEntry> kBlocklistEntryRules{"BlocklistEntry", kBlocklistEntryFields};

}  // namespace

Result<VolumeMarker> VolumeMarker::deserialize(std::string_view text) {
  return read_record_document(text, kVolumeMarkerRules);
}

Result<BlocklistEntry> BlocklistEntry::deserialize(std::string_view text) {
  return read_record_document(text, kBlocklistEntryRules);
}

Result<std::vector<BlocklistEntry>> parse_blocklist(std::string_view body) {
  return read_list_document<BlocklistEntry>(body, [](Reader& in, BlocklistEntry& entry, std::size_t depth) {
    return read_record(in, kBlocklistEntryRules, entry, depth);
  });
}

Result<std::vector<BlocklistEntry>> parse_blocklist(std::string_view body, std::size_t max_entries) {
  std::size_t count = 0;
  bool too_many = false;
  auto list =
      read_list_document<BlocklistEntry>(body, [&](Reader& in, BlocklistEntry& entry, std::size_t depth) {
        // Tests before counting: with a bound of 2, the third item finds count at 2 and is refused
        // before any of it is read.
        if (count++ == max_entries) {
          // Tells this refusal, which is needed to stop the walk, from a malformed entry, so that
          // only this one is reworded below.
          too_many = true;
          return in.refuse("too many entries", in.here());
        }
        return read_record(in, kBlocklistEntryRules, entry, depth);
      });
  if (too_many) return fail(fmt::format("more than {} entries", max_entries));
  return list;
}

Result<std::vector<std::string>> parse_shard_prefixes(std::string_view setting_value) {
  return read_list_document<std::string>(
      setting_value,
      [](Reader& in, std::string& prefix, std::size_t depth) { return read_as(in, prefix, depth); });
}

}  // namespace qb::core::json

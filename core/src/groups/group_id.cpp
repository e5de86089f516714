#include "core/src/groups/group_id.h"

#include <array>
#include <chrono>
#include <limits>

#include "base/src/encoding.h"

namespace qb::core::groups {

std::string make_group_id(std::string_view name, ByteSpan creator_peer_id,
                          std::optional<std::int64_t> unix_nanos) {
  Bytes input(name.begin(), name.end());
  input.insert(input.end(), creator_peer_id.begin(), creator_peer_id.end());
  const auto ns = static_cast<std::uint64_t>(unix_nanos.value_or(0));
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(ns >> (8 * i)));
  const Bytes digest = sha256(input);
  return hex_encode(ByteSpan(digest.data(), 16));
}

std::optional<std::int64_t> unix_nanos_now() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock whose tick is coarser than a nanosecond could overflow on the way.
  const auto limit = duration_cast<system_clock::duration>(nanoseconds::max());
  if (since > limit || since < -limit) return std::nullopt;
  return duration_cast<nanoseconds>(since).count();
}

std::string_view short_group_id(std::string_view group_id) {
  if (group_id.size() <= 8) return group_id;
  std::size_t cut = 8;
  // Step back over continuation bytes (10xxxxxx) to the start of the character the cut
  // falls in.
  while (cut > 0 && (static_cast<unsigned char>(group_id[cut]) & 0xC0) == 0x80) --cut;
  return group_id.substr(0, cut);
}

std::string placeholder_group_name(std::string_view group_id) {
  std::string out = "grupo_";
  out.append(short_group_id(group_id));
  return out;
}

bool is_placeholder_name(std::string_view name) {
  return name.starts_with("grupo_") || name.starts_with("group_");
}

}  // namespace qb::core::groups

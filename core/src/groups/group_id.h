// The names a group goes by besides its record: the id a creation derives, the short id
// that log lines and placeholder names show, and the placeholder a group gets while no
// source knows its name. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/encoding.h"

namespace qb::core::groups {

// The id of a group created now: SHA-256 over the name's bytes, the creator's peer-id
// bytes and the instant as signed nanoseconds since the Unix epoch, little-endian (0 when
// the instant has no such count); the first 16 digest bytes in lower-case hex.
std::string make_group_id(std::string_view name, ByteSpan creator_peer_id,
                          std::optional<std::int64_t> unix_nanos);

// The current instant for make_group_id; none when it does not fit a signed 64-bit count.
std::optional<std::int64_t> unix_nanos_now();

// The first 8 bytes of the id (all of it when shorter), cut back to the last UTF-8
// character boundary so the result is always whole characters of the id.
std::string_view short_group_id(std::string_view group_id);

// "grupo_" and the short id: the name of a joined group no source knows yet.
std::string placeholder_group_name(std::string_view group_id);

// True when the name begins with "grupo_" or "group_": a name a real one may replace.
bool is_placeholder_name(std::string_view name);

}  // namespace qb::core::groups

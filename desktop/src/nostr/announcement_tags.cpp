/*
 * Translates between a node's announcement and a flat list of text tags, in both directions.
 * Writing puts the general tags first and adds the storage block only when there are shards to
 * name or the width is 0. Reading walks the tags once and fills a record whose defaults stand for
 * whatever is absent or unreadable, so a bad tag never rejects the whole event. The kind and age
 * checks are separate functions that read_announcement does not call, so its caller has to apply
 * them.
 */
#include "desktop/src/nostr/announcement_tags.h"

#include <limits>

namespace qb::desktop::nostr {

core::nostr::Tags announcement_tags(std::string_view own_peer_id, std::string_view role,
                                    const std::vector<std::string>& addrs,
                                    const std::optional<VessaAnnounceInfo>& vessa) {
  core::nostr::Tags tags;
  tags.push_back({"d", std::string(kAnnouncementTag)});
  tags.push_back({"peer_id", std::string(own_peer_id)});
  tags.push_back({"protocol", std::string(kAnnouncementProtocol)});
  tags.push_back({"role", std::string(role)});
  for (const auto& a : addrs) tags.push_back({"multiaddr", a});
  // A width of 0 counts as a storage offer even without prefixes; with any other width an empty
  // prefix list drops the whole block.
  if (vessa && (!vessa->shard_prefixes.empty() || vessa->shard_bits == 0)) {
    // This is a second "role" tag beside the general one. The reader tells them apart by value, so
    // it does not replace the role written above.
    tags.push_back({"role", "vessa"});
    tags.push_back({"shard_bits", std::to_string(vessa->shard_bits)});
    tags.push_back({"vessa_capacity_gb", std::to_string(vessa->capacity_gb)});
    tags.push_back({"vessa_used_gb", std::to_string(vessa->used_gb)});
    for (const auto& p : vessa->shard_prefixes) tags.push_back({"shard_prefix", p});
  }
  return tags;
}

bool is_announcement(const core::nostr::NostrEvent& event) {
  if (event.kind != kAnnouncementKind) return false;
  const auto d = event.identifier();
  return d && *d == kAnnouncementTag;
}

// Both ends are included. With now = 1,000,000 the accepted range is 395,200 to 1,000,600.
bool is_fresh(std::int64_t created_at, std::int64_t now) {
  return created_at >= now - kAnnouncementMaxAgeSeconds && created_at <= now + kAnnouncementMaxAheadSeconds;
}

// Needs a max of at least 9, since max - d is unsigned; the callers here pass 255 or more.
std::optional<std::uint64_t> parse_announced_number(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow or pass max. With max 255 and v = 25, a next
    // digit 5 gives the limit 25 and passes as 255, while 6 gives the limit 24 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

template <class T>
T number_or_zero(std::string_view text) {
  return static_cast<T>(parse_announced_number(text, std::numeric_limits<T>::max()).value_or(0));
}

}  // namespace

ParsedAnnouncement read_announcement(const core::nostr::NostrEvent& event) {
  ParsedAnnouncement a;
  a.created_at = event.created_at;
  for (const auto& tag : event.tags) {
    // Guards the two index reads below. Names without a branch, such as "protocol", are passed
    // over.
    if (tag.size() < 2) continue;
    const std::string& name = tag[0];
    const std::string& value = tag[1];
    if (name == "role") {
      if (value == "vessa") {
        a.is_storage = true;
      } else {
        a.role = value;
        // Only ever set, not cleared: a later role tag replaces the role text but leaves this flag
        // true.
        if (value == "bootstrap" || value == "relay") a.is_bootstrap = true;
      }
    } else if (name == "peer_id") {
      a.peer_id = value;
    } else if (name == "multiaddr") {
      if (a.multiaddrs.size() < kMaxAnnouncedAddrs) a.multiaddrs.push_back(value);
    } else if (name == "shard_prefix") {
      if (a.shard_prefixes.size() < kMaxAnnouncedPrefixes) a.shard_prefixes.push_back(value);
    } else if (name == "shard_bits") {
      // An unreadable value clears an earlier one: "8" followed by "300" ends with no width, which
      // stays distinct from a real width of 0.
      const auto bits = parse_announced_number(value, 255);
      a.shard_bits = bits ? std::optional(static_cast<std::uint8_t>(*bits)) : std::nullopt;
    } else if (name == "vessa_capacity_gb") {
      a.vessa_capacity_gb = number_or_zero<std::uint32_t>(value);
    } else if (name == "vessa_used_gb") {
      a.vessa_used_gb = number_or_zero<std::uint32_t>(value);
    } else if (name == "api_url") {
      a.api_url = value;
    } else if (name == "public_ip") {
      a.public_ip = value;
    } else if (name == "provider_hostname") {
      a.provider_hostname = value;
    } else if (name == "port_range") {
      a.port_range = value;
    } else if (name == "storage_used_mb") {
      a.storage_used_mb = number_or_zero<std::uint64_t>(value);
    } else if (name == "messages_count") {
      a.messages_count = number_or_zero<std::uint64_t>(value);
    } else if (name == "groups_count") {
      a.groups_count = number_or_zero<std::uint64_t>(value);
    } else if (name == "media_count") {
      a.media_count = number_or_zero<std::uint64_t>(value);
    }
  }
  return a;
}

namespace {

// Byte offsets of the UTF-8 characters of `s` (lead bytes only).
std::vector<std::size_t> char_starts(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 and comparing with 0x80 skips
  // them.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  return out;
}

}  // namespace

std::string short_name(std::string_view id) {
  const auto starts = char_starts(id);
  if (starts.size() <= 16) return std::string(id);
  // The cuts fall on character starts, so no multi-byte character is split. The result has 8 + 3 +
  // 6 = 17 characters, which is why ids of up to 16 stay whole.
  return std::string(id.substr(0, starts[8])) + "..." + std::string(id.substr(starts[starts.size() - 6]));
}

std::string short_name(const std::optional<std::string>& peer_id) {
  // The explicit string_view selects the other overload; a plain std::string would convert equally
  // well to both.
  return peer_id ? short_name(std::string_view(*peer_id)) : std::string("unknown");
}

}  // namespace qb::desktop::nostr

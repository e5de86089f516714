// The node announcement as tags: what our own announcement carries (kind 10100, empty
// content, the "d" tag "qlbm3") and the strict reading of an announcement another node
// published. An announcement is a hint from outside: reading takes only what fits its
// widths, at most kMaxAnnouncedAddrs addresses and kMaxAnnouncedPrefixes prefixes, and a
// created_at inside the freshness window. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/nostr/event.h"

namespace qb::desktop::nostr {

inline constexpr std::uint16_t kAnnouncementKind = 10100;
inline constexpr std::string_view kAnnouncementTag = "qlbm3";
inline constexpr std::string_view kAnnouncementProtocol = "/quillbeam/1.0.0";
inline constexpr std::size_t kMaxAnnouncedAddrs = 32;
inline constexpr std::size_t kMaxAnnouncedPrefixes = 64;
// An announcement older than this, or dated further ahead, is dropped.
inline constexpr std::int64_t kAnnouncementMaxAgeSeconds = 7 * 24 * 3600;
inline constexpr std::int64_t kAnnouncementMaxAheadSeconds = 10 * 60;

// The storage figures one announcement carries.
struct VessaAnnounceInfo {
  std::vector<std::string> shard_prefixes;
  std::uint32_t capacity_gb = 0;
  std::uint32_t used_gb = 0;
  std::uint8_t shard_bits = 0;
  bool operator==(const VessaAnnounceInfo&) const = default;
};

// The tags of our announcement, in their fixed order: d, peer_id, protocol, role, one
// multiaddr per address, then the storage block when `vessa` is given and its prefixes are
// not empty or its width is 0.
core::nostr::Tags announcement_tags(std::string_view own_peer_id, std::string_view role,
                                    const std::vector<std::string>& addrs,
                                    const std::optional<VessaAnnounceInfo>& vessa);

// What one announcement's tags say.
struct ParsedAnnouncement {
  std::string role = "unknown";
  bool is_bootstrap = false;
  bool is_storage = false;
  std::optional<std::string> peer_id;
  std::vector<std::string> multiaddrs;
  std::vector<std::string> shard_prefixes;
  std::optional<std::uint8_t> shard_bits;
  std::uint32_t vessa_capacity_gb = 0;
  std::uint32_t vessa_used_gb = 0;
  std::optional<std::string> api_url;
  std::optional<std::string> public_ip;
  std::optional<std::string> provider_hostname;
  std::optional<std::string> port_range;
  std::uint64_t storage_used_mb = 0;
  std::uint64_t messages_count = 0;
  std::uint64_t groups_count = 0;
  std::uint64_t media_count = 0;
  std::int64_t created_at = 0;

  bool is_hubra() const { return role == "hubra" || role == "pinner"; }
};

// Whether the event is an announcement at all: kind 10100 and first "d" tag "qlbm3".
bool is_announcement(const core::nostr::NostrEvent& event);

// Whether created_at lies within the window around `now` (Unix seconds).
bool is_fresh(std::int64_t created_at, std::int64_t now);

// The tags read by the announcement rules: tags of fewer than two texts are skipped; the
// last peer_id, number and host tag counts; numbers are ASCII digits with an optional "+"
// that fit their width (else 0, or no value for shard_bits); addresses and prefixes past
// their bounds are not read.
ParsedAnnouncement read_announcement(const core::nostr::NostrEvent& event);

// A peer id as log lines and records show it: whole up to 16 characters, else its first 8,
// "..." and its last 6 (counted in characters); "unknown" without one.
std::string short_name(const std::optional<std::string>& peer_id);
std::string short_name(std::string_view peer_id);

// "{decimal}" parsers of the announcement rules.
std::optional<std::uint64_t> parse_announced_number(std::string_view text, std::uint64_t max);

}  // namespace qb::desktop::nostr

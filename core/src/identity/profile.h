// The local profile: the display name and avatar the user shows to others, kept whole as
// one protobuf record in profile.bin in the data directory. Blocking (file I/O); callers
// serialise changes through the profile's lock in the application state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::core {

inline constexpr const char* kProfileFile = "profile.bin";

struct UserIdentity {
  Bytes peer_id;  // the byte form of the node's peer id
  std::string display_name;
  std::string avatar_cid;
  std::uint64_t created_at = 0;  // Unix seconds
  Bytes signature;

  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

// Fields that hold their default (empty, zero) are left out.
Bytes encode_profile(const UserIdentity& profile);
Result<UserIdentity> decode_profile(ByteSpan record);

// "anon_" and the lower-case hex of the peer id's last four bytes.
std::string default_display_name(ByteSpan peer_id);

// Reads profile.bin, or creates, writes and returns a default profile for `peer_id` when
// the file does not exist. `now` is the creation time in Unix seconds.
Result<UserIdentity> load_or_create_profile(const std::filesystem::path& data_dir, ByteSpan peer_id,
                                            std::uint64_t now);

// Replaces the display name in memory, then rewrites profile.bin. On failure the name in
// memory stays replaced, so the running session keeps what the user chose.
Result<void> save_display_name(UserIdentity& profile, std::string name,
                               const std::filesystem::path& data_dir);

}  // namespace qb::core

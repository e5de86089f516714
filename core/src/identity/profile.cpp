/*
 * Keeps the user's profile as one protobuf record on disk and makes a default one on first use.
 * Creating and renaming both encode the whole struct and replace the file in one step, and loading
 * decodes it again. The encoder leaves out default values and the decoder starts from a default
 * struct, so the two agree on what a missing field means.
 */
#include "core/src/identity/profile.h"

#include <system_error>

#include "base/src/atomic_file.h"
#include "base/src/proto.h"

namespace qb::core {

// The field numbers are the file format and must match the cases in decode_profile. A profile with
// only default values encodes to no bytes at all.
Bytes encode_profile(const UserIdentity& p) {
  Bytes out;
  if (!p.peer_id.empty()) proto::put_bytes_field(out, 1, p.peer_id);
  if (!p.display_name.empty()) proto::put_string_field(out, 2, p.display_name);
  if (!p.avatar_cid.empty()) proto::put_string_field(out, 3, p.avatar_cid);
  if (p.created_at != 0) proto::put_varint_field(out, 4, p.created_at);
  if (!p.signature.empty()) proto::put_bytes_field(out, 5, p.signature);
  return out;
}

// A repeated field overrides the earlier one. Unknown fields are skipped and not kept, so the next
// save writes the record without them.
Result<UserIdentity> decode_profile(ByteSpan record) {
  UserIdentity p;
  proto::Reader r(record);
  auto decode_error = [](const proto::DecodeError& e) { return fail("profile: " + e.text()); };
  while (!r.done()) {
    auto key = r.key();
    if (!key) return decode_error(key.error());
    auto want = [&](proto::WireType t) { return proto::expect_wire(*key, t); };
    switch (key->field) {
      case 1:
      case 5: {
        if (auto w = want(proto::WireType::length_delimited); !w) return decode_error(w.error());
        auto b = r.bytes();
        if (!b) return decode_error(b.error());
        (key->field == 1 ? p.peer_id : p.signature) = std::move(*b);
        break;
      }
      case 2:
      case 3: {
        if (auto w = want(proto::WireType::length_delimited); !w) return decode_error(w.error());
        auto s = r.string();
        if (!s) return decode_error(s.error());
        (key->field == 2 ? p.display_name : p.avatar_cid) = std::move(*s);
        break;
      }
      case 4: {
        if (auto w = want(proto::WireType::varint); !w) return decode_error(w.error());
        auto v = r.varint();
        if (!v) return decode_error(v.error());
        p.created_at = *v;
        break;
      }
      default:
        if (auto s = r.skip(*key); !s) return decode_error(s.error());
    }
  }
  return p;
}

// An id ending in 0a 1b 2c 3d gives "anon_0a1b2c3d". An id shorter than four bytes is used whole,
// and an empty one gives just "anon_".
std::string default_display_name(ByteSpan peer_id) {
  // The first bytes of every Ed25519 peer id are the same multihash prefix.
  return "anon_" + hex_encode(peer_id.last(std::min<std::size_t>(4, peer_id.size())));
}

Result<UserIdentity> load_or_create_profile(const std::filesystem::path& data_dir, ByteSpan peer_id,
                                            std::uint64_t now) {
  const auto path = data_dir / kProfileFile;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // A damaged file is reported as an error and left in place; the default profile is only for a
    // file that does not exist.
    return decode_profile(*bytes);
  }
  // exists() returns false both for a missing file and for a check that failed, and only the
  // second sets `ec`. Without this test an existing profile that could not be examined would be
  // replaced by a default one.
  if (ec) return fail("profile: " + path.string() + ": " + ec.message());
  UserIdentity p;
  p.peer_id.assign(peer_id.begin(), peer_id.end());
  p.display_name = default_display_name(peer_id);
  p.created_at = now;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("profile: " + data_dir.string() + ": " + ec.message());
  if (auto w = replace_file_atomic(path, ByteSpan(encode_profile(p)), TempName::part, 0600); !w)
    return std::unexpected(w.error());
  return p;
}

// The whole record is written again from memory, so `profile` must be the loaded one or its other
// fields would be lost on disk. The directory is not created here.
Result<void> save_display_name(UserIdentity& profile, std::string name,
                               const std::filesystem::path& data_dir) {
  profile.display_name = std::move(name);
  return replace_file_atomic(data_dir / kProfileFile, ByteSpan(encode_profile(profile)), TempName::part,
                             0600);
}

}  // namespace qb::core

// Text encodings of byte strings: lower-case hex, RFC 4648 base64 (standard alphabet,
// padded) and base58 with the Bitcoin alphabet. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string to_string(ByteSpan b) { return std::string(b.begin(), b.end()); }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex_encode(ByteSpan data);
// Accepts either letter case; none on odd length or a non-hex character.
std::optional<Bytes> hex_decode(std::string_view text);
// True for exactly 64 lower-case hex characters (the form of a content id).
bool is_cid(std::string_view text);

std::string base64_encode(ByteSpan data);
// Strict: padding required, no whitespace; none on any malformed input.
std::optional<Bytes> base64_decode(std::string_view text);

std::string base58_encode(ByteSpan data);
std::optional<Bytes> base58_decode(std::string_view text);

// Lower-case hex SHA-256 of the bytes: the content id of a blob.
std::string sha256_hex(ByteSpan data);
Bytes sha256(ByteSpan data);

// SHA-256 over data that arrives in pieces; one hasher per stream, not shared.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(ByteSpan data);
  // The lower-case hex digest of everything given; the hasher starts over afterwards.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace qb

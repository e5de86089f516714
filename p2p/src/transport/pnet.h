// The private-network layer: a 32-byte pre-shared key, its key file form, and the
// handshake that wraps a raw connection in XSalsa20 (one 24-byte nonce per direction).
// A wrapped stream is used as any ByteStream: one reader and one writer at a time.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "base/src/byte_stream.h"
#include "base/src/result.h"

namespace qb::p2p {

class PreSharedKey {
 public:
  explicit PreSharedKey(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  // The key file: "/key/swarm/psk/1.0.0/", then "/base16/" and 64 hex digits, one per line.
  static Result<PreSharedKey> parse_key_file(std::string_view text);
  std::string to_key_file() const;
  const std::array<std::uint8_t, 32>& bytes() const { return key_; }
  // A short fingerprint for logs that reveals nothing of the key.
  std::string fingerprint() const;

 private:
  std::array<std::uint8_t, 32> key_;
};

// Sends our nonce, reads theirs, and returns the encrypted stream.
Task<io::IoResult<std::unique_ptr<io::ByteStream>>> pnet_handshake(std::unique_ptr<io::ByteStream> raw,
                                                                   const PreSharedKey& key);

// XSalsa20 keystream applied at a running offset (exposed for tests).
class XSalsa20Stream {
 public:
  XSalsa20Stream(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 24>& nonce)
      : key_(key), nonce_(nonce) {}
  void apply(std::uint8_t* data, std::size_t n);

 private:
  std::array<std::uint8_t, 32> key_;
  std::array<std::uint8_t, 24> nonce_;
  std::uint64_t offset_ = 0;
};

}  // namespace qb::p2p

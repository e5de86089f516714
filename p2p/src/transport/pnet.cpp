/*
 * XORs all traffic on a raw byte stream with XSalsa20 keystreams made from a pre-shared key.
 * pnet_handshake swaps random 24-byte nonces in plain form, then builds a PnetStream with one
 * keystream for each direction. The keystreams track their position, so every byte must pass
 * through apply once and in stream order. Ends with different keys still complete the exchange;
 * the mismatch shows only in the data read afterwards. PreSharedKey reads and writes the text form
 * of the key.
 */
#include "p2p/src/transport/pnet.h"

#include <sodium.h>

#include <cstring>

#include "p2p/src/core/sodium.h"

namespace qb::p2p {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

class PnetStream final : public io::ByteStream {
 public:
  PnetStream(std::unique_ptr<io::ByteStream> inner, XSalsa20Stream out, XSalsa20Stream in)
      : inner_(std::move(inner)), out_(out), in_(in) {}

  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_->read_some(buf);
    // Advances the keystream by exactly the bytes received, so a short read keeps both ends
    // aligned.
    if (n && *n > 0) in_.apply(buf.data(), *n);
    co_return n;
  }
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override {
    // Encrypted bytes are committed to the keystream, so the whole chunk is written.
    std::size_t n = std::min<std::size_t>(data.size(), 64 * 1024);
    // The caller's data is read-only, so encryption works on a copy. The buffer is shared by all
    // writes, which therefore must not overlap.
    scratch_.assign(data.begin(), data.begin() + n);
    out_.apply(scratch_.data(), n);
    auto r = co_await io::write_all(*inner_, scratch_);
    if (!r) co_return std::unexpected(r.error());
    co_return n;
  }
  Task<io::IoResult<void>> close_write() override { return inner_->close_write(); }

 private:
  std::unique_ptr<io::ByteStream> inner_;
  XSalsa20Stream out_, in_;
  Bytes scratch_;
};

}  // namespace

void XSalsa20Stream::apply(std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // From offset 10 with n = 200, the first pass takes 54 bytes to reach a block boundary, the
    // next 128 bytes as whole blocks, and the last 18 from a new block, ending at offset 210.
    std::size_t in_block = offset_ % 64;
    if (in_block != 0 || n < 64) {
      std::uint8_t block[64] = {};
      // XORing zeros yields the bare keystream block. It is made again when a later call resumes
      // inside the same block.
      crypto_stream_xsalsa20_xor_ic(block, block, 64, nonce_.data(), offset_ / 64, key_.data());
      std::size_t take = std::min(n, 64 - in_block);
      for (std::size_t i = 0; i < take; ++i) data[i] ^= block[in_block + i];
      data += take;
      n -= take;
      offset_ += take;
      continue;
    }
    std::size_t whole = n - n % 64;
    crypto_stream_xsalsa20_xor_ic(data, data, whole, nonce_.data(), offset_ / 64, key_.data());
    data += whole;
    n -= whole;
    offset_ += whole;
  }
}

Result<PreSharedKey> PreSharedKey::parse_key_file(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = trim(text.substr(0, end));
    // Blank lines are dropped, so the count of three below covers only lines with content.
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 3 || lines[0] != "/key/swarm/psk/1.0.0/")
    return fail("malformed pre-shared key file: expected header /key/swarm/psk/1.0.0/");
  std::array<std::uint8_t, 32> key{};
  if (lines[1] == "/base16/") {
    auto raw = hex_decode(lines[2]);
    if (!raw || raw->size() != 32) return fail("malformed pre-shared key file: key must be 64 hex digits");
    std::memcpy(key.data(), raw->data(), 32);
  } else if (lines[1] == "/base64/") {
    auto raw = base64_decode(lines[2]);
    if (!raw || raw->size() != 32) return fail("malformed pre-shared key file: key must be 32 bytes");
    std::memcpy(key.data(), raw->data(), 32);
  } else {
    return fail("malformed pre-shared key file: unsupported encoding " + std::string(lines[1]));
  }
  return PreSharedKey(key);
}

// Writes base16 whatever encoding the key was read from; parse_key_file accepts the result.
std::string PreSharedKey::to_key_file() const {
  return "/key/swarm/psk/1.0.0/\n/base16/\n" + hex_encode(key_) + "\n";
}

std::string PreSharedKey::fingerprint() const {
  // A keyed hash with a fixed label: stable across runs, useless for recovering the key.
  std::uint8_t out[8];
  static const char label[] = "quillbeam pnet fingerprint";
  // The key goes in as the hash key and the label as the message, without its terminating zero.
  // Eight bytes of output give 16 hex digits.
  crypto_generichash(out, sizeof out, reinterpret_cast<const std::uint8_t*>(label), sizeof label - 1,
                     key_.data(), key_.size());
  return hex_encode(ByteSpan(out, sizeof out));
}

Task<io::IoResult<std::unique_ptr<io::ByteStream>>> pnet_handshake(std::unique_ptr<io::ByteStream> raw,
                                                                   const PreSharedKey& key) {
  ensure_sodium();
  std::array<std::uint8_t, 24> ours{}, theirs{};
  randombytes_buf(ours.data(), ours.size());
  // Each end sends its nonce before reading the other's; if both read first, each would wait for
  // the other.
  auto w = co_await io::write_all(*raw, ours);
  if (!w) co_return std::unexpected(w.error());
  auto r = co_await io::read_exact(*raw, theirs);
  if (!r) co_return std::unexpected(r.error());
  // Our nonce drives what we write and theirs what we read; the peer holds them the other way
  // round.
  co_return std::make_unique<PnetStream>(std::move(raw), XSalsa20Stream(key.bytes(), ours),
                                         XSalsa20Stream(key.bytes(), theirs));
}

}  // namespace qb::p2p
